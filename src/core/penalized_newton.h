// Newton-Raphson iteration control of the penalized fits (right-censored and
// counting-process), written once for both.
//
// A fit supplies its pass, a callable `double pass()` that walks its data at
// the current coefficients (ctl.frail_coef and ctl.beta), returns the
// unpenalized log partial likelihood, and adds into ctl.score (n_coef terms,
// frailty first), ctl.fdiag (the n_frail frailty diagonal) and ctl.info (the
// stored part of the frailty-block information: per dense column c the
// frailty cross rows 0 ... n_frail-1 and the dense rows n_frail ... n_frail+c).
// The control zeroes those before every pass, then adds the host's penalties
// through the penalty bridge, factors with cholesky3, tests convergence on
// the relative change of the log-likelihood, halves a step that lowered it,
// and at the end turns the factor into L, L^-1 and D^-1.
//
// The pass and the penalty calls may end the call through an R error (a
// longjmp over these frames): nothing here has a destructor, and all memory is
// the caller's.
#ifndef QUORVAN_PENALIZED_NEWTON_H
#define QUORVAN_PENALIZED_NEWTON_H

#include "quorvan.h"
#include "host.h"
#include "../coxfit/penalty_bridge.h"

#include <cmath>

namespace quorvan {

struct PenalizedNewton {
    int n_frail;
    int n_var;
    double *beta;         // n_var, in-out: dense coefficients
    double *frail_coef;   // n_frail, in-out: frailty coefficients
    double *prev_coef;    // n_coef: coefficients before the last Newton step
    double *score;        // n_coef: penalized score; the Newton step in between
    double *fdiag;        // n_coef: frailty diagonal; on return D^-1 of all terms
    double **info;        // view, n_var columns of n_coef (null when n_var = 0)
    double **info_factor; // view, same shape
    double *loglik;       // in: reference for the first test; out: penalized
    int *flag;            // signed rank of cholesky3, or 1000
    int *max_iter;        // in: limit; out: iterations when converged
    double eps;
    double chol_tol;
    // The penalties: pen_type 1 frailty, 2 dense, 3 both; pen_full != 0 reads
    // the dense second derivatives as an n_var x n_var matrix.
    int pen_type;
    int pen_full;
    double *pen_first;
    double *pen_second;
    double *pen_value;
    int *pen_flag;
    PenaltyRoom room;
    SEXP frail_fn;
    SEXP dense_fn;
    SEXP env;

