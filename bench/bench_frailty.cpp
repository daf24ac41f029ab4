// Benchmark of the penalized fit with frailty terms against the same model
// fitted densely: 1,000 frailty groups, n = 10^5, p = 5.
//
// Data: right_censored() of bench_common.h (standard normal covariates,
// exponential times, 30% censoring, times on an integer grid so ties are
// common), each observation in group k mod 1000 after a shuffle, the event
// times drawn with Gaussian frailties of standard deviation 0.5 added to the
// linear predictor. Built once, outside the timed region.
//
// BM_frailty_iteration: one iteration of coxfit5_b (max_iter = 0: one
//   evaluation of the penalized likelihood, score and frailty-block
//   information with an R Gaussian penalty through the bridge, cholesky3, the
//   inversion) on a state set up once by coxfit5_a.
// BM_frailty_fit: the whole iteration call to convergence (eps 1e-9) from 0,
//   with the number of iterations it took (linear convergence: the frailty
//   block is kept diagonal).
// BM_dense_indicator_iteration: the same model with the 1,000 groups as 0/1
//   indicator covariates beside the 5 covariates (1,005 dense terms) through
//   coxfitQV with max_iter = 0: one pass, cholesky2, chsolve2, chinv2 on the
//   1005 x 1005 information. (The Gaussian penalty would add 1/theta to its
//   diagonal, which costs nothing beside the pass.)
//
// Counters:
//   ms_per_iter     time of one iteration
//   iterations      BM_frailty_fit only
//   memory_MB       the fit's own memory: for the frailty fit the state on the
//                   heap plus the caller's score, factor, inverse and fdiag;
//                   for the dense fit the covariate block (n x 1005), its work
//                   vector and the variance matrix
//   ratio_to_frailty  dense only: its time per iteration / the frailty fit's
//
// The counting-process triple on the same kind of subjects, each followed in
// kPieces intervals (the follow-up split at equally spaced times, covariates
// constant, the status on the last piece), 1,000 groups, p = 5:
// BM_right_censored_subjects/rows: one iteration of coxfit5_b on the
//   rows / kPieces subjects, one row each (the same model);
// BM_counting_frailty_iteration/rows: one iteration of agfit5_b (max_iter =
//   0) on their rows, set up once by agfit5_a, for rows = 10^5 ... 8 x 10^5.
// Counters: ms_per_iter; ratio_to_right_censored (the counting-process
// iteration over the right-censored one on the same subjects, measured in
// the same run); growth (the time per iteration over that at half the rows).
//
// The passes evaluate each tied group once from its moments. Beside each
// triple's iteration, the evaluation walked event by event (every tied event
// over every term, tests/cpp/literal_penalized.h, the form the passes had
// before) on the same data and coefficients, measured in the same run:
// BM_frailty_event_by_event (the data of BM_frailty_iteration) and
// BM_counting_event_by_event/rows (those of BM_counting_frailty_iteration
// at 10^5 rows), with the counter ratio_to_iteration: the walk's time over
// the whole iteration's (which also holds the penalty call, cholesky3 and the
// inversion).
#include "bench_common.h"
#include "embedded_r.h"
#include "literal_penalized.h"
#include "quorvan.h"

#define R_NO_REMAP
#include <Rinternals.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr int kN = 100000, kP = 5, kGroups = 1000;

struct FrailtyData {
    std::vector<double> time;     // ascending
    std::vector<int> event;
    std::vector<double> covar;    // n x p
    std::vector<int> group;       // 1 ... kGroups
    std::vector<int> sort_order;  // decreasing time, censored first among ties
    int events = 0;
};

FrailtyData make_frailty_data(int n) {
    FrailtyData f;
    // right_censored() draws with the covariates only; the frailties
    // enter as a shift of the log time of each group.
    bench::RightCensored rc = bench::right_censored(n, kP, 500, 20261222u);
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 0.5);
    std::vector<double> frailty(kGroups);
    for (double &v : frailty) v = normal(rng);
    std::vector<int> group(n);
    for (int k = 0; k < n; ++k) group[k] = k % kGroups;
    std::shuffle(group.begin(), group.end(), rng);
    std::vector<double> t(n);
    for (int k = 0; k < n; ++k) t[k] = std::ceil(rc.time[k] * std::exp(-frailty[group[k]]));
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return t[a] < t[b]; });
    f.time.resize(n);
    f.event.resize(n);
    f.group.resize(n);
    f.covar.resize(static_cast<std::size_t>(n) * kP);
    for (int i = 0; i < n; ++i) {
        const int k = order[i];
        f.time[i] = t[k];
        f.event[i] = rc.event[k];
        f.group[i] = group[k] + 1;
        for (int j = 0; j < kP; ++j)
            f.covar[static_cast<std::size_t>(j) * n + i] =
                rc.covar[static_cast<std::size_t>(j) * n + k];
        f.events += f.event[i];
    }
    f.sort_order.resize(n);
    std::iota(f.sort_order.begin(), f.sort_order.end(), 0);
    std::stable_sort(f.sort_order.begin(), f.sort_order.end(), [&](int a, int b) {
        if (f.time[a] != f.time[b]) return f.time[a] > f.time[b];
        return f.event[a] < f.event[b];
    });
    return f;
}

