// A fitted Cox model broken down by distinct event time, for (start, stop]
// data by stratum, ascending stop, events before censorings at equal stop.
// For every event time: the number of events and of rows at risk, the hazard
// increment and its variance term, the mean covariate vector (on the
// uncentred scale), and the time's contributions to the score and to the
// information matrix, with the Breslow (m = 0) or Efron (m = 1) handling of
// ties and the event rows weighted by their mean case weight.
//
// The risk set of an event time t is the rows of its stratum with start < t
// <= stop. Instead of a forward scan per event time, each stratum's risk sets
// are built in one sweep by decreasing time (event_time_sweep.h): a row's
// weighted covariates and one triangle (j <= l) of its cross products enter
// at its stop and leave when the sweep passes its start. Each time's tied
// group is then walked event by event as before, from the sums of its risk
// set and the sums of its events (formed afresh, in increasing row order).
// n log T + n n_var^2 in all.
//
// Arithmetic. Sums that rows enter and leave keep the rounding of every value
// they held: with risk scores spanning many orders of magnitude a plain
// running sum loses the small risk sets. So R, A and C are compensated
// (two-sum) sums, over the covariates centred on their column means (the
// centring the routine returns anyway). A risk set without a row of positive
// risk x weight (decided by a count, never by a difference of sums) has R, A
// and C exactly 0, as a forward scan finds them.
//
// The per-time scalars go into the first rows of response, risk and weights:
// those of a stratum are kept in scratch until its sweep is done, then
// written; row i < the rows of the strata done, which no later sweep reads.
//
// The per-time blocks time_means, time_score and time_info hold T rows
// (blocks), T the input value of n_event_times. A caller that finds more
// event times than T gets the first T of them in those blocks and nothing
// beyond: every per-time scalar is still written (those vectors hold n_obs
// elements) and n_event_times reports the number found, which then exceeds
// T. time_means must hold at least one element, the tie multiplier, even
// when T * n_var is 0.
//
// Rows of weight 0 are absent: they add nothing to the sums, are not counted
// at risk, are none of their time's D events and take no Efron number; a
// time whose events all have weight 0 is no event time and has no entry, so
// the details are those of the data without such rows.
//
// The rows leave in the order of their starts, anywhere in the data: a row
// that is to leave is kept, as it enters, in a slot of a stash (its risk x
// weight, weight and covariates side by side), so that leaving reads one or
// two lines of memory instead of one per covariate column.
//
// Memory: the sweep's arrays (4 bytes per row and 48 per event row) and the
// stash (n_var + 3 doubles for each of the most rows that wait in the risk
// set at once to leave it, at most n) are two blocks of scratch that the call
// gives back when it ends (core/scratch.h), so that calls one after another
// on large data reuse their pages; the rest, O(n_var^2), is from R's
// transient allocator. work segments 1 to 4 hold the current time's sums
// (packed triangles), segment 5 the centre.
#include "../core/compensated.h"  // first: it turns off contraction for this file

#include "quorvan.h"
#include "../core/covariates.h"
#include "../core/host.h"
#include "../core/risk_sums.h"
#include "../core/prefetch.h"
#include "../core/scratch.h"
#include "event_time_sweep.h"

#include <cstddef>

using namespace quorvan;

namespace {

// The rows as the caller hands them. The response columns, risk and weights
// are also the destinations of the per-time scalars, written only at rows
// that no later sweep reads.
struct Rows {
    int n;
    const double *start;
    const double *stop;
    const double *event;  // 1 event, 0 censored
    const int *strata;    // 1 on the last row of each stratum
    const double *risk;
    const double *weights;
};

// Position of the pair j <= l in a packed triangle.
inline std::ptrdiff_t pair(int l, int j) {
    return static_cast<std::ptrdiff_t>(l) * (l + 1) / 2 + j;
}

// The running sums of the sweep's risk set (v = risk * weight). A and the
// packed triangle C are compensated sums kept as two arrays, the leading
// parts and the accumulated errors, so the two-sums of one row run across
// contiguous elements (and vectorise). A row is moved as its values: v, its
// weight, its covariates.
struct RiskSet {
    int p;
    Compensated total;            // R
    double *sum_hi, *sum_lo;      // A
    double *cross_hi, *cross_lo;  // C, packed triangle
    int at_risk;                  // rows at risk with a weight other than 0
    int positive;                 // rows at risk with v > 0

