// Score residuals of a fitted Cox model: for observation k and covariate j,
// the sum over the event times t at which k is at risk of the event part
// (x_jk - mean_j) when k has an event at t, less the hazard part
// (x_jk - mean_j) * risk_k * hazard increment, the mean being the covariate
// mean of the risk set weighted by risk * weight. The residual is not
// multiplied by the observation's own weight.
//
// At an event time with d events (event value exactly 1.0) the Breslow path
// is taken when d < 2 or method = 0: one mean A / R and one increment W / R.
// Otherwise the Efron path: the e-th tied event (e = 0 .. d - 1) sees the
// risk set less the fraction f = e / d of the tied events (the method value is
// not a factor), with its own mean (A - f * EA) / De and increment wbar / De;
// the tied events carry 1 / d of each event part and (1 - f) of each hazard
// part.
//
//   coxscore  right-censored data by stratum and ascending time; the risk set
//             of an event time is every row of the stratum at that time or
//             later. Every residual is written.
//   agscore   (start, stop] data by stratum, ascending stop, events before
//             censorings at equal stop; the risk set of t is every row of the
//             stratum with start < t <= stop. Residuals are added to what
//             resid holds; rows never at risk are left untouched.
//
// Both run in O(n log n + n p) per call instead of rescanning the stratum at
// every event time. Summed over its event times, the hazard part of row k is
//   risk_k * (x_jk * H - M_j),  H = sum of the increments h_t,
//                               M_j = sum of mean_jt * h_t
// (on the Efron path h_t = sum over e of h_e and mean_jt * h_t = sum over e of
// m_je * h_e, the sums the tied-group walk aggregates), over the event times
// at which k is at risk and has no event. So each stratum runs:
//   1. a sweep by decreasing time that keeps the risk-set sums R and A,
//      adding a row at its stop and (agscore) removing it at its start, and
//      at each event time stores h_t and mean_jt * h_t and adds to the rows
//      with an event there their whole own-time residual
//        (x - MH3) - risk * (x * Hd - MH2)
//      (Efron: MH3 = sum of m_e / d, Hd = sum of (1 - f) h_e, MH2 = sum of
//      m_e (1 - f) h_e; Breslow: m, h, m * h);
//   2. prefix sums of h_t and mean_jt * h_t over the event times;
//   3. per row, the sums over its event times as the difference of two prefix
//      sums (the first event time after its start found by a search through
//      buckets of the event times, event_time_sweep.h; the first after its
//      stop by a pointer that follows the ascending stops; its own event
//      time left out), subtracted as risk * (x * H - M).
//
// Arithmetic choices (the residuals agree with the per-event-time walk to
// within the walk's own rounding, about 1e-12 of the largest residual, even
// with risk scores spanning 10^-8 .. 10^8 and covariates far from 0):
// - Covariates are centred on their stratum mean before anything is summed.
//   The residuals see them only through x - mean, but x * H and M grow with
//   the covariate's offset and would cancel in x * H - M; the centring is
//   per stratum so a stratum's residuals never depend on another's data.
// - R and A are compensated sums (core/compensated.h): with plain sums a
//   large risk added and later removed leaves its rounding error behind,
//   larger than the small risks that remain. The prefix sums are compensated
//   too, their differences taken exactly on the leading parts, and x * H - M
//   formed with an exact product and one final rounding.
// - An event time whose risk set has total weight 0 (decided by counting the
//   rows at risk with nonzero risk * weight, since a compensated sum after
//   removals need not come back to exactly 0) contributes exactly 0: its
//   mean and increment are undefined, and entered in a prefix sum they would
//   spread to every later row.
// - Rows of weight 0 are observers: they add nothing to R and A and are none
//   of their time's d events (d, E, W, EA and the Efron numbering run over
//   the rows of positive weight), so means and increments are those of the
//   data without them. The event of such a row takes the event part with
//   the mean its time's events see (MH3; A / R when none has positive
//   weight) and the full hazard part x * h - MH1, as a censoring at that
//   time would; at a time without weight at risk it gets nothing.
// - The sums of one event time (E, W, EA over its events, the Efron terms)
//   are added in increasing index and tie order as the walk adds them.
//
// In agscore's sweep a row leaves the risk set at the last event time at or
// before its start, from anywhere in the stratum: what leaves at each time is
// summed by that time as the rows enter (compensated, one (p + 1)-value sum
// per event time, as they entered), and taken out of R and A at once; a row
// whose interval holds no event time never enters.
//
// Scratch is O(n + T p), T the most event times of a stratum: scratch of the
// call (core/scratch.h) packed into as few blocks of at most 30 MiB as hold
// it, given back when it ends (or a jump ends it). work is not used. A long call checks for a user interrupt
// every 2^16 rows, where nothing is lost by a jump. Neither routine checks
// its preconditions; unsorted data give unspecified numbers but never a read
// or write outside the caller's vectors.
#include "../core/compensated.h"  // first: it turns off contraction here

