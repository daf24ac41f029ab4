// Benchmarks of the counting-process fits: full Newton-Raphson fits of
// (start, stop] data with Efron ties, one stratum, no offsets, unit weights,
// on synthetic data, from 10^4 to 10^6 rows. agfit3 takes two index orders
// and keeps the risk set up to date by addition and removal; agfit2 takes
// the single order and builds each stratum's risk sets in one walk by
// decreasing event time. BM_agfit2_efron times both on the same data, call
// by call in turn, so that their ratio and each one's growth per doubling of
// n come from one run.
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
// Counters (besides the time per iteration of the benchmark):
//   newton_iter     Newton iterations of the fit (each runs one pass; the
//                   initial pass at the start values comes on top)
//   ms_per_pass     fit time / (newton_iter + 1)
//   ns_per_row      fit time / (newton_iter + 1) / n rows: constant across n
//                   when a pass grows linearly in the number of rows
//   ns_per_cell     (agfit3) the same per row and per entry of one triangle of
//                   the cross-product matrix, p (p + 1) / 2
//   subjects, events, event_times (distinct event times)
// and in BM_agfit2_efron:
//   ms_per_pass3    agfit3's ms_per_pass on the same data, timed in turn
//   vs_agfit3       ms_per_pass / ms_per_pass3
//   growth          ms_per_pass over that at n / 2 (2.0 for linear growth,
//                   about 2.1 for n log n), when n / 2 ran before in the run
//   growth_decade   at 10^6 rows, the mean growth per doubling from 10^5,
//                   (ms_per_pass / that at 10^5)^(1 / log2 10)
//   growth3, growth_decade3  the same for agfit3
//   dcoef_agfit3    largest absolute difference from agfit3's coefficients;
//                   above 1e-9 the benchmark fails
#include "bench_common.h"
#include "embedded_r.h"
#include "quorvan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <string>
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
};

AgData make_data(int n, int p, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    bench::CountingRows rows(n, p);
    bench::append_stratum(rows, n, 0, rng);

    AgData d;
    d.n = n;
    d.p = p;
    d.covar = rows.covar();
    d.start = std::move(rows.start);
    d.stop = std::move(rows.stop);
    d.event = std::move(rows.event);
    d.subjects = rows.subjects;
    d.events = rows.events;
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
    s.start = bench::permuted(d.start, order);
    s.stop = bench::permuted(d.stop, order);
    s.event = bench::permuted(d.event, order);
    s.covar = bench::permuted_rows(d.covar, n, d.p, order);
    s.strata.assign(n, 0);
    s.strata[n - 1] = 1;
    return s;
}

// The same rows stored in decreasing stop order (sort_stop is the identity):
// the walk reads the rows in memory order, the removals nearly so.
AgData stop_ordered(const AgData &d) {
    AgData r = d;
    r.start = bench::permuted(d.start, d.sort_stop);
    r.stop = bench::permuted(d.stop, d.sort_stop);
    r.event = bench::permuted(d.event, d.sort_stop);
    r.covar = bench::permuted_rows(d.covar, d.n, d.p, d.sort_stop);
    std::iota(r.sort_stop.begin(), r.sort_stop.end(), 0);
    std::iota(r.sort_start.begin(), r.sort_start.end(), 0);
    std::stable_sort(r.sort_start.begin(), r.sort_start.end(),
                     [&](int a, int c) { return r.start[a] > r.start[c]; });
    return r;
}

AgData &data_for(int n, int p) {
    static std::map<std::pair<int, int>, AgData> cache;
    return bench::built_once(cache, std::make_pair(n, p),
                             [&] { return make_data(n, p, 20260202u + n + p); });
}

AgData &stop_ordered_for(int n, int p) {
    static std::map<std::pair<int, int>, AgData> cache;
    return bench::built_once(cache, std::make_pair(n, p),
                             [&] { return stop_ordered(data_for(n, p)); });
}

SingleOrderData &single_order_for(int n, int p) {
    static std::map<std::pair<int, int>, SingleOrderData> cache;
    return bench::built_once(cache, std::make_pair(n, p),
                             [&] { return single_order(data_for(n, p)); });
}

// The caller's vectors of one fit, shared by both routines: fresh copies of
// the in-out arguments.
struct FitArgs : bench::NewtonArgs {
    int spare = 0;
    std::vector<int> iwork;

