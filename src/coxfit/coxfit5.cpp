// Penalized Cox fit of right-censored data with frailty terms, run as three
// calls that share one state on R's checked heap: coxfit5_a (set-up: copy the
// data, find the tie runs, centre the covariates, the start values' log
// partial likelihood and score, the dense penalty), coxfit5_b (Newton-Raphson
// on frailty and dense terms together, through the penalized iteration
// control) and coxfit5_c (expected events, then the state is released).
//
// Data are visited in sort_order: stratum by stratum, decreasing time, the
// censored before the events among equal times. When a pass reaches the last
// event of a tie run, the sums over the visited observations of the stratum
// are risk-set sums.
//
// Lifecycle (the triple is non-reentrant, one fit at a time):
//  - coxfit5_a while a state exists (a fit abandoned by an R error in a
//    penalty function, or never finished) releases that state first;
//  - coxfit5_b and coxfit5_c with no state, or with sizes (n_obs, n_var,
//    n_frail) other than those of the set-up, stop with an R error before
//    writing anything; coxfit5_c with a state left half-made by an allocation
//    failure releases it, then stops;
//  - coxfit5_reset releases whatever is held.
// Every R_chk_calloc block is recorded in the state the moment it is made, so
// an R error at any point (exhausted heap, a penalty function) leaves nothing
// unreachable.
//
// R reaches the triple through .Call (coxfit5_a_call, ... at the end), since
// .C passes only atomic vectors and the triple takes R functions and an
// environment; the adapters check every argument, copy what is written, and
// return all arguments in a named list as .C would.
#include "quorvan.h"
#include "coxfit5.h"
#include "penalized_state.h"
#include "penalty_bridge.h"
#include "../core/call_arguments.h"
#include "../core/host.h"
#include "../core/penalized_newton.h"
#include "../core/risk_sums.h"

#include <cmath>
#include <cstddef>

using namespace quorvan;

namespace {

// The penalized fit state. Zero-initialised at load: no state.
struct PenalizedCoxState {
    StateBlocks blocks;
    PenalizedCommon pen;  // penalties, centred covariates, cross sums, groups

    double *doubles;  // 4 n_coef + 6 n_obs
    double *risk_sum, *prev_coef, *death_sum, *tie_count, *tie_weight, *weights, *offset,
        *risk_score, *xbar, *time;
    int *ints;  // 2 n_obs
    int *status, *sort_order;
};

PenalizedCoxState state;

// Frees every block held, in the order the finish names, and clears every
// reference. Returns the number of blocks freed.
int release_state() {
    const int held = state.blocks.live;
    state.blocks.free(state.pen.pen_flag);
    state.blocks.free(state.pen.penalty_block);
    state.blocks.free(state.ints);
    state.blocks.free(state.doubles);
    state.pen.release(state.blocks);
    state = PenalizedCoxState{};
    return held;
}

void require_state(const char *routine, int n_obs, int n_var, int n_frail) {
    quorvan::require_state(state.blocks, release_state, routine, "penalized fit", "coxfit5_a",
                           n_obs, n_var, n_frail);
}

// Tie runs: at the last position of each run of events with equal time in a
// stratum, the run's number of events and their mean weight, rows of weight 0
// left out (a run of such rows only is no run).
void find_tie_runs(int n, const int *strata_end) {
    const int *order = state.sort_order;
    int s = 0;
    int i = 0;
    while (i < n) {
        if (i == strata_end[s]) ++s;
        const int p = order[i];
        if (state.status[p] != 1) {
            ++i;
            continue;
        }
        int c = 0;
        double w = 0;
        int j = i;
        do {
            if (state.weights[order[j]] != 0) {
                ++c;
                w += state.weights[order[j]];
            }
            ++j;
        } while (j < n && j != strata_end[s] && state.time[order[j]] == state.time[p]);
        if (c > 0) {
            const int q = order[j - 1];
            state.tie_count[q] = c;
            state.tie_weight[q] = w / c;
        }
        i = j;
    }
}

// Log partial likelihood and dense score at beta, no frailty terms.
double initial_pass(int n, int p, const int *strata_end, double m, const double *beta,
                    double *score) {
    double **x = state.pen.centered_covar;
    double *a = state.risk_sum;    // A_j
    double *ea = state.death_sum;  // EA_j
    double loglik = 0;
    for (int j = 0; j < p; ++j) score[j] = a[j] = ea[j] = 0;
    double risk_total = 0, event_risk = 0;
    int s = 0;
    for (int i = 0; i < n; ++i) {
        if (i == strata_end[s]) {
            for (int j = 0; j < p; ++j) a[j] = 0;
            risk_total = 0;
            ++s;
        }
        const int k = state.sort_order[i];
        // A row of weight 0 is in no risk set and no tie run.
        const bool present = state.weights[k] != 0;
        double eta = state.offset[k];
        for (int j = 0; j < p; ++j) eta += beta[j] * x[j][k];
        const double risk = present ? std::exp(eta) * state.weights[k] : 0;
        if (present) {
            risk_total += risk;
            for (int j = 0; j < p; ++j) a[j] += risk * x[j][k];
        }
        if (present && state.status[k] == 1) {
            loglik += state.weights[k] * eta;
            event_risk += risk;
            for (int j = 0; j < p; ++j) {
                score[j] += state.weights[k] * x[j][k];
                ea[j] += risk * x[j][k];
            }
        }
        if (state.tie_count[k] > 0) {
            const double d = state.tie_count[k];
            const double wbar = state.tie_weight[k];
            for (int e = 0; e < d; ++e) {
                const double f = (e * m) / d;
                const double rf = risk_total - f * event_risk;
                loglik -= wbar * std::log(rf);
                for (int j = 0; j < p; ++j) score[j] -= wbar * (a[j] - f * ea[j]) / rf;
            }
            event_risk = 0;
            for (int j = 0; j < p; ++j) ea[j] = 0;
        }
    }
    return loglik;
}

// One evaluation's walk of the data at the current coefficients: the
// unpenalized log partial likelihood, with the score, the frailty diagonal and
// the stored part of the information added into the control's vectors. A tie
// run of two or more events is evaluated once: its events go into the event
// sums only as they are visited, each adds its log-likelihood term and its
// moments at the run's last position, the run's score and information are
// added from the moments, and its event sums then join the risk set. A lone
// event joins the risk set at once and is evaluated against it.
struct RightCensoredPass {
    int n_obs;
    int n_var;
    int n_frail;
    const int *strata_end;
    double m;
    const PenalizedNewton *ctl;
    double *scratch;  // n_coef + 2 n_frail

