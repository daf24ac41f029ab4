// Risk-set accumulators shared by the Cox fits: the covariate sums and the
// cross products of a risk set and of the events of its current tied group.
// Symmetric sums keep one triangle, packed by rows, each row i padded to a
// multiple of four entries so the loops over a row run in whole vectors: the
// pair i >= j at position triangle_row(i) + j. Padding entries are computed
// from zero-padded covariates and never read. An observation is added with
// its risk, or removed exactly as it was added.
#ifndef QUORVAN_RISK_SUMS_H
#define QUORVAN_RISK_SUMS_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvan {

inline void zero(double *v, std::ptrdiff_t len) {
    for (std::ptrdiff_t i = 0; i < len; ++i) v[i] = 0;
}

// Entries of row i of a padded triangle; where row i starts (rows 4g .. 4g+3
// have 4 (g + 1) entries); the entries of a triangle of order p; the length
// of a covariate vector padded for the rows.
inline int triangle_row_length(int i) { return (i / 4 + 1) * 4; }
inline std::ptrdiff_t triangle_row(int i) {
    const std::ptrdiff_t g = i / 4;
    return 8 * g * (g + 1) + (i % 4) * 4 * (g + 1);
}
inline std::ptrdiff_t triangle_size(int p) { return triangle_row(p); }
inline int padded_length(int p) { return (p + 3) / 4 * 4; }

// Row k of the covariate view x into xk.
inline void load_row(const double *const *x, int k, int p, double *xk) {
    for (int i = 0; i < p; ++i) xk[i] = x[i][k];
}

// Rows first .. first + count - 1 of the covariate view x into consecutive
// rows of block, each padded_length(p) long (their padding left as it is),
// read column by column (four columns at a time, transposed in registers,
// in the AVX2 version): a walk over the rows reads each column in sequence
// rather than p columns at once. row_block rows at a time keep the block in
// the first-level caches.
constexpr int row_block = 128;
void load_rows(const double *const *x, int first, int count, int p, double *block);
// load_rows of the columns less centre[i], each value also written back into
// its column: x[i][k] -= centre[i] (as center_covariates does), and the
// block takes the result.
void load_centred_rows(double *const *x, int first, int count, int p, const double *centre,
                       double *block);

// The sum over i of b_i * xk_i, added in increasing i.
inline double dot(const double *b, const double *xk, int p) {
    double s = 0;
    for (int i = 0; i < p; ++i) s += b[i] * xk[i];
    return s;
}

// The hot loops, in a baseline version and (on x86-64) an AVX2 version
// chosen when the library loads; every version performs the same operations
// in the same order and gives the same bits.
//
// sum_i += xk_i * r; cross(i, j) += xk_i * r * xk_j for j <= i.
void add_weighted(int p, const double *xk, double r, double *sum, double *cross);
// out[k] = e^eta[k] * weights[k] for k < count, 0 where weights[k] is 0;
// e^x within about one unit in the last place, the same bits in every
// version, and beyond +-708 (and at NaN) as the C library's exp gives it.
void risks(int count, const double *eta, const double *weights, double *out);
// sum_i += w * x_i for i < len, a multiple of four (padded rows).
void add_scaled(int len, const double *x, double w, double *sum);
// add_weighted for the rows rows[0 .. count - 1] with risks r[0 .. count - 1]
// at once: each sum and cross product is summed over the block (in a few
// partial sums, alike in every version), then added (scaled: count *
// padded_length(p) entries of scratch).
void add_weighted_rows(int p, int count, const double *const *rows, const double *r,
                       double *scaled, double *sum, double *cross);
// add_weighted into two sets of sums at once, each product computed once.
void add_weighted_twice(int p, const double *xk, double r, double *sum, double *cross,
                        double *sum2, double *cross2);
// The exact reverse of add_weighted.
void subtract_weighted(int p, const double *xk, double r, double *sum, double *cross);
// eta_k = (sum over i of b_i * x_ik, added in increasing i) + offset_k for
// every observation k, computed column by column.
void linear_predictors(const double *const *x, int n, int p, const double *b,
                       const double *offset, double *eta);

