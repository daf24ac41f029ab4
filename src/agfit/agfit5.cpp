// Penalized Cox fit of counting-process (start, stop] data with frailty
// terms, run as three calls that share one state on R's checked heap:
// agfit5_a (set-up: copy the data, centre the covariates, the start values'
// log partial likelihood, the dense penalty), agfit5_b (Newton-Raphson on
// frailty and dense terms together, through the penalized iteration control)
// and agfit5_c (expected events over each observation's interval, then the
// state is released). The state is its own, apart from the right-censored
// triple's: one fit of each kind may be in progress at once.
//
// Every pass is the two-order walk of counting.h: sort_stop by non-increasing
// stop adds each observation to the risk set when its stop is reached,
// sort_start by non-increasing start takes out those starting at or after the
// current event time, and the risk-set and frailty sums are kept by addition
// and subtraction (built afresh when the subtractions have cancelled the risk
// total). Ties are handled per event time inside the pass.
//
// Lifecycle (non-reentrant, one counting-process fit at a time):
//  - agfit5_a while a state exists (a fit abandoned by an R error in a
//    penalty function, or never finished) releases that state first;
//  - agfit5_b and agfit5_c with no state, or with sizes (n_obs, n_var,
//    n_frail) other than those of the set-up, stop with an R error before
//    writing anything; a state left half-made by an allocation failure is
//    released then;
//  - agfit5_reset releases whatever is held.
//
// R reaches the triple through .Call (agfit5_a_call, ... at the end), with
// the argument checks and copies of the right-censored triple's adapters.
#include "quorvan.h"
#include "agfit5.h"
#include "counting.h"
#include "../coxfit/penalized_state.h"
#include "../core/call_arguments.h"
#include "../core/host.h"
#include "../core/penalized_newton.h"

#include <cmath>
#include <cstddef>

using namespace quorvan;

namespace {

// The counting-process fit state. Zero-initialised at load: no state.
struct CountingPenalizedState {
    StateBlocks blocks;
    PenalizedCommon pen;  // penalties, centred covariates, cross sums, groups

    double *doubles;  // 4 n_coef + 5 n_obs
    double *risk_sum, *prev_coef, *death_sum, *weights, *offset, *eta, *xbar, *start, *stop;
    int *ints;  // 3 n_obs
    int *status, *sort_stop, *sort_start;
};

CountingPenalizedState state;

// Frees every block held, in the order the finish names, and clears every
// reference. Returns the number of blocks freed.
int release_state() {
    const int held = state.blocks.live;
    state.blocks.free(state.pen.pen_flag);
    state.blocks.free(state.pen.penalty_block);
    state.blocks.free(state.ints);
    state.blocks.free(state.doubles);
    state.pen.release(state.blocks);
    state = CountingPenalizedState{};
    return held;
}

void require_state(const char *routine, int n_obs, int n_var, int n_frail) {
    quorvan::require_state(state.blocks, release_state, routine, "penalized counting-process fit",
                           "agfit5_a", n_obs, n_var, n_frail);
}

double *transient_doubles(int n) {
    return reinterpret_cast<double *>(S_alloc(n > 0 ? n : 1, sizeof(double)));
}

// exp(eta) * weight of every observation, 0 for a weight of 0 (no
// exp(eta) * 0, which is NaN when exp overflows).
void risks(int n, const double *rs_or_eta, bool is_eta, double *risk) {
    for (int k = 0; k < n; ++k) {
        const double w = state.weights[k];
        risk[k] = w == 0 ? 0 : (is_eta ? std::exp(rs_or_eta[k]) : rs_or_eta[k]) * w;
    }
}

// The rows of every walk: observations, reached through the state's orders.
struct StateRows : CountingRowsBase {
    const double *risk_of;

