// Risk-set accumulators shared by the Cox fits: covariate sums and one
// triangle of the cross products (the pair i >= j at column i, row j of a
// view), to which an observation is added with its risk, or from which it is
// removed exactly as it was added; and the information of one tied event.
#ifndef QUORVAN_RISK_SUMS_H
#define QUORVAN_RISK_SUMS_H

#include <cstddef>

namespace quorvan {

inline void zero(double *v, std::ptrdiff_t len) {
    for (std::ptrdiff_t i = 0; i < len; ++i) v[i] = 0;
}

// Zero a p x p block seen through a view (null when p = 0).
inline void zero_block(double *const *view, int p) {
    if (p > 0) zero(view[0], static_cast<std::ptrdiff_t>(p) * p);
}

// Row k of the covariate view x into xk.
inline void load_row(const double *const *x, int k, int p, double *xk) {
    for (int i = 0; i < p; ++i) xk[i] = x[i][k];
}

// The sum over i of b_i * xk_i, added in increasing i.
inline double dot(const double *b, const double *xk, int p) {
    double s = 0;
    for (int i = 0; i < p; ++i) s += b[i] * xk[i];
    return s;
}

// sum_i += xk_i * r; cross(i, j) += xk_i * r * xk_j for j <= i.
inline void add_weighted(int p, const double *xk, double r, double *sum, double *const *cross) {
    for (int i = 0; i < p; ++i) {
        const double xr = xk[i] * r;
        sum[i] += xr;
        double *c = cross[i];
        for (int j = 0; j <= i; ++j) c[j] += xr * xk[j];
    }
}

// The exact reverse of add_weighted.
inline void subtract_weighted(int p, const double *xk, double r, double *sum,
                              double *const *cross) {
    for (int i = 0; i < p; ++i) {
        const double xr = xk[i] * r;
        sum[i] -= xr;
        double *c = cross[i];
        for (int j = 0; j <= i; ++j) c[j] -= xr * xk[j];
    }
}

// One tied event that sees the risk set less the fraction f of its group's
// events: with adjusted sums a_j = A_j - f * EA_j, its covariate mean is
// xbar_i = a_i / denom, and it adds
//   ((C(i, j) - f * EC(i, j)) / denom - a_j * xbar_i / denom) * wbar
// to the information at row i, column j (view imat[j][i]), for j <= i.
// adjusted and xbar are scratch of p values; xbar is left for the score.
inline void add_event_information(int p, double f, double denom, double wbar, const double *A,
                                  const double *EA, const double *const *C,
                                  const double *const *EC, double *adjusted, double *xbar,
                                  double *const *imat) {
    for (int j = 0; j < p; ++j) adjusted[j] = A[j] - f * EA[j];
    for (int i = 0; i < p; ++i) {
        xbar[i] = adjusted[i] / denom;
        const double *c = C[i];
        const double *ec = EC[i];
        for (int j = 0; j <= i; ++j)
            imat[j][i] += ((c[j] - f * ec[j]) / denom - adjusted[j] * xbar[i] / denom) * wbar;
    }
}

}  // namespace quorvan

#endif