#include "quorvan.h"
#include "../core/host.h"
#include "../core/interrupt.h"
#include "../core/prefetch.h"
#include "../core/risk_sums.h"
#include "../core/scratch.h"
#include "event_time_sweep.h"

#include <algorithm>
#include <cstddef>

using namespace quorvan;

namespace {

// What the routines read and write; start is null for right-censored data
// (every row at risk from the start of its stratum).
struct Rows {
    int n_var;
    const double *start;
    const double *stop;    // time for right-censored data
    const double *event;   // 1.0 = event
    const double *const *x;
    const double *risk;
    const double *weights;
    double *const *resid;

    bool at_risk(int i, double t) const { return start == nullptr || start[i] < t; }
    bool is_event(int i) const { return event[i] == 1.0; }
};

// Scratch of the call, sized once for the largest stratum (T its event
// times, m its rows).
struct Scratch {
    double *centre;     // p: the stratum's covariate means
    Compensated *A;     // p: sum over the risk set of centred x * risk * weight
    double *EA;         // p: the same over the events of one time
    double *mh1;        // p: sum over e of m_e h_e          (one event time)
    double *mh2;        // p: sum over e of m_e (1 - f) h_e
    double *mh3;        // p: sum over e of m_e / d
    double *times;      // T: the stratum's event times, ascending
    Compensated *PH;    // T + 1: PH[g] = sum of h over the event times before g
    Compensated **PM;   // (agscore) p columns of T + 1: PM[j][g] = sum of mean_j h
                        //   before g
    double **MH;        // (coxscore) p columns of T: MH[j][g] = mean_j h at g, of
                        //   which each row takes a sum from the first time on
    struct Running {    // (coxscore) covariate j's sum of MH[j] before g, and
        Compensated at;  //   before g - 1
        Compensated before;
        int g;
    } *running;
    int *first_time;    // m: a row's first event time after its start
    int *end_time;      // m: one past its last event time, its own event's left out
    LeavingSums leaving;  // (agscore) by a, the risk * weight, then the
                          //   centred x * risk * weight, of the rows at risk
                          //   from time a on
};

template <class T>
T *transient(std::size_t count) {
    return reinterpret_cast<T *>(R_alloc(count > 0 ? count : 1, sizeof(T)));
}

// The stratum starting at first ends at the next row marked 1, and never past
// the last row.
int stratum_last(const int *strata, int first, int n) {
    int last = first;
    while (last < n - 1 && strata[last] != 1) ++last;
    return last;
}

// The distinct stop times of the stratum's events, in row order (ascending
// under the contract), into times when it is not null; their number.
int event_times(const Rows &o, int first, int last, double *times) {
    int count = 0;
    double previous = 0;
    for (int i = first; i <= last; ++i) {
        if (!o.is_event(i) || (count > 0 && o.stop[i] == previous)) continue;
        previous = o.stop[i];
        if (times != nullptr) times[count] = previous;
        ++count;
    }
    return count;
}

// The sweep's risk set: R and A compensated, the number of rows with nonzero
// risk * weight.
struct RiskSet {
    Compensated R;
    int weighted;
};

// Row i into the risk set: its risk * weight into R, its centred covariates
// times risk * weight into A, and (leave > 0) both into the sums of what
// leaves at time leave.
inline void enter_row(const Rows &o, const Scratch &s, int i, int leave, RiskSet &r) {
    const double rw = o.risk[i] * o.weights[i];
    if (rw == 0) return;  // adds nothing, changes no count
    add(r.R, rw);
    ++r.weighted;
    Compensated *out = leave > 0 ? s.leaving.enter(leave, rw) : nullptr;
    for (int j = 0; j < o.n_var; ++j) {
        const double v = (o.x[j][i] - s.centre[j]) * rw;
        add(s.A[j], v);
        if (out != nullptr) add(out[j + 1], v);
    }
}

// A hint to the cache to fetch the sums a row will enter (no effect on
// results), this many rows ahead.
constexpr int kAhead = 8;
// The sweep reads the covariate rows and writes the events' residual rows by
// decreasing index, and asks for them this many rows ahead.
constexpr int kRowsAhead = 64;

// Covariate j's mean_j h at event time g.
inline void set_increment(const Scratch &s, int j, int g, double v) {
    if (s.PM != nullptr)
        s.PM[j][g + 1] = Compensated{v, 0};
    else
        s.MH[j][g] = v;
}

// Event time g of T at t, its rows with stop t in first .. end: stores h and
// mean_j h (the increments of the prefix sums, in PH[g + 1].hi and
// PM[j][g + 1].hi, or MH[j][g]) and adds their own-time residual to its
// events.
void event_time(const Rows &o, const Scratch &s, const RiskSet &r, int g, double t,
                int first, int end, bool efron) {
    const int p = o.n_var;
    Compensated *ph = s.PH + (g + 1);
    *ph = Compensated{0, 0};
    for (int j = 0; j < p; ++j) set_increment(s, j, g, 0);
    if (r.weighted <= 0) return;  // a risk set of total weight 0: contributes 0

    // Its events: d, E, W, EA, added in increasing row order.
    int d = 0;
    double E = 0, W = 0;
    for (int j = 0; j < p; ++j) s.EA[j] = 0;
    for (int i = first; i <= end; ++i) {
        if (!o.is_event(i) || !o.at_risk(i, t) || o.weights[i] == 0) continue;
        const double rw = o.risk[i] * o.weights[i];
        ++d;
        E += rw;
        W += o.weights[i];
        for (int j = 0; j < p; ++j) s.EA[j] += (o.x[j][i] - s.centre[j]) * rw;
    }
    const double R = value(r.R);

    double h, hd;
    if (d < 2 || !efron) {
        h = W / R;
        hd = h;
        for (int j = 0; j < p; ++j) {
            const double m = value(s.A[j]) / R;
            s.mh1[j] = m * h;
            s.mh2[j] = s.mh1[j];
            s.mh3[j] = m;
        }
    } else {
        const double wbar = W / d;
        h = hd = 0;
        for (int j = 0; j < p; ++j) s.mh1[j] = s.mh2[j] = s.mh3[j] = 0;
        for (int e = 0; e < d; ++e) {
            const double f = static_cast<double>(e) / d;
            const double De = R - f * E;
            const double he = wbar / De;
            h += he;
            hd += (1 - f) * he;
            for (int j = 0; j < p; ++j) {
                const double m = (value(s.A[j]) - f * s.EA[j]) / De;
                s.mh1[j] += m * he;
                s.mh2[j] += m * (1 - f) * he;
                s.mh3[j] += m / d;
            }
        }
    }
    ph->hi = h;
    for (int j = 0; j < p; ++j) set_increment(s, j, g, s.mh1[j]);

    for (int i = first; i <= end; ++i) {
        if (!o.is_event(i) || !o.at_risk(i, t)) continue;
        const double ri = o.risk[i];
        if (o.weights[i] == 0) {
            // An observer's event: the events' mean, the full hazard part.
            for (int j = 0; j < p; ++j) {
                const double x = o.x[j][i] - s.centre[j];
                o.resid[j][i] += (x - s.mh3[j]) - ri * (x * h - s.mh1[j]);
            }
            continue;
        }
        for (int j = 0; j < p; ++j) {
            const double x = o.x[j][i] - s.centre[j];
            o.resid[j][i] += (x - s.mh3[j]) - ri * (x * hd - s.mh2[j]);
        }
    }
}

// Step 1 for the stratum first .. last with its T event times in s.times.
void sweep(const Rows &o, const Scratch &s, int first, int last, int T, bool efron,
           InterruptCheck &interrupt) {
    const int p = o.n_var;
    RiskSet r{Compensated{0, 0}, 0};
    for (int j = 0; j < p; ++j) s.A[j] = Compensated{0, 0};
    const bool counting = o.start != nullptr;
    if (counting) s.leaving.clear(T);
    int next_in = last;  // rows last .. next_in + 1 have joined the risk set
    for (int g = T - 1; g >= 0; --g) {
        const double t = s.times[g];
        // The rows at risk from time g + 1 on leave.
        if (counting && g + 1 < T) s.leaving.take_out(g + 1, r.R, r.weighted, s.A);
        for (; next_in >= first && o.stop[next_in] >= t; --next_in) {
            const int i = next_in;
            interrupt.count(1);
            if (i % 8 == 0 && i - kRowsAhead >= first) {
                prefetch_row(o.x, p, i - kRowsAhead);
                prefetch_row(o.resid, p, i - kRowsAhead);
            }
            if (!counting) {
                enter_row(o, s, i, 0, r);
                continue;
            }
            // At risk at times a .. g, a the first after its start; it leaves
            // when the sweep passes a (never, from a = 0).
            const int a = s.first_time[i - first];
            if (a > g) continue;  // its interval holds no event time
            if (i - kAhead >= first) {
                const int ahead = s.first_time[i - kAhead - first];
                if (ahead > 0 && ahead < T) s.leaving.ahead(ahead);
            }
            enter_row(o, s, i, a, r);
        }
        // The rows that stop at t are consecutive and have all joined.
        const int begin = next_in + 1;
        int end = begin - 1;
        while (end < last && o.stop[end + 1] == t) ++end;
        event_time(o, s, r, g, t, begin, end, efron);
    }
}

// Step 2: PH and PM from the increments that step 1 left in their hi parts
// (coxscore: PH alone, its rows' sums of MH come in step 3).
void prefix_sums(const Scratch &s, int T, int p) {
    for (int j = -1; j < (s.PM != nullptr ? p : 0); ++j) {
        Compensated *P = j < 0 ? s.PH : s.PM[j];
        P[0] = Compensated{0, 0};
        for (int g = 1; g <= T; ++g) {
            const double v = P[g].hi;
            P[g] = P[g - 1];
            add(P[g], v);
        }
    }
}

// Where each row of the stratum first .. last stands among the T event times:
// its event times are first_time .. end_time - 1 (those after its start, up
// to its stop, its own event time left out). Rows are in ascending stop, so
// one pointer finds the times up to each stop; searches through buckets of
// the times (event_time_sweep.h) find those up to each start.
void positions(const Rows &o, const Scratch &s, int first, int last, int T) {
    const double *times = s.times;
    const int rows = last - first + 1;
    if (o.start != nullptr) count_each_at_or_before(times, T, o.start + first, rows, s.first_time);
    int b = 0;  // event times up to the current stop
    for (int k = 0; k < rows; ++k) {
        const int i = first + k;
        while (b < T && times[b] <= o.stop[i]) ++b;
        while (b > 0 && times[b - 1] > o.stop[i]) --b;  // unsorted input: stay in range
        const int a = o.start != nullptr ? s.first_time[k] : 0;
        const bool own = o.is_event(i) && b > a && times[b - 1] == o.stop[i];
        const int end = own ? b - 1 : b;
        s.first_time[k] = a;
        s.end_time[k] = end;
    }
}

// Step 3 for the stratum first .. last, block of rows by block, covariate by
// covariate: every row at risk at some event time other than its own event
// time has risk * (x * H - M) over those times subtracted.
constexpr int kResidualBlock = 512;

constexpr Compensated kZero{0, 0};

// (coxscore) The sum of MH[j][0 .. end - 1], as prefix sums over MH[j] give
// it: a running sum that follows the rows, whose ends are in ascending order
// but for a tied group's events, one below its other rows (out of order
// only outside the contract, where it starts again from 0).
inline const Compensated &sum_before(const Scratch &s, int j, int end) {
    Scratch::Running &r = s.running[j];
    if (end < r.g - 1) r = Scratch::Running{kZero, kZero, 0};
    for (; r.g < end; ++r.g) {
        r.before = r.at;
        add(r.at, s.MH[j][r.g]);
    }
    return end == r.g ? r.at : r.before;
}

void stratum_residuals(const Rows &o, const Scratch &s, int first, int last,
                       InterruptCheck &interrupt) {
    const int rows = last - first + 1;
    if (s.running != nullptr)
        for (int j = 0; j < o.n_var; ++j) s.running[j] = Scratch::Running{kZero, kZero, 0};
    Compensated H[kResidualBlock];  // each row's sum of h over its times
    for (int from = 0; from < rows; from += kResidualBlock) {
        const int to = std::min(rows, from + kResidualBlock);
        for (int k = from; k < to; ++k) {
            const int a = s.first_time[k], end = s.end_time[k];
            H[k - from] = end > a ? difference(s.PH[end], s.PH[a]) : Compensated{0, 0};
        }
        for (int j = 0; j < o.n_var; ++j) {
            const double *xj = o.x[j] + first;
            double *rj = o.resid[j] + first;
            const double *risk = o.risk + first;
            const double c = s.centre[j];
            if (s.PM == nullptr) {  // coxscore: every row's times from the first on
                for (int k = from; k < to; ++k) {
                    interrupt.count(1);
                    const int end = s.end_time[k];
                    if (end <= 0) continue;
                    rj[k] -= risk[k] * product_minus(xj[k] - c, H[k - from],
                                                     difference(sum_before(s, j, end), kZero));
                }
                continue;
            }
            const Compensated *PM = s.PM[j];
            for (int k = from; k < to; ++k) {
                interrupt.count(1);
                const int a = s.first_time[k], end = s.end_time[k];
                if (end <= a) continue;
                rj[k] -= risk[k] *
                         product_minus(xj[k] - c, H[k - from], difference(PM[end], PM[a]));
            }
        }
    }
}

// Both routines: stratum by stratum, centre, sweep, prefix sums, residuals.
void score_residuals(const Rows &o, int n, const int *strata, bool efron) {
    const int p = o.n_var;
    int most_times = 0;
    for (int first = 0; first < n;) {
        const int last = stratum_last(strata, first, n);
        most_times = std::max(most_times, event_times(o, first, last, nullptr));
        first = last + 1;
    }
    // The scratch in as few blocks as hold it: the per-row arrays, the
    // leaving sums, each covariate's prefix sums.
    const std::size_t up = static_cast<std::size_t>(p);
    const std::size_t slots = static_cast<std::size_t>(most_times) + 1;
    const std::size_t un = static_cast<std::size_t>(n);
    const bool counting = o.start != nullptr;
    auto lay_out = [&](PackedLayout &at) {
        Scratch s;
        s.centre = at.take<double>(up);
        s.A = at.take<Compensated>(up);
        s.EA = at.take<double>(up);
        s.mh1 = at.take<double>(up);
        s.mh2 = at.take<double>(up);
        s.mh3 = at.take<double>(up);
        s.times = at.take<double>(slots);
        s.PH = at.take<Compensated>(slots);
        s.first_time = at.take<int>(un);
        s.end_time = at.take<int>(un);
        s.leaving = counting ? leaving_sums_in(at, slots, p + 1) : LeavingSums{0, nullptr, nullptr};
        Compensated **pm = counting ? at.take<Compensated *>(up) : nullptr;
        double **mh = counting ? nullptr : at.take<double *>(up);
        s.running = counting ? nullptr : at.take<Scratch::Running>(up);
        for (int j = 0; j < p; ++j) {
            // Each covariate's prefix sums (agscore), or increments (coxscore).
            if (counting) {
                Compensated *column = at.take<Compensated>(slots);
                if (pm != nullptr) pm[j] = column;
            } else {
                double *column = at.take<double>(slots);
                if (mh != nullptr) mh[j] = column;
            }
        }
        s.PM = pm;
        s.MH = mh;
        return s;
    };
    // The layouts and sizes of the blocks (small: R's transient memory).
    const std::size_t capacity = 14 + up;  // one per array at most
    ScratchLayout *layouts = transient<ScratchLayout>(capacity);
    for (std::size_t i = 0; i < capacity; ++i) layouts[i] = ScratchLayout{};
    PackedLayout measured(layouts, capacity);
    lay_out(measured);
    const std::size_t blocks = measured.blocks();
    std::size_t *bytes = transient<std::size_t>(blocks);
    for (std::size_t i = 0; i < blocks; ++i) bytes[i] = layouts[i].bytes();

    auto with_blocks = [&](void *const *memory) {
        for (std::size_t i = 0; i < blocks; ++i) layouts[i] = ScratchLayout{memory[i]};
        PackedLayout at(layouts, blocks);
        const Scratch s = lay_out(at);
        InterruptCheck interrupt;
        for (int first = 0; first < n;) {
            const int last = stratum_last(strata, first, n);
            const int rows = last - first + 1;
            const int T = event_times(o, first, last, s.times);
            for (int j = 0; j < p; ++j) {
                double sum = 0;
                for (int i = first; i <= last; ++i) sum += o.x[j][i];
                s.centre[j] = sum / rows;
            }
            if (T > 0) {
                positions(o, s, first, last, T);
                sweep(o, s, first, last, T, efron, interrupt);
                prefix_sums(s, T, p);
                stratum_residuals(o, s, first, last, interrupt);
            }
            first = last + 1;
        }
    };
    with_scratch_blocks(blocks, bytes, with_blocks);
}

}  // namespace

extern "C" void coxscore(int *n_obs, int *n_var, double *response, double *covar, int *strata,
                         double *risk, double *weights, int *method, double *resid,
                         double *work) {
    (void)work;
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing
    strata[n - 1] = 1;
    if (p == 0) return;
    const std::ptrdiff_t rows = n;
    for (std::ptrdiff_t k = 0; k < rows * p; ++k) resid[k] = 0;
    const Rows o{p, nullptr, response, response + rows, dmatrix(covar, n, p), risk, weights,
                 dmatrix(resid, n, p)};
    score_residuals(o, n, strata, *method != 0);
}

extern "C" void agscore(int *n_obs, int *n_var, double *response, double *covar, int *strata,
                        double *risk, double *weights, int *method, double *resid,
                        double *work) {
    (void)work;
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 1) return;  // outside the contract, or nothing to write
    const std::ptrdiff_t rows = n;
    const Rows o{p, response, response + rows, response + 2 * rows, dmatrix(covar, n, p), risk,
                 weights, dmatrix(resid, n, p)};
    score_residuals(o, n, strata, *method != 0);
}
