// Benchmarks of the residual and per-event-time routines of a fitted Cox
// model, Efron ties, p = 10 covariates where covariates apply, unit case
// weights, on synthetic data with ties at every size:
//
//   coxmart, coxscore     right-censored data, one stratum
//   agmart, agscore,      (start, stop] data, several intervals per subject,
//   coxscho, coxdetail    one stratum, in the single order (ascending stop,
//                         events before censorings at equal stop)
//   agmart2               the same rows in subject order with the two index
//                         orders, one stratum (BM_agmart2_efron) and split
//                         into strata of 1000 rows (BM_agmart2_efron_strata)
//
// coxmart and agmart2 are linear in n; coxscore, agscore, agmart, coxscho
// and coxdetail run in n log n (a sweep of risk-set sums by decreasing time
// and prefix sums over the event times, binary searches), timed from
// 10^5 to 10^6 rows, doubling, so that ns_per_row and growth show the
// growth; coxscore also on the coarse grid of 100 cells per median
// (BM_coxscore_efron_grid, many tied events per time).
//
// What the memory layout costs at sizes beyond the caches: agscore, agmart2
// and coxscho also on the same kind of data split into strata of 10^5 rows
// (the _blocks benchmarks: the work per row of one such stratum at every
// size, with each stratum's rows, near one another in memory, walked
// before the next), and agmart2 on one stratum stored in the order of its
// walk by decreasing stop (BM_agmart2_efron_stop_order: sort_stop the
// identity, so only the order by start jumps).
//
// Right-censored data: standard normal covariates, exponential event times
// with hazard exp(x'b), independent exponential censoring at a rate that
// censors 30% of the observations, observed times rounded up to an integer
// grid of n / 8 cells per median time (about two events per distinct event
// time at every size), sorted by time.
//
// (start, stop] data: subjects with standard normal baseline covariates and
// an exponential event time with hazard exp(x'b) at the baseline values,
// independent censoring of 30% of the subjects, follow-up rounded up to an
// integer grid of (rows / 28) cells per median follow-up (about two events
// per distinct event time at every size), each follow-up (0, Y] split at
// distinct integer times into 2 to 5 consecutive intervals, the event (if
// any) on the last one; half of the covariates keep their baseline values,
// the other half vary from interval to interval. Interval starts fall on the
// grid, so many equal another subject's event time. With strata, each block
// of 1000 rows is such a data set of its own.
//
// The risk scores are those of the fitted model: each data set is fitted once
// (coxfitQV or agfit3, untimed), its covariates kept centred as the fit left
// them, risk = exp(x'beta). Everything is built once per size, outside the
// timed region. Inputs a routine overwrites (strata markers, covariates, the
// zero-filled agscore residuals, coxdetail's response, risk, weights and tie
// multiplier) are restored before each call with the timer paused.
//
// Each benchmark also checks its results once, untimed, against an identity
// that holds at the fitted coefficients, and fails when it is off by more
// than 1e-9 per row:
//   sum_resid      (coxmart, agmart2) the martingale residuals sum to 0
//   dresid_agmart2 (agmart) largest difference from agmart2's residuals
//   dscore_fit     (coxscore, agscore, coxscho, coxdetail) largest difference
//                  between the fit's score and the weighted column sums of
//                  the score residuals / the sums of the Schoenfeld residuals
//                  over the events / the sums of the per-time score
//                  contributions
//
// Counters (besides the time per call):
//   ms_per_call   mean time of one call
//   ns_per_row    time per call / n rows: constant across n when the routine is
//                 linear, grows in proportion to n when it is quadratic
//   growth        ms_per_call over that of the same benchmark at n / 2 in
//                 the same run (2.0 for linear growth)
//   growth_decade at 10^6 rows, the mean growth per doubling from 10^5:
//                 (ms_per_call / that at 10^5)^(1 / log2 10)
//   events, event_times (distinct event times, per stratum), strata
#include "bench_common.h"
#include "embedded_r.h"
#include "quorvan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using bench::kEfron;

constexpr int kBlockRows = 100000;  // stratum size of the _blocks benchmarks

