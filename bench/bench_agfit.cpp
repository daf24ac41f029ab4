// Benchmarks of the counting-process fits: full Newton-Raphson fits of
// (start, stop] data with Efron ties, one stratum, no offsets, unit weights,
// on synthetic data. agfit3 (two index orders, risk set updated by addition
// and removal) runs up to n = 10^6 rows; agfit2 (one order, risk set rebuilt
// at every event time) runs at sizes where its quadratic growth stays
// affordable, on the same kind of data.
//
// Data: subjects with standard normal baseline covariates and an exponential
// event time with hazard exp(x'b) at the baseline values, independent
// exponential censoring whose rate is chosen so that 30% of the subjects are
// censored, follow-up rounded up to an integer time grid. The grid has n / 28
// cells per median follow-up time (about one cell per eight subjects), so the
// mean number of events per distinct event time stays the same at every size
// (ties are common: about two events per event time) and the number of
// distinct event times grows in proportion to n. Each subject's follow-up
// (0, Y] is split at distinct integer times into 2 to 5 consecutive
// intervals (fewer only when Y is too short, or for the last subject, cut so
// that the data have exactly n rows); the event, if any, is on the last
// interval. The first half of the covariates keep their baseline values; the
// second half vary from interval to interval around them. Interval starts
// fall on the grid, so many equal another subject's event time and are not at
// risk there. Built once per size, outside the timed region: for agfit3 in
// subject order with the two orders (decreasing stop, decreasing start), as a
// host passes them; for BM_agfit3_efron_stop_order the same rows stored in
// decreasing stop order, so the walk reads memory in order and only the
// removals jump (comparing the two shows what the memory layout costs at
// sizes beyond the caches); for agfit2 sorted by increasing stop, events first
// at equal stop.
//
// Both routines centre covar in place and overwrite beta and the in-out
// scalars, so each timed call starts from a fresh copy made while the timer is
// paused.
//
// Counters (besides the time per fit):
//   newton_iter     Newton iterations of the fit (each runs one pass; the
//                   initial pass at the start values comes on top)
//   ms_per_pass     fit time / (newton_iter + 1)
//   ns_per_row      fit time / (newton_iter + 1) / n rows: constant across n
//                   when a pass grows linearly in the number of rows (agfit3);
//                   grows in proportion to n when it is quadratic (agfit2)
//   ns_per_cell     (agfit3) the same per row and per entry of one triangle of
//                   the cross-product matrix, p (p + 1) / 2
//   ps_row_time     (agfit2) fit time / (newton_iter + 1) / (n rows x event
//                   times), in picoseconds: constant across n when a pass
//                   costs n x event times, the bound the single-order scan has
//   scan_frac       (agfit2) rows visited per event time in the later passes,
//                   as a fraction of n (the initial pass scans to the end of
//                   the stratum)
//   dcoef_agfit3    (agfit2) largest absolute difference from the coefficients
//                   agfit3 finds on the same data (fitted untimed); above
//                   1e-9 the benchmark fails
//   subjects, events, event_times (distinct event times)
#include <benchmark/benchmark.h>

#include "quorvan.h"
#include "embedded_r.h"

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

// Rows in subject order, with the two index orders of agfit3.
struct AgData {
    int n = 0;
    int p = 0;
    std::vector<double> start, stop;
    std::vector<int> event;
    std::vector<double> covar;  // column-major, n x p, not centred
    std::vector<double> offset, weights;
    std::vector<int> strata_end;  // one stratum: {n}
    std::vector<int> sort_stop, sort_start;
    int subjects = 0;
    int events = 0;
    int event_times = 0;  // distinct event times
};

// The same rows in agfit2's single order.
struct SingleOrderData {
    std::vector<double> start, stop;
    std::vector<int> event;
    std::vector<double> covar;
    std::vector<int> strata;           // 1 on the last row only
    std::vector<int> first_of_time;    // position of the first event of each event time
};

