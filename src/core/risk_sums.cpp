#include "risk_sums.h"

#include "quorvan.h"
#include "host.h"

namespace quorvan {

RiskSetSums risk_set_sums(int p, double *cross, double *event_cross, double *sum,
                          double *event_sum) {
    double *scratch = nullptr;
    if (p > 0) scratch = reinterpret_cast<double *>(S_alloc(3L * p, sizeof(double)));
    return RiskSetSums{p,   dmatrix(cross, p, p), dmatrix(event_cross, p, p),
                       sum, event_sum,            scratch,
                       scratch + p, scratch + 2 * p};
}

}  // namespace quorvan