    double operator()() const {
        const int nf = n_frail, p = n_var;
        double **x = state.pen.centered_covar;
        const double *beta = ctl->beta, *frail = ctl->frail_coef;
        double *score = ctl->score, *fdiag = ctl->fdiag;
        double **info = ctl->info;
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

        double loglik = 0, risk_total = 0, event_risk = 0;
        int s = 0;
        int run_end = 0;       // one past the current tie run's last position
        bool grouped = false;  // the current tie run has two or more events
        for (int i = 0; i < n_obs; ++i) {
            if (i == 0 || i == strata_end[s]) {
                if (i != 0) ++s;
                risk_total = 0;
                event_risk = 0;
                sums.clear();
            }
            const int k = state.sort_order[i];
            const int g = nf > 0 ? state.pen.frail_group[k] - 1 : 0;
            double eta = state.offset[k];
            if (nf > 0) eta += frail[g];
            for (int j = 0; j < p; ++j) eta += beta[j] * x[j][k];
            state.risk_score[k] = std::exp(eta);
            // A row of weight 0 is in no risk set and no tie run (its risk
            // score is still kept, for its own expected count).
            const double w = state.weights[k];
            if (w != 0) {
                const double r = state.risk_score[k] * w;
                risk_total += r;
                if (state.status[k] != 1) {
                    sums.add(x, k, g, r);
                } else {
                    if (i >= run_end) {  // the first of a tie run: its extent
                        int j = i;
                        do {
                            ++j;
                        } while (j < n_obs && j != strata_end[s] &&
                                 state.time[state.sort_order[j]] == state.time[k]);
                        run_end = j;
                        grouped = state.tie_count[state.sort_order[j - 1]] >= 2;
                    }
                    event_risk += r;
                    loglik += eta * w;
                    if (nf > 0) score[g] += w;
                    for (int j = 0; j < p; ++j) score[nf + j] += w * x[j][k];
                    if (grouped)
                        sums.add_group_event(x, k, g, r);
                    else
                        sums.add(x, k, g, r);
                }
            }

            if (state.tie_count[k] > 0) {
                const double d = state.tie_count[k];
                const double wbar = state.tie_weight[k];
                if (d == 1) {
                    const double f = (0 * m) / d;
                    const double rf = risk_total - f * event_risk;
                    loglik -= wbar * std::log(rf);
                    sums.add_single_event(wbar, rf, score, fdiag, info);
                } else {
                    GroupMoments weighted, unit;
                    for (int e = 0; e < d; ++e) {
                        const double f = (e * m) / d;
                        const double rf = risk_total - f * event_risk;
                        loglik -= wbar * std::log(rf);
                        weighted.add(wbar, 1 - f, rf);
                        unit.add(1, 1 - f, rf);
                    }
                    sums.add_group(weighted, unit, score, fdiag, info);
                    sums.merge_events();
                }
                event_risk = 0;
            }
        }
        return loglik;
    }
};

}  // namespace