    int at(int q) const { return state.sort_stop[q]; }
    int removal_row(int r) const { return state.sort_start[r]; }
    double removal_start(int r) const { return state.start[state.sort_start[r]]; }
    int status(int k) const { return state.status[k]; }
    double weight(int k) const { return state.weights[k]; }
    double stop(int k) const { return state.stop[k]; }
    double start(int k) const { return state.start[k]; }
    double risk(int k) const { return risk_of[k]; }
};

// Walks that keep no sums beside the walk's risk total.
struct TotalOnlyRows : StateRows {
    void add(int, double) const {}
    void remove(int, double) const {}
    void clear() const {}
    void join(int, double, bool) const {}
};

// The set-up's pass: the log partial likelihood at the linear predictors in
// the state's eta, no frailty terms.
struct InitialRows : TotalOnlyRows {
    double m;
    double loglik;

    void tied_event(int k, int e, int d, double wbar, double risk_total, double event_risk) {
        loglik += state.weights[k] * state.eta[k] -
                  wbar * std::log(risk_total - ((e * m) / d) * event_risk);
    }
};

// One evaluation's rows: the risk-set and event sums of frailty and dense
// terms, and the log-likelihood, score and stored information they give. A
// tied group of two or more events is evaluated once: its events go into the
// event sums only as they join, each event adds its log-likelihood term and
// its moments, and when all are in, the group's score and information are
// added from the moments and its event sums join the risk set. A lone event
// joins the risk set at once and is evaluated against it.
struct PenalizedRows : StateRows {
    int nf, p;
    double m;
    const PenalizedNewton *ctl;
    FrailtyBlockSums sums;
    double loglik;
    int group_events;  // counted events of the current tied group
    GroupMoments weighted, unit;

    int group(int k) const { return nf > 0 ? state.pen.frail_group[k] - 1 : 0; }

    void add(int k, double r) const { sums.add(state.pen.centered_covar, k, group(k), r); }
    void remove(int k, double r) const { sums.remove(state.pen.centered_covar, k, group(k), r); }
    void clear() const { sums.clear(); }
    void group_size(int d) {
        group_events = d;
        weighted = unit = GroupMoments{};
    }

    void join(int k, double r, bool counted) const {
        if (!counted) {
            add(k, r);
            return;
        }
        double **x = state.pen.centered_covar;
        double *score = ctl->score;
        const double w = state.weights[k];
        const int g = group(k);
        if (group_events >= 2)
            sums.add_group_event(x, k, g, r);
        else
            sums.add(x, k, g, r);
        if (nf > 0) score[g] += w;
        for (int j = 0; j < p; ++j) score[nf + j] += w * x[j][k];
    }

    void tied_event(int k, int e, int d, double wbar, double risk_total, double event_risk) {
        const double f = (e * m) / d;
        const double rf = risk_total - f * event_risk;
        loglik += state.weights[k] * state.eta[k] - wbar * std::log(rf);
        if (d >= 2) {
            weighted.add(wbar, 1 - f, rf);
            unit.add(1, 1 - f, rf);
        } else {
            sums.add_single_event(wbar, rf, ctl->score, ctl->fdiag, ctl->info);
        }
    }

    void close_group(int, int, double, int d, double, double, double) const {
        if (d < 2) return;
        sums.add_group(weighted, unit, ctl->score, ctl->fdiag, ctl->info);
        sums.merge_events();
    }
};

// One evaluation at the control's coefficients: the unpenalized log partial
// likelihood, with the score, frailty diagonal and information added into
// the control's vectors; eta in the state is left at these coefficients.
struct CountingPass {
    int n_obs, n_var, n_frail;
    const int *strata_end;
    double m;
    const PenalizedNewton *ctl;
    double *risk;     // transient, n_obs
    double *scratch;  // transient, n_coef + 2 n_frail