// One version of the hot loops; add_tied_information is the loop behind
// RiskSetSums::add_event_information (its arguments: n_var, f, denom, wbar,
// sum, event_sum, cross, event_cross, adjusted, xbar, info);
// add_group_information, add_single_information and merge_events those
// behind the members of the same names (arguments as in risk_kernels.h).
struct RiskKernels {
    const char *name;
    void (*add_weighted)(int, const double *, double, double *, double *);
    void (*load_rows)(const double *const *, int, int, int, double *);
    void (*load_centred_rows)(double *const *, int, int, int, const double *, double *);
    void (*add_weighted_rows)(int, int, const double *const *, const double *, double *,
                              double *, double *);
    void (*add_weighted_twice)(int, const double *, double, double *, double *, double *,
                               double *);
    void (*subtract_weighted)(int, const double *, double, double *, double *);
    void (*linear_predictors)(const double *const *, int, int, const double *,
                              const double *, double *);
    void (*add_tied_information)(int, double, double, double, const double *,
                                 const double *, const double *, const double *, double *,
                                 double *, double *);
    void (*add_group_information)(int, double, double, double, double, double,
                                  const double *, const double *, const double *,
                                  const double *, double *);
    void (*add_single_information)(int, double, double, const double *, const double *,
                                   double *);
    void (*merge_events)(int, double *, double *, double *, double *);
    void (*risks)(int, const double *, const double *, double *);
    void (*add_scaled)(int, const double *, double, double *);
    // tied_group_sums' loop: s1, sg, q0, q1, q2, the log sum, the term sum
    // and D*_0 into its last argument, in that order.
    void (*tied_group_sums)(int, double, double, double, double, double, double, double *);
};

// The versions this CPU can run, baseline first, their number in *count; the
// library uses the last of them, the one active_risk_kernels returns.
const RiskKernels *risk_kernel_versions(int *count);
const RiskKernels &active_risk_kernels();

// What the information and score of a tied group of d >= 2 events need,
// summed over its events e = 0 .. d - 1 in order: each event has the group's
// mean weight wbar, its denominator D_e, and sees the share g_e = 1 - f_e of
// the group's event sums (f_e the Efron fraction (e * m) / d):
//   s1 = sum wbar / D_e,      sg = sum wbar g_e / D_e,
//   q0 = sum wbar (D_0 / D_e)^2,    q1 = sum wbar g_e (D_0 / D_e)^2,
//   q2 = sum wbar g_e^2 (D_0 / D_e)^2,
// the last three on the scale of the first denominator D_0 (scale): the
// products of covariate sums they multiply are taken over D_0 first, so
// nothing overflows or underflows where the event-by-event form does not
// (risks of 1e200 make D^2 overflow). Written with the sums outside the
// group's events and g_e rather than the risk-set sums and f_e, every
// scalar is a sum of terms of one sign (for 0 <= f_e <= 1), so none is a
// small difference of large ones.
struct GroupMoments {
    double s1 = 0, sg = 0, q0 = 0, q1 = 0, q2 = 0;
    double scale = 0;
    int events = 0;
    // One event; returns 1 / denom, which it uses for both h and the ratio.
    double add(double wbar, double g, double denom) {
        if (events++ == 0) scale = denom;
        const double inverse = 1 / denom;
        const double h = wbar * inverse;
        const double ratio = scale * inverse;
        const double h2 = wbar * ratio * ratio;
        s1 += h;
        sg += h * g;
        q0 += h2;
        q1 += h2 * g;
        q2 += h2 * g * g;
        return inverse;
    }
};

// The sum of log(x) over the values added, taken with one log per eight
// values: each positive normal value is split into its binary exponent e
// and mantissa m in [1, 2), the mantissas are multiplied (a product below
// 2^8) and the exponents summed, and log(m_1 ... m_8) + (e_1 + ... + e_8)
// log 2 joins the total. Any other value (0, a subnormal, inf, NaN, a
// negative) adds its own log(x), so the total is -inf, inf or NaN exactly
// where the sum of the logs is. The total differs from that sum by
// rounding only.
struct LogSum {
    double total = 0;
    double product = 1;
    long exponents = 0;
    int held = 0;

    void add(double x) {
        std::uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        const int e = static_cast<int>((bits >> 52) & 0x7ff);
        if (e == 0 || e == 0x7ff || (bits >> 63) != 0) {
            total += std::log(x);
            return;
        }
        bits = (bits & 0x000fffffffffffffULL) | (std::uint64_t{1023} << 52);
        double m;
        std::memcpy(&m, &bits, sizeof m);
        product *= m;
        exponents += e - 1023;
        if (++held == 8) flush();
    }
    double sum() {
        flush();
        return total;
    }

  private:
    void flush() {
        if (held == 0) return;
        total += std::log(product) + static_cast<double>(exponents) * 0.69314718055994530942;
        product = 1;
        exponents = 0;
        held = 0;
    }
};

