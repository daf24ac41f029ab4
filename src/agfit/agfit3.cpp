// Cox fit of counting-process (start, stop] data from two index orders.
//
// A pass walks the observations by decreasing stop, adding each to the risk
// set when its stop is reached, and advances through the order by decreasing
// start to remove those whose start is at or after the current event time.
// Risk-set sums are kept up to date by addition and subtraction, so a pass
// costs O(n_obs * n_var^2) however much the intervals overlap.
#include "quorvan.h"
#include "counting.h"
#include "../core/covariates.h"
#include "../core/newton_raphson.h"

#include <cmath>

using namespace quorvan;

namespace {

struct TwoOrderPass : CountingData {
    const int *strata_end;
    const int *sort_stop;
    const int *sort_start;

    double risk_of(int k) const { return std::exp(work.eta[k]) * weights[k]; }

    double operator()(const double *b) const {
        const RiskSetSums &sums = work.sums;
        const double *eta = work.eta;
        const int n = n_obs;
        linear_predictors(x, n, sums.n_var, b, offset, work.eta);

        double loglik = 0;
        sums.clear_information();
        double risk_total = 0;
        sums.clear_risk_set();
        int pos = 0, removed = 0, s = 0;
        while (pos < n) {
            const int k = sort_stop[pos];
            if (event[k] == 0) {
                const double risk = risk_of(k);
                risk_total += risk;
                sums.add(x, k, risk);
                ++pos;
            } else {
                const double t = stop[k];
                // Leave the risk set: observations whose start is at or after t.
                for (; removed < strata_end[s] && start[sort_start[removed]] >= t; ++removed) {
                    const int gone = sort_start[removed];
                    const double risk = risk_of(gone);
                    risk_total -= risk;
                    sums.remove(x, gone, risk);
                }

                // The tied group at t: every member joins the risk set.
                double event_risk = 0, event_weight = 0;
                int d = 0;
                sums.clear_events();
                int q = pos;
                do {
                    const int kk = sort_stop[q];
                    const double risk = risk_of(kk);
                    risk_total += risk;
                    if (event[kk] == 1) {
                        ++d;
                        event_weight += weights[kk];
                        event_risk += risk;
                        sums.add_event(x, kk, risk);
                    } else {
                        sums.add(x, kk, risk);
                    }
                    ++q;
                } while (q < strata_end[s] && stop[sort_stop[q]] >= t);

                const double wbar = event_weight / d;
                for (int g = pos, e = 0; g < q; ++g) {
                    const int kk = sort_stop[g];
                    if (event[kk] != 1) continue;
                    loglik += add_counting_event(sums, e++, d, tie_method, risk_total, event_risk,
                                                 wbar, weights[kk], eta[kk], x, kk, score);
                }
                pos = q;
            }
            if (pos == strata_end[s]) {  // the stratum ends; the next starts empty
                ++s;
                removed = pos;
                risk_total = 0;
                sums.clear_risk_set();
            }
        }
        sums.store_information(imat);
        return loglik;
    }
};

}  // namespace

extern "C" void agfit3(int *max_iter, int *n_obs, int *n_var, double *start, double *stop,
                       int *event, double *covar, double *offset, double *weights,
                       void * /* spare */, int *strata_end, int *sort_stop, int *sort_start,
                       double *means, double *beta, double *score, double *variance,
                       double *loglik, int *flag, double *work, double *eps, double *chol_tol,
                       double *score_test) {
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing
    const double tie_method = *score_test;

    double **x = dmatrix(covar, n, p);
    double **imat = dmatrix(variance, p, p);
    const CountingWork segments = counting_work(work, p);
    center_covariates(covar, n, p, means);

    const TwoOrderPass pass{
        {n, start, stop, event, x, offset, weights, tie_method, segments, score, imat},
        strata_end, sort_stop, sort_start};
    const NewtonRaphson nr{p,      beta, segments.trial, segments.sums.sum, score,
                           variance, imat, loglik, flag, max_iter, score_test, *eps,
                           *chol_tol, false};
    newton_raphson(nr, pass);
}
