// The hazard increments of one event time with d tied events, shared by the
// residual routines and the survival curves: for e = 0 .. d - 1, with f = (e / d) * scale,
//   h  += wbar / (R - f * E)
//   hd += ((1 - f) * wbar) / (R - f * E)
// added term by term into the caller's accumulators. scale is the tie method
// (0 Breslow: every term is wbar / R) or 1 where the method is not a factor.
#ifndef QUORVAN_HAZARD_H
#define QUORVAN_HAZARD_H

namespace quorvan {

inline void add_hazard_terms(int d, double scale, double R, double E, double wbar, double &h,
                             double &hd) {
    for (int e = 0; e < d; ++e) {
        const double f = (static_cast<double>(e) / d) * scale;
        const double denom = R - f * E;
        h += wbar / denom;
        hd += ((1 - f) * wbar) / denom;
    }
}

}  // namespace quorvan

#endif