// Risk scores exp(x'beta) of centred covariates.
std::vector<double> risk_scores(int n, int p, const std::vector<double> &x,
                                const std::vector<double> &beta) {
    std::vector<double> risk(n);
    for (int k = 0; k < n; ++k) {
        double eta = 0;
        for (int i = 0; i < p; ++i) eta += beta[i] * x[static_cast<std::size_t>(i) * n + k];
        risk[k] = std::exp(eta);
    }
    return risk;
}

// ------------------------------------------------------ right-censored data

struct RcData {
    int n = 0, p = 0;
    std::vector<double> response;  // time, event: 2 x n
    std::vector<int> event;
    std::vector<double> covar;     // column-major n x p, centred by the fit
    std::vector<double> weights, risk;
    std::vector<int> strata;       // 1 on the last row only
    std::vector<double> score;     // of the fit at its coefficients
    int events = 0, event_times = 0;
    double scan_frac = 0;          // as in the counters, for coxscore
    double *time() { return response.data(); }
};

RcData make_rc_data(int n, int p, double cells_per_median, std::uint64_t seed) {
    const bench::RightCensored s = bench::right_censored(n, p, cells_per_median, seed);
    RcData d;
    d.n = n;
    d.p = p;
    d.response.resize(2 * static_cast<std::size_t>(n));
    std::copy(s.time.begin(), s.time.end(), d.response.begin());
    std::copy(s.event.begin(), s.event.end(), d.response.begin() + n);
    d.event = s.event;
    d.covar = s.covar;
    d.weights.assign(n, 1.0);
    d.strata.assign(n, 0);
    d.strata[n - 1] = 1;

    // The fit (untimed): centred covariates, coefficients, score.
    int max_iter = 20, n_obs = n, n_var = p, flag = 0;
    double multiplier = 0, eps = 1e-9, chol_tol = 1e-9, method = kEfron;
    std::vector<double> offset(n, 0.0), term_value(n, 0.0), means(p), beta(p, 0.0), variance(p * p),
        loglik(2), work(2 * static_cast<std::size_t>(p) * p + 3 * p + 2 * static_cast<std::size_t>(n));
    d.score.resize(p);
    {
        TransientScope scope;
        coxfitQV(&max_iter, &n_obs, &n_var, d.response.data(), term_value.data(), &multiplier,
                 d.event.data(), d.covar.data(), offset.data(), d.weights.data(), d.strata.data(),
                 means.data(), beta.data(), d.score.data(), variance.data(), loglik.data(), &flag,
                 work.data(), &eps, &chol_tol, &method);
    }
    d.risk = risk_scores(n, p, d.covar, beta);

    double visited = 0;
    for (int k = 0; k < n; ++k) {
        d.events += d.event[k];
        // coxscore handles an event time at the first row of its tied group.
        if (k == 0 || d.time()[k - 1] != d.time()[k]) {
            int j = k;
            bool any_event = false;
            while (j < n && d.time()[j] == d.time()[k]) any_event |= d.event[j++] == 1;
            if (any_event) {
                ++d.event_times;
                visited += n - k;
            }
        }
    }
    d.scan_frac = visited / (static_cast<double>(n) * d.event_times);
    return d;
}

RcData &rc_data_for(int n) {
    static std::map<int, RcData> cache;
    return bench::built_once(cache, n, [&] { return make_rc_data(n, 10, n / 8.0, 20260303u + n); });
}

// The same data on a coarse grid of 100 cells per median time (a cell of 0.01
// median): few distinct times, thousands of tied events at each at 10^6 rows.
RcData &rc_grid_data_for(int n) {
    static std::map<int, RcData> cache;
    return bench::built_once(cache, n, [&] { return make_rc_data(n, 10, 100.0, 20260505u + n); });
}

// ---------------------------------------------------- (start, stop] data

struct AgData {
    int n = 0, p = 0, n_strata = 0;
    // Subject order, with the two index orders (agmart2).
    std::vector<double> start, stop;
    std::vector<int> event;
    std::vector<double> covar, risk;
    std::vector<int> strata_end, sort_stop, sort_start;
    // The same rows in the single order (the other routines).
    std::vector<double> s_response;  // start, stop, event: 3 x n
    std::vector<int> s_event;
    std::vector<double> s_covar, s_risk;
    std::vector<int> s_strata;       // 1 on the last row of each stratum
    std::vector<int> s_source;       // subject-order index of each row
    std::vector<double> weights;     // unit, either order
    std::vector<double> score;       // of the fit at its coefficients
    int subjects = 0, events = 0, event_times = 0;  // event times counted per stratum
    double row_times = 0;            // sum over strata of rows x event times
    double scan_frac = 0;
};