// The data of n subjects, made once per n.
const FrailtyData &data(int n = kN) {
    static std::map<int, FrailtyData> made;
    auto it = made.find(n);
    if (it == made.end()) it = made.emplace(n, make_frailty_data(n)).first;
    return it->second;
}

double &frailty_seconds_per_iter() {
    static double s = 0;
    return s;
}

// The R penalty (Gaussian, theta = 0.25) and its environment, made once R runs.
SEXP penalty_fn() {
    static SEXP fn = nullptr;
    if (fn == nullptr) {
        eval_r("qv_bench_env <- new.env(); qv_bench_env$coxlist1 <- NULL\n"
               "qv_bench_pen <- function(f) list(coef = f, first = -f / 0.25,\n"
               "  second = rep(1 / 0.25, length(f)), flag = FALSE, penalty = -sum(f^2) / 0.5)");
        fn = Rf_findVar(Rf_install("qv_bench_pen"), R_GlobalEnv);
    }
    return fn;
}

SEXP penalty_env() {
    penalty_fn();
    return Rf_findVar(Rf_install("qv_bench_env"), R_GlobalEnv);
}

// What the iterations of both triples take: n rows, one stratum, the
// Gaussian frailty penalty, start values 0.
struct IterationArgs {
    int n, p = kP, nf = kGroups, nc = kGroups + kP, method = bench::kEfron;
    int pen_type = 1, pen_full = 0, max_iter = 0, flag = 0;
    double eps = 1e-9, chol_tol = 1e-9, loglik = 0;
    std::vector<double> offset, weights, means, beta, loglik_a;
    std::vector<double> score, info_factor, info, frail, fdiag;
    std::vector<int> strata_end;

    explicit IterationArgs(int rows)
        : n(rows), offset(rows, 0.0), weights(rows, 1.0), means(kP, 0.0), beta(kP, 0.0),
          loglik_a(1, 0.0), score(kGroups + kP, 0.0),
          info_factor(static_cast<std::size_t>(kGroups + kP) * kP, 0.0),
          info(static_cast<std::size_t>(kGroups + kP) * kP, 0.0), frail(kGroups, 0.0),
          fdiag(kGroups + kP, 0.0), strata_end{rows} {}

    // coxfit5_b or agfit5_b up to `limit` iterations.
    template <class Routine>
    void iterate_with(Routine routine, int limit) {
        max_iter = limit;
        routine(&max_iter, &n, &p, strata_end.data(), beta.data(), score.data(),
                info_factor.data(), info.data(), &loglik, &flag, &eps, &chol_tol, &method, &nf,
                frail.data(), fdiag.data(), penalty_fn(), R_NilValue, penalty_env());
    }

    void start_values() {
        std::fill(beta.begin(), beta.end(), 0.0);
        std::fill(frail.begin(), frail.end(), 0.0);
        loglik = 0;
    }
};

struct FrailtyArgs : IterationArgs {
    std::vector<double> response, score_a;

    explicit FrailtyArgs(int subjects = kN) : IterationArgs(subjects), score_a(kP, 0.0) {
        const FrailtyData &d = data(n);
        response = d.time;
        response.insert(response.end(), d.event.begin(), d.event.end());
    }

    void set_up() {
        const FrailtyData &d = data(n);
        TransientScope scope;
        coxfit5_a(&n, &p, response.data(), const_cast<double *>(d.covar.data()), offset.data(),
                  weights.data(), strata_end.data(), const_cast<int *>(d.sort_order.data()),
                  means.data(), beta.data(), score_a.data(), loglik_a.data(), &method, &pen_type,
                  &pen_full, &nf, const_cast<int *>(d.group.data()), penalty_fn(), R_NilValue,
                  penalty_env());
    }

