// Cox fit of counting-process (start, stop] data from a single order: by
// stratum, ascending stop, events before censorings at equal stop.
//
// The risk set of an event time t whose first event stands at position i0 is
// every row from i0 to the end of its stratum with start < t. Rather than
// rebuild it by a forward scan at every event time, each stratum's risk sets
// are built in one walk by decreasing time: the rows of positions first(j) ..
// first(j + 1) - 1 (j numbering the stratum's event times t_0 < t_1 < ...)
// enter at t_j when their start is before t_j, and a row leaves as soon as
// the walk reaches a time at or before its start. So every row enters once
// and leaves at most once per pass: O(n_obs n_var^2) per pass, after a
// schedule made once per call in O(n_obs log n_obs) (each row's first event
// time after its start by binary search; the rows leaving at each time as a
// list).
//
// Arithmetic. Rows enter and leave the sums, so the sums R, A and C keep the
// rounding error of every value they held: with risks spanning many orders
// of magnitude a plain running sum would lose the small risk sets left when
// the large risks have gone. They are compensated (two-sum) sums; a risk set
// without a row of positive risk has them exactly 0. The sums of a tied
// group's events are formed afresh in increasing position, as the scan does.
//
// Weight 0: such a row never enters a risk set and is no event of its tied
// group; a group without an event of positive weight adds nothing.
//
// Memory: R's transient allocator, O(n_obs (n_var + 1)): the schedule and the
// covariates copied row by row with each row's risk, so a leaving row is read
// in one place.
#include "../core/compensated.h"  // first: it turns off contraction for this file

#include "quorvan.h"
#include "counting.h"
#include "../core/covariates.h"
#include "../core/host.h"
#include "../core/interrupt.h"
#include "../core/newton_raphson.h"
#include "../core/prefetch.h"
#include "../core/risk_sums.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

using namespace quorvan;