    double operator()() const {
        const int n = n_obs, p = n_var, nf = n_frail;
        double **x = state.pen.centered_covar;
        for (int k = 0; k < n; ++k) {
            double eta = state.offset[k];
            if (nf > 0) eta += ctl->frail_coef[state.pen.frail_group[k] - 1];
            for (int j = 0; j < p; ++j) eta += ctl->beta[j] * x[j][k];
            state.eta[k] = eta;
        }
        risks(n, state.eta, true, risk);
        const FrailtyBlockSums sums{nf,
                                    p,
                                    state.risk_sum,
                                    state.death_sum,
                                    state.pen.risk_cross,
                                    state.pen.death_cross,
                                    state.xbar,
                                    scratch,
                                    scratch + nf + p,
                                    scratch + 2 * nf + p};
        PenalizedRows rows{{{}, risk}, nf, p, m, ctl, sums, 0, 0, GroupMoments{}, GroupMoments{}};
        rows.clear();
        counting_walk<Removal::before_group>(n, strata_end, rows);
        return rows.loglik;
    }
};

// The finish's walk: the hazard of every event time, added to the expected
// count of the observations at risk then, by the stratum's close-out.
struct ExpectedRows : TotalOnlyRows {
    double m;
    const double *risk_score;  // exp(eta) of each observation
    double *expect;
    double *haz_cum, *haz_time;  // per event time of the current stratum
    int n_times;                 // J
    double cumulative;           // C
    int first;                   // p0: the current stratum's first position

    double rs(int k) const { return risk_score[k]; }

    void close_group(int p, int q, double t, int d, double w, double e_risk, double total) {
        const double wbar = w / d;
        double h1 = 0, h2 = 0;
        for (int e = 0; e < d; ++e) {
            const double f = (static_cast<double>(e) / d) * m;
            h1 += wbar / (total - f * e_risk);
            h2 += (1 - f) * wbar / (total - f * e_risk);
        }
        cumulative += h1;
        haz_time[n_times] = t;
        haz_cum[n_times] = cumulative;
        ++n_times;
        // Censored at t, standing before the tied group: the whole step.
        for (int j = p - 1; j >= first && state.stop[state.sort_stop[j]] <= t; --j) {
            const int k = state.sort_stop[j];
            expect[k] += rs(k) * h1;
        }
        // The group's members, events or censored: their own share; a row of
        // weight 0, in no group, takes the whole step as a censoring there.
        for (int j = p; j < q; ++j) {
            const int k = state.sort_stop[j];
            expect[k] += rs(k) * (state.weights[k] == 0 ? h1 : h2);
        }
    }

    // Each observation of the stratum gains rs times the hazard of the event
    // times after its start and loses rs times that of those at or after its
    // stop (its own event time was added by close_group).
    void close_stratum(int p0, int end) {
        int r = p0;
        double c = 0;
        for (int j = 0; j < n_times; ++j) {
            for (; r < end && state.start[state.sort_start[r]] >= haz_time[j]; ++r) {
                const int k = state.sort_start[r];
                expect[k] += rs(k) * c;
            }
            c = haz_cum[j];
        }
        for (; r < end; ++r) {
            const int k = state.sort_start[r];
            expect[k] += rs(k) * cumulative;
        }
        r = p0;
        c = 0;
        for (int j = 0; j < n_times; ++j) {
            for (; r < end && state.stop[state.sort_stop[r]] > haz_time[j]; ++r) {
                const int k = state.sort_stop[r];
                expect[k] -= rs(k) * c;
            }
            c = haz_cum[j];
        }
        for (; r < end; ++r) {
            const int k = state.sort_stop[r];
            expect[k] -= rs(k) * cumulative;
        }
        first = end;
        n_times = 0;
        cumulative = 0;
    }
};

}  // namespace