    void clear() {
        total = Compensated{0, 0};
        zero(sum_hi, p);
        zero(sum_lo, p);
        zero(cross_hi, pair(p, 0));
        zero(cross_lo, pair(p, 0));
        at_risk = positive = 0;
    }
    // sum += v, its rounding error into err (Knuth's two-sum, as add()).
    static void accumulate(double &sum, double &err, double v) {
        double t, e;
        two_sum(sum, v, t, e);
        sum = t;
        err += e;
    }
    // sign 1 adds the row, -1 removes it: the same values either way.
    void move(const double *row, double sign) {
        const double v = row[0];
        const double *xk = row + 2;
        add(total, sign * v);
        for (int l = 0; l < p; ++l) {
            const double xv = xk[l] * v;
            accumulate(sum_hi[l], sum_lo[l], sign * xv);
            double *__restrict hi = cross_hi + pair(l, 0);
            double *__restrict lo = cross_lo + pair(l, 0);
            for (int j = 0; j <= l; ++j) accumulate(hi[j], lo[j], sign * (xv * xk[j]));
        }
        const int one = sign > 0 ? 1 : -1;
        if (row[1] != 0) at_risk += one;
        if (v > 0) positive += one;
    }
};

// Row k's values as RiskSet::move takes them, into row.
inline void row_values(const Rows &r, const double *const *x, int p, int k, double *row) {
    row[0] = r.risk[k] * r.weights[k];
    row[1] = r.weights[k];
    for (int l = 0; l < p; ++l) row[2 + l] = x[l][k];
}

// The sums of one event time, as plain values: the risk set's (R, A, C, read
// from the sweep) and its events' (E, A2, C2, formed afresh).
struct TimeSums {
    double *sum, *event_sum;      // A, A2 (work segments 3, 4)
    double *cross, *event_cross;  // C, C2 packed (work segments 1, 2)
    double *adjusted, *xbar;      // scratch: A - f * A2, the tied event's mean
    double *centre;               // work segment 5
};

// One event time's shares of the mean, the score and the information
// (packed triangle), summed over its events here and stored in the blocks
// once: each block is written once, not cleared and then added to.
struct TimeShares {
    int p;
    double *mean, *score, *info;  // scratch

    void clear() const {
        zero(mean, p);
        zero(score, p);
        zero(info, pair(p, 0));
    }
};

// The per-time blocks, T rows (blocks) each; time i has a place there only
// when i < T.
struct TimeBlocks {
    std::ptrdiff_t rows;  // T, or 0 when the input T is negative
    int n_var;
    double **means;       // T x n_var views
    double **score;
    double *info;         // n_var x n_var x T

    bool has(int i) const { return i < rows; }
    double *info_block(int i) const {
        return info + static_cast<std::ptrdiff_t>(i) * n_var * n_var;
    }
    // Time i's shares into its place (i < rows), the information square.
    void store(int i, const TimeShares &sh) const {
        for (int l = 0; l < n_var; ++l) {
            means[l][i] = sh.mean[l];
            score[l][i] = sh.score[l];
        }
        double *block = info_block(i);
        for (int l = 0; l < n_var; ++l) {
            const double *u = sh.info + pair(l, 0);
            for (int j = 0; j <= l; ++j) {
                block[static_cast<std::ptrdiff_t>(j) * n_var + l] = u[j];
                block[static_cast<std::ptrdiff_t>(l) * n_var + j] = u[j];
            }
        }
    }
    // 0 in the places of times from on, those no event time has.
    void clear_from(int from) const {
        if (from >= rows) return;
        for (int l = 0; l < n_var; ++l)
            for (std::ptrdiff_t i = from; i < rows; ++i) means[l][i] = score[l][i] = 0;
        zero(info_block(from), (rows - from) * n_var * n_var);
    }
};

// The per-time scalars of the event times found so far (indexed by time),
// and where they go: the first rows of the response columns (n rows), risk
// and weights.
struct Scalars {
    int *events, *at_risk, *end;
    double *hazard, *variance;
    double *response, *risk, *weights;
    int n;