    void iterate(int limit) { iterate_with(coxfit5_b, limit); }

    double memory_mb() const {
        // The state: 4 n_coef + 6 n doubles, 3 n ints, the centred covariates
        // and two n_coef x p cross-sum blocks, the penalty buffers; and the
        // caller's score, factor, inverse and fdiag.
        const double state = (4.0 * nc + 6.0 * n) * 8 + 3.0 * n * 4 +
                             (static_cast<double>(n) * p + 2.0 * nc * p) * 8 + 2.0 * nc * 8 +
                             static_cast<double>(p) * 4;
        const double caller = (nc + 2.0 * nc * p + nc) * 8;
        return (state + caller) / 1e6;
    }
};

// Seconds per evaluation (one iteration call with max_iter = 0) on a state
// set up once, from the start values each time; 0 when no call ran.
template <class Args, class Iterate>
double seconds_per_iteration(benchmark::State &state, Args &a, Iterate &&iterate) {
    const bench::CallTiming t = bench::time_calls(
        state, [&] { a.start_values(); }, iterate,
        [&] {
            benchmark::DoNotOptimize(a.score.data());
            return true;
        });
    return t.calls > 0 ? t.seconds / t.calls : 0;
}

void BM_frailty_iteration(benchmark::State &state) {
    FrailtyArgs a;
    a.set_up();
    const double per_iter = seconds_per_iteration(state, a, [&] { a.iterate(0); });
    int released = 0;
    coxfit5_reset(&released);
    if (per_iter == 0) return;
    frailty_seconds_per_iter() = per_iter;
    state.counters["ms_per_iter"] = per_iter * 1e3;
    state.counters["memory_MB"] = a.memory_mb();
    state.counters["events"] = data().events;
}

void BM_frailty_fit(benchmark::State &state) {
    FrailtyArgs a;
    a.set_up();
    long iterations = 0;
    const bench::CallTiming t = bench::time_calls(
        state, [&] { a.start_values(); }, [&] { a.iterate(500); },
        [&] {
            if (a.flag == 1000) {
                state.SkipWithError("fit did not converge");
                return false;
            }
            iterations += a.max_iter;
            return true;
        });
    int released = 0;
    coxfit5_reset(&released);
    if (t.calls == 0) return;
    const double per_fit = static_cast<double>(iterations) / t.calls;
    state.counters["iterations"] = per_fit;
    state.counters["ms_per_iter"] = t.seconds / t.calls / (per_fit + 1) * 1e3;
}

void BM_dense_indicator_iteration(benchmark::State &state) {
    const FrailtyData &d = data();
    int n = kN, p = kGroups + kP, max_iter = 0, flag = 0;
    double multiplier = 0, eps = 1e-9, chol_tol = 1e-9, score_test = bench::kEfron;
    std::vector<double> x(static_cast<std::size_t>(n) * p, 0.0);
    std::vector<double> covar, means(p), beta(p), score(p), variance(static_cast<std::size_t>(p) * p),
        loglik(2), work(2 * static_cast<std::size_t>(p) * p + 3 * p + 2 * n), term(n, 0.0),
        offset(n, 0.0), weights(n, 1.0), time(d.time);
    std::vector<int> event(d.event), strata(n, 0);
    for (int k = 0; k < n; ++k) x[static_cast<std::size_t>(d.group[k] - 1) * n + k] = 1;
    std::copy(d.covar.begin(), d.covar.end(), x.begin() + static_cast<std::size_t>(kGroups) * n);
    const bench::CallTiming t = bench::time_calls(
        state,
        [&] {
            covar = x;
            std::fill(beta.begin(), beta.end(), 0.0);
            std::fill(strata.begin(), strata.end(), 0);
            strata[n - 1] = 1;
            max_iter = 0;
            score_test = bench::kEfron;
        },
        [&] {
            coxfitQV(&max_iter, &n, &p, time.data(), term.data(), &multiplier, event.data(),
                     covar.data(), offset.data(), weights.data(), strata.data(), means.data(),
                     beta.data(), score.data(), variance.data(), loglik.data(), &flag,
                     work.data(), &eps, &chol_tol, &score_test);
        },
        [&] {
            benchmark::DoNotOptimize(variance.data());
            return true;
        });
    if (t.calls == 0) return;
    const double per_iter = t.seconds / t.calls;
    state.counters["ms_per_iter"] = per_iter * 1e3;
    state.counters["memory_MB"] =
        (static_cast<double>(n) * p + work.size() + variance.size()) * 8 / 1e6;
    if (frailty_seconds_per_iter() > 0)
        state.counters["ratio_to_frailty"] = per_iter / frailty_seconds_per_iter();
}