namespace {

template <class T>
T *transient(std::size_t count) {
    return reinterpret_cast<T *>(S_alloc(static_cast<long>(count > 0 ? count : 1), sizeof(T)));
}

// The loops over the entries of a row of the running sums run in whole
// vectors (each entry keeps its own operations in its own order, so the
// result does not depend on the vector width).
#if defined(__GNUC__) && !defined(__clang__)
#define QUORVAN_VECTORIZE __attribute__((optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define QUORVAN_VECTORIZE
#endif

constexpr int never = INT_MAX;  // the time index of a row that enters no risk set

// What the walk does, fixed for the call. Event times are numbered over all
// strata; those of stratum s are time_begin[s] .. time_begin[s + 1] - 1.
struct Schedule {
    int n_strata;
    int *time_begin;   // n_strata + 1
    double *time;      // t_j
    int *first;        // position of the first event of t_j
    int *enter_end;    // rows first[j] .. enter_end[j] - 1 stop in [t_j, t_{j+1})
    int *group_end;    // one past the tied group of t_j: from first[j] while stop == t_j
    int *at_risk_from; // per row: the first event time at which it is at risk, or never
    int *leave_head;   // per time j: the rows whose at_risk_from is j, listed through
    int *leave_next;   // leave_next (-1 ends a list); they leave when the walk goes below j
};

// One past the last row of the stratum that starts at row a.
int stratum_end(const int *strata, int a, int n) {
    int k = a;
    while (k < n - 1 && strata[k] != 1) ++k;
    return k + 1;
}

// The event times of rows a .. b - 1, as the forward walk meets them: a row
// with a nonzero event code starts a new time unless it stops at the last one.
void find_event_times(const double *stop, const int *event, int a, int b, Schedule &s, int &count) {
    for (int k = a; k < b; ++k) {
        if (event[k] == 0) continue;
        if (count > s.time_begin[s.n_strata] && s.time[count - 1] == stop[k]) continue;
        s.time[count] = stop[k];
        s.first[count] = k;
        ++count;
    }
}

// The schedule, and iwork at the first event of each time: the last position
// from there to the end of the stratum whose start is before the time (the
// position itself when there is none).
Schedule make_schedule(int n, const double *start, const double *stop, const int *event,
                       const double *weights, const int *strata, int *iwork) {
    int n_strata = 0;
    for (int a = 0; a < n; a = stratum_end(strata, a, n)) ++n_strata;
    Schedule s{0,
               transient<int>(static_cast<std::size_t>(n_strata) + 1),
               transient<double>(n),
               transient<int>(n),
               transient<int>(n),
               transient<int>(n),
               transient<int>(n),
               transient<int>(n),
               transient<int>(n)};
    // lowest[k]: the smallest start from row k to the end of its stratum.
    double *lowest = transient<double>(n);
    InterruptCheck interrupt;
    int count = 0;
    s.time_begin[0] = 0;
    for (int a = 0; a < n;) {
        const int b = stratum_end(strata, a, n);
        find_event_times(stop, event, a, b, s, count);
        const int t0 = s.time_begin[s.n_strata];
        const double *times = s.time + t0;
        const int n_times = count - t0;

        lowest[b - 1] = start[b - 1];
        for (int k = b - 2; k >= a; --k) lowest[k] = std::min(start[k], lowest[k + 1]);
        for (int k = a; k < (n_times > 0 ? s.first[t0] : b); ++k) s.at_risk_from[k] = never;
        for (int j = t0; j < count; ++j) {
            s.enter_end[j] = j + 1 < count ? s.first[j + 1] : b;
            int q = s.first[j] + 1;
            while (q < b && stop[q] == s.time[j]) ++q;
            s.group_end[j] = q;
            s.leave_head[j] = -1;
            const int last = static_cast<int>(
                std::lower_bound(lowest + a, lowest + b, s.time[j]) - lowest) - 1;
            iwork[s.first[j]] = std::max(s.first[j], last);
        }
        for (int j = t0; j < count; ++j) {
            for (int k = s.first[j]; k < s.enter_end[j]; ++k) {
                // The first time after the row's start; at risk from there to t_j.
                const int from = t0 + static_cast<int>(
                    std::upper_bound(times, times + n_times, start[k]) - times);
                if (weights[k] == 0 || from > j) {
                    s.at_risk_from[k] = never;
                    continue;
                }
                s.at_risk_from[k] = from;
                s.leave_next[k] = s.leave_head[from];
                s.leave_head[from] = k;
            }
            interrupt.count(s.enter_end[j] - s.first[j] + 1);
        }
        ++s.n_strata;
        s.time_begin[s.n_strata] = count;
        a = b;
    }
    return s;
}

// The running sums of the walk's risk set: R, A and C as compensated sums
// (leading parts and accumulated errors in two arrays), C packed by rows
// padded to whole vectors (triangle_row), and the number of rows at risk
// with a positive risk.
struct RiskSet {
    int p;
    Compensated total;
    double *sum_hi, *sum_lo;
    double *cross_hi, *cross_lo;
    int positive;