AgData make_data(int n, int p, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    std::uniform_int_distribution<int> intervals(2, 5);

    std::vector<double> b(p);
    for (int i = 0; i < p; ++i) b[i] = (i % 2 == 0 ? 0.5 : -0.5) * (i + 1) / p;

    // A pool of subjects large enough for n rows (those used are its first
    // ones, about n / 3.5); the censoring rate and the grid come from the pool.
    const int pool = n / 2 + 16;
    std::vector<double> x0(static_cast<std::size_t>(pool) * p);
    std::vector<int> n_intervals(pool);
    std::vector<double> t_event(pool), log_u(pool), ratio(pool);
    for (int s = 0; s < pool; ++s) {
        double eta = 0;
        for (int i = 0; i < p; ++i) {
            const double v = normal(rng);
            x0[static_cast<std::size_t>(s) * p + i] = v;
            eta += b[i] * v;
        }
        n_intervals[s] = intervals(rng);
        t_event[s] = -std::log(1.0 - unif(rng)) / std::exp(eta);
        log_u[s] = -std::log(1.0 - unif(rng));  // censoring time = log_u / rate
        ratio[s] = log_u[s] / t_event[s];       // censored iff rate > ratio
    }
    std::vector<double> sorted = ratio;
    const std::size_t q = static_cast<std::size_t>(0.3 * pool);
    std::nth_element(sorted.begin(), sorted.begin() + q, sorted.end());
    const double rate = sorted[q];

    std::vector<double> follow_up(pool);
    std::vector<int> status(pool);
    for (int s = 0; s < pool; ++s) {
        const double c = log_u[s] / rate;
        status[s] = t_event[s] <= c ? 1 : 0;
        follow_up[s] = std::min(t_event[s], c);
    }
    sorted = follow_up;
    std::nth_element(sorted.begin(), sorted.begin() + pool / 2, sorted.end());
    const double cell = sorted[pool / 2] / (n / 28.0);

    AgData d;
    d.n = n;
    d.p = p;
    d.start.reserve(n);
    d.stop.reserve(n);
    d.event.reserve(n);
    std::vector<std::vector<double>> cols(p);
    for (auto &c : cols) c.reserve(n);
    std::vector<int> cuts;
    for (int s = 0; s < pool && static_cast<int>(d.stop.size()) < n; ++s) {
        const double y = std::ceil(follow_up[s] / cell);  // integer-valued: ties compare exactly
        const int rows_left = n - static_cast<int>(d.stop.size());
        const int k = std::min({n_intervals[s], static_cast<int>(std::min(y, 5.0)), rows_left});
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
            d.start.push_back(from);
            d.stop.push_back(to);
            d.event.push_back(j + 1 == k ? status[s] : 0);
            for (int i = 0; i < p; ++i) {
                const double base = x0[static_cast<std::size_t>(s) * p + i];
                cols[i].push_back(2 * i < p ? base : base + 0.5 * normal(rng));
            }
            from = to;
        }
        ++d.subjects;
        d.events += status[s];
    }
    d.covar.resize(static_cast<std::size_t>(n) * p);
    for (int i = 0; i < p; ++i)
        std::copy(cols[i].begin(), cols[i].end(), d.covar.begin() + static_cast<std::size_t>(i) * n);
    d.offset.assign(n, 0.0);
    d.weights.assign(n, 1.0);
    d.strata_end.assign(1, n);

    d.sort_stop.resize(n);
    std::iota(d.sort_stop.begin(), d.sort_stop.end(), 0);
    std::stable_sort(d.sort_stop.begin(), d.sort_stop.end(),
                     [&](int a, int c) { return d.stop[a] > d.stop[c]; });
    d.sort_start.resize(n);
    std::iota(d.sort_start.begin(), d.sort_start.end(), 0);
    std::stable_sort(d.sort_start.begin(), d.sort_start.end(),
                     [&](int a, int c) { return d.start[a] > d.start[c]; });

    std::vector<double> times;
    for (int k = 0; k < n; ++k)
        if (d.event[k] == 1) times.push_back(d.stop[k]);
    std::sort(times.begin(), times.end());
    d.event_times = static_cast<int>(std::unique(times.begin(), times.end()) - times.begin());
    return d;
}

SingleOrderData single_order(const AgData &d) {
    const int n = d.n;
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int c) {
        return d.stop[a] < d.stop[c] || (d.stop[a] == d.stop[c] && d.event[a] > d.event[c]);
    });
    SingleOrderData s;
    s.start.resize(n);
    s.stop.resize(n);
    s.event.resize(n);
    s.covar.resize(d.covar.size());
    for (int k = 0; k < n; ++k) {
        const int src = order[k];
        s.start[k] = d.start[src];
        s.stop[k] = d.stop[src];
        s.event[k] = d.event[src];
        for (int i = 0; i < d.p; ++i)
            s.covar[static_cast<std::size_t>(i) * n + k] =
                d.covar[static_cast<std::size_t>(i) * n + src];
    }
    s.strata.assign(n, 0);
    s.strata[n - 1] = 1;
    for (int k = 0; k < n; ++k)
        if (s.event[k] == 1 && (k == 0 || s.stop[k - 1] != s.stop[k])) s.first_of_time.push_back(k);
    return s;
}

