// Benchmarks of coxfitQV: full Newton-Raphson fits of right-censored data with
// Efron ties, one stratum, no multiplier term, on synthetic data, and a
// roofline pass beside them.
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
// Grid data (BM_coxfit_efron_grid): the same model, with the observed times
// rounded to two decimals (a grid of 0.01, as round(t, 2) makes them), which
// leaves few distinct times for many events: about 750 distinct event times
// for 70,000 events at n = 10^5, tied groups of about a hundred events. This
// is the hard case for a pass that works once per event.
//
// The roofline (BM_coxfit_pass_vs_roofline_grid) is the least a pass over
// these data must do, with the library's own kernels on the same layout
// (rows read from the centred columns row_block at a time, as the fit reads
// them, and added to the sums a block at a time): the linear predictors,
// then per row one exp (the library's risks kernel) and one rank-1 update
// of the risk set's sums, and per tied group its moments and one update of
// the information. No
// log-likelihood, score, term sum or event sums. The benchmark times one
// pass of the fit and one roofline pass in turn (see pass_and_roofline) and
// reports pass_ms, roofline_ms and their ratio.
//
// With --pass_csv=FILE the program instead reads right-censored data from
// FILE (a header line, then time, event, x1 .. xp per line), sorts it by
// time, and prints one line "pass_ms R roofline_ms R iter I": the median over
// --pass_repeats=K (default 5) fits of the time of one pass (pass_ms, as
// below) and of one roofline pass. bench/compare_peer.py uses it
// to put both in its table beside the peer.
//
// Counters (besides the time per fit):
//   newton_iter   Newton iterations of the fit (each runs one pass; the
//                 initial pass at the start values comes on top)
//   ms_per_pass   fit time / (newton_iter + 1), the set-up (tied groups,
//                 centring) included
//   ns_per_obs    fit time / (newton_iter + 1) / n_obs: constant across n when
//                 a pass grows linearly in n_obs
//   ns_per_cell   the same per observation and per entry of one triangle of
//                 the cross-product matrix, p (p + 1) / 2: compares p = 10
//                 with p = 50
//   tied_groups   number of distinct event times
//   events        number of events
#include "bench_common.h"
#include "core/covariates.h"
#include "core/risk_sums.h"
#include "embedded_r.h"
#include "quorvan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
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