// n rows in strata of stratum_rows rows (the last one takes the rest).
AgData make_ag_data(int n, int p, int stratum_rows, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    bench::CountingRows rows(n, p);
    AgData d;
    d.n = n;
    d.p = p;
    d.n_strata = std::max(1, n / stratum_rows);
    for (int s = 0; s < d.n_strata; ++s) {
        const int r = s + 1 < d.n_strata ? stratum_rows : n - s * stratum_rows;
        bench::append_stratum(rows, r, s, rng);
        d.strata_end.push_back(static_cast<int>(rows.stop.size()));
    }
    d.covar = rows.covar();
    d.start = std::move(rows.start);
    d.stop = std::move(rows.stop);
    d.event = std::move(rows.event);
    d.subjects = rows.subjects;
    d.events = rows.events;
    const std::vector<int> &stratum_of = rows.stratum_of;
    d.weights.assign(n, 1.0);

    // Stratum by stratum: non-increasing stop, censorings before events at
    // equal stop; non-increasing start.
    d.sort_stop.resize(n);
    std::iota(d.sort_stop.begin(), d.sort_stop.end(), 0);
    std::stable_sort(d.sort_stop.begin(), d.sort_stop.end(), [&](int a, int c) {
        if (stratum_of[a] != stratum_of[c]) return stratum_of[a] < stratum_of[c];
        if (d.stop[a] != d.stop[c]) return d.stop[a] > d.stop[c];
        return d.event[a] < d.event[c];
    });
    d.sort_start.resize(n);
    std::iota(d.sort_start.begin(), d.sort_start.end(), 0);
    std::stable_sort(d.sort_start.begin(), d.sort_start.end(), [&](int a, int c) {
        if (stratum_of[a] != stratum_of[c]) return stratum_of[a] < stratum_of[c];
        return d.start[a] > d.start[c];
    });

    // The fit (untimed): centred covariates, coefficients, score.
    int max_iter = 20, n_obs = n, n_var = p, flag = 0, spare = 0;
    double eps = 1e-9, chol_tol = 1e-9, method = kEfron;
    std::vector<double> offset(n, 0.0), means(p), beta(p, 0.0), variance(p * p), loglik(2),
        work(2 * static_cast<std::size_t>(p) * p + 3 * p + static_cast<std::size_t>(n));
    d.score.resize(p);
    {
        TransientScope scope;
        agfit3(&max_iter, &n_obs, &n_var, d.start.data(), d.stop.data(), d.event.data(),
               d.covar.data(), offset.data(), d.weights.data(), &spare, d.strata_end.data(),
               d.sort_stop.data(), d.sort_start.data(), means.data(), beta.data(),
               d.score.data(), variance.data(), loglik.data(), &flag, work.data(), &eps,
               &chol_tol, &method);
    }
    d.risk = risk_scores(n, p, d.covar, beta);

    // The single order: by stratum, ascending stop, events first at equal stop.
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int c) {
        if (stratum_of[a] != stratum_of[c]) return stratum_of[a] < stratum_of[c];
        if (d.stop[a] != d.stop[c]) return d.stop[a] < d.stop[c];
        return d.event[a] > d.event[c];
    });
    d.s_response.resize(3 * static_cast<std::size_t>(n));
    d.s_event.resize(n);
    d.s_covar = bench::permuted_rows(d.covar, n, p, order);
    d.s_risk.resize(n);
    d.s_strata.assign(n, 0);
    d.s_source.resize(n);
    for (int k = 0; k < n; ++k) {
        const int src = order[k];
        d.s_response[k] = d.start[src];
        d.s_response[n + k] = d.stop[src];
        d.s_response[2 * static_cast<std::size_t>(n) + k] = d.event[src];
        d.s_event[k] = d.event[src];
        d.s_risk[k] = d.risk[src];
        d.s_source[k] = src;
        if (k + 1 == n || stratum_of[order[k + 1]] != stratum_of[src]) d.s_strata[k] = 1;
    }

    // Event times per stratum, and the rows the rescans visit: from the first
    // event of each time to the end of its stratum.
    double visited = 0;
    int first = 0;
    std::vector<int> stratum_last(n);  // each row's stratum's last row
    for (int k = n - 1; k >= 0; --k)
        stratum_last[k] = d.s_strata[k] == 1 || k == n - 1 ? k : stratum_last[k + 1];
    for (int k = 0; k < n; ++k) {
        const double *stop = d.s_response.data() + n;
        const bool new_time = k == first || stop[k - 1] != stop[k];
        if (d.s_event[k] == 1 && new_time) {
            visited += stratum_last[k] - k + 1;
            ++d.event_times;
        }
        if (d.s_strata[k] == 1) {
            int times = 0;
            for (int j = first; j <= k; ++j)
                times += d.s_event[j] == 1 && (j == first || stop[j - 1] != stop[j]);
            d.row_times += static_cast<double>(k - first + 1) * times;
            first = k + 1;
        }
    }
    d.scan_frac = visited / d.row_times;
    return d;
}

