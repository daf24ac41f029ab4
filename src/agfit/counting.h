// Pieces shared by the counting-process fits from two orders and from one.
#ifndef QUORVAN_COUNTING_H
#define QUORVAN_COUNTING_H

#include "../core/risk_sums.h"

#include <cmath>
#include <cstddef>

namespace quorvan {

// One event k of a tied group of d events with weight sum giving mean wbar,
// the e-th of its group, seeing the risk total less (e * m) / d of the
// group's event risk. Adds its score and information; returns its
// log-likelihood term. The information goes to the sums' block, which a pass
// clears at its start and stores at its end.
inline double add_counting_event(const RiskSetSums &sums, int e, int d, double tie_method,
                                 double risk_total, double event_risk, double wbar, double weight,
                                 double eta, const double *const *x, int k, double *score) {
    const double f = (e * tie_method) / d;
    const double denom = risk_total - f * event_risk;
    sums.add_event_information(f, denom, wbar);
    for (int i = 0; i < sums.n_var; ++i) score[i] += weight * x[i][k] - wbar * sums.xbar[i];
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

// What a pass of either fit reads and writes besides its own order.
struct CountingData {
    int n_obs;
    const double *start;
    const double *stop;
    const int *event;
    const double *const *x;  // centred covariates, x[i][k]
    const double *offset;
    const double *weights;
    double tie_method;
    CountingWork work;
    double *score;
    double **imat;
};

inline CountingWork counting_work(double *work, int p) {
    const std::ptrdiff_t p2 = static_cast<std::ptrdiff_t>(p) * p;
    double *risk_sum = work + 2 * p2;  // after the first pass: the first step
    return CountingWork{risk_set_sums(p, risk_sum, risk_sum + p),
                        risk_sum + 2 * p, risk_sum + 3 * p};
}

}  // namespace quorvan

#endif
