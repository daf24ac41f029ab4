#include "risk_sums.h"

#include "host.h"

// The loops below run per observation and per tied event: they are built
// twice, for AVX2 and for baseline x86-64, vectorised across covariates.
// Every element keeps its own operations in its own order and no multiply-add
// is fused, so both versions give the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define QUORVAN_HOT_LOOP                                 \
    __attribute__((target_clones("avx2", "default"),   \
                   optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define QUORVAN_HOT_LOOP
#endif

namespace quorvan {

// xk is padded with zeros to the row lengths.
QUORVAN_HOT_LOOP
void add_weighted(int p, const double *xk, double r, double *sum, double *cross) {
    for (int i = 0; i < p; ++i) {
        const double xr = xk[i] * r;
        sum[i] += xr;
        double *__restrict c = cross + triangle_row(i);
        const int len = triangle_row_length(i);
        for (int j = 0; j < len; ++j) c[j] += xr * xk[j];
    }
}

QUORVAN_HOT_LOOP
void add_weighted_twice(int p, const double *xk, double r, double *sum, double *cross,
                        double *sum2, double *cross2) {
    for (int i = 0; i < p; ++i) {
        const double xr = xk[i] * r;
        sum[i] += xr;
        sum2[i] += xr;
        double *__restrict c = cross + triangle_row(i);
        double *__restrict c2 = cross2 + triangle_row(i);
        const int len = triangle_row_length(i);
        for (int j = 0; j < len; ++j) {
            const double product = xr * xk[j];
            c[j] += product;
            c2[j] += product;
        }
    }
}

QUORVAN_HOT_LOOP
void subtract_weighted(int p, const double *xk, double r, double *sum, double *cross) {
    for (int i = 0; i < p; ++i) {
        const double xr = xk[i] * r;
        sum[i] -= xr;
        double *__restrict c = cross + triangle_row(i);
        const int len = triangle_row_length(i);
        for (int j = 0; j < len; ++j) c[j] -= xr * xk[j];
    }
}

QUORVAN_HOT_LOOP
void linear_predictors(const double *const *x, int n, int p, const double *b,
                       const double *offset, double *eta) {
    for (int k = 0; k < n; ++k) eta[k] = 0;
    for (int i = 0; i < p; ++i) {
        const double bi = b[i];
        const double *__restrict column = x[i];
        for (int k = 0; k < n; ++k) eta[k] += bi * column[k];
    }
    for (int k = 0; k < n; ++k) eta[k] += offset[k];
}

namespace {

// The information of one tied event, row by row; adjusted is padded with
// zeros to the row lengths.
QUORVAN_HOT_LOOP
void add_tied_information(int p, double f, double denom, double wbar, const double *A,
                          const double *EA, const double *C, const double *EC,
                          double *adjusted, double *xbar, double *info) {
    for (int j = 0; j < p; ++j) adjusted[j] = A[j] - f * EA[j];
    for (int i = 0; i < p; ++i) xbar[i] = adjusted[i] / denom;
    for (int i = 0; i < p; ++i) {
        const double mean = xbar[i];
        const std::ptrdiff_t row = triangle_row(i);
        const double *c = C + row;
        const double *ec = EC + row;
        double *__restrict out = info + row;
        const int len = triangle_row_length(i);
        for (int j = 0; j < len; ++j)
            out[j] += ((c[j] - f * ec[j]) / denom - adjusted[j] * mean / denom) * wbar;
    }
}

}  // namespace

void RiskSetSums::add_event_information(double f, double denom, double wbar) const {
    add_tied_information(n_var, f, denom, wbar, sum, event_sum, cross, event_cross, adjusted,
                         xbar, info);
}

RiskSetSums risk_set_sums(int p, double *sum, double *event_sum) {
    if (p <= 0) return RiskSetSums{0, nullptr, nullptr, sum, event_sum, nullptr,
                                   nullptr, nullptr, nullptr};
    // Three packed triangles and three padded vectors, zero-filled.
    const long t = static_cast<long>(triangle_size(p));
    const long v = padded_length(p);
    double *block = reinterpret_cast<double *>(S_alloc(3 * t + 3 * v, sizeof(double)));
    double *vectors = block + 3 * t;
    return RiskSetSums{p,       block,       block + t,       sum,        event_sum,
                       vectors, vectors + v, vectors + 2 * v, block + 2 * t};
}

}  // namespace quorvan
