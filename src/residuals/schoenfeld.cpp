// Schoenfeld residuals of a fitted Cox model on (start, stop] data: the
// covariate row of every event becomes itself minus the risk-weighted mean
// covariate vector of its risk set; tied events share one mean, the average
// of their Efron-corrected means (with the Breslow method simply A / R).
//
// The data stand by stratum, ascending stop, events before censorings at
// equal stop. The risk set of an event time t is the rows of its stratum
// with start < t <= stop. Instead of a forward scan per event time, each
// stratum's risk sets are built in one sweep by decreasing time
// (event_time_sweep.h), the risk total R and the sums A kept by adding a row
// at its stop and taking it out when the sweep passes its start: the rows
// that leave at a time are summed by that time as they enter (T x (n_var +
// 1) sums, those of one time side by side, fetched for the rows of the next
// time while the rows of this one enter), so the sweep reads every covariate
// row once, in order. A time's events are rows of that time's group, which
// the sweep has read for the last time once the time's mean is formed: they
// take their residuals then, in place.
//
// Arithmetic. A sum that a row enters and leaves again keeps the rounding of
// every value it held: with risk scores spanning many orders of magnitude, or
// covariates far from zero, a plain running sum loses the small risk sets
// entirely. So R and A are compensated (two-sum) sums, and A is taken over
// covariates centred on their means over the stratum (the mean is then the
// centre plus the mean of the centred values, and the residual the centred
// value less it): the mean stays the same mathematical value, each entering
// and leaving value is small, and no stratum's residuals depend on another
// stratum's rows. Whether a risk set is empty of weight is decided by a count
// of rows with a positive risk score, never by a difference of sums: such a
// set has R and A exactly 0, as the forward scan finds them. The sums of the
// events of one time are formed afresh, in increasing row order.
//
// Memory: scratch of the call (core/scratch.h), given back when it ends,
// O(n + T n_var) with T the largest number of event times of a stratum; work
// is used for the events' sums and the mean of the current time. Nothing is
// checked.
#include "../core/compensated.h"  // first: it turns off contraction for this file

#include "quorvan.h"
#include "../core/host.h"
#include "../core/prefetch.h"
#include "../core/risk_sums.h"
#include "../core/scratch.h"
#include "event_time_sweep.h"

#include <cstddef>

using namespace quorvan;

namespace {

// The three columns of the response block.
struct Intervals {
    const double *start;
    const double *stop;
    const double *event;  // exactly 0.0 censored, 1.0 event
};

// How far ahead the sweep asks for the covariate rows it is about to read.
constexpr int kRowsAhead = 64;

// The running sums of the risk set of the sweep, and what leaves it at each
// event time (by the index lo of the first event time after a row's start).
struct RiskSet {
    int n_var;
    const double *const *x;
    const double *risk;
    double *centre;        // the stratum's column means
    Compensated total;     // R
    Compensated *sum;      // A, over centred covariates
    int positive;          // rows at risk with a positive risk score
    // By lo, what the rows that leave at time lo take with them: their R and
    // then their A.
    LeavingSums leaving;