    void clear() {
        total = Compensated{0, 0};
        zero(sum_hi, p);
        zero(sum_lo, p);
        zero(cross_hi, triangle_size(p));
        zero(cross_lo, triangle_size(p));
        positive = 0;
    }
    // sign 1 adds the row xr (zero-padded to the row lengths) with risk r, -1
    // removes it: the same products either way, each added by a two-sum.
    QUORVAN_VECTORIZE
    void move(const double *xr, double r, double sign) {
        add(total, sign * r);
        for (int i = 0; i < p; ++i) {
            const double xv = xr[i] * r;
            double t, e;
            two_sum(sum_hi[i], sign * xv, t, e);
            sum_hi[i] = t;
            sum_lo[i] += e;
            double *__restrict hi = cross_hi + triangle_row(i);
            double *__restrict lo = cross_lo + triangle_row(i);
            const int len = triangle_row_length(i);
            // two_sum written out: GCC inlines no function into one whose
            // optimize attribute differs, and a call per entry would not
            // vectorise.
            for (int j = 0; j < len; ++j) {
                const double v = sign * (xv * xr[j]);
                const double sum = hi[j] + v;
                const double vv = sum - hi[j];
                lo[j] += (hi[j] - (sum - vv)) + (v - vv);
                hi[j] = sum;
            }
        }
        if (r > 0) positive += sign > 0 ? 1 : -1;
    }
    // C(i, l) as a value.
    double cross(int i, int l) const {
        return cross_hi[triangle_row(i) + l] + cross_lo[triangle_row(i) + l];
    }
};

struct SingleOrderPass {
    int n_obs;
    int n_var;
    const int *event;
    const double *const *x;  // centred covariates, x[i][k]
    const double *offset;
    const double *weights;
    double tie_method;
    Schedule schedule;
    double *rows;            // per position: its centred covariates, zero-padded to
                             // padded_length(p), then its risk
    RiskSet *risk_set;
    // The current time's sums as values: C and EC at (row j, column i), j <= i
    // (work segments 1 and 2), A and EA (segments 3 and 4).
    double *cross, *event_cross, *sum, *event_sum;
    double *adjusted, *xbar;  // scratch: A - f EA, the tied event's covariate means
    double *info;             // the information of a pass, packed by padded rows
    double *eta;
    double *score;
    double **imat;

    std::ptrdiff_t stride() const { return padded_length(n_var) + 1; }
    double *row(int k) const { return rows + k * stride(); }

    // The log-likelihood terms of t_j's tied group, its score and information
    // added to score and info.
    double tied_group(int j) const {
        const int p = n_var;
        const RiskSet &rs = *risk_set;
        const Schedule &s = schedule;
        int d = 0;
        double event_weight = 0, event_risk = 0;
        for (int i = 0; i < p; ++i) event_sum[i] = 0;
        for (int i = 0; i < p; ++i)
            for (int l = 0; l <= i; ++l) event_cross[i * p + l] = 0;
        for (int q = s.first[j]; q < s.group_end[j]; ++q) {
            if (event[q] != 1 || s.at_risk_from[q] > j) continue;
            const double *xq = row(q);
            const double r = xq[stride() - 1];
            ++d;
            event_weight += weights[q];
            event_risk += r;
            for (int i = 0; i < p; ++i) {
                const double xv = xq[i] * r;
                event_sum[i] += xv;
                for (int l = 0; l <= i; ++l) event_cross[i * p + l] += xv * xq[l];
            }
        }
        if (d == 0) return 0;

        const bool empty = rs.positive == 0;
        const double risk_total = empty ? 0 : value(rs.total);
        for (int i = 0; i < p; ++i) sum[i] = empty ? 0 : rs.sum_hi[i] + rs.sum_lo[i];
        for (int i = 0; i < p; ++i)
            for (int l = 0; l <= i; ++l)
                cross[i * p + l] = empty ? 0 : rs.cross(i, l);

        const double wbar = event_weight / d;
        double loglik = 0;
        for (int q = s.first[j], e = 0; q < s.group_end[j]; ++q) {
            if (event[q] != 1 || s.at_risk_from[q] > j) continue;
            const double f = (e++ * tie_method) / d;
            const double denom = risk_total - f * event_risk;
            for (int i = 0; i < p; ++i) adjusted[i] = sum[i] - f * event_sum[i];
            for (int i = 0; i < p; ++i) xbar[i] = adjusted[i] / denom;
            for (int i = 0; i < p; ++i) {
                const double *c = cross + i * p;
                const double *ec = event_cross + i * p;
                double *out = info + triangle_row(i);
                for (int l = 0; l <= i; ++l)
                    out[l] += ((c[l] - f * ec[l]) / denom - adjusted[l] * xbar[i] / denom) * wbar;
            }
            const double *xq = row(q);
            for (int i = 0; i < p; ++i) score[i] += weights[q] * xq[i] - wbar * xbar[i];
            loglik += weights[q] * eta[q] - wbar * std::log(denom);
        }
        return loglik;
    }

