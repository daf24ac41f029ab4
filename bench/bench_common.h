// What the benchmarks share: the synthetic data (true coefficients, 30%
// censoring, right-censored samples sorted by time, (start, stop] rows in
// subject order), row permutations, a per-size cache, the in-out arguments of
// a Newton-Raphson fit, the timing loop (inputs restored with the timer
// paused, each call inside a TransientScope) and registration with a fixed
// number of iterations.
#ifndef QUORVAN_BENCH_COMMON_H
#define QUORVAN_BENCH_COMMON_H

#include <benchmark/benchmark.h>

#include "embedded_r.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace bench {

constexpr int kEfron = 1;  // tie method code of the routines

// --------------------------------------------------------------- data

// The coefficients the event times are drawn with: +-0.5 (i + 1) / p.
inline std::vector<double> true_coefficients(int p) {
    std::vector<double> b(p);
    for (int i = 0; i < p; ++i) b[i] = (i % 2 == 0 ? 0.5 : -0.5) * (i + 1) / p;
    return b;
}

// Censoring rate that censors a fraction 0.3 of the subjects: the censoring
// time is log_u / rate, so a subject is censored iff rate > log_u / t_event.
inline double censoring_rate(const std::vector<double> &t_event, const std::vector<double> &log_u) {
    std::vector<double> ratio(t_event.size());
    for (std::size_t s = 0; s < ratio.size(); ++s) ratio[s] = log_u[s] / t_event[s];
    const std::size_t q = static_cast<std::size_t>(0.3 * ratio.size());
    std::nth_element(ratio.begin(), ratio.begin() + q, ratio.end());
    return ratio[q];
}

// Observed times min(t_event, c) and event indicators (1 when t_event <= c),
// with censoring times c = log_u / censoring_rate(t_event, log_u).
inline void censor(const std::vector<double> &t_event, const std::vector<double> &log_u,
                   std::vector<double> &obs, std::vector<int> &event) {
    const double rate = censoring_rate(t_event, log_u);
    obs.resize(t_event.size());
    event.resize(t_event.size());
    for (std::size_t s = 0; s < obs.size(); ++s) {
        const double c = log_u[s] / rate;
        event[s] = t_event[s] <= c ? 1 : 0;
        obs[s] = std::min(t_event[s], c);
    }
}

inline double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// v[order[k]] at k.
template <class T>
std::vector<T> permuted(const std::vector<T> &v, const std::vector<int> &order) {
    std::vector<T> r(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) r[k] = v[order[k]];
    return r;
}

// The rows of a column-major n x p block taken in `order`.
inline std::vector<double> permuted_rows(const std::vector<double> &x, int n, int p,
                                         const std::vector<int> &order) {
    std::vector<double> r(x.size());
    for (int k = 0; k < n; ++k) {
        const int src = order[k];
        for (int i = 0; i < p; ++i)
            r[static_cast<std::size_t>(i) * n + k] = x[static_cast<std::size_t>(i) * n + src];
    }
    return r;
}

// Right-censored data sorted by time: standard normal covariates, exponential
// event times with hazard exp(x'b), independent exponential censoring of 30%,
// observed times rounded up to an integer grid of `cells_per_median` cells per
// median observed time.
struct RightCensored {
    std::vector<double> time;  // integer-valued: ties compare exactly
    std::vector<int> event;
    std::vector<double> covar;  // column-major, n x p, not centred
};

// With a grid width given (grid > 0), the observed times are instead rounded
// to the nearest multiple of it, as round(t, 2) does for grid = 0.01 (in
// units of the grid: integer-valued).
inline RightCensored right_censored(int n, int p, double cells_per_median, std::uint64_t seed,
                                    double grid = 0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    const std::vector<double> b = true_coefficients(p);

    std::vector<double> x(static_cast<std::size_t>(n) * p);
    for (auto &v : x) v = normal(rng);
    std::vector<double> t_event(n), log_u(n);
    for (int k = 0; k < n; ++k) {
        double eta = 0;
        for (int i = 0; i < p; ++i) eta += b[i] * x[static_cast<std::size_t>(i) * n + k];
        t_event[k] = -std::log(1.0 - unif(rng)) / std::exp(eta);
        log_u[k] = -std::log(1.0 - unif(rng));
    }
    std::vector<double> obs;
    std::vector<int> ev;
    censor(t_event, log_u, obs, ev);
    const double cell = median(obs) / cells_per_median;
    for (auto &t : obs) t = grid > 0 ? std::nearbyint(t / grid) : std::ceil(t / cell);

    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int c) { return obs[a] < obs[c]; });
    return {permuted(obs, order), permuted(ev, order), permuted_rows(x, n, p, order)};
}

// (start, stop] rows in subject order, built stratum by stratum.
struct CountingRows {
    std::vector<double> start, stop;
    std::vector<int> event;
    std::vector<int> stratum_of;
    std::vector<std::vector<double>> cols;  // one per covariate
    int subjects = 0, events = 0;