// The same rows stored in decreasing stop order (sort_stop is the identity):
// the walk reads the rows in memory order, the removals nearly so.
AgData stop_ordered(const AgData &d) {
    AgData r = d;
    const int n = d.n;
    for (int k = 0; k < n; ++k) {
        const int src = d.sort_stop[k];
        r.start[k] = d.start[src];
        r.stop[k] = d.stop[src];
        r.event[k] = d.event[src];
        for (int i = 0; i < d.p; ++i)
            r.covar[static_cast<std::size_t>(i) * n + k] =
                d.covar[static_cast<std::size_t>(i) * n + src];
    }
    std::iota(r.sort_stop.begin(), r.sort_stop.end(), 0);
    std::iota(r.sort_start.begin(), r.sort_start.end(), 0);
    std::stable_sort(r.sort_start.begin(), r.sort_start.end(),
                     [&](int a, int c) { return r.start[a] > r.start[c]; });
    return r;
}

AgData &data_for(int n, int p) {
    static std::map<std::pair<int, int>, AgData> cache;
    auto it = cache.find({n, p});
    if (it == cache.end())
        it = cache.emplace(std::make_pair(n, p), make_data(n, p, 20260202u + n + p)).first;
    return it->second;
}

AgData &stop_ordered_for(int n, int p) {
    static std::map<std::pair<int, int>, AgData> cache;
    auto it = cache.find({n, p});
    if (it == cache.end())
        it = cache.emplace(std::make_pair(n, p), stop_ordered(data_for(n, p))).first;
    return it->second;
}

SingleOrderData &single_order_for(int n, int p) {
    static std::map<std::pair<int, int>, SingleOrderData> cache;
    auto it = cache.find({n, p});
    if (it == cache.end())
        it = cache.emplace(std::make_pair(n, p), single_order(data_for(n, p))).first;
    return it->second;
}

// The caller's vectors of one fit, shared by both routines: fresh copies of
// the in-out arguments.
struct FitArgs {
    int max_iter, n_obs, n_var, flag, spare;
    double eps, chol_tol, score_test;
    std::vector<double> covar, means, beta, score, variance, loglik, work;
    std::vector<int> iwork;

    FitArgs(int n, int p, bool with_iwork)
        : max_iter(0), n_obs(n), n_var(p), flag(0), spare(0), eps(1e-9), chol_tol(1e-9),
          score_test(1), covar(static_cast<std::size_t>(n) * p), means(p), beta(p), score(p),
          variance(static_cast<std::size_t>(p) * p), loglik(2),
          work(2 * static_cast<std::size_t>(p) * p + 3 * p + static_cast<std::size_t>(n)),
          iwork(with_iwork ? n : 0) {}

    void reset(const std::vector<double> &x) {
        max_iter = 20;
        score_test = 1;  // Efron ties
        std::copy(x.begin(), x.end(), covar.begin());
        std::fill(beta.begin(), beta.end(), 0.0);
    }

    void fit3(AgData &d) {
        agfit3(&max_iter, &n_obs, &n_var, d.start.data(), d.stop.data(), d.event.data(),
               covar.data(), d.offset.data(), d.weights.data(), &spare, d.strata_end.data(),
               d.sort_stop.data(), d.sort_start.data(), means.data(), beta.data(), score.data(),
               variance.data(), loglik.data(), &flag, work.data(), &eps, &chol_tol, &score_test);
    }

    void fit2(AgData &d, SingleOrderData &s) {
        agfit2(&max_iter, &n_obs, &n_var, s.start.data(), s.stop.data(), s.event.data(),
               covar.data(), d.offset.data(), d.weights.data(), s.strata.data(), means.data(),
               beta.data(), score.data(), variance.data(), loglik.data(), &flag, work.data(),
               iwork.data(), &eps, &chol_tol, &score_test);
    }
};

struct Timing {
    double per_pass = 0;  // seconds
    double newton_iter = 0;
    bool ok = false;
};