    // Centred on rows a .. b - 1, nothing at risk, nothing to leave at
    // times 0 .. T.
    void clear(int a, int b, int T) {
        for (int j = 0; j < n_var; ++j) {
            const double *column = x[j];
            double s = 0;
            for (int k = a; k < b; ++k) s += column[k];
            centre[j] = s / (b - a);
        }
        total = Compensated{0, 0};
        for (int j = 0; j < n_var; ++j) sum[j] = Compensated{0, 0};
        positive = 0;
        leaving.clear(T);
    }
    void enter(int k, int lo) {
        const double r = risk[k];
        // The sweep meets the rows mostly by decreasing index.
        if (k % 8 == 0 && k >= kRowsAhead) prefetch_row(x, n_var, k - kRowsAhead);
        Compensated *out = leaving.enter(lo, r);
        add(total, r);
        for (int j = 0; j < n_var; ++j) {
            const double v = (x[j][k] - centre[j]) * r;
            add(sum[j], v);
            add(out[j + 1], v);
        }
        positive += r > 0;
    }
    void leave(int lo) { leaving.take_out(lo, total, positive, sum); }
};

// The mean (less the centre) of event time t, its tied group rows first ..
// end - 1: the average over its d events of (A - f * EA) / (R - f * E), the
// e-th event with f = (e * m) / d. event_sum and sum are work segments.
void tied_mean(const Intervals &iv, const RiskSet &rs, int m, int first, int end, double t,
               double *event_sum, double *sum, double *mean) {
    const int p = rs.n_var;
    const double *const *x = rs.x;
    zero(event_sum, p);
    double event_total = 0;
    int d = 0;
    for (int i = first; i < end; ++i) {
        if (!(iv.start[i] < t && iv.stop[i] == t && iv.event[i] == 1.0)) continue;
        const double r = rs.risk[i];
        d += 1;
        event_total += r;
        for (int j = 0; j < p; ++j) event_sum[j] += (x[j][i] - rs.centre[j]) * r;
    }
    // An empty risk set has sums exactly 0.
    const bool empty = rs.positive == 0;
    const double total = empty ? 0 : value(rs.total);
    for (int j = 0; j < p; ++j) sum[j] = empty ? 0 : value(rs.sum[j]);

    zero(mean, p);
    for (int e = 0; e < d; ++e) {
        const double f = (static_cast<double>(e) * m) / d;
        const double scaled_denominator = (total - f * event_total) * d;
        for (int j = 0; j < p; ++j) mean[j] += (sum[j] - f * event_sum[j]) / scaled_denominator;
    }
}

// The risk set of the p covariate columns x and the risks, its sums laid out
// by `at` for strata of up to `most` event times.
RiskSet risk_set_in(ScratchLayout &at, int p, const double *const *x, const double *risk,
                    int most) {
    double *centre = at.take<double>(p);
    Compensated *sum = at.take<Compensated>(p);
    return RiskSet{p, x, risk, centre, Compensated{0, 0}, sum, 0,
                   leaving_sums_in(at, static_cast<std::size_t>(most) + 1, p + 1)};
}

// The residuals of one stratum, rows a .. b - 1, its event times found, in
// place in the covariate columns x; event_sum, sum and mean are work.
void sweep_stratum(const Intervals &iv, int m, int a, int b, EventTimes &et, RiskSet &rs,
                   double *const *x, double *event_sum, double *sum, double *mean) {
    const int p = rs.n_var;
    rs.clear(a, b, et.count);
    sweep_event_times(
        iv.start, b, et, [&](int k, int lo) { rs.enter(k, lo); },
        [&](int lo) { rs.leave(lo); },
        [&](int j) {
            const int first = et.group[j], end = group_end(iv.stop, et, j, b);
            tied_mean(iv, rs, m, first, end, et.time[j], event_sum, sum, mean);
            // Every event of t_j's tied group subtracts t_j's mean; the sweep
            // has read these rows for the last time.
            for (int i = first; i < end; ++i) {
                if (iv.event[i] != 1.0) continue;
                for (int l = 0; l < p; ++l) x[l][i] = (x[l][i] - rs.centre[l]) - mean[l];
            }
        },
        [&](int, int lo) { rs.leaving.ahead(lo); });
}

}  // namespace

extern "C" void coxscho(int *n_obs, int *n_var, double *response, double *covar, double *risk,
                        int *strata, int *method, double *work) {
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p <= 0) return;  // nothing to rewrite (or outside the contract)
    const int m = *method;

    const Intervals iv{response, response + static_cast<std::ptrdiff_t>(n),
                       response + 2 * static_cast<std::ptrdiff_t>(n)};
    double **x = dmatrix(covar, n, p);
    double *event_sum = work, *sum = work + p, *mean = work + 2 * static_cast<std::ptrdiff_t>(p);

    // The event times of each stratum in turn, and the rows' first event
    // times after their starts.
    const std::size_t len = static_cast<std::size_t>(n) + 1;
    ScratchLayout measured;
    event_times_in(measured, len, len);
    auto sweep_strata = [&](void *memory) {
        ScratchLayout at(memory);
        EventTimes et = event_times_in(at, len, len);
        int most = 0;  // event times of the stratum with the most
        for (int a = 0; a < n;) {
            const int b = stratum_end(strata, a, n);
            find_event_times(iv.stop, iv.event, a, b, et);
            most = et.count > most ? et.count : most;
            a = b;
        }
        if (most == 0) return;

        // The risk set's sums and what leaves it, for that stratum.
        ScratchLayout measured_sums;
        risk_set_in(measured_sums, p, x, risk, most);
        auto with_sums = [&](void *sums_memory) {
            ScratchLayout at_sums(sums_memory);
            RiskSet rs = risk_set_in(at_sums, p, x, risk, most);
            for (int a = 0; a < n;) {
                const int b = stratum_end(strata, a, n);
                find_event_times(iv.stop, iv.event, a, b, et);
                if (et.count > 0) sweep_stratum(iv, m, a, b, et, rs, x, event_sum, sum, mean);
                a = b;
            }
        };
        with_scratch(measured_sums.bytes(), with_sums);
    };
    with_scratch(measured.bytes(), sweep_strata);
}
