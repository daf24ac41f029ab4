// Benchmarks of coxfitQV: full Newton-Raphson fits of right-censored data with
// Efron ties, one stratum, no multiplier term, on synthetic data.
//
// Data: standard normal covariates, exponential event times with hazard
// exp(x'b), independent exponential censoring whose rate is chosen so that 30%
// of the observations are censored, and the observed times rounded up to an
// integer grid of 500 cells per median time, so tied groups are common (about
// 5 observations per distinct event time at n = 10^4, over 100 at n = 10^6). The data are
// sorted by time and built once per size, outside the timed region.
//
// The routine centres covar in place, overwrites beta, strata and the in-out
// scalars, so each timed call starts from a fresh copy made while the timer is
// paused.
//
// Counters (besides the time per fit):
//   newton_iter   Newton iterations of the fit (each runs one pass; the
//                 initial pass at the start values comes on top)
//   ms_per_pass   fit time / (newton_iter + 1)
//   ns_per_obs    fit time / (newton_iter + 1) / n_obs: constant across n when
//                 a pass grows linearly in n_obs
//   ns_per_cell   the same per observation and per entry of one triangle of
//                 the cross-product matrix, p (p + 1) / 2: compares p = 10
//                 with p = 50
//   tied_groups   number of distinct event times
//   events        number of events
#include "bench_common.h"
#include "embedded_r.h"
#include "quorvan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace {

struct CoxData {
    int n = 0;
    int p = 0;
    std::vector<double> time;
    std::vector<int> event;
    std::vector<double> covar;  // column-major, n x p, not centred
    std::vector<double> offset, weights, term_value;
    std::vector<int> strata;  // 1 on the last observation only
    int events = 0;
    int tied_groups = 0;      // distinct event times
};

CoxData make_data(int n, int p, std::uint64_t seed) {
    bench::RightCensored s = bench::right_censored(n, p, 500.0, seed);
    CoxData d;
    d.n = n;
    d.p = p;
    d.time = std::move(s.time);
    d.event = std::move(s.event);
    d.covar = std::move(s.covar);
    d.offset.assign(n, 0.0);
    d.weights.assign(n, 1.0);
    d.term_value.assign(n, 0.0);
    d.strata.assign(n, 0);
    d.strata[n - 1] = 1;
    for (int k = 0; k < n; ++k) d.events += d.event[k];
    for (int k = 0; k < n;) {
        int j = k;
        bool any_event = false;
        while (j < n && d.time[j] == d.time[k]) any_event |= d.event[j++] == 1;
        d.tied_groups += any_event;
        k = j;
    }
    return d;
}

CoxData &data_for(int n, int p) {
    static std::map<std::pair<int, int>, CoxData> cache;
    return bench::built_once(cache, std::make_pair(n, p),
                             [&] { return make_data(n, p, 20260101u + n + p); });
}

// The caller's vectors of one fit: fresh copies of the in-out arguments.
struct FitArgs : bench::NewtonArgs {
    double multiplier = 0;  // no extra denominator term
    std::vector<int> strata;

    explicit FitArgs(const CoxData &d) : NewtonArgs(d.n, d.p, 2), strata(d.strata) {}

    void reset(const CoxData &d) {
        NewtonArgs::reset(d.covar);
        multiplier = 0;
        std::copy(d.strata.begin(), d.strata.end(), strata.begin());
    }

    void fit(CoxData &d) {
        coxfitQV(&max_iter, &n_obs, &n_var, d.time.data(), d.term_value.data(), &multiplier,
                 d.event.data(), covar.data(), d.offset.data(), d.weights.data(), strata.data(),
                 means.data(), beta.data(), score.data(), variance.data(), loglik.data(), &flag,
                 work.data(), &eps, &chol_tol, &score_test);
    }
};

void BM_coxfit_efron(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int p = static_cast<int>(state.range(1));
    CoxData &d = data_for(n, p);
    FitArgs args(d);
    const bench::FitTiming t =
        bench::time_fits(state, args, [&] { args.reset(d); }, [&] { args.fit(d); });
    if (!t.ok) return;
    bench::fit_counters(state, t, n, "ns_per_obs");
    state.counters["ns_per_cell"] = bench::ns_per_cell(t, n, p);
    state.counters["events"] = d.events;
    state.counters["tied_groups"] = d.tied_groups;
}

// {n_obs, n_var, fits}. Fits take from milliseconds (10^4) to about a second
// (10^6): a fixed number of fits per size keeps the suite within a minute or so.
void register_sizes() {
    const int sizes[][3] = {{10000, 10, 100}, {100000, 10, 20}, {1000000, 10, 5}, {100000, 50, 5}};
    for (const auto &s : sizes)
        bench::add_benchmark("BM_coxfit_efron", BM_coxfit_efron, {"n", "p"}, {s[0], s[1]}, s[2]);
}

}  // namespace

int main(int argc, char **argv) {
    start_embedded_r();
    register_sizes();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
