// Pieces shared by the counting-process fits from two orders and from one.
#ifndef QUORVAN_COUNTING_H
#define QUORVAN_COUNTING_H

#include "../core/newton_raphson.h"
#include "../core/risk_sums.h"

#include <cmath>
#include <cstddef>

namespace quorvan {

// One event with covariates xrow, weight and linear predictor eta, the e-th
// of a tied group of d events whose mean weight is wbar, seeing the risk
// total less (e * m) / d of the group's event risk. Adds its score and
// information; returns its log-likelihood term. The information goes to the
// sums' block, which a pass clears at its start and stores at its end.
inline double add_counting_event(const RiskSetSums &sums, int e, int d, double tie_method,
                                 double risk_total, double event_risk, double wbar, double weight,
                                 double eta, const double *xrow, double *score) {
    const double f = (e * tie_method) / d;
    const double denom = risk_total - f * event_risk;
    sums.add_event_information(f, denom, wbar);
    for (int i = 0; i < sums.n_var; ++i) score[i] += weight * xrow[i] - wbar * sums.xbar[i];
    return weight * eta - wbar * std::log(denom);
}

// The work layout of both fits: two n_var x n_var blocks (the packed cross
// products live in transient memory instead), risk and event covariate sums,
// trial coefficients, linear predictors.
struct CountingWork {
    RiskSetSums sums;
    double *trial;
    double *eta;
};

inline CountingWork counting_work(double *work, int p) {
    const std::ptrdiff_t p2 = static_cast<std::ptrdiff_t>(p) * p;
    double *risk_sum = work + 2 * p2;  // after the first pass: the first step
    return CountingWork{risk_set_sums(p, risk_sum, risk_sum + p),
                        risk_sum + 2 * p, risk_sum + 3 * p};
}

// The iteration control of both fits over their work layout.
inline NewtonRaphson counting_control(const CountingWork &w, int p, double *beta, double *score,
                                      double *variance, double **imat, double *loglik,
                                      int *flag, int *max_iter, double *score_test, double eps,
                                      double chol_tol) {
    return NewtonRaphson{p,    beta,     w.trial,    w.sums.sum, score,   variance, imat,
                         loglik, flag,  max_iter,   score_test, eps,     chol_tol, false};
}

}  // namespace quorvan

#endif
