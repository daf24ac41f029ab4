// The Kalbfleisch-Prentice factor of one event time: the factor by which the
// predicted survival of a subject with risk score new_risk falls at a time
// with d tied event rows, under a fitted model whose rows have risk scores
// risk_m. R is the total of the relative risks risk_m / new_risk over the
// risk set; event_risk holds the d event rows' risk scores.
//   d = 1: alpha = (1 - risk_q / (R * new_risk)) ^ (new_risk / risk_q);
//   d > 1: alpha solves the sum over the event rows of K_q / (1 - alpha^K_q) = R,
//          K_q = risk_q / new_risk, by 35 halvings of a step from 0.5.
// When every row at risk is an event row the factor is 0 (the survival ends
// there); the closed form would otherwise take a power of a rounding residue
// of 1 - risk_q / total, giving NaN or a spurious factor.
#ifndef QUORVAN_KALBFLEISCH_PRENTICE_H
#define QUORVAN_KALBFLEISCH_PRENTICE_H

#include <cmath>

namespace quorvan {

inline double kalbfleisch_prentice_factor(int d, const double *event_risk, double new_risk,
                                          double R, bool all_at_risk_are_events) {
    if (all_at_risk_are_events) return 0;
    if (d == 1) {
        const double risk_q = event_risk[0];
        return std::pow(1 - risk_q / (R * new_risk), new_risk / risk_q);
    }
    double alpha = 0.5;
    double step = 0.25;
    for (int iter = 0; iter < 35; ++iter) {
        double sum = 0;
        for (int q = 0; q < d; ++q) {
            const double k = event_risk[q] / new_risk;
            sum += k / (1 - std::pow(alpha, k));
        }
        if (R > sum)
            alpha += step;
        else
            alpha -= step;
        step /= 2;
    }
    return alpha;
}

}  // namespace quorvan

#endif