extern "C" void coxfit5_a(int *n_obs, int *n_var, double *response, double *covar,
                          double *offset, double *weights, int *strata_end, int *sort_order,
                          double *means, double *beta, double *score, double *loglik,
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

    double *d = state.blocks.make(state.doubles, 4 * static_cast<std::size_t>(nc) + 6 * static_cast<std::size_t>(n));
    state.risk_sum = d;
    state.prev_coef = d + nc;
    state.death_sum = d + 2 * nc;
    state.tie_count = d + 3 * nc;
    state.tie_weight = state.tie_count + n;
    state.weights = state.tie_weight + n;
    state.offset = state.weights + n;
    state.risk_score = state.offset + n;
    state.xbar = state.risk_score + n;
    state.time = state.xbar + nc;
    int *ib = state.blocks.make(state.ints, 2 * static_cast<std::size_t>(n));
    state.status = ib;
    state.sort_order = ib + n;
    for (int k = 0; k < n; ++k) {
        state.weights[k] = weights[k];
        state.offset[k] = offset[k];
        state.time[k] = response[k];
        state.status[k] = truncated_status(response[n + k]);
        state.sort_order[k] = sort_order[k];
    }
    state.pen.make_penalties(state.blocks, n, p, nf, frail_group);
    state.blocks.made = true;

    find_tie_runs(n, strata_end);
    state.pen.center(covar, n, p, means);
    *loglik = initial_pass(n, p, strata_end, m, beta, score);

    *loglik += state.pen.dense_penalty_at_set_up(beta, p, dense_fn, env);
}

extern "C" void coxfit5_b(int *max_iter, int *n_obs, int *n_var, int *strata_end, double *beta,
                          double *score, double *info_factor, double *info, double *loglik,
                          int *flag, double *eps, double *chol_tol, int *method, int *n_frail,
                          double *frail_coef, double *fdiag, SEXP frail_fn, SEXP dense_fn,
                          SEXP env) {
    const int n = *n_obs, p = *n_var, nf = *n_frail;
    require_state("coxfit5_b", n, p, nf);
    double *scratch =
        reinterpret_cast<double *>(R_alloc(static_cast<std::size_t>(3 * nf + p) + 1, sizeof(double)));

    const PenalizedNewton ctl =
        state.pen.control(nf, p, beta, frail_coef, state.prev_coef, score, fdiag, info,
                          info_factor, loglik, flag, max_iter, *eps, *chol_tol, frail_fn,
                          dense_fn, env);
    const RightCensoredPass pass{n, p, nf, strata_end, static_cast<double>(*method), &ctl,
                                 scratch};
    penalized_newton(ctl, pass);
}