// Times fits of one routine: `fit` makes one call on args, reset beforehand
// from `x` with the timer paused.
template <class Fit>
Timing time_fits(benchmark::State &state, FitArgs &args, const std::vector<double> &x, Fit &&fit) {
    double fit_seconds = 0;
    long passes = 0, newton_iters = 0, fits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        args.reset(x);
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        {
            TransientScope scope;  // reclaims the views, as R does after .C
            fit();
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
    Timing t;
    if (fits == 0) return t;
    t.per_pass = fit_seconds / passes;
    t.newton_iter = static_cast<double>(newton_iters) / fits;
    t.ok = true;
    return t;
}

void common_counters(benchmark::State &state, const AgData &d, const Timing &t) {
    state.counters["newton_iter"] = t.newton_iter;
    state.counters["ms_per_pass"] = t.per_pass * 1e3;
    state.counters["ns_per_row"] = t.per_pass / d.n * 1e9;
    state.counters["subjects"] = d.subjects;
    state.counters["events"] = d.events;
    state.counters["event_times"] = d.event_times;
}

void BM_agfit3_efron(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int p = static_cast<int>(state.range(1));
    AgData &d = data_for(n, p);
    FitArgs args(n, p, false);
    const Timing t = time_fits(state, args, d.covar, [&] { args.fit3(d); });
    if (!t.ok) return;
    common_counters(state, d, t);
    state.counters["ns_per_cell"] = t.per_pass / (static_cast<double>(n) * p * (p + 1) / 2.0) * 1e9;
}

void BM_agfit3_efron_stop_order(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int p = static_cast<int>(state.range(1));
    AgData &d = stop_ordered_for(n, p);
    FitArgs args(n, p, false);
    const Timing t = time_fits(state, args, d.covar, [&] { args.fit3(d); });
    if (!t.ok) return;
    common_counters(state, d, t);
    state.counters["ns_per_cell"] = t.per_pass / (static_cast<double>(n) * p * (p + 1) / 2.0) * 1e9;
}

void BM_agfit2_efron(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int p = static_cast<int>(state.range(1));
    AgData &d = data_for(n, p);
    SingleOrderData &s = single_order_for(n, p);
    FitArgs args(n, p, true);
    const Timing t = time_fits(state, args, s.covar, [&] { args.fit2(d, s); });
    if (!t.ok) return;
    common_counters(state, d, t);
    state.counters["ps_row_time"] =
        t.per_pass / (static_cast<double>(n) * d.event_times) * 1e12;
    // iwork holds, at the first event of each time, the last row its later scans visit.
    double visited = 0;
    for (int i0 : s.first_of_time) visited += args.iwork[i0] - i0 + 1;
    state.counters["scan_frac"] = visited / s.first_of_time.size() / n;

    // The same data through agfit3 (untimed): the two fits must agree.
    FitArgs two(n, p, false);
    two.reset(d.covar);
    {
        TransientScope scope;
        two.fit3(d);
    }
    double diff = 0;
    for (int i = 0; i < p; ++i) diff = std::max(diff, std::fabs(two.beta[i] - args.beta[i]));
    state.counters["dcoef_agfit3"] = diff;
    if (!(diff <= 1e-9)) state.SkipWithError("agfit2 and agfit3 disagree");
}

// {n rows, p, fits}. agfit3 fits take from milliseconds (10^4) to a couple of
// seconds (10^6). agfit2 fits grow with n^2, from a quarter of a second
// (10^4) to several seconds (4 x 10^4; 10^5 would take over half a minute),
// so its largest size runs once.
bool register_sizes() {
    const int sizes3[][3] = {{10000, 10, 50}, {100000, 10, 10}, {1000000, 10, 3}};
    for (const auto &s : sizes3)
        benchmark::RegisterBenchmark("BM_agfit3_efron", BM_agfit3_efron)
            ->ArgNames({"n", "p"})
            ->Args({s[0], s[1]})
            ->Iterations(s[2])
            ->Unit(benchmark::kMillisecond);
    for (const auto &s : sizes3)
        benchmark::RegisterBenchmark("BM_agfit3_efron_stop_order", BM_agfit3_efron_stop_order)
            ->ArgNames({"n", "p"})
            ->Args({s[0], s[1]})
            ->Iterations(s[2])
            ->Unit(benchmark::kMillisecond);
    const int sizes2[][3] = {{10000, 10, 5}, {20000, 10, 2}, {40000, 10, 1}};
    for (const auto &s : sizes2)
        benchmark::RegisterBenchmark("BM_agfit2_efron", BM_agfit2_efron)
            ->ArgNames({"n", "p"})
            ->Args({s[0], s[1]})
            ->Iterations(s[2])
            ->Unit(benchmark::kMillisecond);
    return true;
}

// Registered when the program starts; main (beside the Cox fit benchmarks)
// starts R and runs every registered benchmark.
const bool registered = register_sizes();

}  // namespace