extern "C" void agfit5_a(int *n_obs, int *n_var, double *response, double *covar,
                         double *offset, double *weights, int *strata_end, int *sort_orders,
                         double *means, double *beta, void * /* spare */, double *loglik,
                         int *method, int *pen_type, int *pen_full, int *n_frail,
                         int *frail_group, SEXP frail_fn, SEXP dense_fn, SEXP env) {
    (void)frail_fn;  // not read by the set-up
    if (state.blocks.live > 0 || state.blocks.made) release_state();

    const int n = *n_obs, p = *n_var, nf = *n_frail;
    if (n < 1 || p < 0 || nf < 0) return;  // outside the contract: touch nothing
    const double m = *method;
    const int nc = nf + p;

    state.blocks.n_obs = n;
    state.blocks.n_var = p;
    state.blocks.n_frail = nf;
    state.pen.pen_type = *pen_type;
    state.pen.pen_full = *pen_full;
    state.pen.make_views(state.blocks, covar, n, p, nc);

    double *d = state.blocks.make(state.doubles, 4 * static_cast<std::size_t>(nc) +
                                                     5 * static_cast<std::size_t>(n));
    state.risk_sum = d;
    state.prev_coef = d + nc;
    state.death_sum = d + 2 * nc;
    state.weights = d + 3 * nc;
    state.offset = state.weights + n;
    state.eta = state.offset + n;
    state.xbar = state.eta + n;
    state.start = state.xbar + nc;
    state.stop = state.start + n;
    int *ib = state.blocks.make(state.ints, 3 * static_cast<std::size_t>(n));
    state.status = ib;
    state.sort_stop = ib + n;
    state.sort_start = ib + 2 * n;
    for (int k = 0; k < n; ++k) {
        state.weights[k] = weights[k];
        state.offset[k] = offset[k];
        state.start[k] = response[k];
        state.stop[k] = response[n + k];
        state.status[k] = truncated_status(response[2 * static_cast<std::ptrdiff_t>(n) + k]);
        state.sort_stop[k] = sort_orders[k];
        state.sort_start[k] = sort_orders[n + k];
    }
    state.pen.make_penalties(state.blocks, n, p, nf, frail_group);
    state.blocks.made = true;

    state.pen.center(covar, n, p, means);
    double **x = state.pen.centered_covar;
    for (int k = 0; k < n; ++k) {
        double eta = 0;
        for (int j = 0; j < p; ++j) eta += beta[j] * x[j][k];
        state.eta[k] = eta + state.offset[k];
    }
    double *risk = transient_doubles(n);
    risks(n, state.eta, true, risk);
    InitialRows rows{{{{}, risk}}, m, 0};
    counting_walk<Removal::before_group>(n, strata_end, rows);
    *loglik = rows.loglik + state.pen.dense_penalty_at_set_up(beta, p, dense_fn, env);
}

extern "C" void agfit5_b(int *max_iter, int *n_obs, int *n_var, int *strata_end, double *beta,
                         double *score, double *info_factor, double *info, double *loglik,
                         int *flag, double *eps, double *chol_tol, int *method, int *n_frail,
                         double *frail_coef, double *fdiag, SEXP frail_fn, SEXP dense_fn,
                         SEXP env) {
    const int n = *n_obs, p = *n_var, nf = *n_frail;
    require_state("agfit5_b", n, p, nf);
    const PenalizedNewton ctl =
        state.pen.control(nf, p, beta, frail_coef, state.prev_coef, score, fdiag, info,
                          info_factor, loglik, flag, max_iter, *eps, *chol_tol, frail_fn,
                          dense_fn, env);
    const CountingPass pass{n, p, nf, strata_end, static_cast<double>(*method), &ctl,
                            transient_doubles(n), transient_doubles(3 * nf + p)};
    penalized_newton(ctl, pass);
}

extern "C" void agfit5_c(int *n_obs, int *n_var, int *strata_end, int *method, double *expect) {
    const int n = *n_obs;
    // n_frail is not an argument: the state's own is taken.
    require_state("agfit5_c", n, *n_var, state.blocks.n_frail);

    // The risk scores go to transient memory, so that the state stays as it
    // was until it is released (an interrupt of the walk loses nothing).
    double *risk_score = transient_doubles(n);
    int events = 0;
    for (int k = 0; k < n; ++k) {
        expect[k] = 0;
        risk_score[k] = std::exp(state.eta[k]);
        if (state.status[k] != 0) ++events;
    }
    double *risk = transient_doubles(n);
    risks(n, risk_score, false, risk);
    double *haz = transient_doubles(2 * events);
    ExpectedRows rows{{{{}, risk}}, static_cast<double>(*method), risk_score, expect, haz,
                      haz + events, 0, 0, 0};
    counting_walk<Removal::after_group>(n, strata_end, rows);

    release_state();
}

extern "C" void agfit5_reset(int *released) {
    *released = release_state();
}