// What the pass of a right-censored fit sums over the d >= 2 events of a
// tied group, e = 0 .. d - 1, the e-th with the Efron fraction f_e = (e *
// m) / d, the plain denominator D_e = R - f_e E (R the risk set's total, E
// the events' risk) and the augmented one D*_e = aug + D_e: the group's
// moments over D*_e with its mean weight wbar and the shares g_e = 1 - f_e
// (as GroupMoments::add takes them), the sum of log D_e (as LogSum takes
// it) and the term sum, the sum of v / D*_e. Four events side by side: each
// sum is taken in four partial sums, over e = 0, 1, 2, 3 (mod 4), added in
// pairs at the end (each partial log sum with one log per eight of its
// values); every denominator is formed as one event at a time forms it.
// The same bits in every version.
struct TiedGroupSums {
    GroupMoments moments;
    double log_sum = 0;
    double terms = 0;
};
TiedGroupSums tied_group_sums(int d, double m, double risk_total, double event_risk, double aug,
                              double wbar, double v);

struct RiskSetSums {
    int n_var;
    double *cross;         // C over the risk set (packed triangle)
    double *event_cross;   // EC over the events of the current tied group
    double *sum;           // A over the risk set
    double *event_sum;     // EA over the events of the current tied group
    double *xk;            // scratch: covariates of the observation being moved
    double *adjusted;      // scratch: A - f * EA
    double *xbar;          // covariate means of the last tied event
    double *info;          // scratch: the information of a pass (packed)

    void clear_risk_set() const {
        zero(cross, triangle_size(n_var));
        zero(sum, n_var);
    }
    void clear_events() const {
        zero(event_cross, triangle_size(n_var));
        zero(event_sum, n_var);
    }
    // An observation's covariates (padded with zeros) and its risk r: into
    // the risk set, out of it, or into the risk set as an event of the
    // current group.
    void add(const double *row, double r) const { add_weighted(n_var, row, r, sum, cross); }
    void remove(const double *row, double r) const {
        subtract_weighted(n_var, row, r, sum, cross);
    }
    void add_event(const double *row, double r) const {
        add_weighted_twice(n_var, row, r, sum, cross, event_sum, event_cross);
    }
    // The same for observation k of the covariate view x, through xk.
    void add(const double *const *x, int k, double r) const {
        load_row(x, k, n_var, xk);
        add(xk, r);
    }
    void add_event(const double *const *x, int k, double r) const {
        load_row(x, k, n_var, xk);
        add_event(xk, r);
    }

    // One tied event that sees the risk set less the fraction f of its
    // group's events: with a_j = A_j - f * EA_j, its covariate mean is
    // xbar_i = a_i / denom (left in xbar), and it adds
    //   ((C(i, j) - f * EC(i, j)) / denom - a_j * xbar_i / denom) * wbar
    // to the information of the pair i >= j.
    void add_event_information(double f, double denom, double wbar) const;

    // Tied groups evaluated once per group, without divisions per entry. The
    // rows are routed: an event of a tied group with two or more events goes
    // into the event sums only (add_group_event); every other row straight
    // into the risk set (add). When the group's last row is in,
    // add_group_information and subtract_group_score take the group's
    // moments, with sum and cross the risk set outside the group's events;
    // merge_events then adds the event sums into the risk set and clears
    // them. A tied group of one event, which is in the risk set already,
    // takes add_single_event instead. These use adjusted and xbar as
    // scratch.
    void add_group_event(const double *row, double r) const {
        add_weighted(n_var, row, r, event_sum, event_cross);
    }
    // With a = A / D_0 and ea = EA / D_0 (m.scale = D_0):
    // info(i, j) += C(i, j) s1 + EC(i, j) sg
    //   - (a_i a_j q0 + (a_i ea_j + ea_i a_j) q1 + ea_i ea_j q2)
    void add_group_information(const GroupMoments &m) const;
    // score_i -= A_i s1 + EA_i sg
    void subtract_group_score(const GroupMoments &m, double *score) const {
        for (int i = 0; i < n_var; ++i) score[i] -= sum[i] * m.s1 + event_sum[i] * m.sg;
    }
    void merge_events() const;
    // One event with weight wbar and denominator denom that sees the whole
    // risk set: its covariate mean xbar_i = A_i / denom (left in xbar),
    // info(i, j) += C(i, j) wbar / denom - xbar_i xbar_j wbar and
    // score_i -= wbar xbar_i.
    void add_single_event(double wbar, double denom, double *score) const;

    // A pass starts its information from zero ...
    void clear_information() const { zero(info, triangle_size(n_var)); }
    // ... and ends by writing it into the lower triangle of imat (row i,
    // column j at imat[j][i]).
    void store_information(double *const *imat) const {
        for (int i = 0; i < n_var; ++i)
            for (int j = 0; j <= i; ++j) imat[j][i] = info[triangle_row(i) + j];
    }
};

