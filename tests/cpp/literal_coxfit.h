// The right-censored fit's pass written out literally, kept as the oracle of
// coxfitQV, whose pass routes rows and evaluates each tied group once: here
// every event of a tied group adds its own score and information, each entry
// with its own divisions, in the walk's order; a row of weight 0 is left out
// of every sum and of its group's event count. Same arguments and contract as
// the entry point; the set-up (tied groups, centring, offsets shifted stratum
// by stratum when there is no multiplier term) and the Newton-Raphson control
// are those of the library. Only the tests call this.
#ifndef QUORVAN_TEST_LITERAL_COXFIT_H
#define QUORVAN_TEST_LITERAL_COXFIT_H

#include "quorvan.h"
#include "core/covariates.h"
#include "core/host.h"
#include "core/newton_raphson.h"

#include <cmath>
#include <cstddef>

namespace literal_coxfit {
namespace detail {

inline double *transient(std::ptrdiff_t count) {
    return reinterpret_cast<double *>(S_alloc(count > 0 ? count : 1, sizeof(double)));
}

// At the first observation k of each tied group: d_k, its number of events
// of weight other than 0, and wbar_k, their mean weight (where d_k > 0);
// d is 0 at every other observation.
inline void tied_groups(int n, const double *time, const int *event, const double *weights,
                        const int *strata, double *d, double *wbar) {
    int c = 0;
    double s = 0;
    for (int k = n - 1; k >= 1; --k) {
        const int e = weights[k] != 0 ? event[k] : 0;
        if (strata[k - 1] != 1 && time[k] == time[k - 1]) {
            c += e;
            s += e * weights[k];
            d[k] = 0;
        } else {
            d[k] = c + e;
            if (d[k] > 0) wbar[k] = (e * weights[k] + s) / d[k];
            c = 0;
            s = 0;
        }
    }
    const int e = weights[0] != 0 ? event[0] : 0;
    d[0] = c + e;
    if (d[0] > 0) wbar[0] = (e * weights[0] + s) / d[0];
}

struct Pass {
    int n, p;
    const double *time, *term_value;
    const int *event;
    const double *const *x;
    const double *offset, *weights;
    const int *strata;
    const double *d, *wbar;
    double m, scale;
    double *term_sum;
    double *C, *EC, *A, *EA, *xbar;  // C(i, j) at C[i * p + j], i >= j
    double *score;
    double **imat;

    // The term value of the group that starts at k: that of its first row of
    // weight other than 0.
    double group_term(int k) const {
        while (weights[k] == 0 && strata[k] != 1 && time[k + 1] == time[k]) ++k;
        return term_value[k];
    }

    double operator()(const double *b) const {
        double L = 0, T = 0, R = 0, E = 0;
        for (int k = n - 1; k >= 0; --k) {
            if (strata[k] == 1) {
                R = 0;
                E = 0;
                for (int t = 0; t < p * p; ++t) C[t] = EC[t] = 0;
                for (int i = 0; i < p; ++i) A[i] = EA[i] = 0;
            }
            const double w = weights[k];
            if (w != 0) {
                double eta = 0;
                for (int i = 0; i < p; ++i) eta += b[i] * x[i][k];
                eta += offset[k];
                const double risk = std::exp(eta) * w;
                R += risk;
                E += event[k] * risk;
                for (int i = 0; i < p; ++i) {
                    A[i] += x[i][k] * risk;
                    for (int j = 0; j <= i; ++j) C[i * p + j] += x[i][k] * risk * x[j][k];
                }
                if (event[k] == 1) {
                    L += eta * w;
                    for (int i = 0; i < p; ++i) {
                        score[i] += w * x[i][k];
                        EA[i] += x[i][k] * risk;
                        for (int j = 0; j <= i; ++j) EC[i * p + j] += x[i][k] * risk * x[j][k];
                    }
                }
            }
            if (d[k] > 0) {
                const double dk = d[k], wb = wbar[k], v = group_term(k);
                for (int e = 0; e < dk; ++e) {
                    const double f = (e * m) / dk;
                    const double D = R - f * E;
                    const double Daug = scale * v + D;
                    T += v / Daug;
                    L -= std::log(D) * wb;
                    for (int i = 0; i < p; ++i) {
                        xbar[i] = (A[i] - f * EA[i]) / Daug;
                        score[i] -= wb * xbar[i];
                        for (int j = 0; j <= i; ++j)
                            imat[j][i] += ((C[i * p + j] - f * EC[i * p + j]) / Daug -
                                           (A[j] - f * EA[j]) * xbar[i] / Daug) *
                                          wb;
                    }
                }
                E = 0;
                for (int t = 0; t < p * p; ++t) EC[t] = 0;
                for (int i = 0; i < p; ++i) EA[i] = 0;
            }
        }
        *term_sum = T;
        return L;
    }
};

}  // namespace detail

inline void coxfitQV(int *max_iter, int *n_obs, int *n_var, double *time, double *term_value,
                     double *multiplier, int *event, double *covar, double *offset,
                     double *weights, int *strata, double *means, double *beta, double *score,
                     double *variance, double *loglik, int *flag, double *work, double *eps,
                     double *chol_tol, double *score_test) {
    const int n = *n_obs, p = *n_var;
    if (n < 1 || p < 0) return;
    const double m = *score_test, mu = *multiplier;
    const std::ptrdiff_t p2 = static_cast<std::ptrdiff_t>(p) * p;
    double *step = work + 2 * p2, *trial = step + p, *d = trial + 2 * p, *wbar = d + n;
    double **x = dmatrix(covar, n, p);
    double **imat = dmatrix(variance, p, p);
    detail::tied_groups(n, time, event, weights, strata, d, wbar);
    quorvan::center_covariates(covar, n, p, means);
    strata[n - 1] = 1;
    const double *offsets =
        mu == 0 ? quorvan::shifted_offsets(offset, n, strata, weights) : offset;
    const detail::Pass pass{n,      p,       time,   term_value,          event,
                            x,      offsets, weights, strata,             d,
                            wbar,   m,       n * mu, multiplier,          detail::transient(p2),
                            detail::transient(p2), detail::transient(p), detail::transient(p),
                            detail::transient(p), score,               imat};
    const quorvan::NewtonRaphson nr{p,      beta, trial,    step,       score, variance, imat,
                                    loglik, flag, max_iter, score_test, *eps,  *chol_tol, false};
    quorvan::newton_raphson(nr, pass);
}

}  // namespace literal_coxfit

#endif