    double operator()(const double *b) const {
        const int p = n_var;
        const Schedule &s = schedule;
        RiskSet &rs = *risk_set;
        linear_predictors(x, n_obs, p, b, offset, eta);
        zero(info, triangle_size(p));

        double loglik = 0;
        InterruptCheck interrupt;
        for (int g = 0; g < s.n_strata; ++g) {
            rs.clear();
            for (int j = s.time_begin[g + 1] - 1; j >= s.time_begin[g]; --j) {
                long moved = 0;
                if (j + 1 < s.time_begin[g + 1])
                    for (int k = s.leave_head[j + 1]; k >= 0; k = s.leave_next[k], ++moved) {
                        // The leaving rows stand anywhere: the next one is
                        // fetched while this one is moved.
                        const int after = s.leave_next[k];
                        if (after >= 0) {
                            prefetch(row(after));
                            prefetch(row(after) + stride() - 1);
                        }
                        const double *xk = row(k);
                        rs.move(xk, xk[stride() - 1], -1.0);
                    }
                for (int k = s.first[j]; k < s.enter_end[j]; ++k, ++moved) {
                    if (s.at_risk_from[k] > j) continue;
                    double *xk = row(k);
                    xk[stride() - 1] = std::exp(eta[k]) * weights[k];
                    rs.move(xk, xk[stride() - 1], 1.0);
                }
                loglik += tied_group(j);
                interrupt.count(moved + 1);
            }
        }
        for (int i = 0; i < p; ++i)
            for (int l = 0; l <= i; ++l) imat[l][i] = info[triangle_row(i) + l];
        return loglik;
    }
};

// The centred covariates row by row, zero-padded to padded_length(p), a
// place for the risk after each row.
double *covariate_rows(const double *const *x, int n, int p) {
    const std::ptrdiff_t stride = padded_length(p) + 1;
    double *rows = transient<double>(static_cast<std::size_t>(n) * stride);
    for (int i = 0; i < p; ++i)
        for (int k = 0; k < n; ++k) rows[k * stride + i] = x[i][k];
    return rows;
}

RiskSet *risk_set(int p) {
    const std::size_t t = static_cast<std::size_t>(triangle_size(p));
    double *block = transient<double>(2 * static_cast<std::size_t>(p) + 2 * t);
    RiskSet *rs = transient<RiskSet>(1);
    *rs = RiskSet{p, Compensated{0, 0}, block, block + p, block + 2 * p, block + 2 * p + t, 0};
    return rs;
}

}  // namespace

extern "C" void agfit2(int *max_iter, int *n_obs, int *n_var, double *start, double *stop,
                       int *event, double *covar, double *offset, double *weights, int *strata,
                       double *means, double *beta, double *score, double *variance,
                       double *loglik, int *flag, double *work, int *iwork, double *eps,
                       double *chol_tol, double *score_test) {
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing
    const double tie_method = *score_test;

    double **x = dmatrix(covar, n, p);
    double **imat = dmatrix(variance, p, p);
    const CountingWork segments = counting_work(work, p);
    center_covariates(covar, n, p, means);

    const std::ptrdiff_t p2 = static_cast<std::ptrdiff_t>(p) * p;
    double *scratch = transient<double>(2 * static_cast<std::size_t>(p) +
                                        static_cast<std::size_t>(triangle_size(p)));
    const SingleOrderPass pass{n,
                               p,
                               event,
                               x,
                               shifted_offsets(offset, n, strata, weights),
                               weights,
                               tie_method,
                               make_schedule(n, start, stop, event, weights, strata, iwork),
                               covariate_rows(x, n, p),
                               risk_set(p),
                               work,
                               work + p2,
                               work + 2 * p2,
                               work + 2 * p2 + p,
                               scratch,
                               scratch + p,
                               scratch + 2 * p,
                               segments.eta,
                               score,
                               imat};
    newton_raphson(counting_control(segments, p, beta, score, variance, imat, loglik, flag,
                                    max_iter, score_test, *eps, *chol_tol),
                   pass);
}