    CountingRows(int n, int p) : cols(p) {
        for (auto &c : cols) c.reserve(n);
    }

    // The covariates as a column-major block.
    std::vector<double> covar() const {
        const std::size_t n = stop.size();
        std::vector<double> x(n * cols.size());
        for (std::size_t i = 0; i < cols.size(); ++i)
            std::copy(cols[i].begin(), cols[i].end(), x.begin() + i * n);
        return x;
    }
};

// Appends a stratum of `rows` rows (stratum id s) drawn from rng. Subjects have
// standard normal baseline covariates and an exponential event time with
// hazard exp(x'b) at the baseline values, independent exponential censoring of
// 30%, follow-up rounded up to an integer grid of rows / 28 cells per median
// follow-up. Each follow-up (0, Y] is split at distinct integer times into 2
// to 5 consecutive intervals (fewer when Y is too short, or for the last
// subject, cut so that the stratum has exactly `rows` rows), the event, if
// any, on the last one. The first half of the covariates keep their baseline
// values, the second half vary from interval to interval around them.
inline void append_stratum(CountingRows &r, int rows, int s, std::mt19937_64 &rng) {
    const int p = static_cast<int>(r.cols.size());
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    std::uniform_int_distribution<int> intervals(2, 5);
    const std::vector<double> b = true_coefficients(p);

    // A pool of subjects large enough for `rows` rows (those used are its
    // first ones, about rows / 3.5); the censoring rate and the grid come
    // from the pool.
    const int pool = rows / 2 + 16;
    std::vector<double> x0(static_cast<std::size_t>(pool) * p);
    std::vector<int> n_intervals(pool);
    std::vector<double> t_event(pool), log_u(pool);
    for (int u = 0; u < pool; ++u) {
        double eta = 0;
        for (int i = 0; i < p; ++i) {
            const double v = normal(rng);
            x0[static_cast<std::size_t>(u) * p + i] = v;
            eta += b[i] * v;
        }
        n_intervals[u] = intervals(rng);
        t_event[u] = -std::log(1.0 - unif(rng)) / std::exp(eta);
        log_u[u] = -std::log(1.0 - unif(rng));
    }
    std::vector<double> follow_up;
    std::vector<int> status;
    censor(t_event, log_u, follow_up, status);
    const double cell = median(follow_up) / (rows / 28.0);

    const int goal = static_cast<int>(r.stop.size()) + rows;
    std::vector<int> cuts;
    for (int u = 0; u < pool && static_cast<int>(r.stop.size()) < goal; ++u) {
        const double y = std::ceil(follow_up[u] / cell);  // integer-valued: ties compare exactly
        const int rows_left = goal - static_cast<int>(r.stop.size());
        const int k = std::min({n_intervals[u], static_cast<int>(std::min(y, 5.0)), rows_left});
        // k - 1 distinct integer cut points in 1 .. y - 1.
        std::uniform_int_distribution<int> point(1, std::max(1, static_cast<int>(y) - 1));
        cuts.clear();
        while (static_cast<int>(cuts.size()) < k - 1) {
            const int c = point(rng);
            if (std::find(cuts.begin(), cuts.end(), c) == cuts.end()) cuts.push_back(c);
        }
        std::sort(cuts.begin(), cuts.end());
        double from = 0;
        for (int j = 0; j < k; ++j) {
            const double to = j + 1 < k ? cuts[j] : y;
            r.start.push_back(from);
            r.stop.push_back(to);
            r.event.push_back(j + 1 == k ? status[u] : 0);
            r.stratum_of.push_back(s);
            for (int i = 0; i < p; ++i) {
                const double base = x0[static_cast<std::size_t>(u) * p + i];
                r.cols[i].push_back(2 * i < p ? base : base + 0.5 * normal(rng));
            }
            from = to;
        }
        ++r.subjects;
        r.events += status[u];
    }
}

// cache[key], built by make() on first use and kept for the whole run.
template <class Key, class T, class Make>
T &built_once(std::map<Key, T> &cache, const Key &key, Make &&make) {
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, make()).first;
    return it->second;
}

// ------------------------------------------------------------ fitting

// The in-out arguments of one Newton-Raphson fit (coxfitQV, agfit2, agfit3)
// as the caller's vectors; work holds 2 p^2 + 3 p + work_rows n doubles.
struct NewtonArgs {
    int max_iter = 0, n_obs, n_var, flag = 0;
    double eps = 1e-9, chol_tol = 1e-9;
    double score_test = kEfron;  // in: tie method; out: score test
    std::vector<double> covar, means, beta, score, variance, loglik, work;

    NewtonArgs(int n, int p, int work_rows)
        : n_obs(n), n_var(p), covar(static_cast<std::size_t>(n) * p), means(p), beta(p), score(p),
          variance(static_cast<std::size_t>(p) * p), loglik(2),
          work(2 * static_cast<std::size_t>(p) * p + 3 * p +
               static_cast<std::size_t>(work_rows) * n) {}

