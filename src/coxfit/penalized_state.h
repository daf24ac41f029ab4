// What the states of the two penalized triples (right-censored coxfit5_*,
// counting-process agfit5_*) have in common, written once for both: the
// bookkeeping of the blocks on R's checked heap, the part of the state both
// set-ups make alike (the centred covariates, the two cross-sum views, the
// penalty buffers and flags, the frailty groups), the refusal of calls
// without a set-up, and the .Call adapters of the iteration and finish calls,
// whose arguments are the same for both triples.
//
// Every block is recorded in its slot the moment R_chk_calloc returns it, so
// an R error at any later point (exhausted heap, a penalty function) leaves
// every block reachable from the state, to be freed by the next set-up, the
// finish or the reset. Nothing here has a destructor: these run on paths that
// R errors jump over.
#ifndef QUORVAN_PENALIZED_STATE_H
#define QUORVAN_PENALIZED_STATE_H

#include "penalty_bridge.h"
#include "../core/call_arguments.h"
#include "../core/host.h"
#include "../core/penalized_newton.h"

#include <cstddef>

namespace quorvan {

// The blocks one triple's state holds and the sizes they were made for.
// Zero-initialised: no state.
struct StateBlocks {
    bool made;   // every block made and the data copied
    int live;    // blocks held now
    int n_obs, n_var, n_frail;

    template <class T>
    T *make(T *&slot, std::size_t count) {
        slot = static_cast<T *>(R_chk_calloc(count, sizeof(T)));
        ++live;
        return slot;
    }

    template <class T>
    void free(T *&slot) {
        if (slot == nullptr) return;
        R_chk_free(slot);
        slot = nullptr;
        --live;
    }

    // A column-pointer array over its own zero-filled data block.
    double **make_view(double *&data, double **&view, int n_rows, int n_cols) {
        make(data, static_cast<std::size_t>(n_rows) * n_cols);
        make(view, static_cast<std::size_t>(n_cols));
        for (int j = 0; j < n_cols; ++j) view[j] = data + static_cast<std::ptrdiff_t>(j) * n_rows;
        return view;
    }
};

// Status as a response column truncated toward zero; a value that is not a
// number or lies outside the int range is no event (the conversion of such a
// double to int would be undefined).
inline int truncated_status(double v) {
    if (!(v > -2147483648.0 && v < 2147483648.0)) return 0;
    return static_cast<int>(v);
}

// Stops with an R error unless a whole state of these sizes is held; a state
// left half-made by an allocation failure is released first (by `release`).
// `fit` names the kind of fit, `set_up` its set-up routine.
inline void require_state(const StateBlocks &b, int (*release)(), const char *routine,
                          const char *fit, const char *set_up, int n_obs, int n_var,
                          int n_frail) {
    if (!b.made) {
        if (b.live > 0) release();
        Rf_error("%s: no %s is set up (%s must come first)", routine, fit, set_up);
    }
    if (n_obs != b.n_obs || n_var != b.n_var || n_frail != b.n_frail)
        Rf_error("%s: n_obs, n_var and n_frail (%d, %d, %d) differ from the set-up's "
                 "(%d, %d, %d)",
                 routine, n_obs, n_var, n_frail, b.n_obs, b.n_var, b.n_frail);
}

// The fields both states have: the penalties, the centred covariates, the
// cross-sum views (n_var columns of n_coef rows) and the frailty groups.
struct PenalizedCommon {
    int pen_type, pen_full;
    PenaltyRoom room;

    double *covar_data, **centered_covar;
    double *risk_cross_data, **risk_cross;
    double *death_cross_data, **death_cross;

    double *penalty_block;  // pen_first, then pen_second
    double *pen_first, *pen_second;
    int *pen_flag;
    double pen_value;
    int *frail_group;

    // When n_var > 0: the copy of covar (centred later by center) and the
    // two cross-sum views.
    void make_views(StateBlocks &b, const double *covar, int n, int p, int n_coef) {
        if (p <= 0) return;
        b.make_view(covar_data, centered_covar, n, p);
        for (std::ptrdiff_t e = 0; e < static_cast<std::ptrdiff_t>(n) * p; ++e)
            covar_data[e] = covar[e];
        b.make_view(risk_cross_data, risk_cross, n_coef, p);
        b.make_view(death_cross_data, death_cross, n_coef, p);
    }

