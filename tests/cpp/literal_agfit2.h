// The single-order counting-process fit as the library first wrote it: at
// every event time the risk-set sums are rebuilt by a forward scan from its
// first event, the initial pass recording in iwork where later scans stop.
// Kept verbatim as the literal oracle of the n log n agfit2
// (tests/cpp/test_agfit2_linear.cpp), with the pieces it took from the
// counting-process header (the tied event's terms, the work layout and the
// iteration control over it) copied in, so the oracle stays as it was while
// that header changes. Same arguments and contract as the entry point; only
// the tests call it. It has no rule for weight-0 rows: the tests run it on
// the data without them.
#ifndef QUORVAN_TEST_LITERAL_AGFIT2_H
#define QUORVAN_TEST_LITERAL_AGFIT2_H

#include "quorvan.h"
#include "core/covariates.h"
#include "core/interrupt.h"
#include "core/newton_raphson.h"
#include "core/risk_sums.h"

#include <cmath>
#include <cstddef>

namespace literal_agfit2 {

using namespace quorvan;

namespace detail {

inline double add_counting_event(const RiskSetSums &sums, int e, int d, double tie_method,
                                 double risk_total, double event_risk, double wbar, double weight,
                                 double eta, const double *xrow, double *score) {
    const double f = (e * tie_method) / d;
    const double denom = risk_total - f * event_risk;
    sums.add_event_information(f, denom, wbar);
    for (int i = 0; i < sums.n_var; ++i) score[i] += weight * xrow[i] - wbar * sums.xbar[i];
    return weight * eta - wbar * std::log(denom);
}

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

inline NewtonRaphson counting_control(const CountingWork &w, int p, double *beta, double *score,
                                      double *variance, double **imat, double *loglik,
                                      int *flag, int *max_iter, double *score_test, double eps,
                                      double chol_tol) {
    return NewtonRaphson{p,    beta,     w.trial,    w.sums.sum, score,   variance, imat,
                         loglik, flag,  max_iter,   score_test, eps,     chol_tol, false};
}

struct SingleOrderPass {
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
    const int *strata;
    int *last_at_risk;       // iwork: written by the initial pass, read later
    bool *initial;           // true until the initial pass has run

    double operator()(const double *b) const {
        const RiskSetSums &sums = work.sums;
        const double *eta = work.eta;
        const int n = n_obs;
        linear_predictors(x, n, sums.n_var, b, offset, work.eta);

        double loglik = 0;
        sums.clear_information();
        InterruptCheck interrupt;
        int i = 0;
        while (i < n) {
            if (event[i] == 0) {
                ++i;
                continue;
            }
            const double t = stop[i];
            const int i0 = i;
            double risk_total = 0, event_risk = 0, event_weight = 0;
            int d = 0;
            sums.clear_risk_set();
            sums.clear_events();

            // Rebuild the risk set of t: from i0 to the end of the stratum, or
            // to the last position the initial pass found at risk.
            if (*initial) last_at_risk[i0] = i0;
            for (int k = i0; k < n; ++k) {
                if (start[k] < t) {
                    if (*initial) last_at_risk[i0] = k;
                    const double risk = std::exp(eta[k]) * weights[k];
                    risk_total += risk;
                    if (stop[k] == t && event[k] == 1) {
                        ++d;
                        event_weight += weights[k];
                        event_risk += risk;
                        sums.add_event(x, k, risk);
                    } else {
                        sums.add(x, k, risk);
                    }
                }
                if (*initial ? strata[k] == 1 : k >= last_at_risk[i0]) break;
            }
            interrupt.count(last_at_risk[i0] - i0 + 1);

            // The events of t, from its first event on.
            const double wbar = event_weight / d;
            const int last = last_at_risk[i0];
            for (int g = i0, e = 0;; ++g) {
                if (event[g] == 1) {
                    load_row(x, g, sums.n_var, sums.xk);
                    loglik += add_counting_event(sums, e++, d, tie_method, risk_total, event_risk,
                                                 wbar, weights[g], eta[g], sums.xk, score);
                }
                i = g + 1;
                if (i > last || stop[i] != t) break;
            }
        }
        *initial = false;
        sums.store_information(imat);
        return loglik;
    }
};

}  // namespace detail

inline void agfit2(int *max_iter, int *n_obs, int *n_var, double *start, double *stop,
                   int *event, double *covar, double *offset, double *weights, int *strata,
                   double *means, double *beta, double *score, double *variance,
                   double *loglik, int *flag, double *work, int *iwork, double *eps,
                   double *chol_tol, double *score_test) {
    using namespace detail;
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing
    const double tie_method = *score_test;

    double **x = dmatrix(covar, n, p);
    double **imat = dmatrix(variance, p, p);
    const CountingWork segments = counting_work(work, p);
    center_covariates(covar, n, p, means);

    bool initial = true;
    const SingleOrderPass pass{
        n, start, stop, event, x, shifted_offsets(offset, n, strata), weights, tie_method,
        segments, score, imat,
        strata, iwork, &initial};
    newton_raphson(counting_control(segments, p, beta, score, variance, imat, loglik, flag,
                                    max_iter, score_test, *eps, *chol_tol),
                   pass);
}

}  // namespace literal_agfit2

#endif
