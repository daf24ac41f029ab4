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
#include <benchmark/benchmark.h>

#include "embedded_r.h"
#include "quorvan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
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
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);

    std::vector<double> x(static_cast<std::size_t>(n) * p);
    for (auto &v : x) v = normal(rng);
    std::vector<double> b(p);
    for (int i = 0; i < p; ++i) b[i] = (i % 2 == 0 ? 0.5 : -0.5) * (i + 1) / p;

    std::vector<double> t_event(n), ratio(n), log_u(n);
    for (int k = 0; k < n; ++k) {
        double eta = 0;
        for (int i = 0; i < p; ++i) eta += b[i] * x[static_cast<std::size_t>(i) * n + k];
        t_event[k] = -std::log(1.0 - unif(rng)) / std::exp(eta);
        log_u[k] = -std::log(1.0 - unif(rng));  // censoring time = log_u / rate
        ratio[k] = log_u[k] / t_event[k];       // censored iff rate > ratio
    }
    // Censoring rate: the 30% quantile of ratio censors 30% of the observations.
    std::vector<double> sorted_ratio = ratio;
    const std::size_t q = static_cast<std::size_t>(0.3 * n);
    std::nth_element(sorted_ratio.begin(), sorted_ratio.begin() + q, sorted_ratio.end());
    const double rate = sorted_ratio[q];

    std::vector<double> obs(n);
    std::vector<int> ev(n);
    for (int k = 0; k < n; ++k) {
        const double c = log_u[k] / rate;
        ev[k] = t_event[k] <= c ? 1 : 0;
        obs[k] = std::min(t_event[k], c);
    }
    std::vector<double> sorted_obs = obs;
    std::nth_element(sorted_obs.begin(), sorted_obs.begin() + n / 2, sorted_obs.end());
    const double cell = sorted_obs[n / 2] / 500.0;
    for (auto &t : obs) t = std::ceil(t / cell);  // integer-valued: ties compare exactly

    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int c) { return obs[a] < obs[c]; });

    CoxData d;
    d.n = n;
    d.p = p;
    d.time.resize(n);
    d.event.resize(n);
    d.covar.resize(x.size());
    for (int k = 0; k < n; ++k) {
        const int src = order[k];
        d.time[k] = obs[src];
        d.event[k] = ev[src];
        for (int i = 0; i < p; ++i)
            d.covar[static_cast<std::size_t>(i) * n + k] = x[static_cast<std::size_t>(i) * n + src];
    }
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
    auto it = cache.find({n, p});
    if (it == cache.end())
        it = cache.emplace(std::make_pair(n, p), make_data(n, p, 20260101u + n + p)).first;
    return it->second;
}

// The caller's vectors of one fit: fresh copies of the in-out arguments.
struct FitArgs {
    int max_iter, n_obs, n_var, flag;
    double multiplier, eps, chol_tol, score_test;
    std::vector<double> covar, means, beta, score, variance, loglik, work;
    std::vector<int> strata;

    explicit FitArgs(const CoxData &d)
        : max_iter(0), n_obs(d.n), n_var(d.p), flag(0), multiplier(0), eps(1e-9),
          chol_tol(1e-9), score_test(1), covar(d.covar), means(d.p), beta(d.p),
          score(d.p), variance(static_cast<std::size_t>(d.p) * d.p), loglik(2),
          work(2 * static_cast<std::size_t>(d.p) * d.p + 3 * d.p + 2 * static_cast<std::size_t>(d.n)),
          strata(d.strata) {}

    void reset(const CoxData &d) {
        max_iter = 20;
        multiplier = 0;     // no extra denominator term
        score_test = 1;     // Efron ties
        std::copy(d.covar.begin(), d.covar.end(), covar.begin());
        std::copy(d.strata.begin(), d.strata.end(), strata.begin());
        std::fill(beta.begin(), beta.end(), 0.0);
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

    double fit_seconds = 0;
    long passes = 0, newton_iters = 0, fits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        args.reset(d);
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        {
            TransientScope scope;  // reclaims the views, as R does after .C
            args.fit(d);
        }
        const auto t1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        if (args.flag == 1000) {
            state.SkipWithError("fit did not converge");
            break;
        }
        fit_seconds += std::chrono::duration<double>(t1 - t0).count();
        newton_iters += args.max_iter;
        passes += args.max_iter + 1;
        ++fits;
        benchmark::DoNotOptimize(args.beta.data());
        state.ResumeTiming();
    }
    if (fits == 0) return;

    const double per_pass = fit_seconds / passes;
    const double cells = static_cast<double>(n) * p * (p + 1) / 2.0;
    state.counters["newton_iter"] = static_cast<double>(newton_iters) / fits;
    state.counters["ms_per_pass"] = per_pass * 1e3;
    state.counters["ns_per_obs"] = per_pass / n * 1e9;
    state.counters["ns_per_cell"] = per_pass / cells * 1e9;
    state.counters["events"] = d.events;
    state.counters["tied_groups"] = d.tied_groups;
}

// {n_obs, n_var, fits}. Fits take from milliseconds (10^4) to about a second
// (10^6): a fixed number of fits per size keeps the suite within a minute or so.
void register_sizes() {
    const int sizes[][3] = {{10000, 10, 100}, {100000, 10, 20}, {1000000, 10, 5}, {100000, 50, 5}};
    for (const auto &s : sizes)
        benchmark::RegisterBenchmark("BM_coxfit_efron", BM_coxfit_efron)
            ->ArgNames({"n", "p"})
            ->Args({s[0], s[1]})
            ->Iterations(s[2])
            ->Unit(benchmark::kMillisecond);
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