// Rows on their way into one set of sums (a risk set's, or the events' of
// a tied group), added block_rows at a time through add_weighted_rows: add
// keeps a pointer to the row (padded; it must stay in place until the next
// flush) and its risk; flush adds what is kept (fewer than few_rows rows
// one by one, through add_weighted); drop forgets it. scaled is the
// kernel's scratch, block_rows * padded_length(n_var) entries.
constexpr int block_rows = 64;
constexpr int few_rows = 4;
struct PendingRows {
    int n_var;
    double *scaled, *sum, *cross;
    const double *row[block_rows];
    double risk[block_rows];
    int count;

    PendingRows(int p, double *scratch, double *s, double *c)
        : n_var(p), scaled(scratch), sum(s), cross(c), row(), risk(), count(0) {}
    void add(const double *xk, double r) {
        row[count] = xk;
        risk[count] = r;
        if (++count == block_rows) flush();
    }
    void flush() {
        if (count >= few_rows)
            add_weighted_rows(n_var, count, row, risk, scaled, sum, cross);
        else  // too few for the tiles to pay: row by row
            for (int b = 0; b < count; ++b) add_weighted(n_var, row[b], risk[b], sum, cross);
        count = 0;
    }
    void drop() { count = 0; }
};

// Sums with the given covariate sums (p values each); the packed cross
// products and the scratch come from R's transient allocator.
RiskSetSums risk_set_sums(int p, double *sum, double *event_sum);

// The loops of FrailtyBlockSums over every term are vectorized also where
// GCC's -O2 would leave them scalar (its cheapest cost model passes over
// loops of unknown length); each element is still formed by the same
// operations in the same order.
#if defined(__GNUC__) && !defined(__clang__)
#define QUORVAN_TERM_LOOPS __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define QUORVAN_TERM_LOOPS
#endif

// The sums of a penalized pass over n_frail frailty terms and n_var dense
// terms (n_coef = n_frail + n_var, frailty first): the risk-set and event
// sums of every term (a frailty term's sum is its group's risk), and the
// cross sums of each dense term j with every term (rows 0 .. n_coef - 1 of
// column j). Its tied groups are evaluated as RiskSetSums' are: a group of
// two or more events has its events in the event sums only until it has
// been evaluated once from its moments; a lone event is in the risk set and
// evaluated against it. The information is held in the frailty-block form:
// the frailty diagonal fdiag (no weight, no frailty-by-frailty products) and
// column c of info holding rows 0 .. n_frail + c.
struct FrailtyBlockSums {
    int n_frail, n_var;
    double *sum, *event_sum;        // n_coef each
    double **cross, **event_cross;  // n_var columns of n_coef
    double *xbar, *event_scaled;    // scratch, n_coef each
    double *others, *event_others;  // scratch, n_frail each

    int n_coef() const { return n_frail + n_var; }
    // Row k (covariates x[j][k], group g) with risk r into sum and cross
    // (sign +1) or out of them (sign -1), or into the event sums.
    QUORVAN_TERM_LOOPS
    static void move(int nf, int p, const double *const *x, int k, int g, double r,
                     double sign, double *s, double **c) {
        if (nf > 0) s[g] += sign * r;
        for (int j = 0; j < p; ++j) {
            const double xr = x[j][k] * r;
            s[nf + j] += sign * xr;
            if (nf > 0) c[j][g] += sign * xr;
            for (int l = 0; l <= j; ++l) c[j][nf + l] += sign * (xr * x[l][k]);
        }
    }
    void add(const double *const *x, int k, int g, double r) const {
        move(n_frail, n_var, x, k, g, r, 1, sum, cross);
    }
    void remove(const double *const *x, int k, int g, double r) const {
        move(n_frail, n_var, x, k, g, r, -1, sum, cross);
    }
    void add_group_event(const double *const *x, int k, int g, double r) const {
        move(n_frail, n_var, x, k, g, r, 1, event_sum, event_cross);
    }
    void clear() const {
        const int nc = n_coef();
        for (int t = 0; t < nc; ++t) sum[t] = event_sum[t] = 0;
        for (int j = 0; j < n_var; ++j)
            for (int r = 0; r < nc; ++r) cross[j][r] = event_cross[j][r] = 0;
    }