    // Those of the times from .. to - 1, into the rows from .. to - 1.
    void write(int from, int to) const {
        for (int i = from; i < to; ++i) {
            response[i] = events[i];
            response[n + static_cast<std::ptrdiff_t>(i)] = at_risk[i];
            response[2 * static_cast<std::ptrdiff_t>(n) + i] = hazard[i];
            risk[i] = end[i];
            weights[i] = variance[i];
        }
    }
};

// The sweep's scratch, in one block: by row, the first event time after its
// start; by event time of a stratum (at most one per event row of the data)
// the times, their groups, the heads of the stash's lists and the times'
// places; by event time found, the scalars.
struct SweepScratch {
    EventTimes et;
    int *head;
    int *slot;  // slot[j]: the place of the stratum's time j among its times
                // with an event of positive weight, or -1 without one
    Scalars sc;
};

SweepScratch sweep_scratch(ScratchLayout &at, int n, int event_rows, double *response,
                           double *risk, double *weights) {
    const std::size_t by_row = static_cast<std::size_t>(n) + 1;
    const std::size_t by_time = static_cast<std::size_t>(event_rows) + 1;
    SweepScratch s;
    s.et = event_times_in(at, by_time, by_row);
    s.head = at.take<int>(by_time);
    s.slot = at.take<int>(by_time);
    s.sc = Scalars{at.take<int>(by_time), at.take<int>(by_time), at.take<int>(by_time),
                   at.take<double>(by_time), at.take<double>(by_time), response, risk, weights,
                   n};
    return s;
}

// One event time and what its walk accumulates.
struct EventTime {
    double t;
    double total;        // R
    double event_total;  // E
    double wbar;         // mean case weight of the event rows
    int events;          // D
    double hazard;       // h
    double variance;     // s
};

// The risk set's sums as values (exactly 0 without weight at risk), and the
// event rows of the tied group first .. end - 1.
EventTime time_sums(const Rows &r, const double *const *x, const RiskSet &rs, const TimeSums &s,
                    double t, int first, int end) {
    const int p = rs.p;
    const bool empty = rs.positive == 0;
    EventTime et{t, empty ? 0 : value(rs.total), 0, 0, 0, 0, 0};
    for (int l = 0; l < p; ++l) {
        s.sum[l] = empty ? 0 : rs.sum_hi[l] + rs.sum_lo[l];
        s.event_sum[l] = 0;
    }
    for (std::ptrdiff_t c = 0; c < pair(p, 0); ++c) {
        s.cross[c] = empty ? 0 : rs.cross_hi[c] + rs.cross_lo[c];
        s.event_cross[c] = 0;
    }
    double event_weight = 0;
    for (int q = first; q < end; ++q) {
        if (!(r.start[q] < t && r.stop[q] == t && r.event[q] == 1) || r.weights[q] == 0)
            continue;
        const double v = r.risk[q] * r.weights[q];
        et.events += 1;
        et.event_total += v;
        event_weight += r.weights[q];
        for (int l = 0; l < p; ++l) {
            const double xv = x[l][q] * v;
            s.event_sum[l] += xv;
            double *c2 = s.event_cross + pair(l, 0);
            for (int j = 0; j <= l; ++j) c2[j] += xv * x[j][q];
        }
    }
    et.wbar = et.events > 0 ? event_weight / et.events : 0;
    return et;
}

// One event row q, the e-th of the walk of its event time: its hazard and
// variance terms, and, when the time has a place in the blocks (placed), its
// shares of the mean, the score and the information.
void add_tied_event(const Rows &r, const double *const *x, const TimeSums &s,
                    const TimeShares &sh, bool placed, int p, double m, int q, int e,
                    EventTime &et) {
    const double f = m * e / et.events;
    const double B = et.total - f * et.event_total;
    et.hazard += et.wbar / B;
    et.variance += (et.wbar * et.wbar) / (B * B);
    if (!placed) return;

    for (int l = 0; l < p; ++l) {
        s.adjusted[l] = s.sum[l] - f * s.event_sum[l];
        s.xbar[l] = s.adjusted[l] / B;
    }
    for (int l = 0; l < p; ++l) {
        sh.mean[l] += (s.xbar[l] + s.centre[l]) / et.events;
        sh.score[l] += r.weights[q] * x[l][q] - et.wbar * s.xbar[l];
    }
    for (int l = 0; l < p; ++l) {
        const double *c = s.cross + pair(l, 0);
        const double *c2 = s.event_cross + pair(l, 0);
        double *u = sh.info + pair(l, 0);
        for (int j = 0; j <= l; ++j)
            u[j] += et.wbar * ((c[j] - f * c2[j]) - s.adjusted[j] * s.xbar[l]) / B;
    }
}

// How far ahead the sweep asks for the covariate rows it is about to read.
constexpr int kRowsAhead = 64;

// The event times of rows a .. b - 1 (find_event_times and the lo_k done)
// in one sweep; their scalars into response, risk and weights at the places
// from `found` on. Returns the number of event times the stratum has.
int sweep_stratum(const Rows &rows, const double *const *x, int b, double m, EventTimes &et,
                  RiskSet &rs, RowStash &stash, const TimeSums &sums, const TimeShares &shares,
                  const TimeBlocks &out, int *slot, const Scalars &sc, double *never_leaves,
                  int found) {
    const int p = rs.p;
    int kept = 0;
    for (int j = 0; j < et.count; ++j) {
        const int end = group_end(rows.stop, et, j, b);
        bool weighted = false;
        for (int q = et.group[j]; q < end; ++q)
            weighted = weighted || (rows.event[q] == 1 && rows.weights[q] != 0);
        slot[j] = weighted ? kept++ : -1;
    }
    rs.clear();
    stash.clear(et.count);
    sweep_found_times(
        b, et,
        [&](int k, int lo) {
            // The sweep meets the rows mostly by decreasing index.
            if (k % 8 == 0 && k >= kRowsAhead) prefetch_row(x, p, k - kRowsAhead);
            double *row = lo > 0 ? stash.enter(lo) : never_leaves;
            row_values(rows, x, p, k, row);
            rs.move(row, 1.0);
        },
        [&](int lo) { stash.leave(lo, [&](const double *row) { rs.move(row, -1.0); }); },
        [&](int j) {
            if (slot[j] < 0) return;  // no event of positive weight
            const int i = found + slot[j];
            const int first = et.group[j];
            const int end = group_end(rows.stop, et, j, b);
            EventTime t = time_sums(rows, x, rs, sums, et.time[j], first, end);
            const bool placed = out.has(i);
            if (placed) shares.clear();
            int e = 0;
            for (int q = first; q < end; ++q)
                if (rows.event[q] == 1 && rows.weights[q] != 0)
                    add_tied_event(rows, x, sums, shares, placed, p, m, q, e++, t);
            if (placed) out.store(i, shares);
            sc.events[i] = t.events;
            sc.at_risk[i] = rs.at_risk;
            sc.end[i] = end;
            sc.hazard[i] = t.hazard;
            sc.variance[i] = t.variance;
        },
        [](int, int) {});
    sc.write(found, found + kept);  // into rows below b
    return kept;
}

}  // namespace