    // The penalty buffers (sized by penalty_buffer_sizes), the flags, and the
    // copy of frail_group when n_frail > 0.
    void make_penalties(StateBlocks &b, int n, int p, int nf, const int *groups) {
        room = penalty_buffer_sizes(nf, p, pen_type, pen_full);
        b.make(penalty_block,
               static_cast<std::size_t>(room.first) + static_cast<std::size_t>(room.second));
        pen_first = penalty_block;
        pen_second = penalty_block + room.first;
        b.make(pen_flag, static_cast<std::size_t>(room.flag));
        if (nf > 0) {
            b.make(frail_group, static_cast<std::size_t>(n));
            for (int k = 0; k < n; ++k) frail_group[k] = groups[k];
        }
    }

    // means = the unweighted column means of covar; the copy is centred on them.
    void center(const double *covar, int n, int p, double *means) const {
        for (int j = 0; j < p; ++j) {
            double sum = 0;
            for (int k = 0; k < n; ++k) sum += covar[static_cast<std::ptrdiff_t>(j) * n + k];
            means[j] = sum / n;
            for (int k = 0; k < n; ++k) centered_covar[j][k] -= means[j];
        }
    }

    // The dense penalty of a set-up (pen_type 2 or 3), at beta, whose values
    // its "coef" replaces; returns what it adds to the log-likelihood.
    double dense_penalty_at_set_up(double *beta, int p, SEXP dense_fn, SEXP env) {
        if (pen_type != 2 && pen_type != 3) return 0;
        cox_callback_sized(2, beta, pen_first, pen_second, &pen_value, pen_flag, p, dense_fn, env,
                           room);
        return pen_value;
    }

    // Frees what make_views and make_penalties made, in the order of the
    // finish: the flags, the penalty buffers, the views (each data block,
    // then its pointers), the frailty groups.
    void release(StateBlocks &b) {
        b.free(pen_flag);
        b.free(penalty_block);
        b.free(death_cross_data);
        b.free(death_cross);
        b.free(risk_cross_data);
        b.free(risk_cross);
        b.free(covar_data);
        b.free(centered_covar);
        b.free(frail_group);
    }