    // Fresh in-out values: covariates x (the fit centres them), beta = 0, at
    // most 20 iterations, Efron ties.
    void reset(const std::vector<double> &x) {
        max_iter = 20;
        score_test = kEfron;
        std::copy(x.begin(), x.end(), covar.begin());
        std::fill(beta.begin(), beta.end(), 0.0);
    }
};

// ------------------------------------------------------------- timing

struct CallTiming {
    double seconds = 0;  // total of the timed calls
    long calls = 0;
};

// Times the calls of one benchmark: `reset` restores the inputs the routine
// overwrites, `call` makes one call inside a TransientScope, `keep` looks at
// its results (both with the timer paused) and returns false to stop, the
// call left out.
template <class Reset, class Call, class Keep>
CallTiming time_calls(benchmark::State &state, Reset &&reset, Call &&call, Keep &&keep) {
    CallTiming t;
    for (auto _ : state) {
        state.PauseTiming();
        reset();
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        {
            TransientScope scope;  // reclaims the views, as R does after .C
            call();
        }
        const auto t1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        if (!keep()) break;
        t.seconds += std::chrono::duration<double>(t1 - t0).count();
        ++t.calls;
        state.ResumeTiming();
    }
    return t;
}

struct FitTiming {
    double per_pass = 0;  // seconds
    double newton_iter = 0;
    bool ok = false;
};

// Times fits: each call of `fit` runs on args after `reset`; a fit that does
// not converge fails the benchmark.
template <class Reset, class Fit>
FitTiming time_fits(benchmark::State &state, NewtonArgs &args, Reset &&reset, Fit &&fit) {
    long passes = 0, newton_iters = 0;
    const CallTiming c = time_calls(state, reset, fit, [&] {
        if (args.flag == 1000) {
            state.SkipWithError("fit did not converge");
            return false;
        }
        newton_iters += args.max_iter;
        passes += args.max_iter + 1;
        benchmark::DoNotOptimize(args.beta.data());
        return true;
    });
    FitTiming t;
    if (c.calls == 0) return t;
    t.per_pass = c.seconds / passes;
    t.newton_iter = static_cast<double>(newton_iters) / c.calls;
    t.ok = true;
    return t;
}

// newton_iter, ms_per_pass and the time per pass and row under `per_row`.
inline void fit_counters(benchmark::State &state, const FitTiming &t, int n, const char *per_row) {
    state.counters["newton_iter"] = t.newton_iter;
    state.counters["ms_per_pass"] = t.per_pass * 1e3;
    state.counters[per_row] = t.per_pass / n * 1e9;
}

// Time per pass, row and entry of one triangle of the p x p cross-product
// matrix, in nanoseconds.
inline double ns_per_cell(const FitTiming &t, int n, int p) {
    return t.per_pass / (static_cast<double>(n) * p * (p + 1) / 2.0) * 1e9;
}

// ------------------------------------------------------------ growth

// Records the time of `name` at n rows (milliseconds per call or pass) and
// returns how it grew, from the times recorded before in the same run:
// over_half, the time over that at n / 2 (2.0 for linear growth, about 2.1
// for n log n); per_doubling, at n = 10^6 with 10^5 recorded, the mean
// growth per doubling over that decade, (t(10^6) / t(10^5))^(1 / log2 10).
// Either is 0 when its earlier size did not run.
struct Growth {
    double over_half = 0, per_doubling = 0;
};

inline Growth record_growth(const std::string &name, int n, double ms) {
    static std::map<std::pair<std::string, int>, double> seen;
    seen[std::make_pair(name, n)] = ms;
    const auto at = [&](int m) {
        const auto it = seen.find(std::make_pair(name, m));
        return it == seen.end() ? 0.0 : it->second;
    };
    Growth g;
    const double half = n % 2 == 0 ? at(n / 2) : 0;
    if (half > 0) g.over_half = ms / half;
    const double tenth = n == 1000000 ? at(n / 10) : 0;
    if (tenth > 0) g.per_doubling = std::pow(ms / tenth, 1 / std::log2(10.0));
    return g;
}

// The growth counters of a benchmark: growth and, at 10^6 rows,
// growth_decade (Growth::per_doubling), each under its name + suffix.
inline void growth_counters(benchmark::State &state, const Growth &g, const std::string &suffix = "") {
    if (g.over_half > 0) state.counters["growth" + suffix] = g.over_half;
    if (g.per_doubling > 0) state.counters["growth_decade" + suffix] = g.per_doubling;
}

// ------------------------------------------------------- registration

// Registers fn under name with the named arguments, run `iterations` times,
// reported in milliseconds.
inline void add_benchmark(const char *name, void (*fn)(benchmark::State &),
                          const std::vector<std::string> &arg_names,
                          const std::vector<std::int64_t> &args, int iterations) {
    benchmark::RegisterBenchmark(name, fn)
        ->ArgNames(arg_names)
        ->Args(args)
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace bench

#endif
