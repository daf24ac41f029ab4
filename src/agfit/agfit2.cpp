// Cox fit of counting-process (start, stop] data from a single order: by
// stratum, ascending stop, events before censorings at equal stop. At every
// event time the risk-set sums are rebuilt by a forward scan from its first
// event; the initial pass records in iwork where each scan may stop, so later
// passes skip the tail of the stratum that is no longer at risk.
#include "quorvan.h"
#include "counting.h"
#include "../core/covariates.h"
#include "../core/interrupt.h"
#include "../core/newton_raphson.h"

#include <cmath>

using namespace quorvan;

namespace {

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

}  // namespace

extern "C" void agfit2(int *max_iter, int *n_obs, int *n_var, double *start, double *stop,
                       int *event, double *covar, double *offset, double *weights, int *strata,
                       double *means, double *beta, double *score, double *variance,
                       double *loglik, int *flag, double *work, int *iwork, double *eps,
                       double *chol_tol, double *score_test) {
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