extern "C" void coxfit5_c(int *n_obs, int *n_var, int *strata_end, int *method, double *expect) {
    const int n = *n_obs;
    // n_frail is not an argument: the state's own is taken.
    require_state("coxfit5_c", n, *n_var, state.blocks.n_frail);
    const int *order = state.sort_order;
    const double *risk = state.risk_score;
    double *w = state.weights;

    // Forward: the hazard increments of each run, kept at its last position
    // (h or h1 in expect, the run's own share h2 in tie_weight). A run's
    // members are its last positions holding its d rows of weight other than
    // 0 (and the rows of weight 0 between them); rows of weight 0 add to no
    // sum.
    double risk_total = 0;
    int s = 0;
    for (int i = 0; i < n; ++i) {
        if (i == strata_end[s]) {
            ++s;
            risk_total = 0;
        }
        const int k = order[i];
        if (w[k] != 0) risk_total += risk[k] * w[k];
        if (state.tie_count[k] > 0) {
            const int d = static_cast<int>(state.tie_count[k]);
            double wsum = 0, esum = 0;
            for (int q = i, counted = 0; counted < d && q >= 0; --q) {
                if (w[order[q]] == 0) continue;
                wsum += w[order[q]];
                esum += risk[order[q]] * w[order[q]];
                ++counted;
            }
            if (d < 2 || *method == 0) {
                const double h = wsum / risk_total;
                expect[k] = h;
                state.tie_weight[k] = h;
            } else {
                const double wbar = wsum / d;
                double h1 = 0, h2 = 0;
                for (int e = 0; e < d; ++e) {
                    const double f = static_cast<double>(e) / d;
                    h1 += wbar / (risk_total - f * esum);
                    h2 += (1 - f) * wbar / (risk_total - f * esum);
                }
                expect[k] = h1;
                state.tie_weight[k] = h2;
            }
        }
    }

    // Backward: the cumulative hazard of each stratum.
    double hazard = 0;
    s = 0;
    while (strata_end[s] < n) ++s;  // the last stratum
    int i = n - 1;
    while (i >= 0) {
        const int k = order[i];
        const int d = static_cast<int>(state.tie_count[k]);
        if (state.status[k] <= 0 || d < 1) {
            // A censoring; or an event that ends no run, which only an order
            // breaking its precondition produces: it gets the hazard so far.
            expect[k] = risk[k] * hazard;
            --i;
        } else {
            const double h1 = expect[k], h2 = state.tie_weight[k];
            int q = i;
            for (int counted = 0; counted < d && q >= 0; --q) {
                if (w[order[q]] != 0) {
                    expect[order[q]] = risk[order[q]] * (h2 + hazard);
                    ++counted;
                } else {  // in no run: the whole step, as a censoring there
                    expect[order[q]] = risk[order[q]] * (h1 + hazard);
                }
            }
            i = q;
            hazard += h1;
        }
        // Stepped below the first position of stratum s: the stratum before
        // it accumulates its own hazard.
        while (s > 0 && i < strata_end[s - 1]) {
            --s;
            hazard = 0;
        }
    }

    release_state();
}

extern "C" void coxfit5_reset(int *released) {
    *released = release_state();
}

int coxfit5_state_blocks() { return state.blocks.live; }
bool coxfit5_state_made() { return state.blocks.made; }

// ------------------------------------------------------------ .Call adapters

extern "C" SEXP coxfit5_a_call(SEXP n_obs, SEXP n_var, SEXP response, SEXP covar, SEXP offset,
                               SEXP weights, SEXP strata_end, SEXP sort_order, SEXP means,
                               SEXP beta, SEXP score, SEXP loglik, SEXP method, SEXP pen_type,
                               SEXP pen_full, SEXP n_frail, SEXP frail_group, SEXP frail_fn,
                               SEXP dense_fn, SEXP env) {
    const char *r = "coxfit5_a";
    SEXP out = argument_list(20);
    SetUpArguments a = set_up_arguments(out, r, 2, n_obs, n_var, response, covar, offset,
                                        weights, strata_end, means, beta, loglik, method,
                                        pen_type, pen_full, n_frail, frail_group, frail_fn,
                                        dense_fn, env);
    const int *order = order_argument(out, 7, r, "sort_order", sort_order, a.n);
    double *a11 = real_argument(out, 10, r, "score", score, a.p, true);
    coxfit5_a(&a.n, &a.p, a.response, a.covar, a.offset, a.weights, const_cast<int *>(a.strata_end),
              const_cast<int *>(order), a.means, a.beta, a11, a.loglik, a.method, a.pen_type,
              a.pen_full, &a.nf, a.frail_group, frail_fn, dense_fn, env);
    Rf_unprotect(1);
    return out;
}

extern "C" SEXP coxfit5_b_call(SEXP max_iter, SEXP n_obs, SEXP n_var, SEXP strata_end, SEXP beta,
                               SEXP score, SEXP info_factor, SEXP info, SEXP loglik, SEXP flag,
                               SEXP eps, SEXP chol_tol, SEXP method, SEXP n_frail,
                               SEXP frail_coef, SEXP fdiag, SEXP frail_fn, SEXP dense_fn,
                               SEXP env) {
    return iteration_call("coxfit5_b", coxfit5_b, max_iter, n_obs, n_var, strata_end, beta, score,
                          info_factor, info, loglik, flag, eps, chol_tol, method, n_frail,
                          frail_coef, fdiag, frail_fn, dense_fn, env);
}

extern "C" SEXP coxfit5_c_call(SEXP n_obs, SEXP n_var, SEXP strata_end, SEXP method,
                               SEXP expect) {
    return finish_call("coxfit5_c", coxfit5_c, n_obs, n_var, strata_end, method, expect);
}