AgData &ag_data_for(int n, int stratum_rows) {
    static std::map<std::pair<int, int>, AgData> cache;
    return bench::built_once(cache, std::make_pair(n, stratum_rows), [&] {
        return make_ag_data(n, 10, stratum_rows, 20260404u + n + stratum_rows);
    });
}

// ------------------------------------------------------------------ timing

// Mean seconds per call of bench::time_calls, or a negative value when
// nothing ran. Two untimed calls come first, so that the timed ones find
// memory as calls that repeat find it: the C library hands a block of
// scratch larger than any it has given back from fresh pages on the first
// call and again from fresh heap on the second (a page fault per page
// touched, about 0.55 ms per MB on the machines this runs on), and reuses
// it from the third on.
constexpr int kUntimedCalls = 2;

template <class Reset, class Call>
double time_calls(benchmark::State &state, Reset &&reset, Call &&call) {
    for (int i = 0; i < kUntimedCalls; ++i) {
        reset();
        TransientScope scope;  // reclaims the views, as R does after .C
        call();
    }
    const bench::CallTiming t = bench::time_calls(state, reset, call, [] { return true; });
    return t.calls > 0 ? t.seconds / t.calls : -1;
}

void counters(benchmark::State &state, const char *name, int n, double per_call) {
    const double ms = per_call * 1e3;
    state.counters["ms_per_call"] = ms;
    state.counters["ns_per_row"] = per_call / n * 1e9;
    bench::growth_counters(state, bench::record_growth(name, n, ms));
}

void ag_counters(benchmark::State &state, const AgData &d) {
    state.counters["events"] = d.events;
    state.counters["event_times"] = d.event_times;
    state.counters["strata"] = d.n_strata;
}

// Records a check and fails the benchmark when it is off by more than 1e-9
// per row.
void check(benchmark::State &state, const char *name, double value, int n) {
    state.counters[name] = value;
    if (!(std::fabs(value) <= 1e-9 * n)) state.SkipWithError(name);
}

// ---------------------------------------------------------- martingale

void BM_coxmart_efron(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    RcData &d = rc_data_for(n);
    int n_obs = n, method = kEfron;
    std::vector<int> strata(d.strata);
    std::vector<double> resid(n);
    const double t = time_calls(
        state, [&] { std::copy(d.strata.begin(), d.strata.end(), strata.begin()); },
        [&] {
            coxmart(&n_obs, &method, d.time(), d.event.data(), strata.data(),
                    d.risk.data(), d.weights.data(), resid.data());
        });
    if (t < 0) return;
    counters(state, "coxmart", n, t);
    state.counters["events"] = d.events;
    state.counters["event_times"] = d.event_times;
    check(state, "sum_resid", std::accumulate(resid.begin(), resid.end(), 0.0), n);
}

// agmart2's residuals on the single order's rows, for the agmart check.
std::vector<double> agmart2_residuals(AgData &d) {
    int n_obs = d.n, method = kEfron, spare = 0;
    std::vector<double> resid(d.n), work(2 * static_cast<std::size_t>(d.events));
    {
        TransientScope scope;
        agmart2(&n_obs, &method, d.start.data(), d.stop.data(), d.event.data(), &spare,
                d.strata_end.data(), d.sort_stop.data(), d.sort_start.data(), d.risk.data(),
                d.weights.data(), resid.data(), work.data());
    }
    return resid;
}

