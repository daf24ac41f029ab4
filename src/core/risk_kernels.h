// The bodies of the hot loops of the risk-set sums, written once and compiled
// once per version by risk_sums.cpp: it defines QUORVAN_KERNEL (the attributes
// of one version) and includes this file inside that version's namespace.
// No include guard on purpose; nothing else includes this file.
//
// Each loop runs vectorised across covariates, and every element keeps its
// own operations in its own order, so the versions differ only in vector
// width and give the same bits.

// sum_i += xk_i * r; cross(i, j) += xk_i * r * xk_j for j <= i. xk is padded
// with zeros to the row lengths.
QUORVAN_KERNEL
void add_weighted(int p, const double *xk, double r, double *sum, double *cross) {
    for (int i = 0; i < p; ++i) {
        const double xr = xk[i] * r;
        sum[i] += xr;
        double *__restrict c = cross + triangle_row(i);
        const int len = triangle_row_length(i);
        for (int j = 0; j < len; ++j) c[j] += xr * xk[j];
    }
}

QUORVAN_KERNEL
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

QUORVAN_KERNEL
void subtract_weighted(int p, const double *xk, double r, double *sum, double *cross) {
    for (int i = 0; i < p; ++i) {
        const double xr = xk[i] * r;
        sum[i] -= xr;
        double *__restrict c = cross + triangle_row(i);
        const int len = triangle_row_length(i);
        for (int j = 0; j < len; ++j) c[j] -= xr * xk[j];
    }
}

QUORVAN_KERNEL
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

// The information of one tied event, row by row; adjusted is padded with
// zeros to the row lengths.
QUORVAN_KERNEL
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
