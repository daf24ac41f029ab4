// Newton-Raphson iteration control shared by the unpenalized Cox fits.
//
// A fit supplies its pass, a callable `double pass(const double *b)` that
// evaluates at coefficients b the log partial likelihood (returned), and adds
// the score into nr.score and the lower triangle of the information into
// nr.imat; both are zeroed by the control before every pass.
//
// The control runs the pass at the start values, takes the first step and the
// score test, then iterates: a step that lowers the log-likelihood is halved,
// the fit stops when the relative change of the log-likelihood is at most eps
// or at the iteration limit. On return the variance block holds the full
// symmetric generalized inverse of the information of the last pass.
//
// A trial point whose log-likelihood, score or information is not finite
// (exp() of a linear predictor overflowed, or a sum did) is worse than any
// finite point: its step is halved like one that lowers the log-likelihood.
// When the limit is reached at such a point, the pass is run once more at the
// last accepted coefficients, which are returned with their values.
#ifndef QUORVAN_NEWTON_RAPHSON_H
#define QUORVAN_NEWTON_RAPHSON_H

#include "quorvan.h"
#include "interrupt.h"

#include <cmath>

namespace quorvan {

struct NewtonRaphson {
    int n_var;
    double *beta;        // n_var, in: start values; out: final coefficients
    double *trial;       // n_var scratch: trial coefficients
    double *step;        // n_var scratch: the first Newton step
    double *score;       // n_var: score of the last pass
    double *variance;    // n_var^2 block seen through imat
    double **imat;       // view of variance (null when n_var = 0)
    double *loglik;      // [0] at the start values, [1] at the end
    int *flag;           // signed rank, or 1000
    int *max_iter;       // in: limit; out: iterations when converged
    double *score_test;  // out: score test at the start values
    double eps;
    double chol_tol;
    // Some fits report flag 0 rather than the rank when no iteration is run.
    bool zero_flag_without_iterations;
};

// Replace the factor in imat by the inverse and mirror its lower triangle
// into the upper, so the block holds the full symmetric matrix.
inline void finish_inverse(double **imat, int n) {
    chinv2(imat, n);
    for (int i = 1; i < n; ++i)
        for (int j = 0; j < i; ++j) imat[i][j] = imat[j][i];
}

// Whether the log-likelihood, the score and the lower triangle of the
// information of the last pass are all finite.
inline bool finite_pass(const NewtonRaphson &nr, double loglik) {
    if (!std::isfinite(loglik)) return false;
    for (int i = 0; i < nr.n_var; ++i) {
        if (!std::isfinite(nr.score[i])) return false;
        for (int j = 0; j <= i; ++j)
            if (!std::isfinite(nr.imat[j][i])) return false;
    }
    return true;
}

inline void clear_score_and_information(const NewtonRaphson &nr) {
    for (int i = 0; i < nr.n_var; ++i) nr.score[i] = 0;
    for (long i = 0; i < static_cast<long>(nr.n_var) * nr.n_var; ++i) nr.variance[i] = 0;
}

template <class Pass>
void newton_raphson(const NewtonRaphson &nr, Pass &&pass) {
    const int p = nr.n_var;
    const int limit = *nr.max_iter;

    // Initial pass at the start values, first Newton step and score test.
    clear_score_and_information(nr);
    nr.loglik[1] = pass(nr.beta);
    nr.loglik[0] = nr.loglik[1];
    *nr.flag = cholesky2(nr.imat, p, nr.chol_tol);
    double score_test = 0;
    if (p >= 1) {
        for (int i = 0; i < p; ++i) nr.step[i] = nr.score[i];
        chsolve2(nr.imat, p, nr.step);
        for (int i = 0; i < p; ++i) score_test += nr.score[i] * nr.step[i];
        for (int i = 0; i < p; ++i) nr.trial[i] = nr.beta[i] + nr.step[i];
    }
    *nr.score_test = score_test;

    if (limit <= 0) {  // a negative limit is treated as 0
        finish_inverse(nr.imat, p);
        if (nr.zero_flag_without_iterations) *nr.flag = 0;
        return;
    }

    bool halving = false;
    bool finite = true;
    double loglik_new = 0;
    for (int it = 1;; ++it) {
        R_CheckUserInterrupt();  // nothing is lost between iterations
        clear_score_and_information(nr);
        loglik_new = pass(nr.trial);
        finite = finite_pass(nr, loglik_new);
        *nr.flag = cholesky2(nr.imat, p, nr.chol_tol);

        // A quotient that is not a number fails the test.
        if (std::fabs(1 - nr.loglik[1] / loglik_new) <= nr.eps) {
            nr.loglik[1] = loglik_new;
            finish_inverse(nr.imat, p);
            for (int i = 0; i < p; ++i) nr.beta[i] = nr.trial[i];
            if (halving) *nr.flag = 1000;
            *nr.max_iter = it;
            return;
        }
        if (it >= limit) break;

        if (!finite || loglik_new < nr.loglik[1]) {
            // Worse than the last accepted point: halve the step towards it.
            halving = true;
            for (int i = 0; i < p; ++i) nr.trial[i] = (nr.trial[i] + nr.beta[i]) * 0.5;
        } else {
            // Accept the trial point and take the next Newton step from it.
            nr.loglik[1] = loglik_new;
            chsolve2(nr.imat, p, nr.score);
            for (int i = 0; i < p; ++i) {
                nr.beta[i] = nr.trial[i];
                nr.trial[i] += nr.score[i];
            }
            halving = false;
        }
    }

    // Iteration limit reached: return the last trial point and its values, or
    // the last accepted point when the trial's are not finite.
    if (!finite) {
        for (int i = 0; i < p; ++i) nr.trial[i] = nr.beta[i];
        clear_score_and_information(nr);
        loglik_new = pass(nr.trial);
        cholesky2(nr.imat, p, nr.chol_tol);
    }
    nr.loglik[1] = loglik_new;
    finish_inverse(nr.imat, p);
    for (int i = 0; i < p; ++i) nr.beta[i] = nr.trial[i];
    *nr.flag = 1000;
}

}  // namespace quorvan

#endif
