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

// The information of a tied group of two or more events, added once for the
// group: C is the cross products over the risk set outside the group's
// events, EC those over its events, A and EA their covariate sums over the
// group's first denominator, and the scalars are sums over its events (see
// GroupMoments). Both A and EA are padded with zeros to the row lengths.
// For the pair i >= j:
//   info(i, j) += C(i, j) s1 + EC(i, j) sg
//                 - (A_j (A_i q0 + EA_i q1) + EA_j (A_i q1 + EA_i q2)).
QUORVAN_KERNEL
void add_group_information(int p, double s1, double sg, double q0, double q1, double q2,
                           const double *A, const double *EA, const double *C,
                           const double *EC, double *info) {
    for (int i = 0; i < p; ++i) {
        const double u = A[i] * q0 + EA[i] * q1;
        const double w = A[i] * q1 + EA[i] * q2;
        const std::ptrdiff_t row = triangle_row(i);
        const double *c = C + row;
        const double *ec = EC + row;
        double *__restrict out = info + row;
        const int len = triangle_row_length(i);
        for (int j = 0; j < len; ++j)
            out[j] += (c[j] * s1 + ec[j] * sg) - (A[j] * u + EA[j] * w);
    }
}

// The information of a lone event, which sees the whole risk set: C its
// cross products, A its covariate means (padded with zeros), s1 = wbar / D
// and q0 = wbar: info(i, j) += C(i, j) s1 - A_j (A_i q0).
QUORVAN_KERNEL
void add_single_information(int p, double s1, double q0, const double *A, const double *C,
                            double *info) {
    for (int i = 0; i < p; ++i) {
        const double u = A[i] * q0;
        const std::ptrdiff_t row = triangle_row(i);
        const double *c = C + row;
        double *__restrict out = info + row;
        const int len = triangle_row_length(i);
        for (int j = 0; j < len; ++j) out[j] += c[j] * s1 - A[j] * u;
    }
}

// The events' sums join the risk set's and start again from zero:
// sum += event_sum, cross += event_cross, then both event sums are 0.
QUORVAN_KERNEL
void merge_events(int p, double *sum, double *cross, double *event_sum, double *event_cross) {
    for (int i = 0; i < p; ++i) {
        sum[i] += event_sum[i];
        event_sum[i] = 0;
    }
    const std::ptrdiff_t t = triangle_size(p);
    for (std::ptrdiff_t j = 0; j < t; ++j) {
        cross[j] += event_cross[j];
        event_cross[j] = 0;
    }
}