void BM_agmart_efron(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    AgData &d = ag_data_for(n, n);
    int n_obs = n, method = kEfron;
    std::vector<int> strata(d.s_strata);
    std::vector<double> resid(n);
    double *start = d.s_response.data(), *stop = start + n;
    const double t = time_calls(
        state, [&] { std::copy(d.s_strata.begin(), d.s_strata.end(), strata.begin()); },
        [&] {
            agmart(&n_obs, &method, start, stop, d.s_event.data(), d.s_risk.data(),
                   d.weights.data(), strata.data(), resid.data());
        });
    if (t < 0) return;
    counters(state, "agmart", n, t);
    ag_counters(state, d);

    // agmart2 on the same rows in subject order (untimed).
    const std::vector<double> two = agmart2_residuals(d);
    double diff = 0;
    for (int k = 0; k < n; ++k) diff = std::max(diff, std::fabs(two[d.s_source[k]] - resid[k]));
    check(state, "dresid_agmart2", diff, n);
}

// agmart2's rows as they are stored: in subject order (as a host keeps
// them), or in the order of sort_stop (so that the walk by decreasing stop
// reads them in sequence and only the order by start jumps).
struct Agmart2Rows {
    std::vector<double> start, stop, risk;
    std::vector<int> event, sort_stop, sort_start;
};

Agmart2Rows agmart2_rows(const AgData &d, bool stop_order) {
    Agmart2Rows r{d.start, d.stop, d.risk, d.event, d.sort_stop, d.sort_start};
    if (!stop_order) return r;
    r.start = bench::permuted(d.start, d.sort_stop);
    r.stop = bench::permuted(d.stop, d.sort_stop);
    r.risk = bench::permuted(d.risk, d.sort_stop);
    r.event = bench::permuted(d.event, d.sort_stop);
    std::vector<int> position_of(d.n);
    for (int q = 0; q < d.n; ++q) position_of[d.sort_stop[q]] = q;
    for (int q = 0; q < d.n; ++q) {
        r.sort_stop[q] = q;
        r.sort_start[q] = position_of[d.sort_start[q]];
    }
    return r;
}

void agmart2_bench(benchmark::State &state, const char *name, int stratum_rows, bool stop_order) {
    const int n = static_cast<int>(state.range(0));
    AgData &d = ag_data_for(n, stratum_rows);
    Agmart2Rows r = agmart2_rows(d, stop_order);
    int n_obs = n, method = kEfron, spare = 0;
    std::vector<double> resid(n), work(2 * static_cast<std::size_t>(d.events));
    const double t = time_calls(
        state, [] {},
        [&] {
            agmart2(&n_obs, &method, r.start.data(), r.stop.data(), r.event.data(), &spare,
                    d.strata_end.data(), r.sort_stop.data(), r.sort_start.data(), r.risk.data(),
                    d.weights.data(), resid.data(), work.data());
        });
    if (t < 0) return;
    counters(state, name, n, t);
    ag_counters(state, d);
    check(state, "sum_resid", std::accumulate(resid.begin(), resid.end(), 0.0), n);
}

void BM_agmart2_efron(benchmark::State &state) {
    agmart2_bench(state, "agmart2", static_cast<int>(state.range(0)), false);
}
void BM_agmart2_efron_strata(benchmark::State &state) {
    agmart2_bench(state, "agmart2_strata", 1000, false);
}
void BM_agmart2_efron_blocks(benchmark::State &state) {
    agmart2_bench(state, "agmart2_blocks", kBlockRows, false);
}
void BM_agmart2_efron_stop_order(benchmark::State &state) {
    agmart2_bench(state, "agmart2_stop_order", static_cast<int>(state.range(0)), true);
}

// --------------------------------------------------------------- score

double max_score_diff(const std::vector<double> &score, const std::vector<double> &sums) {
    double diff = 0;
    for (std::size_t j = 0; j < score.size(); ++j) diff = std::max(diff, std::fabs(sums[j] - score[j]));
    return diff;
}