// The fit's data from a sample sorted by time: one stratum, unit weights,
// no offsets, no term.
CoxData from_sample(int n, int p, bench::RightCensored s) {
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

CoxData make_data(int n, int p, std::uint64_t seed) {
    return from_sample(n, p, bench::right_censored(n, p, 500.0, seed));
}

// The same model with the observed times on a grid of 0.01 (in hundredths,
// integer-valued, so ties compare exactly), sorted by time.
CoxData make_grid_data(int n, int p, std::uint64_t seed) {
    return from_sample(n, p, bench::right_censored(n, p, 0, seed, 0.01));
}

CoxData &data_for(int n, int p) {
    static std::map<std::pair<int, int>, CoxData> cache;
    return bench::built_once(cache, std::make_pair(n, p),
                             [&] { return make_data(n, p, 20260101u + n + p); });
}

CoxData &grid_data_for(int n, int p) {
    static std::map<std::pair<int, int>, CoxData> cache;
    return bench::built_once(cache, std::make_pair(n, p),
                             [&] { return make_grid_data(n, p, 20261222u + n + p); });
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

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One fit of d on args with at most max_iter iterations: its time.
double timed_fit(CoxData &d, FitArgs &args, int max_iter) {
    args.reset(d);
    args.max_iter = max_iter;
    const auto t0 = std::chrono::steady_clock::now();
    {
        TransientScope scope;
        args.fit(d);
    }
    return seconds_since(t0);
}

void coxfit_bench(benchmark::State &state, CoxData &(*data_of)(int, int)) {
    const int n = static_cast<int>(state.range(0));
    const int p = static_cast<int>(state.range(1));
    CoxData &d = data_of(n, p);
    FitArgs args(d);
    const bench::FitTiming t =
        bench::time_fits(state, args, [&] { args.reset(d); }, [&] { args.fit(d); });
    if (!t.ok) return;
    bench::fit_counters(state, t, n, "ns_per_obs");
    state.counters["ns_per_cell"] = bench::ns_per_cell(t, n, p);
    state.counters["events"] = d.events;
    state.counters["tied_groups"] = d.tied_groups;
}

void BM_coxfit_efron(benchmark::State &state) { coxfit_bench(state, data_for); }
void BM_coxfit_efron_grid(benchmark::State &state) { coxfit_bench(state, grid_data_for); }

// The roofline pass over sorted data of one stratum with unit weights: what
// it reads, prepared once (centred covariates, tied groups).
struct Roofline {
    int n, p;
    std::vector<double> covar;             // centred
    std::vector<const double *> x;         // column view
    std::vector<const double *> block_columns;  // the columns from a block's first row
    std::vector<double> offset, weights, eta, risk, b;
    std::vector<int> first_count;          // events of the group that starts at k, else 0
    std::vector<double> first_weight;      // their mean weight
    std::vector<double> score, risk_sum, event_sum, rows, scaled;  // scratch
};

Roofline roofline_data(const CoxData &d) {
    const int v = quorvan::padded_length(d.p);
    Roofline r{d.n, d.p, d.covar, {}, std::vector<const double *>(d.p), d.offset, d.weights,
               std::vector<double>(quorvan::row_block), std::vector<double>(quorvan::row_block),
               bench::true_coefficients(d.p), std::vector<int>(d.n), std::vector<double>(d.n),
               std::vector<double>(d.p), std::vector<double>(d.p), std::vector<double>(d.p),
               std::vector<double>(static_cast<std::size_t>(quorvan::row_block) * v),
               std::vector<double>(static_cast<std::size_t>(quorvan::block_rows) * v)};
    std::vector<double> means(d.p);
    quorvan::center_covariates(r.covar.data(), d.n, d.p, means.data());
    for (int i = 0; i < d.p; ++i) r.x.push_back(r.covar.data() + static_cast<std::size_t>(i) * d.n);
    for (int k = 0; k < d.n;) {
        int j = k, events = 0;
        double w = 0;
        for (; j < d.n && d.time[j] == d.time[k]; ++j) {
            events += d.event[j];
            w += d.event[j] * d.weights[j];
        }
        r.first_count[k] = events;
        if (events > 0) r.first_weight[k] = w / events;
        k = j;
    }
    return r;
}

// One roofline pass (Efron), inside a TransientScope; returns a value the
// compiler must compute.
double roofline_pass(Roofline &r) {
    const int n = r.n, p = r.p;
    const quorvan::RiskSetSums sums =
        quorvan::risk_set_sums(p, r.risk_sum.data(), r.event_sum.data());
    quorvan::PendingRows joining(p, r.scaled.data(), sums.sum, sums.cross);
    sums.clear_risk_set();
    sums.clear_events();
    sums.clear_information();
    double risk_total = 0, event_risk = 0;
    const std::ptrdiff_t v = quorvan::padded_length(p);
    int block_first = n;
    for (int k = n - 1; k >= 0; --k) {
        if (k < block_first) {  // rows read as the fit reads them
            joining.flush();
            block_first = k >= quorvan::row_block ? k - quorvan::row_block + 1 : 0;
            const int count = k - block_first + 1;
            quorvan::load_rows(r.x.data(), block_first, count, p, r.rows.data());
            for (int i = 0; i < p; ++i) r.block_columns[i] = r.x[i] + block_first;
            quorvan::linear_predictors(r.block_columns.data(), count, p, r.b.data(),
                                       r.offset.data() + block_first, r.eta.data());
            quorvan::risks(count, r.eta.data(), r.weights.data() + block_first, r.risk.data());
        }
        const double risk = r.risk[k - block_first];
        risk_total += risk;
        event_risk += risk;  // a stand-in for the events' risk: same work
        joining.add(r.rows.data() + (k - block_first) * v, risk);
        const int d = r.first_count[k];
        if (d == 0) continue;
        joining.flush();
        if (d == 1)
            sums.add_single_event(r.first_weight[k], risk_total, r.score.data());
        else
            sums.add_group_information(
                quorvan::tied_group_sums(d, 1.0, risk_total, event_risk, 0.0,
                                         r.first_weight[k], 0.0)
                    .moments);
        event_risk = 0;
    }
    return sums.info[0] + risk_total;
}

// The time of one pass alone and of one roofline pass, measured in turn so
// that the machine's load weighs on both alike: per round, a fit with
// max_iter = 0 (set-up and one pass), the same fit with up to 20 iterations,
// and a roofline pass. pass = (full - start only) / iterations. Medians over
// `rounds` rounds after a warm-up round; args.max_iter holds the iterations.
struct PassTimes {
    double pass = 0, roofline = 0;  // seconds
};

PassTimes pass_and_roofline(CoxData &d, FitArgs &args, Roofline &r, int rounds) {
    std::vector<double> pass, roof;
    for (int round = 0; round <= rounds; ++round) {
        const double start_only = timed_fit(d, args, 0);
        const double full = timed_fit(d, args, 20);
        const auto t0 = std::chrono::steady_clock::now();
        {
            TransientScope scope;
            benchmark::DoNotOptimize(roofline_pass(r));
        }
        const double one = seconds_since(t0);
        if (round == 0 || args.max_iter == 0) continue;
        pass.push_back((full - start_only) / args.max_iter);
        roof.push_back(one);
    }
    if (pass.empty()) return {};
    return {bench::median(pass), bench::median(roof)};
}

// The pass and the roofline side by side; the fit must converge.
void BM_coxfit_pass_vs_roofline_grid(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int p = static_cast<int>(state.range(1));
    CoxData &d = grid_data_for(n, p);
    FitArgs args(d);
    Roofline r = roofline_data(d);
    PassTimes t;
    for (auto _ : state) t = pass_and_roofline(d, args, r, 5);
    if (args.flag == 1000 || t.pass == 0) {
        state.SkipWithError("fit did not converge");
        return;
    }
    state.counters["pass_ms"] = t.pass * 1e3;
    state.counters["roofline_ms"] = t.roofline * 1e3;
    state.counters["pass/roofline"] = t.pass / t.roofline;
}

// {n_obs, n_var, fits}. Fits take from milliseconds (10^4) to about a second
// (10^6): a fixed number of fits per size keeps the suite within a minute or so.
void register_sizes() {
    const int sizes[][3] = {{10000, 10, 100}, {100000, 10, 20}, {1000000, 10, 5}, {100000, 50, 5}};
    for (const auto &s : sizes)
        bench::add_benchmark("BM_coxfit_efron", BM_coxfit_efron, {"n", "p"}, {s[0], s[1]}, s[2]);
    const int grid[][3] = {{100000, 10, 20}, {100000, 50, 5}, {1000000, 10, 5}};
    for (const auto &s : grid) {
        bench::add_benchmark("BM_coxfit_efron_grid", BM_coxfit_efron_grid, {"n", "p"},
                             {s[0], s[1]}, s[2]);
        bench::add_benchmark("BM_coxfit_pass_vs_roofline_grid", BM_coxfit_pass_vs_roofline_grid,
                             {"n", "p"}, {s[0], s[1]}, 1);
    }
}

// --pass_csv: the data of FILE (time, event, x1 .. xp after a header line)
// sorted by time.
bool read_csv(const char *path, CoxData &d) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return false;
    const int p = static_cast<int>(std::count(line.begin(), line.end(), ',')) - 1;
    std::vector<double> time;
    std::vector<int> event;
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line);
        double t, e;
        std::vector<double> row(p);
        if (!(fields >> t >> e)) continue;
        for (auto &v : row) fields >> v;
        time.push_back(t);
        event.push_back(static_cast<int>(e));
        rows.push_back(row);
    }
    const int n = static_cast<int>(time.size());
    if (n < 1 || p < 0) return false;
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int c) { return time[a] < time[c]; });
    std::vector<double> x(static_cast<std::size_t>(n) * p);
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < p; ++i) x[static_cast<std::size_t>(i) * n + k] = rows[order[k]][i];
    d = from_sample(n, p, {bench::permuted(time, order), bench::permuted(event, order), x});
    return true;
}

int time_csv(const char *path, int repeats) {
    CoxData d;
    if (!read_csv(path, d)) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    FitArgs args(d);
    Roofline r = roofline_data(d);
    const PassTimes t = pass_and_roofline(d, args, r, repeats);
    if (args.flag == 1000 || t.pass == 0) {
        std::fprintf(stderr, "the fit did not converge\n");
        return 1;
    }
    std::printf("pass_ms %.6g roofline_ms %.6g iter %d\n", t.pass * 1e3, t.roofline * 1e3,
                args.max_iter);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    start_embedded_r();
    const char *csv = nullptr;
    int repeats = 5;
    for (int a = 1; a < argc; ++a) {
        if (std::strncmp(argv[a], "--pass_csv=", 11) == 0) csv = argv[a] + 11;
        if (std::strncmp(argv[a], "--pass_repeats=", 15) == 0) repeats = std::atoi(argv[a] + 15);
    }
    if (csv) return time_csv(csv, repeats < 1 ? 1 : repeats);
    register_sizes();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