extern "C" void coxdetail(int *n_obs, int *n_var, int *n_event_times, double *response,
                          double *covar, int *strata, double *risk, double *weights,
                          double *time_means, double *time_score, double *time_info,
                          double *work) {
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing
    const int T = *n_event_times > 0 ? *n_event_times : 0;
    const double m = time_means[0];  // read before anything is written there

    const Rows rows{n,      response, response + static_cast<std::ptrdiff_t>(n),
                    response + 2 * static_cast<std::ptrdiff_t>(n),
                    strata, risk,     weights};
    double **x = dmatrix(covar, n, p);
    const TimeBlocks out{T, p, dmatrix(time_means, T, p), dmatrix(time_score, T, p),
                         time_info};
    const std::ptrdiff_t square = static_cast<std::ptrdiff_t>(p) * p;
    double *vectors = work + 2 * square;
    const std::size_t pairs = static_cast<std::size_t>(pair(p, 0)) + 1;
    double *scratch = reinterpret_cast<double *>(
        R_alloc(4 * static_cast<std::size_t>(p) + pairs, sizeof(double)));
    const TimeSums sums{vectors, vectors + p, work, work + square,
                        scratch, scratch + p, vectors + 2 * p};
    const TimeShares shares{p, scratch + 2 * p, scratch + 3 * p, scratch + 4 * p};

    center_covariates(covar, n, p, sums.centre);

    // The risk set's A and C (leading parts, errors), and the values of a
    // row that never leaves.
    double *running = reinterpret_cast<double *>(
        R_alloc(3 * static_cast<std::size_t>(p) + 2 * pairs + 2, sizeof(double)));
    RiskSet rs{p,
               Compensated{0, 0},
               running,
               running + p,
               running + 2 * p,
               running + 2 * p + pairs,
               0,
               0};
    double *never_leaves = running + 2 * p + 2 * pairs;

    int event_rows = 0;
    for (int k = 0; k < n; ++k) event_rows += rows.event[k] != 0;
    ScratchLayout measured;
    sweep_scratch(measured, n, event_rows, response, risk, weights);
    auto sweep_strata = [&](void *memory) {
        ScratchLayout at(memory);
        SweepScratch ss = sweep_scratch(at, n, event_rows, response, risk, weights);
        EventTimes &et = ss.et;
        const int most_waiting = first_times_and_most_waiting(
            n, rows.start, rows.stop, rows.event, rows.strata, et, ss.head);
        const int width = p + 3;
        auto with_stash = [&](void *slots) {
            RowStash stash{width, static_cast<double *>(slots), ss.head, -1, 0};
            int found = 0;  // event times of the strata before this one
            for (int a = 0; a < n;) {
                const int b = stratum_end(strata, a, n);
                find_event_times(rows.stop, rows.event, a, b, et);
                found += sweep_stratum(rows, x, b, m, et, rs, stash, sums, shares, out,
                                       ss.slot, ss.sc, never_leaves, found);
                a = b;
            }
            out.clear_from(found);
            *n_event_times = found;
        };
        with_scratch(static_cast<std::size_t>(most_waiting) * width * sizeof(double), with_stash);
    };
    with_scratch(measured.bytes(), sweep_strata);
}
