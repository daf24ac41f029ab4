// Log partial likelihood of the Cox model without covariates for
// counting-process data: each linear predictor is its offset. Breslow or
// Efron ties, case weights, strata; data in one order (by stratum, ascending
// stop, events before censorings at equal stop), the risk set rebuilt by a
// forward scan at every event time.
//
// The value does not change when one constant is added to every offset of a
// stratum, so offsets whose exp() could overflow are shifted per stratum
// first (core/covariates.h); smaller ones are used as given. The shift takes
// a stratum's offsets to their midpoint: one whose range exceeds about 1400
// overflows at one end or the other whatever the shift, and such data that
// the offsets as given can bear (every offset below 709, the small ones
// underflowing harmlessly) get the value of the offsets as given when the
// shifted value is not finite.
//
// A row of weight 0 is absent: it adds nothing to a risk total (its exp() is
// never formed), is not one of its time's d events and takes no Efron
// number. A time whose events all have weight 0 contributes exactly 0.
#include "quorvan.h"
#include "../core/covariates.h"
#include "../core/interrupt.h"

#include <cmath>

namespace {

double null_loglik(int n, double m, const double *start, const double *stop, const int *event,
                   const double *offset, const double *weights, const int *strata) {
    double result = 0;

    quorvan::InterruptCheck interrupt;
    int i = 0;
    for (;;) {
        while (i < n && event[i] != 1) ++i;
        if (i >= n) break;

        // Risk total and event sums of t, to the end of the stratum.
        const double t = stop[i];
        double risk_total = 0, event_risk = 0, event_weight = 0;
        int d = 0;
        int k = i;
        for (; k < n; ++k) {
            if (weights[k] != 0) {
                const double r = weights[k] * std::exp(offset[k]);
                if (start[k] < t) risk_total += r;
                if (stop[k] == t && event[k] == 1) {
                    ++d;
                    event_weight += weights[k];
                    event_risk += r;
                    result += weights[k] * offset[k];
                }
            }
            if (strata[k] == 1) break;
        }
        interrupt.count(k - i + 1);

        // The tied group, the e-th event seeing the fraction (m * e) / d removed.
        const double wbar = d > 0 ? event_weight / d : 0;
        int e = 0;
        for (;;) {
            if (event[i] == 1 && weights[i] != 0) {
                result -= wbar * std::log(risk_total - ((m * e) / d) * event_risk);
                ++e;
            }
            const bool last_of_stratum = strata[i] == 1;
            ++i;
            if (last_of_stratum || i >= n || stop[i] != t) break;
        }
    }
    return result;
}

}  // namespace

extern "C" void agfit_null(int *n_obs, int *method, double *start, double *stop, int *event,
                           double *offset, double *weights, int *strata, double *loglik) {
    const int n = *n_obs;
    const double m = *method;  // the Efron fraction (m * e) / d is real
    const double *shifted = n > 0 ? quorvan::shifted_offsets(offset, n, strata, weights) : offset;
    double result = null_loglik(n, m, start, stop, event, shifted, weights, strata);
    if (!std::isfinite(result) && shifted != offset) {
        const double given = null_loglik(n, m, start, stop, event, offset, weights, strata);
        if (std::isfinite(given)) result = given;
    }
    *loglik = result;
}
