// Cox fit of right-censored data by Newton-Raphson, with an extra term
// n_obs * multiplier * term_value in every risk-set denominator of the score
// and information. The log-likelihood uses the plain denominator.
//
// Data are grouped by stratum and sorted by ascending time within a stratum, so
// the risk set of a tied group is the tail of its stratum: one backward sweep
// per pass adds every observation once.
#include "quorvan.h"
#include "../core/covariates.h"
#include "../core/host.h"
#include "../core/newton_raphson.h"
#include "../core/risk_sums.h"

#include <cmath>
#include <cstddef>

using namespace quorvan;

namespace {

// Tied groups, found once for all passes: at the first (lowest-index)
// observation k of each group, count[k] = its number of events and
// mean_weight[k] = their mean case weight (written only when count[k] > 0);
// count is 0 at every other observation.
void find_tied_groups(int n_obs, const double *time, const int *event, const double *weights,
                      const int *strata, double *count, double *mean_weight) {
    int events = 0;
    double weight_sum = 0;
    for (int k = n_obs - 1; k >= 1; --k) {
        if (strata[k - 1] != 1 && time[k] == time[k - 1]) {
            events += event[k];
            weight_sum += event[k] * weights[k];
            count[k] = 0;
        } else {
            count[k] = events + event[k];
            if (count[k] > 0) mean_weight[k] = (event[k] * weights[k] + weight_sum) / count[k];
            events = 0;
            weight_sum = 0;
        }
    }
    count[0] = events + event[0];
    if (count[0] > 0) mean_weight[0] = (event[0] * weights[0] + weight_sum) / count[0];
}

// The data and sums of one pass.
struct CoxPass {
    int n_obs;
    const double *time;
    const double *term_value;
    const int *event;
    const double *const *x;  // centred covariates, x[i][k]
    const double *offset;
    const double *weights;
    const int *strata;
    const double *tie_count;
    const double *tie_weight;
    double tie_method;       // m
    double term_scale;       // n_obs * multiplier
    double *term_sum;        // out: T of the pass
    double *eta;             // scratch: linear predictor of every observation
    RiskSetSums sums;
    double *score;
    double **imat;

    // Log-likelihood at b; score and information are added to score and imat.
    double operator()(const double *b) const {
        const int p = sums.n_var;
        const double *xk = sums.xk;
        linear_predictors(x, n_obs, p, b, offset, eta);
        double loglik = 0, terms = 0;
        double risk_total = 0, event_risk = 0;
        sums.clear_information();

        for (int k = n_obs - 1; k >= 0; --k) {
            if (strata[k] == 1) {  // a new stratum begins
                risk_total = 0;
                event_risk = 0;
                sums.clear_risk_set();
                sums.clear_events();
            }

            // Add k to the risk set.
            load_row(x, k, p, sums.xk);
            const double risk = std::exp(eta[k]) * weights[k];
            risk_total += risk;
            event_risk += event[k] * risk;
            if (event[k] == 1) {
                add_weighted_twice(p, xk, risk, sums.sum, sums.cross, sums.event_sum,
                                   sums.event_cross);
                loglik += eta[k] * weights[k];
                for (int i = 0; i < p; ++i) score[i] += weights[k] * xk[i];
            } else {
                add_weighted(p, xk, risk, sums.sum, sums.cross);
            }

            // k is the first of a tied group with events: the whole group is in.
            if (tie_count[k] > 0) {
                add_tied_events(k, risk_total, event_risk, loglik, terms);
                event_risk = 0;
                sums.clear_events();
            }
        }
        sums.store_information(imat);
        *term_sum = terms;
        return loglik;
    }

    // The d events of the tied group that starts at k, the e-th seeing the
    // risk set less the fraction (e * m) / d of the group's event risk; the
    // score and information use the denominator augmented by the term.
    void add_tied_events(int k, double risk_total, double event_risk, double &loglik,
                         double &terms) const {
        const double d = tie_count[k];
        const double wbar = tie_weight[k];
        const double v = term_value[k];
        for (int e = 0; e < d; ++e) {
            const double f = (e * tie_method) / d;
            const double denom = risk_total - f * event_risk;
            const double denom_aug = term_scale * v + denom;
            terms += v / denom_aug;
            loglik -= std::log(denom) * wbar;
            sums.add_event_information(f, denom_aug, wbar);
            for (int i = 0; i < sums.n_var; ++i) score[i] -= wbar * sums.xbar[i];
        }
    }
};

}  // namespace

extern "C" void coxfitQV(int *max_iter, int *n_obs, int *n_var, double *time,
                         double *term_value, double *multiplier, int *event, double *covar,
                         double *offset, double *weights, int *strata, double *means,
                         double *beta, double *score, double *variance, double *loglik,
                         int *flag, double *work, double *eps, double *chol_tol,
                         double *score_test) {
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing
    const double tie_method = *score_test;
    const double mu = *multiplier;

    // Scratch segments of work. The first two blocks of n_var^2 are left
    // unused: the cross products are kept packed in transient memory.
    const std::ptrdiff_t p2 = static_cast<std::ptrdiff_t>(p) * p;
    double *risk_sum = work + 2 * p2;  // after the first pass: the first step
    double *trial = risk_sum + p;
    double *event_sum = trial + p;
    double *tie_count = event_sum + p;
    double *tie_weight = tie_count + n;

    double **x = dmatrix(covar, n, p);
    double **imat = dmatrix(variance, p, p);

    find_tied_groups(n, time, event, weights, strata, tie_count, tie_weight);
    center_covariates(covar, n, p, means);
    strata[n - 1] = 1;

    // Offsets far from 0 are shifted stratum by stratum, which leaves the
    // partial likelihood unchanged; not with the multiplier term, whose
    // denominators n * multiplier * term_value + D would change.
    const double *offsets = mu == 0 ? shifted_offsets(offset, n, strata) : offset;
    const CoxPass pass{n,          time,   term_value, event,      x,
                       offsets,    weights, strata,    tie_count,  tie_weight,
                       tie_method, n * mu,  multiplier,
                       reinterpret_cast<double *>(S_alloc(n, sizeof(double))),
                       risk_set_sums(p, risk_sum, event_sum),
                       score,      imat};
    const NewtonRaphson nr{p,      beta, trial,    risk_sum,   score, variance, imat,
                           loglik, flag, max_iter, score_test, *eps,  *chol_tol, false};
    newton_raphson(nr, pass);
}
