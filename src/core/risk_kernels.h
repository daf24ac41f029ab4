// The bodies of the hot loops of the risk-set sums, written once and compiled
// once per version by risk_sums.cpp: it defines QUORVAN_KERNEL (the attributes
// of one version) and includes this file inside that version's namespace.
// No include guard on purpose; nothing else includes this file.
//
// Each loop runs vectorised across covariates, and every element keeps its
// own operations in its own order, so the versions differ only in vector
// width and give the same bits.

// Helpers of a kernel, compiled into it.
#ifndef QUORVAN_INLINE_ALWAYS
#if defined(__GNUC__) || defined(__clang__)
#define QUORVAN_INLINE_ALWAYS __attribute__((always_inline))
#else
#define QUORVAN_INLINE_ALWAYS
#endif
#endif

// Four doubles operated on lane by lane, each lane rounding as the scalar
// operation does: in the AVX2 version a vector of the compiler's own (kept
// in registers across a loop), else an array (a baseline build would pass
// 32-byte vectors differently from an AVX one, which compilers warn of).
#if defined(QUORVAN_VECTOR_LANES) && (defined(__GNUC__) || defined(__clang__))
typedef double Lanes __attribute__((vector_size(32)));
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline Lanes lanes_zero() { return Lanes{0, 0, 0, 0}; }
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline Lanes lanes_add(Lanes a, Lanes b) { return a + b; }
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline Lanes lanes_scale(double s, Lanes a) { return Lanes{s, s, s, s} * a; }
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline double lanes_get(Lanes a, int t) { return a[t]; }
#else
struct Lanes {
    double e[4];
};
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline Lanes lanes_zero() { return Lanes{{0, 0, 0, 0}}; }
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline Lanes lanes_add(Lanes a, Lanes b) {
    for (int t = 0; t < 4; ++t) a.e[t] += b.e[t];
    return a;
}
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline Lanes lanes_scale(double s, Lanes a) {
    for (int t = 0; t < 4; ++t) a.e[t] = s * a.e[t];
    return a;
}
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline double lanes_get(Lanes a, int t) { return a.e[t]; }
#endif
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline Lanes lanes_load(const double *from) {
    Lanes a;
    std::memcpy(&a, from, sizeof a);
    return a;
}
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline void lanes_store(double *to, Lanes a) { std::memcpy(to, &a, sizeof a); }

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

// The risks' exp and a tied group's sums hold more vectors than there are
// registers, so their AVX2 forms keep some on the stack; a version that
// cannot (QUORVAN_WITHOUT_WIDE_LOOPS) leaves them out and takes the
// baseline's.
#if !defined(QUORVAN_WITHOUT_WIDE_LOOPS)
// e^x for |x| <= exp_fast_limit, from the reduction x = k ln 2 + r with k
// the integer nearest x / ln 2 (|r| <= ln 2 / 2, ln 2 in two parts so that
// k * ln2_hi is exact) and the rational form of e^r
//   e^r = 1 + 2r / (2 - c),  c = r - q (P1 + q (P2 + q (P3 + q (P4 + q P5)))),
// q = r^2 (P1 .. P5 a minimax fit of r (e^r + 1) / (e^r - 1) - 2 in powers
// of q on that interval), kept as 1 - ((lo - r c / (2 - c)) - hi) with r =
// hi - lo to carry the low part of the reduction; then times 2^k, built
// from its exponent bits (exact: the results of that range are normal
// numbers). Within about one unit in the last place of the exact value. Any
// other x (larger, NaN) gives a value to be discarded.
namespace exp_constants {
constexpr double log2e = 1.44269504088896338700e+00;
constexpr double ln2_hi = 6.93147180369123816490e-01;
constexpr double ln2_lo = 1.90821492927058770002e-10;
constexpr double shifter = 6755399441055744.0;  // 1.5 * 2^52: t + shifter rounds t to an integer
constexpr double P1 = 1.66666666666666019037e-01;
constexpr double P2 = -2.77777777770155933842e-03;
constexpr double P3 = 6.61375632143793436117e-05;
constexpr double P4 = -1.65339022054652515390e-06;
constexpr double P5 = 4.13813679705723846039e-08;
}  // namespace exp_constants

QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline double exp_reduced(double x) {
    using namespace exp_constants;
    const double s = x * log2e + shifter;
    const double k = s - shifter;
    const double hi = x - k * ln2_hi;
    const double lo = k * ln2_lo;
    const double r = hi - lo;
    const double q = r * r;
    const double c = r - q * (P1 + q * (P2 + q * (P3 + q * (P4 + q * P5))));
    const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    std::uint64_t bits, shifter_bits;
    std::memcpy(&bits, &s, sizeof bits);
    std::memcpy(&shifter_bits, &shifter, sizeof shifter_bits);
    const std::uint64_t scale_bits = (bits - (shifter_bits - 1023)) << 52;  // 2^k
    double scale;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    return y * scale;
}

// out[k] = e^eta[k] * weights[k] for k < count, and 0 where weights[k] is
// 0: e^x in the reduced form above where |x| <= exp_fast_limit (in the AVX2
// version four values at a time, with the same operations lane by lane),
// the C library's exp everywhere else (overflow, underflow towards 0,
// infinities and NaN as it gives them).
constexpr double exp_fast_limit = 708;
QUORVAN_KERNEL
void risks(int count, const double *eta, const double *weights, double *out) {
    int k = 0;
#if defined(QUORVAN_AVX2_TRANSPOSE)
    using namespace exp_constants;
    const __m256d v_log2e = _mm256_set1_pd(log2e), v_shifter = _mm256_set1_pd(shifter);
    const __m256d v_hi = _mm256_set1_pd(ln2_hi), v_lo = _mm256_set1_pd(ln2_lo);
    const __m256d one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0);
    const __m256d zero = _mm256_setzero_pd();
    // k + 1023 = (bits of s) - (bits of shifter - 1023), in 64-bit integers.
    const __m256i unbias = _mm256_sub_epi64(_mm256_castpd_si256(v_shifter), _mm256_set1_epi64x(1023));
    for (; k + 4 <= count; k += 4) {
        const __m256d xv = _mm256_loadu_pd(eta + k);
        const __m256d s = _mm256_add_pd(_mm256_mul_pd(xv, v_log2e), v_shifter);
        const __m256d kv = _mm256_sub_pd(s, v_shifter);
        const __m256d hi = _mm256_sub_pd(xv, _mm256_mul_pd(kv, v_hi));
        const __m256d lo = _mm256_mul_pd(kv, v_lo);
        const __m256d r = _mm256_sub_pd(hi, lo);
        const __m256d q = _mm256_mul_pd(r, r);
        __m256d poly = _mm256_add_pd(_mm256_set1_pd(P4), _mm256_mul_pd(q, _mm256_set1_pd(P5)));
        poly = _mm256_add_pd(_mm256_set1_pd(P3), _mm256_mul_pd(q, poly));
        poly = _mm256_add_pd(_mm256_set1_pd(P2), _mm256_mul_pd(q, poly));
        poly = _mm256_add_pd(_mm256_set1_pd(P1), _mm256_mul_pd(q, poly));
        const __m256d c = _mm256_sub_pd(r, _mm256_mul_pd(q, poly));
        const __m256d ratio = _mm256_div_pd(_mm256_mul_pd(r, c), _mm256_sub_pd(two, c));
        const __m256d y = _mm256_sub_pd(one, _mm256_sub_pd(_mm256_sub_pd(lo, ratio), hi));
        const __m256i scale = _mm256_slli_epi64(_mm256_sub_epi64(_mm256_castpd_si256(s), unbias), 52);
        const __m256d w = _mm256_loadu_pd(weights + k);
        const __m256d risk = _mm256_mul_pd(_mm256_mul_pd(y, _mm256_castsi256_pd(scale)), w);
        _mm256_storeu_pd(out + k, _mm256_andnot_pd(_mm256_cmp_pd(w, zero, _CMP_EQ_OQ), risk));
    }
#endif
    for (; k < count; ++k) out[k] = weights[k] != 0 ? exp_reduced(eta[k]) * weights[k] : 0.0;
    for (k = 0; k < count; ++k)
        if (!(std::fabs(eta[k]) <= exp_fast_limit))
            out[k] = weights[k] != 0 ? std::exp(eta[k]) * weights[k] : 0.0;
}

#endif  // !QUORVAN_WITHOUT_WIDE_LOOPS

// sum_i += w * x_i for i < len, a multiple of four (a padded row).
QUORVAN_KERNEL
void add_scaled(int len, const double *x, double w, double *sum) {
    for (int i = 0; i < len; i += 4)
        lanes_store(sum + i, lanes_add(lanes_load(sum + i), lanes_scale(w, lanes_load(x + i))));
}

