// Cox fit of counting-process (start, stop] data with the exact partial
// likelihood for tied event times: at a time with d events the denominator is
// the sum, over every subset of d members of the risk set, of the product of
// their risk scores. No case weights. The likelihood does not change when a
// covariate is shifted, so the fit runs on a centred copy of the covariates
// (exp(x'b) of raw calendar years would overflow); covar stays as passed.
//
// Data come in one order: by stratum, ascending stop, events before
// censorings at equal stop. The risk set is rebuilt by a forward scan at every
// event time.
#include "quorvan.h"
#include "../core/covariates.h"
#include "../core/host.h"
#include "../core/interrupt.h"
#include "../core/newton_raphson.h"
#include "../core/risk_sums.h"

#include <cmath>
#include <cstddef>

namespace {

using namespace quorvan;

struct ExactPass {
    int n_obs;
    int n_var;
    const double *start;
    const double *stop;
    const int *event;
    const double *const *x;  // centred covariates, x[i][k]
    const double *offset;
    const int *strata;
    double *risk;            // r_k = exp(eta_k)
    double *cross;           // C of the current event time (packed triangle)
    double *sum;             // A of the current event time
    double *subset_sum;      // covariate totals s of the current subset
    double *xk;
    int *combination;        // iwork[0, n_obs)
    int *risk_list;          // iwork[n_obs, 2 n_obs)
    double *score;
    double **imat;

    double operator()(const double *b) const {
        const int n = n_obs, p = n_var;
        for (int k = 0; k < n; ++k) {
            load_row(x, k, p, xk);
            risk[k] = std::exp(dot(b, xk, p) + offset[k]);
        }

        double loglik = 0;
        InterruptCheck interrupt;
        int i = 0;
        while (i < n) {
            if (event[i] == 0) {
                ++i;
                continue;
            }
            const double t = stop[i];
            zero(cross, triangle_size(p));
            zero(sum, p);

            // Events at t and the risk list, to the end of the stratum.
            int d = 0, at_risk = 0;
            for (int k = i; k < n; ++k) {
                if (stop[k] == t) d += event[k];
                if (start[k] < t) risk_list[at_risk++] = k;
                if (strata[k] == 1) break;
            }
            interrupt.count(at_risk);

            const double denom =
                d == 1 ? single_event_sums(at_risk) : subset_sums(d, at_risk, interrupt);
            loglik -= std::log(denom);
            for (int r = 0; r < p; ++r) {
                score[r] -= sum[r] / denom;
                for (int c = 0; c <= r; ++c)
                    imat[c][r] += (cross[triangle_row(r) + c] - sum[r] * sum[c] / denom) / denom;
            }

            // Numerator: the events of t.
            for (int k = i;; ++k) {
                if (event[k] == 1) {
                    loglik += std::log(risk[k]);
                    for (int r = 0; r < p; ++r) score[r] += x[r][k];
                }
                i = k + 1;
                if (strata[k] == 1) break;
                if (i == n) return loglik;
                if (stop[i] != t) break;
            }
        }
        return loglik;
    }

    // One event: the plain sums over the risk list. Returns the denominator.
    double single_event_sums(int at_risk) const {
        double denom = 0;
        for (int m = 0; m < at_risk; ++m) {
            const int k = risk_list[m];
            load_row(x, k, n_var, xk);
            denom += risk[k];
            add_weighted(n_var, xk, risk[k], sum, cross);
        }
        return denom;
    }

    // d events: the sums over every subset of d members of the risk list.
    double subset_sums(int d, int at_risk, InterruptCheck &interrupt) const {
        const int p = n_var;
        double denom = 0;
        init_doloop(0, at_risk);
        while (doloop(d, combination) >= 0) {
            double product = 1.0;
            zero(subset_sum, p);
            for (int m = 0; m < d; ++m) {
                const int k = risk_list[combination[m]];
                product *= risk[k];
                for (int r = 0; r < p; ++r) subset_sum[r] += x[r][k];
            }
            denom += product;
            add_weighted(p, subset_sum, product, sum, cross);
            interrupt.count(1);
        }
        return denom;
    }
};

}  // namespace

extern "C" void agexact(int *max_iter, int *n_obs, int *n_var, double *start, double *stop,
                        int *event, double *covar, double *offset, int *strata, double *means,
                        double *beta, double *score, double *variance, double *loglik,
                        int *flag, double *work, int *iwork, double *eps, double *chol_tol,
                        double *score_test) {
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing

    // Work: an n_var^2 block (unused: the cross products are kept packed in
    // transient memory), the sums, the trial coefficients, the risk scores.
    const std::ptrdiff_t p2 = static_cast<std::ptrdiff_t>(p) * p;
    double *sum = work + p2;  // after the first pass: the first step
    double *trial = sum + p;
    double *risk = trial + p;

    // A centred copy of the covariates, in transient memory.
    double *centred =
        reinterpret_cast<double *>(S_alloc(p > 0 ? static_cast<long>(n) * p : 1, sizeof(double)));
    for (std::ptrdiff_t e = 0; e < static_cast<std::ptrdiff_t>(n) * p; ++e) centred[e] = covar[e];
    center_covariates(centred, n, p, means);
    double **x = dmatrix(centred, n, p);
    double **imat = dmatrix(variance, p, p);
    // Packed cross products and two covariate vectors padded for its rows.
    double *cross = nullptr, *xk = nullptr, *subset_sum = nullptr;
    if (p > 0) {
        const long t = static_cast<long>(triangle_size(p)), v = padded_length(p);
        cross = reinterpret_cast<double *>(S_alloc(t + 2 * v, sizeof(double)));
        xk = cross + t;
        subset_sum = xk + v;
    }

    const ExactPass pass{n,      p,     start, stop,       event, x,
                         shifted_offsets(offset, n, strata),
                         strata, risk,  cross, sum, subset_sum, xk,
                         iwork,  iwork + n, score, imat};
    const NewtonRaphson nr{p,      beta,   trial, sum,     score,      variance, imat,
                           loglik, flag,   max_iter,       score_test, *eps,     *chol_tol,
                           true};
    newton_raphson(nr, pass);
}