// Weighted column sums of an n x p column-major block.
std::vector<double> column_sums(const std::vector<double> &block, const std::vector<double> &w,
                                int n, int p) {
    std::vector<double> sums(p, 0.0);
    for (int j = 0; j < p; ++j)
        for (int k = 0; k < n; ++k) sums[j] += w[k] * block[static_cast<std::size_t>(j) * n + k];
    return sums;
}

void coxscore_bench(benchmark::State &state, const char *name, RcData &d) {
    const int n = d.n;
    int n_obs = n, n_var = d.p, method = kEfron;
    std::vector<int> strata(d.strata);
    std::vector<double> resid(static_cast<std::size_t>(n) * d.p), work(2 * d.p);
    const double t = time_calls(
        state, [&] { std::copy(d.strata.begin(), d.strata.end(), strata.begin()); },
        [&] {
            coxscore(&n_obs, &n_var, d.response.data(), d.covar.data(), strata.data(),
                     d.risk.data(), d.weights.data(), &method, resid.data(), work.data());
        });
    if (t < 0) return;
    counters(state, name, n, t);
    state.counters["events"] = d.events;
    state.counters["event_times"] = d.event_times;
    check(state, "dscore_fit", max_score_diff(d.score, column_sums(resid, d.weights, n, d.p)), n);
}

void BM_coxscore_efron(benchmark::State &state) {
    coxscore_bench(state, "coxscore", rc_data_for(static_cast<int>(state.range(0))));
}

void BM_coxscore_efron_grid(benchmark::State &state) {
    coxscore_bench(state, "coxscore_grid", rc_grid_data_for(static_cast<int>(state.range(0))));
}

void agscore_bench(benchmark::State &state, const char *name, int stratum_rows) {
    const int n = static_cast<int>(state.range(0));
    AgData &d = ag_data_for(n, stratum_rows);
    int n_obs = n, n_var = d.p, method = kEfron;
    std::vector<int> strata(d.s_strata);
    std::vector<double> resid(static_cast<std::size_t>(n) * d.p), work(6 * d.p);
    const double t = time_calls(
        state,
        [&] {
            std::fill(resid.begin(), resid.end(), 0.0);
            std::copy(d.s_strata.begin(), d.s_strata.end(), strata.begin());
        },
        [&] {
            agscore(&n_obs, &n_var, d.s_response.data(), d.s_covar.data(), strata.data(),
                    d.s_risk.data(), d.weights.data(), &method, resid.data(), work.data());
        });
    if (t < 0) return;
    counters(state, name, n, t);
    ag_counters(state, d);
    check(state, "dscore_fit", max_score_diff(d.score, column_sums(resid, d.weights, n, d.p)), n);
}

void BM_agscore_efron(benchmark::State &state) {
    agscore_bench(state, "agscore", static_cast<int>(state.range(0)));
}
void BM_agscore_efron_blocks(benchmark::State &state) {
    agscore_bench(state, "agscore_blocks", kBlockRows);
}

// ----------------------------------------------------------- Schoenfeld

void coxscho_bench(benchmark::State &state, const char *name, int stratum_rows) {
    const int n = static_cast<int>(state.range(0));
    AgData &d = ag_data_for(n, stratum_rows);
    int n_obs = n, n_var = d.p, method = kEfron;
    std::vector<double> covar(d.s_covar), work(3 * d.p);
    const double t = time_calls(
        state, [&] { std::copy(d.s_covar.begin(), d.s_covar.end(), covar.begin()); },
        [&] {
            coxscho(&n_obs, &n_var, d.s_response.data(), covar.data(), d.s_risk.data(),
                    d.s_strata.data(), &method, work.data());
        });
    if (t < 0) return;
    counters(state, name, n, t);
    ag_counters(state, d);
    std::vector<double> event_rows(n);
    for (int k = 0; k < n; ++k) event_rows[k] = d.s_event[k];
    check(state, "dscore_fit", max_score_diff(d.score, column_sums(covar, event_rows, n, d.p)), n);
}

void BM_coxscho_efron(benchmark::State &state) {
    coxscho_bench(state, "coxscho", static_cast<int>(state.range(0)));
}
void BM_coxscho_efron_blocks(benchmark::State &state) {
    coxscho_bench(state, "coxscho_blocks", kBlockRows);
}

