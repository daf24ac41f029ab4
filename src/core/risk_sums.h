// Risk-set accumulators shared by the Cox fits: the covariate sums and one
// triangle of the cross products of a risk set (the pair i >= j at column i,
// row j of a view) and of the events of its current tied group. An
// observation is added with its risk, or removed exactly as it was added.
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

// eta_k = sum_i b_i x_ik + offset_k for every observation; xk is scratch.
inline void linear_predictors(const double *const *x, int n, int p, const double *b,
                              const double *offset, double *xk, double *eta) {
    for (int k = 0; k < n; ++k) {
        load_row(x, k, p, xk);
        eta[k] = dot(b, xk, p) + offset[k];
    }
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

struct RiskSetSums {
    int n_var;
    double **cross;        // C over the risk set
    double **event_cross;  // EC over the events of the current tied group
    double *sum;           // A over the risk set
    double *event_sum;     // EA over the events of the current tied group
    double *xk;            // scratch: covariates of the observation being moved
    double *adjusted;      // scratch: A - f * EA
    double *xbar;          // covariate means of the last tied event

    void clear_risk_set() const {
        zero_block(cross, n_var);
        zero(sum, n_var);
    }
    void clear_events() const {
        zero_block(event_cross, n_var);
        zero(event_sum, n_var);
    }
    // Observation k of x with risk r; its covariates stay in xk.
    void add(const double *const *x, int k, double r) const {
        load_row(x, k, n_var, xk);
        add_weighted(n_var, xk, r, sum, cross);
    }
    void remove(const double *const *x, int k, double r) const {
        load_row(x, k, n_var, xk);
        subtract_weighted(n_var, xk, r, sum, cross);
    }
    // The observation last added is an event of the current group.
    void add_event(double r) const { add_weighted(n_var, xk, r, event_sum, event_cross); }

    // One tied event that sees the risk set less the fraction f of its
    // group's events: with a_j = A_j - f * EA_j, its covariate mean is
    // xbar_i = a_i / denom (left in xbar), and it adds
    //   ((C(i, j) - f * EC(i, j)) / denom - a_j * xbar_i / denom) * wbar
    // to the information at row i, column j (imat[j][i]), for j <= i.
    void add_event_information(double f, double denom, double wbar, double *const *imat) const {
        const int p = n_var;
        for (int j = 0; j < p; ++j) adjusted[j] = sum[j] - f * event_sum[j];
        for (int i = 0; i < p; ++i) {
            xbar[i] = adjusted[i] / denom;
            const double *c = cross[i];
            const double *ec = event_cross[i];
            for (int j = 0; j <= i; ++j)
                imat[j][i] += ((c[j] - f * ec[j]) / denom - adjusted[j] * xbar[i] / denom) * wbar;
        }
    }
};

// Sums over the caller's blocks: two p x p blocks and two p-vectors; the
// three scratch vectors come from R's transient allocator.
RiskSetSums risk_set_sums(int p, double *cross, double *event_cross, double *sum,
                          double *event_sum);

}  // namespace quorvan

#endif