    FitArgs(int n, int p, bool with_iwork) : NewtonArgs(n, p, 1), iwork(with_iwork ? n : 0) {}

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

void common_counters(benchmark::State &state, const AgData &d, const bench::FitTiming &t) {
    bench::fit_counters(state, t, d.n, "ns_per_row");
    state.counters["subjects"] = d.subjects;
    state.counters["events"] = d.events;
    state.counters["event_times"] = d.event_times;
}

// agfit3 on the rows data_of(n, p) stores.
void agfit3_bench(benchmark::State &state, AgData &(*data_of)(int, int)) {
    const int n = static_cast<int>(state.range(0));
    const int p = static_cast<int>(state.range(1));
    AgData &d = data_of(n, p);
    FitArgs args(n, p, false);
    const bench::FitTiming t =
        bench::time_fits(state, args, [&] { args.reset(d.covar); }, [&] { args.fit3(d); });
    if (!t.ok) return;
    common_counters(state, d, t);
    state.counters["ns_per_cell"] = bench::ns_per_cell(t, n, p);
}

void BM_agfit3_efron(benchmark::State &state) { agfit3_bench(state, data_for); }
void BM_agfit3_efron_stop_order(benchmark::State &state) { agfit3_bench(state, stop_ordered_for); }

void BM_agfit2_efron(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const int p = static_cast<int>(state.range(1));
    AgData &d = data_for(n, p);
    SingleOrderData &s = single_order_for(n, p);
    FitArgs two(n, p, true), three(n, p, false);
    double seconds2 = 0, seconds3 = 0;
    long passes2 = 0, passes3 = 0, iters2 = 0;
    auto timed = [](auto &&fit) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            TransientScope scope;  // reclaims the transient memory, as R does after .C
            fit();
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        two.reset(s.covar);
        three.reset(d.covar);
        seconds2 += timed([&] { two.fit2(d, s); });
        seconds3 += timed([&] { three.fit3(d); });
        if (two.flag == 1000 || three.flag == 1000) {
            state.SkipWithError("fit did not converge");
            return;
        }
        passes2 += two.max_iter + 1;
        passes3 += three.max_iter + 1;
        iters2 += two.max_iter;
        benchmark::DoNotOptimize(two.beta.data());
        benchmark::DoNotOptimize(three.beta.data());
    }
    const double ms2 = seconds2 / passes2 * 1e3, ms3 = seconds3 / passes3 * 1e3;
    state.counters["newton_iter"] = static_cast<double>(iters2) / state.iterations();
    state.counters["ms_per_pass"] = ms2;
    state.counters["ns_per_row"] = ms2 * 1e6 / n;
    state.counters["ms_per_pass3"] = ms3;
    state.counters["vs_agfit3"] = ms2 / ms3;
    bench::growth_counters(state, bench::record_growth("agfit2", n, ms2));
    bench::growth_counters(state, bench::record_growth("agfit3", n, ms3), "3");
    state.counters["subjects"] = d.subjects;
    state.counters["events"] = d.events;
    state.counters["event_times"] = d.event_times;

    double diff = 0;
    for (int i = 0; i < p; ++i) diff = std::max(diff, std::fabs(two.beta[i] - three.beta[i]));
    state.counters["dcoef_agfit3"] = diff;
    if (!(diff <= 1e-9)) state.SkipWithError("agfit2 and agfit3 disagree");
}

// {n rows, p, fits}. agfit3 fits take from milliseconds (10^4) to a couple of
// seconds (10^6); BM_agfit2_efron fits with both routines at every size, from
// 10^5 to 10^6 rows in doublings (and 10^6 itself).
bool register_sizes() {
    const int sizes3[][3] = {{10000, 10, 50}, {100000, 10, 10}, {1000000, 10, 3}};
    for (const auto &s : sizes3)
        bench::add_benchmark("BM_agfit3_efron", BM_agfit3_efron, {"n", "p"}, {s[0], s[1]}, s[2]);
    for (const auto &s : sizes3)
        bench::add_benchmark("BM_agfit3_efron_stop_order", BM_agfit3_efron_stop_order, {"n", "p"},
                             {s[0], s[1]}, s[2]);
    const int sizes2[][3] = {{100000, 10, 8}, {200000, 10, 6}, {400000, 10, 4},
                             {500000, 10, 4}, {800000, 10, 3}, {1000000, 10, 3}};
    for (const auto &s : sizes2)
        bench::add_benchmark("BM_agfit2_efron", BM_agfit2_efron, {"n", "p"}, {s[0], s[1]}, s[2]);
    return true;
}

// Registered when the program starts; main (beside the Cox fit benchmarks)
// starts R and runs every registered benchmark.
const bool registered = register_sizes();

}  // namespace