int agfit5_state_blocks() { return state.blocks.live; }
bool agfit5_state_made() { return state.blocks.made; }

// ------------------------------------------------------------ .Call adapters

namespace {

// sort_orders: sort_stop, then sort_start, each every index 0 ... n_obs-1
// once, and both holding the same observations in each stratum block.
const int *sort_orders_argument(SEXP out, int slot, const char *r, SEXP value, int n,
                                const int *strata_end, R_xlen_t n_strata) {
    const int *orders = int_argument(out, slot, r, "sort_orders", value, 2 * static_cast<R_xlen_t>(n));
    int *stratum_of = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(n), sizeof(int)));
    for (int half = 0; half < 2; ++half) {
        for (int k = 0; k < n; ++k) stratum_of[k] = half == 0 ? -1 : stratum_of[k];
        const int *order = orders + static_cast<std::ptrdiff_t>(half) * n;
        int s = 0;
        for (int i = 0; i < n; ++i) {
            while (s < n_strata && i >= strata_end[s]) ++s;
            const int k = order[i];
            const bool index_ok = k != NA_INTEGER && k >= 0 && k < n;
            const bool sound = index_ok && (half == 0 ? stratum_of[k] == -1 : stratum_of[k] == s);
            if (!sound)
                Rf_error("%s: 'sort_orders' must hold every index 0 ... n_obs-1 once in each "
                         "half, the same ones in each stratum block",
                         r);
            stratum_of[k] = half == 0 ? s : -2;  // second half: seen
        }
    }
    return orders;
}

}  // namespace

extern "C" SEXP agfit5_a_call(SEXP n_obs, SEXP n_var, SEXP response, SEXP covar, SEXP offset,
                              SEXP weights, SEXP strata_end, SEXP sort_orders, SEXP means,
                              SEXP beta, SEXP spare, SEXP loglik, SEXP method, SEXP pen_type,
                              SEXP pen_full, SEXP n_frail, SEXP frail_group, SEXP frail_fn,
                              SEXP dense_fn, SEXP env) {
    const char *r = "agfit5_a";
    SEXP out = argument_list(20);
    SetUpArguments a = set_up_arguments(out, r, 3, n_obs, n_var, response, covar, offset,
                                        weights, strata_end, means, beta, loglik, method,
                                        pen_type, pen_full, n_frail, frail_group, frail_fn,
                                        dense_fn, env);
    const int *orders =
        sort_orders_argument(out, 7, r, sort_orders, a.n, a.strata_end, Rf_xlength(strata_end));
    SET_VECTOR_ELT(out, 10, spare);  // not read
    SET_STRING_ELT(Rf_getAttrib(out, R_NamesSymbol), 10, Rf_mkChar("spare"));
    agfit5_a(&a.n, &a.p, a.response, a.covar, a.offset, a.weights, const_cast<int *>(a.strata_end),
             const_cast<int *>(orders), a.means, a.beta, nullptr, a.loglik, a.method, a.pen_type,
             a.pen_full, &a.nf, a.frail_group, frail_fn, dense_fn, env);
    Rf_unprotect(1);
    return out;
}

extern "C" SEXP agfit5_b_call(SEXP max_iter, SEXP n_obs, SEXP n_var, SEXP strata_end, SEXP beta,
                              SEXP score, SEXP info_factor, SEXP info, SEXP loglik, SEXP flag,
                              SEXP eps, SEXP chol_tol, SEXP method, SEXP n_frail,
                              SEXP frail_coef, SEXP fdiag, SEXP frail_fn, SEXP dense_fn,
                              SEXP env) {
    return iteration_call("agfit5_b", agfit5_b, max_iter, n_obs, n_var, strata_end, beta, score,
                          info_factor, info, loglik, flag, eps, chol_tol, method, n_frail,
                          frail_coef, fdiag, frail_fn, dense_fn, env);
}

extern "C" SEXP agfit5_c_call(SEXP n_obs, SEXP n_var, SEXP strata_end, SEXP method,
                              SEXP expect) {
    return finish_call("agfit5_c", agfit5_c, n_obs, n_var, strata_end, method, expect);
}