// ------------------------------------------------------- per-event-time

void BM_coxdetail_efron(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    AgData &d = ag_data_for(n, n);
    const int p = d.p, T = d.event_times;
    int n_obs = n, n_var = p, n_times = T;
    std::vector<double> response(d.s_response), covar(d.s_covar), risk(d.s_risk),
        weights(d.weights), time_means(static_cast<std::size_t>(T) * p),
        time_score(static_cast<std::size_t>(T) * p),
        time_info(static_cast<std::size_t>(T) * p * p), work(2 * p * p + 3 * p);
    const double t = time_calls(
        state,
        [&] {
            n_times = T;
            std::copy(d.s_response.begin(), d.s_response.end(), response.begin());
            std::copy(d.s_covar.begin(), d.s_covar.end(), covar.begin());
            std::copy(d.s_risk.begin(), d.s_risk.end(), risk.begin());
            std::copy(d.weights.begin(), d.weights.end(), weights.begin());
            time_means[0] = kEfron;
        },
        [&] {
            coxdetail(&n_obs, &n_var, &n_times, response.data(), covar.data(),
                      d.s_strata.data(), risk.data(), weights.data(), time_means.data(),
                      time_score.data(), time_info.data(), work.data());
        });
    if (t < 0) return;
    counters(state, "coxdetail", n, t);
    ag_counters(state, d);
    if (n_times != T) {
        state.SkipWithError("coxdetail found another number of event times");
        return;
    }
    std::vector<double> sums(p, 0.0);
    for (int l = 0; l < p; ++l)
        for (int i = 0; i < T; ++i) sums[l] += time_score[static_cast<std::size_t>(l) * T + i];
    check(state, "dscore_fit", max_score_diff(d.score, sums), n);
}

// {n rows, calls}: every routine takes milliseconds per call up to 10^6 rows.
void add(const char *name, void (*fn)(benchmark::State &), int n, int calls) {
    bench::add_benchmark(name, fn, {"n"}, {n}, calls);
}

const int kLinearSizes[] = {100000, 200000, 400000, 500000, 800000, 1000000};

bool register_sizes() {
    for (const auto &s : {std::pair{10000, 200}, {100000, 50}, {1000000, 5}})
        add("BM_coxmart_efron", BM_coxmart_efron, s.first, s.second);
    for (const auto &s : {std::pair{10000, 50}, {100000, 10}, {1000000, 3}})
        add("BM_agmart2_efron_strata", BM_agmart2_efron_strata, s.first, s.second);
    // Every residual routine is linear or n log n: 10^5 .. 10^6 rows,
    // doubling, for the growth.
    for (const int n : kLinearSizes) {
        const int calls = n < 500000 ? 10 : 5;
        add("BM_coxscore_efron", BM_coxscore_efron, n, calls);
        add("BM_coxscore_efron_grid", BM_coxscore_efron_grid, n, calls);
        add("BM_agscore_efron", BM_agscore_efron, n, calls);
        add("BM_agmart2_efron", BM_agmart2_efron, n, calls);
        add("BM_agmart_efron", BM_agmart_efron, n, calls);
        add("BM_coxscho_efron", BM_coxscho_efron, n, calls);
        add("BM_coxdetail_efron", BM_coxdetail_efron, n, n < 500000 ? 3 : 2);
        // What the memory layout costs: the same routines on strata of 10^5
        // rows (the work per row of a single stratum of 10^5 rows at every
        // size, each stratum's data within the caches), and agmart2 on rows
        // stored in its walk's order by decreasing stop.
        add("BM_agscore_efron_blocks", BM_agscore_efron_blocks, n, calls);
        add("BM_agmart2_efron_blocks", BM_agmart2_efron_blocks, n, calls);
        add("BM_agmart2_efron_stop_order", BM_agmart2_efron_stop_order, n, calls);
        add("BM_coxscho_efron_blocks", BM_coxscho_efron_blocks, n, calls);
    }
    return true;
}

// Registered when the program starts; main (beside the Cox fit benchmarks)
// starts R and runs every registered benchmark.
const bool registered = register_sizes();

}  // namespace