// Rows first .. first + count - 1 of the columns x[0 .. p - 1] into
// consecutive rows of block, padded_length(p) apart (padding untouched);
// with Centring, each value less centre[i] (x[i][k] - centre[i]), written
// back into its column too. In the AVX2 version four columns at a time:
// four rows of four columns loaded, transposed in registers and stored as
// four row pieces.
template <bool Centring>
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline void rows_from_columns(double *const *x, int first, int count, int p,
                                             const double *centre, double *block) {
    const std::ptrdiff_t v = padded_length(p);
    int i = 0;
#if defined(QUORVAN_AVX2_TRANSPOSE)
    for (; i + 4 <= p; i += 4) {
        double *c0 = x[i] + first, *c1 = x[i + 1] + first;
        double *c2 = x[i + 2] + first, *c3 = x[i + 3] + first;
        const __m256d m0 = _mm256_set1_pd(Centring ? centre[i] : 0.0);
        const __m256d m1 = _mm256_set1_pd(Centring ? centre[i + 1] : 0.0);
        const __m256d m2 = _mm256_set1_pd(Centring ? centre[i + 2] : 0.0);
        const __m256d m3 = _mm256_set1_pd(Centring ? centre[i + 3] : 0.0);
        int r = 0;
        for (; r + 4 <= count; r += 4) {
            __m256d a = _mm256_loadu_pd(c0 + r), b = _mm256_loadu_pd(c1 + r);
            __m256d c = _mm256_loadu_pd(c2 + r), d = _mm256_loadu_pd(c3 + r);
            if (Centring) {
                a = _mm256_sub_pd(a, m0);
                b = _mm256_sub_pd(b, m1);
                c = _mm256_sub_pd(c, m2);
                d = _mm256_sub_pd(d, m3);
                _mm256_storeu_pd(c0 + r, a);
                _mm256_storeu_pd(c1 + r, b);
                _mm256_storeu_pd(c2 + r, c);
                _mm256_storeu_pd(c3 + r, d);
            }
            const __m256d ab_even = _mm256_unpacklo_pd(a, b), ab_odd = _mm256_unpackhi_pd(a, b);
            const __m256d cd_even = _mm256_unpacklo_pd(c, d), cd_odd = _mm256_unpackhi_pd(c, d);
            double *out = block + r * v + i;
            _mm256_storeu_pd(out, _mm256_permute2f128_pd(ab_even, cd_even, 0x20));
            _mm256_storeu_pd(out + v, _mm256_permute2f128_pd(ab_odd, cd_odd, 0x20));
            _mm256_storeu_pd(out + 2 * v, _mm256_permute2f128_pd(ab_even, cd_even, 0x31));
            _mm256_storeu_pd(out + 3 * v, _mm256_permute2f128_pd(ab_odd, cd_odd, 0x31));
        }
        for (; r < count; ++r) {
            double *out = block + r * v + i;
            if (Centring) {
                c0[r] -= centre[i];
                c1[r] -= centre[i + 1];
                c2[r] -= centre[i + 2];
                c3[r] -= centre[i + 3];
            }
            out[0] = c0[r];
            out[1] = c1[r];
            out[2] = c2[r];
            out[3] = c3[r];
        }
    }
#endif
    for (; i < p; ++i) {
        double *column = x[i] + first;
        for (int r = 0; r < count; ++r) {
            if (Centring) column[r] -= centre[i];
            block[r * v + i] = column[r];
        }
    }
}

QUORVAN_KERNEL
void load_rows(const double *const *x, int first, int count, int p, double *block) {
    // Read only: the columns are written through x only when centring.
    rows_from_columns<false>(const_cast<double *const *>(x), first, count, p, nullptr, block);
}

QUORVAN_KERNEL
void load_centred_rows(double *const *x, int first, int count, int p, const double *centre,
                       double *block) {
    rows_from_columns<true>(x, first, count, p, centre, block);
}