    // A lone event of weight wbar with denominator denom, against the risk
    // set: xbar_t = A_t / denom; score_t -= wbar xbar_t; a frailty term
    // adds xbar_t (1 - xbar_t) to fdiag, a dense term c = t - n_frail adds
    // C(c, l) (wbar / denom) - xbar_l (xbar_t wbar) to info[c][l],
    // l = 0 .. t (no division per entry).
    QUORVAN_TERM_LOOPS
    void add_single_event(double wbar, double denom, double *score, double *fdiag,
                          double **info) const {
        const int nf = n_frail, nc = n_coef();
        const double s1 = wbar / denom;
        double *__restrict mean = xbar;
        for (int t = 0; t < nc; ++t) {
            mean[t] = sum[t] / denom;
            score[t] -= wbar * mean[t];
        }
        for (int t = 0; t < nf; ++t) fdiag[t] += mean[t] * (1 - mean[t]);
        for (int c = 0; c < n_var; ++c) {
            const int t = nf + c;
            const double u = mean[t] * wbar;
            const double *__restrict rc = cross[c];
            double *__restrict out = info[c];
            for (int l = 0; l <= t; ++l) out[l] += rc[l] * s1 - mean[l] * u;
        }
    }

    // A tied group of two or more events, with sum and cross the risk set
    // outside its events, m its moments with the weight wbar and unit those
    // with weight 1 (see GroupMoments; both on the scale D_0). With
    // a = A / D_0 and ea = EA / D_0:
    //   score_t -= A_t s1 + EA_t sg;
    //   info[c][l] += C(c, l) s1 + EC(c, l) sg
    //       - (a_l (a_t q0 + ea_t q1) + ea_l (a_t q1 + ea_t q2)),  t = n_frail + c;
    // and a frailty term t, whose share of each event's risk set is
    // xbar_t = (A_t + g EA_t) / D and whose complement is
    // 1 - xbar_t = (B_t + g EB_t) / D with B_t and EB_t the sums of the
    // other groups (every row is in one group), adds the sum over the events
    // of xbar_t (1 - xbar_t):
    //   fdiag_t += a_t (b_t q0 + eb_t q1) + ea_t (b_t q1 + eb_t q2)
    // (unit moments). B_t is summed over the other groups (those before t,
    // then those after), so the complement of a group holding nearly all the
    // risk is a sum of non-negative terms, not the small difference of the
    // risk total and the group's risk.
    QUORVAN_TERM_LOOPS
    void add_group(const GroupMoments &m, const GroupMoments &unit, double *score, double *fdiag,
                   double **info) const {
        const int nf = n_frail, nc = n_coef();
        const double inverse = 1 / m.scale;
        double *__restrict a = xbar, *__restrict ea = event_scaled;
        const double *__restrict as = sum, *__restrict eas = event_sum;
        for (int t = 0; t < nc; ++t) {
            a[t] = as[t] * inverse;
            ea[t] = eas[t] * inverse;
            score[t] -= as[t] * m.s1 + eas[t] * m.sg;
        }
        double *__restrict b = others, *__restrict eb = event_others;
        double before = 0, events_before = 0;
        for (int t = 0; t < nf; ++t) {
            b[t] = before;
            eb[t] = events_before;
            before += as[t];
            events_before += eas[t];
        }
        double after = 0, events_after = 0;
        for (int t = nf - 1; t >= 0; --t) {
            b[t] = (b[t] + after) * inverse;
            eb[t] = (eb[t] + events_after) * inverse;
            after += as[t];
            events_after += eas[t];
        }
        for (int t = 0; t < nf; ++t)
            fdiag[t] += a[t] * (b[t] * unit.q0 + eb[t] * unit.q1) +
                        ea[t] * (b[t] * unit.q1 + eb[t] * unit.q2);
        for (int c = 0; c < n_var; ++c) {
            const int t = nf + c;
            const double u = a[t] * m.q0 + ea[t] * m.q1;
            const double w = a[t] * m.q1 + ea[t] * m.q2;
            const double *__restrict rc = cross[c], *__restrict dc = event_cross[c];
            double *__restrict out = info[c];
            for (int l = 0; l <= t; ++l)
                out[l] += (rc[l] * m.s1 + dc[l] * m.sg) - (a[l] * u + ea[l] * w);
        }
    }

    // The event sums join the risk set's and start again from zero.
    QUORVAN_TERM_LOOPS
    void merge_events() const {
        const int nc = n_coef();
        for (int t = 0; t < nc; ++t) {
            sum[t] += event_sum[t];
            event_sum[t] = 0;
        }
        for (int j = 0; j < n_var; ++j) {
            double *__restrict c = cross[j], *__restrict e = event_cross[j];
            for (int r = 0; r < nc; ++r) {
                c[r] += e[r];
                e[r] = 0;
            }
        }
    }
};

}  // namespace quorvan

#endif
