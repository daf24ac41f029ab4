// Log partial likelihood of the Cox model without covariates for
// counting-process data: each linear predictor is its offset. Breslow or
// Efron ties, case weights, strata; data in one order (by stratum, ascending
// stop, events before censorings at equal stop), the risk set rebuilt by a
// forward scan at every event time.
#include "quorvan.h"
#include "../core/interrupt.h"

#include <cmath>

extern "C" void agfit_null(int *n_obs, int *method, double *start, double *stop, int *event,
                           double *offset, double *weights, int *strata, double *loglik) {
    const int n = *n_obs;
    const double m = *method;  // the Efron fraction (m * e) / d is real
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
            if (start[k] < t) risk_total += weights[k] * std::exp(offset[k]);
            if (stop[k] == t && event[k] == 1) {
                ++d;
                event_weight += weights[k];
                event_risk += weights[k] * std::exp(offset[k]);
                result += weights[k] * offset[k];
            }
            if (strata[k] == 1) break;
        }
        interrupt.count(k - i + 1);

        // The tied group, the e-th event seeing the fraction (m * e) / d removed.
        const double wbar = event_weight / d;
        int e = 0;
        for (;;) {
            if (event[i] == 1) {
                result -= wbar * std::log(risk_total - ((m * e) / d) * event_risk);
                ++e;
            }
            const bool last_of_stratum = strata[i] == 1;
            ++i;
            if (last_of_stratum || i >= n || stop[i] != t) break;
        }
    }
    *loglik = result;
}