// The cross products of one tile over a block of rows: rows 4g .. 4g + R - 1
// of the triangle by its columns 4h .. 4h + 3, each entry summed over the
// rows b = 0 .. count - 1 in order, in registers, then added into cross.
// scaled holds the rows times their risks, v entries each.
template <int R>
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline void add_tile(int count, const double *const *rows, const double *scaled,
                                    std::ptrdiff_t v, int g, int h, double *cross) {
    // Two sets of sums, over the even and the odd rows of the block, so that
    // twice as many additions are under way at once; the odd rows' sums are
    // added to the even rows' at the end.
    Lanes a0 = lanes_zero(), a1 = lanes_zero(), a2 = lanes_zero(), a3 = lanes_zero();
    Lanes c0 = lanes_zero(), c1 = lanes_zero(), c2 = lanes_zero(), c3 = lanes_zero();
    int b = 0;
    for (; b + 1 < count; b += 2) {
        const Lanes x = lanes_load(rows[b] + 4 * h);
        const Lanes y = lanes_load(rows[b + 1] + 4 * h);
        const double *sb = scaled + b * v + 4 * g;
        const double *sc = sb + v;
        a0 = lanes_add(a0, lanes_scale(sb[0], x));
        c0 = lanes_add(c0, lanes_scale(sc[0], y));
        if (R > 1) a1 = lanes_add(a1, lanes_scale(sb[1], x));
        if (R > 1) c1 = lanes_add(c1, lanes_scale(sc[1], y));
        if (R > 2) a2 = lanes_add(a2, lanes_scale(sb[2], x));
        if (R > 2) c2 = lanes_add(c2, lanes_scale(sc[2], y));
        if (R > 3) a3 = lanes_add(a3, lanes_scale(sb[3], x));
        if (R > 3) c3 = lanes_add(c3, lanes_scale(sc[3], y));
    }
    if (b < count) {
        const Lanes x = lanes_load(rows[b] + 4 * h);
        const double *sb = scaled + b * v + 4 * g;
        a0 = lanes_add(a0, lanes_scale(sb[0], x));
        if (R > 1) a1 = lanes_add(a1, lanes_scale(sb[1], x));
        if (R > 2) a2 = lanes_add(a2, lanes_scale(sb[2], x));
        if (R > 3) a3 = lanes_add(a3, lanes_scale(sb[3], x));
    }
    const Lanes tile[4] = {lanes_add(a0, c0), lanes_add(a1, c1), lanes_add(a2, c2),
                           lanes_add(a3, c3)};
    for (int t = 0; t < R; ++t) {
        double *out = cross + triangle_row(4 * g + t) + 4 * h;
        lanes_store(out, lanes_add(lanes_load(out), tile[t]));
    }
}