// ----------------------------------------------- counting-process triple

constexpr int kPieces = 4;

// The subjects of data(rows / kPieces), each split into kPieces intervals.
struct CountingArgs : IterationArgs {
    std::vector<double> response, covar;
    std::vector<int> orders, group;

    explicit CountingArgs(int rows) : IterationArgs(rows) {
        const int subjects = rows / kPieces;
        const FrailtyData &d = data(subjects);
        std::vector<double> start(n), stop(n), status(n);
        covar.resize(static_cast<std::size_t>(n) * p);
        group.resize(n);
        for (int i = 0; i < subjects; ++i)
            for (int piece = 0; piece < kPieces; ++piece) {
                const int k = i * kPieces + piece;
                start[k] = d.time[i] * piece / kPieces;
                stop[k] = d.time[i] * (piece + 1) / kPieces;
                status[k] = piece == kPieces - 1 ? d.event[i] : 0;
                group[k] = d.group[i];
                for (int j = 0; j < p; ++j)
                    covar[static_cast<std::size_t>(j) * n + k] =
                        d.covar[static_cast<std::size_t>(j) * subjects + i];
            }
        response = start;
        response.insert(response.end(), stop.begin(), stop.end());
        response.insert(response.end(), status.begin(), status.end());
        // sort_stop: non-increasing stop, the censored first; sort_start.
        std::vector<int> by_stop(n), by_start(n);
        std::iota(by_stop.begin(), by_stop.end(), 0);
        std::iota(by_start.begin(), by_start.end(), 0);
        std::stable_sort(by_stop.begin(), by_stop.end(), [&](int a, int b) {
            if (stop[a] != stop[b]) return stop[a] > stop[b];
            return status[a] < status[b];
        });
        std::stable_sort(by_start.begin(), by_start.end(),
                         [&](int a, int b) { return start[a] > start[b]; });
        orders = by_stop;
        orders.insert(orders.end(), by_start.begin(), by_start.end());
    }

    void set_up() {
        TransientScope scope;
        agfit5_a(&n, &p, response.data(), covar.data(), offset.data(), weights.data(),
                 strata_end.data(), orders.data(), means.data(), beta.data(), nullptr,
                 loglik_a.data(), &method, &pen_type, &pen_full, &nf, group.data(), penalty_fn(),
                 R_NilValue, penalty_env());
    }

    void iterate() { iterate_with(agfit5_b, 0); }
};

// Seconds per iteration measured in this run, by rows: the right-censored
// fit of the same subjects and the counting-process fit.
std::map<long, double> &right_censored_seconds() {
    static std::map<long, double> s;
    return s;
}
std::map<long, double> &counting_seconds() {
    static std::map<long, double> s;
    return s;
}

void BM_right_censored_subjects(benchmark::State &state) {
    const long rows = state.range(0);
    FrailtyArgs a(static_cast<int>(rows / kPieces));
    a.set_up();
    const double per_iter = seconds_per_iteration(state, a, [&] { a.iterate(0); });
    int released = 0;
    coxfit5_reset(&released);
    if (per_iter == 0) return;
    right_censored_seconds()[rows] = per_iter;
    state.counters["ms_per_iter"] = per_iter * 1e3;
}

void BM_counting_frailty_iteration(benchmark::State &state) {
    const long rows = state.range(0);
    CountingArgs a(static_cast<int>(rows));
    a.set_up();
    const double per_iter = seconds_per_iteration(state, a, [&] { a.iterate(); });
    int released = 0;
    agfit5_reset(&released);
    if (per_iter == 0) return;
    counting_seconds()[rows] = per_iter;
    state.counters["ms_per_iter"] = per_iter * 1e3;
    auto rc = right_censored_seconds().find(rows);
    if (rc != right_censored_seconds().end())
        state.counters["ratio_to_right_censored"] = per_iter / rc->second;
    auto half = counting_seconds().find(rows / 2);
    if (half != counting_seconds().end()) state.counters["growth"] = per_iter / half->second;
}