    // The iteration control over the caller's vectors and these buffers.
    PenalizedNewton control(int nf, int p, double *beta, double *frail_coef, double *prev_coef,
                            double *score, double *fdiag, double *info, double *info_factor,
                            double *loglik, int *flag, int *max_iter, double eps,
                            double chol_tol, SEXP frail_fn, SEXP dense_fn, SEXP env) {
        const int nc = nf + p;
        return PenalizedNewton{nf,
                               p,
                               beta,
                               frail_coef,
                               prev_coef,
                               score,
                               fdiag,
                               dmatrix(info, nc, p),
                               dmatrix(info_factor, nc, p),
                               loglik,
                               flag,
                               max_iter,
                               eps,
                               chol_tol,
                               pen_type,
                               pen_full,
                               pen_first,
                               pen_second,
                               &pen_value,
                               pen_flag,
                               room,
                               frail_fn,
                               dense_fn,
                               env};
    }

};

// ------------------------------------------------ .Call adapters (shared)

// The iteration and finish routines of both triples have these signatures.
using IterationRoutine = void (*)(int *, int *, int *, int *, double *, double *, double *,
                                  double *, double *, int *, double *, double *, int *, int *,
                                  double *, double *, SEXP, SEXP, SEXP);
using FinishRoutine = void (*)(int *, int *, int *, int *, double *);

// Checks and copies the 19 arguments of an iteration call, runs it, and
// returns all arguments in a named list.
inline SEXP iteration_call(const char *r, IterationRoutine routine, SEXP max_iter, SEXP n_obs,
                           SEXP n_var, SEXP strata_end, SEXP beta, SEXP score, SEXP info_factor,
                           SEXP info, SEXP loglik, SEXP flag, SEXP eps, SEXP chol_tol,
                           SEXP method, SEXP n_frail, SEXP frail_coef, SEXP fdiag,
                           SEXP frail_fn, SEXP dense_fn, SEXP env) {
    SEXP out = argument_list(19);
    int *a1 = int_argument(out, 0, r, "max_iter", max_iter, 1, true);
    const int n = count_argument(out, 1, r, "n_obs", n_obs, 1);
    const int p = count_argument(out, 2, r, "n_var", n_var, 0);
    const int *a4 = strata_end_argument(out, 3, r, strata_end, n);
    // n_frail is needed for the lengths before its place in the list.
    const int nf = count_argument(out, 13, r, "n_frail", n_frail, 0);
    const R_xlen_t nc = static_cast<R_xlen_t>(nf) + p;
    double *a5 = real_argument(out, 4, r, "beta", beta, p, true);
    double *a6 = real_argument(out, 5, r, "score", score, nc, true);
    double *a7 = real_argument(out, 6, r, "info_factor", info_factor, nc * p, true);
    double *a8 = real_argument(out, 7, r, "info", info, nc * p, true);
    double *a9 = real_argument(out, 8, r, "loglik", loglik, 1, true);
    int *a10 = int_argument(out, 9, r, "flag", flag, 1, true);
    double *a11 = real_argument(out, 10, r, "eps", eps, 1);
    double *a12 = real_argument(out, 11, r, "chol_tol", chol_tol, 1);
    int *a13 = int_argument(out, 12, r, "method", method, 1);
    double *a15 = real_argument(out, 14, r, "frail_coef", frail_coef, nf, true);
    double *a16 = real_argument(out, 15, r, "fdiag", fdiag, nc, true);
    object_argument(out, 16, r, "frail_fn", frail_fn, false);
    object_argument(out, 17, r, "dense_fn", dense_fn, false);
    object_argument(out, 18, r, "env", env, true);
    int nn = n, pp = p, nff = nf;
    routine(a1, &nn, &pp, const_cast<int *>(a4), a5, a6, a7, a8, a9, a10, a11, a12, a13, &nff,
            a15, a16, frail_fn, dense_fn, env);
    Rf_unprotect(1);
    return out;
}

// Checks and copies the 5 arguments of a finish call, runs it, and returns
// all arguments in a named list.
inline SEXP finish_call(const char *r, FinishRoutine routine, SEXP n_obs, SEXP n_var,
                        SEXP strata_end, SEXP method, SEXP expect) {
    SEXP out = argument_list(5);
    const int n = count_argument(out, 0, r, "n_obs", n_obs, 1);
    const int p = count_argument(out, 1, r, "n_var", n_var, 0);
    const int *a3 = strata_end_argument(out, 2, r, strata_end, n);
    int *a4 = int_argument(out, 3, r, "method", method, 1);
    double *a5 = real_argument(out, 4, r, "expect", expect, n, true);
    int nn = n, pp = p;
    routine(&nn, &pp, const_cast<int *>(a3), a4, a5);
    Rf_unprotect(1);
    return out;
}

// The arguments both set-up calls share, checked (and copied where written)
// into their slots of `out`; the adapter adds its orders (slot 7) and its
// 11th argument (slot 10). response has response_columns columns.
struct SetUpArguments {
    int n, p, nf;
    double *response, *covar, *offset, *weights;
    const int *strata_end;
    double *means, *beta, *loglik;
    int *method, *pen_type, *pen_full, *frail_group;
};

inline SetUpArguments set_up_arguments(SEXP out, const char *r, int response_columns,
                                       SEXP n_obs, SEXP n_var, SEXP response, SEXP covar,
                                       SEXP offset, SEXP weights, SEXP strata_end, SEXP means,
                                       SEXP beta, SEXP loglik, SEXP method, SEXP pen_type,
                                       SEXP pen_full, SEXP n_frail, SEXP frail_group,
                                       SEXP frail_fn, SEXP dense_fn, SEXP env) {
    SetUpArguments a{};
    a.n = count_argument(out, 0, r, "n_obs", n_obs, 1);
    a.p = count_argument(out, 1, r, "n_var", n_var, 0);
    const R_xlen_t n = a.n;
    a.response = real_argument(out, 2, r, "response", response, response_columns * n);
    a.covar = real_argument(out, 3, r, "covar", covar, n * a.p);
    a.offset = real_argument(out, 4, r, "offset", offset, n);
    a.weights = real_argument(out, 5, r, "weights", weights, n);
    a.strata_end = strata_end_argument(out, 6, r, strata_end, a.n);
    a.means = real_argument(out, 8, r, "means", means, a.p, true);
    a.beta = real_argument(out, 9, r, "beta", beta, a.p, true);
    a.loglik = real_argument(out, 11, r, "loglik", loglik, 1, true);
    a.method = int_argument(out, 12, r, "method", method, 1);
    a.pen_type = int_argument(out, 13, r, "pen_type", pen_type, 1);
    a.pen_full = int_argument(out, 14, r, "pen_full", pen_full, 1);
    a.nf = count_argument(out, 15, r, "n_frail", n_frail, 0);
    a.frail_group = int_argument(out, 16, r, "frail_group", frail_group, a.nf > 0 ? n : -1);
    for (int k = 0; a.nf > 0 && k < a.n; ++k)
        if (a.frail_group[k] == NA_INTEGER || a.frail_group[k] < 1 || a.frail_group[k] > a.nf)
            Rf_error("%s: 'frail_group' must lie in 1 ... n_frail (%d)", r, a.nf);
    object_argument(out, 17, r, "frail_fn", frail_fn, false);
    object_argument(out, 18, r, "dense_fn", dense_fn, false);
    object_argument(out, 19, r, "env", env, true);
    return a;
}

}  // namespace quorvan

#endif