// A block of rows at once: rows[b] (padded with zeros) with risk r[b], b = 0
// .. count - 1, adds s_i = sum_b x_bi r_b to sum_i and c_ij = sum_b
// (x_bi r_b) x_bj to cross(i, j), j <= i, each summed over the block before
// it is added (s_i in four partial sums over every fourth row, c_ij in two
// over the even and the odd rows). The cross products are formed in tiles of
// four rows (fewer in the last) by four columns of the triangle. scaled is
// scratch of count * padded_length(p) entries (the rows times their risks).
QUORVAN_KERNEL
void add_weighted_rows(int p, int count, const double *const *rows, const double *r,
                       double *scaled, double *sum, double *cross) {
    const std::ptrdiff_t v = padded_length(p);
    for (int b = 0; b < count; ++b) {
        const double *__restrict xb = rows[b];
        double *__restrict sb = scaled + b * v;
        const double rb = r[b];
        for (int i = 0; i < v; ++i) sb[i] = xb[i] * rb;
    }
    for (int g = 0; 4 * g < p; ++g) {
        const int tile_rows = p - 4 * g < 4 ? p - 4 * g : 4;
        // Four partial sums over the rows b = 0, 1, 2, 3 (mod 4), added in
        // pairs at the end, so that four additions are under way at once.
        Lanes s0 = lanes_zero(), s1 = lanes_zero(), s2 = lanes_zero(), s3 = lanes_zero();
        const double *column = scaled + 4 * g;
        int b = 0;
        for (; b + 3 < count; b += 4) {
            s0 = lanes_add(s0, lanes_load(column + b * v));
            s1 = lanes_add(s1, lanes_load(column + (b + 1) * v));
            s2 = lanes_add(s2, lanes_load(column + (b + 2) * v));
            s3 = lanes_add(s3, lanes_load(column + (b + 3) * v));
        }
        for (; b < count; ++b) s0 = lanes_add(s0, lanes_load(column + b * v));
        const Lanes s = lanes_add(lanes_add(s0, s1), lanes_add(s2, s3));
        for (int t = 0; t < tile_rows; ++t) sum[4 * g + t] += lanes_get(s, t);
        for (int h = 0; h <= g; ++h) switch (tile_rows) {
                case 1: add_tile<1>(count, rows, scaled, v, g, h, cross); break;
                case 2: add_tile<2>(count, rows, scaled, v, g, h, cross); break;
                case 3: add_tile<3>(count, rows, scaled, v, g, h, cross); break;
                default: add_tile<4>(count, rows, scaled, v, g, h, cross); break;
            }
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

#if !defined(QUORVAN_WITHOUT_WIDE_LOOPS)
// The loop of tied_group_sums (risk_sums.h): lane t takes the events e = t
// (mod 4) of the groups of four, then the events after them one by one.
// A lane's log sum holds the product of its positive normal values'
// mantissas and the sum of their exponents (as LogSum does), added as one
// log every eighth group of four and at the end; any other value adds its
// own log at once. In the AVX2 version the four lanes are one vector (logs
// lane by lane whenever one of four values is not positive normal).
struct LaneLogs {
    double logs[4] = {0, 0, 0, 0}, product[4] = {1, 1, 1, 1};
    std::int64_t exponents[4] = {0, 0, 0, 0};
};
// One value x into lane t's log sum.
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline void add_log(LaneLogs &l, int t, double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const std::int64_t top = static_cast<std::int64_t>(bits >> 52);  // sign and exponent
    if (top < 1 || top > 0x7fe) {
        l.logs[t] += std::log(x);
        return;
    }
    bits = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
    double mantissa;
    std::memcpy(&mantissa, &bits, sizeof mantissa);
    l.product[t] *= mantissa;
    l.exponents[t] += top - 1023;
}
// Every lane's held product and exponents into its log sum.
QUORVAN_KERNEL QUORVAN_INLINE_ALWAYS inline void flush_logs(LaneLogs &l) {
    for (int t = 0; t < 4; ++t) {
        l.logs[t] += std::log(l.product[t]) +
                     static_cast<double>(l.exponents[t]) * 0.69314718055994530942;
        l.product[t] = 1;
        l.exponents[t] = 0;
    }
}

QUORVAN_KERNEL
void tied_group_sums(int d, double m, double risk_total, double event_risk, double aug,
                     double wbar, double v, double *out) {
    const double scale = aug + (risk_total - ((0 * m) / d) * event_risk);  // D*_0
    double s1[4] = {0, 0, 0, 0}, sg[4] = {0, 0, 0, 0}, q0[4] = {0, 0, 0, 0};
    double q1[4] = {0, 0, 0, 0}, q2[4] = {0, 0, 0, 0}, terms[4] = {0, 0, 0, 0};
    LaneLogs lanes;
    int e = 0, held = 0;
#if defined(QUORVAN_AVX2_TRANSPOSE)
    {
        const __m256d R = _mm256_set1_pd(risk_total), E = _mm256_set1_pd(event_risk);
        const __m256d M = _mm256_set1_pd(m), D = _mm256_set1_pd(d), A = _mm256_set1_pd(aug);
        const __m256d W = _mm256_set1_pd(wbar), S = _mm256_set1_pd(scale);
        const __m256d V = _mm256_set1_pd(v), one = _mm256_set1_pd(1.0);
        const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(0x000fffffffffffffULL));
        const __m256i ones = _mm256_set1_epi64x(static_cast<long long>(0x3ff0000000000000ULL));
        const __m256i zero = _mm256_setzero_si256(), top_limit = _mm256_set1_epi64x(0x7ff);
        const __m256i bias = _mm256_set1_epi64x(1023);
        __m256d vs1 = _mm256_setzero_pd(), vsg = vs1, vq0 = vs1, vq1 = vs1, vq2 = vs1, vt = vs1;
        __m256d vprod = one;
        __m256i vexp = zero;
        for (; e <= d - 4; e += 4) {
            const __m256d ev = _mm256_cvtepi32_pd(_mm_set_epi32(e + 3, e + 2, e + 1, e));
            const __m256d f = _mm256_div_pd(_mm256_mul_pd(ev, M), D);
            const __m256d denom = _mm256_sub_pd(R, _mm256_mul_pd(f, E));
            const __m256i bits = _mm256_castpd_si256(denom);
            const __m256i top = _mm256_srli_epi64(bits, 52);
            const __m256i normal = _mm256_and_si256(_mm256_cmpgt_epi64(top, zero),
                                                    _mm256_cmpgt_epi64(top_limit, top));
            if (_mm256_movemask_pd(_mm256_castsi256_pd(normal)) == 0xf) {
                const __m256i mb = _mm256_or_si256(_mm256_and_si256(bits, mask), ones);
                vprod = _mm256_mul_pd(vprod, _mm256_castsi256_pd(mb));
                vexp = _mm256_add_epi64(vexp, _mm256_sub_epi64(top, bias));
            } else {
                _mm256_storeu_pd(lanes.product, vprod);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes.exponents), vexp);
                double x[4];
                _mm256_storeu_pd(x, denom);
                for (int t = 0; t < 4; ++t) add_log(lanes, t, x[t]);
                vprod = _mm256_loadu_pd(lanes.product);
                vexp = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(lanes.exponents));
            }
            if (++held == 8) {
                _mm256_storeu_pd(lanes.product, vprod);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes.exponents), vexp);
                flush_logs(lanes);
                vprod = one;
                vexp = zero;
                held = 0;
            }
            const __m256d g = _mm256_sub_pd(one, f);
            const __m256d inverse = _mm256_div_pd(one, _mm256_add_pd(A, denom));
            const __m256d h = _mm256_mul_pd(W, inverse);
            const __m256d ratio = _mm256_mul_pd(S, inverse);
            const __m256d h2 = _mm256_mul_pd(_mm256_mul_pd(W, ratio), ratio);
            vs1 = _mm256_add_pd(vs1, h);
            vsg = _mm256_add_pd(vsg, _mm256_mul_pd(h, g));
            vq0 = _mm256_add_pd(vq0, h2);
            const __m256d h2g = _mm256_mul_pd(h2, g);
            vq1 = _mm256_add_pd(vq1, h2g);
            vq2 = _mm256_add_pd(vq2, _mm256_mul_pd(h2g, g));
            vt = _mm256_add_pd(vt, _mm256_mul_pd(V, inverse));
        }
        _mm256_storeu_pd(s1, vs1);
        _mm256_storeu_pd(sg, vsg);
        _mm256_storeu_pd(q0, vq0);
        _mm256_storeu_pd(q1, vq1);
        _mm256_storeu_pd(q2, vq2);
        _mm256_storeu_pd(terms, vt);
        _mm256_storeu_pd(lanes.product, vprod);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes.exponents), vexp);
    }