// The event-by-event walk's data: the covariates centred on the set-up's
// means, unit weights, no offsets, one stratum.
literal_penalized::Data walk_data(int n, const std::vector<double> &covar,
                                  const std::vector<double> &means, const std::vector<int> &group) {
    literal_penalized::Data w;
    w.n = n;
    w.p = kP;
    w.nf = kGroups;
    w.x = covar;
    for (int j = 0; j < kP; ++j)
        for (int k = 0; k < n; ++k) w.x[static_cast<std::size_t>(j) * n + k] -= means[j];
    w.offset.assign(n, 0.0);
    w.weights.assign(n, 1.0);
    w.group = group;
    w.strata_end = {n};
    return w;
}

// Seconds per walk at the start values (all coefficients 0).
double seconds_per_walk(benchmark::State &state, const literal_penalized::Data &w, bool counting) {
    const std::vector<double> beta(kP, 0.0), frail(kGroups, 0.0);
    double loglik = 0;
    const bench::CallTiming t = bench::time_calls(
        state, [] {},
        [&] {
            loglik = (counting ? literal_penalized::counting<double>
                               : literal_penalized::right_censored<double>)(
                         w, bench::kEfron, beta.data(), frail.data())
                         .loglik;
        },
        [&] {
            benchmark::DoNotOptimize(loglik);
            return true;
        });
    return t.calls > 0 ? t.seconds / t.calls : 0;
}

void BM_frailty_event_by_event(benchmark::State &state) {
    FrailtyArgs a;
    a.set_up();
    int released = 0;
    coxfit5_reset(&released);
    const FrailtyData &d = data();
    literal_penalized::Data w = walk_data(a.n, d.covar, a.means, d.group);
    w.stop = d.time;
    w.status = d.event;
    w.sort_stop = d.sort_order;
    const double per_walk = seconds_per_walk(state, w, false);
    if (per_walk == 0) return;
    state.counters["ms_per_iter"] = per_walk * 1e3;
    if (frailty_seconds_per_iter() > 0)
        state.counters["ratio_to_iteration"] = per_walk / frailty_seconds_per_iter();
}

void BM_counting_event_by_event(benchmark::State &state) {
    const long rows = state.range(0);
    CountingArgs a(static_cast<int>(rows));
    a.set_up();
    int released = 0;
    agfit5_reset(&released);
    literal_penalized::Data w = walk_data(a.n, a.covar, a.means, a.group);
    w.start.assign(a.response.begin(), a.response.begin() + a.n);
    w.stop.assign(a.response.begin() + a.n, a.response.begin() + 2 * a.n);
    for (int k = 0; k < a.n; ++k) w.status.push_back(static_cast<int>(a.response[2 * a.n + k]));
    w.sort_stop.assign(a.orders.begin(), a.orders.begin() + a.n);
    w.sort_start.assign(a.orders.begin() + a.n, a.orders.end());
    const double per_walk = seconds_per_walk(state, w, true);
    if (per_walk == 0) return;
    state.counters["ms_per_iter"] = per_walk * 1e3;
    auto it = counting_seconds().find(rows);
    if (it != counting_seconds().end())
        state.counters["ratio_to_iteration"] = per_walk / it->second;
}

// The frailty iteration takes a fraction of a second, the dense one tens of
// seconds (a pass over 10^5 rows of 1,005 x 1,005 cross products): it runs once.
bool register_sizes() {
    bench::add_benchmark("BM_frailty_iteration", BM_frailty_iteration, {"n", "groups", "p"},
                         {kN, kGroups, kP}, 10);
    bench::add_benchmark("BM_frailty_event_by_event", BM_frailty_event_by_event,
                         {"n", "groups", "p"}, {kN, kGroups, kP}, 3);
    bench::add_benchmark("BM_frailty_fit", BM_frailty_fit, {"n", "groups", "p"},
                         {kN, kGroups, kP}, 2);
    bench::add_benchmark("BM_dense_indicator_iteration", BM_dense_indicator_iteration,
                         {"n", "groups", "p"}, {kN, kGroups, kP}, 1);
    // Each size: the right-censored subjects, then their counting-process
    // rows, so that the ratio compares calls of the same run.
    for (const long rows : {100000L, 200000L, 400000L, 800000L}) {
        bench::add_benchmark("BM_right_censored_subjects", BM_right_censored_subjects, {"rows"},
                             {rows}, 5);
        bench::add_benchmark("BM_counting_frailty_iteration", BM_counting_frailty_iteration,
                             {"rows"}, {rows}, 5);
        if (rows == 100000L)
            bench::add_benchmark("BM_counting_event_by_event", BM_counting_event_by_event,
                                 {"rows"}, {rows}, 3);
    }
    return true;
}

const bool registered = register_sizes();

}  // namespace