    int n_coef() const { return n_frail + n_var; }
};

namespace penalized_detail {

inline void clear_for_pass(const PenalizedNewton &c) {
    for (int g = 0; g < c.n_frail; ++g) c.fdiag[g] = 0;
    for (int t = 0; t < c.n_coef(); ++t) c.score[t] = 0;
    for (int j = 0; j < c.n_var; ++j)
        for (int r = 0; r < c.n_coef(); ++r) c.info[j][r] = 0;
}

// The frailty penalty and the dense penalty with their flags; returns what
// they add to the log-likelihood.
inline double add_penalties(const PenalizedNewton &c) {
    const int nf = c.n_frail;
    double added = 0;
    if (c.pen_type == 1 || c.pen_type == 3) {
        cox_callback_sized(1, c.frail_coef, c.pen_first, c.pen_second, c.pen_value, c.pen_flag,
                           nf, c.frail_fn, c.env, c.room);
        if (c.pen_flag[0] == 1) {  // the frailty terms are held fixed
            for (int g = 0; g < nf; ++g) {
                c.score[g] = 0;
                c.fdiag[g] = 1;
                for (int j = 0; j < c.n_var; ++j) c.info[j][g] = 0;
            }
        } else {
            for (int g = 0; g < nf; ++g) {
                c.score[g] += c.pen_first[g];
                c.fdiag[g] += c.pen_second[g];
            }
            added += *c.pen_value;
        }
    }
    if (c.pen_type == 2 || c.pen_type == 3) {
        cox_callback_sized(2, c.beta, c.pen_first, c.pen_second, c.pen_value, c.pen_flag,
                           c.n_var, c.dense_fn, c.env, c.room);
        added += *c.pen_value;
        const int p = c.n_var;
        for (int j = 0; j < p; ++j) {
            c.score[nf + j] += c.pen_first[j];
            if (c.pen_full == 0) {
                c.info[j][nf + j] += c.pen_second[j];
            } else {
                // Column j of the matrix onto column j of the dense block;
                // what lands below the diagonal is never read.
                for (int t = 0; t < p; ++t)
                    c.info[j][nf + t] += c.pen_second[static_cast<long>(j) * p + t];
            }
        }
        for (int j = 0; j < p; ++j) {
            if (c.pen_flag[j] != 1) continue;
            c.score[nf + j] = 0;
            for (int t = 0; t < j; ++t) c.info[j][nf + t] = 0;
            c.info[j][nf + j] = 1;
        }
    }
    return added;
}

// The factor into info_factor (L), its inverse into info (L^-1), and D^-1 of
// every term into fdiag; unit diagonals and zeros below them in both views.
inline void finish(const PenalizedNewton &c) {
    const int nf = c.n_frail;
    const int nc = c.n_coef();
    for (int j = 0; j < c.n_var; ++j)
        for (int r = 0; r < nc; ++r) c.info_factor[j][r] = c.info[j][r];
    chinv3(c.info, nc, nf, c.fdiag);
    for (int j = 0; j < c.n_var; ++j) {
        c.fdiag[nf + j] = c.info[j][nf + j];
        c.info[j][nf + j] = 1;
        c.info_factor[j][nf + j] = 1;
        for (int r = nf + j + 1; r < nc; ++r) {
            c.info[j][r] = 0;
            c.info_factor[j][r] = 0;
        }
    }
}

}  // namespace penalized_detail

template <class Pass>
void penalized_newton(const PenalizedNewton &c, Pass &&pass) {
    const int nf = c.n_frail;
    const int p = c.n_var;
    const int limit = *c.max_iter;

    for (int g = 0; g < nf; ++g) c.prev_coef[g] = c.frail_coef[g];
    for (int j = 0; j < p; ++j) c.prev_coef[nf + j] = c.beta[j];

    if (limit < 0) {  // outside the contract: the limit case at once
        *c.loglik = 0;
        penalized_detail::finish(c);
        *c.flag = 1000;
        return;
    }

    bool halving = false;
    for (int it = 0;; ++it) {
        // Evaluation at the current coefficients. An interrupt here loses
        // nothing: the caller's state is as after a penalty error.
        R_CheckUserInterrupt();
        penalized_detail::clear_for_pass(c);
        double loglik_new = pass();
        loglik_new += penalized_detail::add_penalties(c);
        *c.flag = cholesky3(c.info, c.n_coef(), nf, c.fdiag, c.chol_tol);

        // A quotient that is not a number fails the test.
        if (std::fabs(1 - *c.loglik / loglik_new) <= c.eps) {
            *c.loglik = loglik_new;
            penalized_detail::finish(c);
            if (halving) *c.flag = 1000;
            *c.max_iter = it;
            return;
        }
        if (it == limit) {
            *c.loglik = loglik_new;
            penalized_detail::finish(c);
            *c.flag = 1000;
            return;
        }
        if (it > 0 && loglik_new < *c.loglik) {
            // Worse than the last accepted point: halve the step towards it.
            for (int j = 0; j < p; ++j) c.beta[j] = (c.prev_coef[nf + j] + c.beta[j]) * 0.5;
            for (int g = 0; g < nf; ++g) c.frail_coef[g] = (c.prev_coef[g] + c.frail_coef[g]) * 0.5;
            halving = true;
        } else {
            // Accept the point and step from it: score becomes the step.
            *c.loglik = loglik_new;
            chsolve3(c.info, c.n_coef(), nf, c.fdiag, c.score);
            for (int j = 0; j < p; ++j) {
                c.prev_coef[nf + j] = c.beta[j];
                c.beta[j] += c.score[nf + j];
            }
            for (int g = 0; g < nf; ++g) {
                c.prev_coef[g] = c.frail_coef[g];
                c.frail_coef[g] += c.score[g];
            }
            halving = false;
        }
    }
}

}  // namespace quorvan

#endif