#endif
    for (; e <= d - 4; e += 4) {
        double g[4], inverse[4];
        for (int t = 0; t < 4; ++t) {
            const double f = ((e + t) * m) / d;
            const double denom = risk_total - f * event_risk;
            add_log(lanes, t, denom);
            g[t] = 1 - f;
            inverse[t] = 1 / (aug + denom);
        }
        if (++held == 8) {
            flush_logs(lanes);
            held = 0;
        }
        for (int t = 0; t < 4; ++t) {
            const double h = wbar * inverse[t];
            const double ratio = scale * inverse[t];
            const double h2 = wbar * ratio * ratio;
            s1[t] += h;
            sg[t] += h * g[t];
            q0[t] += h2;
            const double h2g = h2 * g[t];
            q1[t] += h2g;
            q2[t] += h2g * g[t];
            terms[t] += v * inverse[t];
        }
    }
    for (int t = 0; e < d; ++e, ++t) {
        const double f = (e * m) / d;
        const double denom = risk_total - f * event_risk;
        add_log(lanes, t, denom);
        const double g = 1 - f;
        const double inverse = 1 / (aug + denom);
        const double h = wbar * inverse;
        const double ratio = scale * inverse;
        const double h2 = wbar * ratio * ratio;
        s1[t] += h;
        sg[t] += h * g;
        q0[t] += h2;
        const double h2g = h2 * g;
        q1[t] += h2g;
        q2[t] += h2g * g;
        terms[t] += v * inverse;
    }
    flush_logs(lanes);
    const double *const sums[7] = {s1, sg, q0, q1, q2, lanes.logs, terms};
    for (int k = 0; k < 7; ++k) out[k] = (sums[k][0] + sums[k][1]) + (sums[k][2] + sums[k][3]);
    out[7] = scale;
}
#endif  // !QUORVAN_WITHOUT_WIDE_LOOPS
