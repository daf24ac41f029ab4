// Martingale residuals of a fitted Cox model: event_k - risk_k times the sum of
// the hazard increments of the event times at which k is at risk (the event
// increment h_d at k's own event time, h at the others).
//
//   coxmart  right-censored data by stratum and ascending time: one backward
//            pass parks each tied group's risk total, one forward pass walks
//            the groups with the cumulative hazard.
//   agmart   (start, stop] data in one order (by stratum, ascending stop,
//            events before censorings at equal stop): the risk totals of a
//            stratum's event times come from one sweep by decreasing time
//            (event_time_sweep.h); each row then takes the sum of the
//            increments strictly inside its interval as a difference of
//            prefix sums over the event times (its start found through the
//            sweep's buckets of the times), plus the increment of its own
//            stop time. n log T at most.
//   agmart2  (start, stop] data from two index orders, copied once per call
//            into the stop order (the order by start is read from records
//            of the observations as the walk goes): a walk by decreasing
//            stop keeps the risk total by addition and removal, records each
//            event time and its increment in the caller's scratch (and, for
//            each removed row, how many times were listed before it left),
//            and at the end of every stratum hands each observation the
//            increments of the event times strictly inside its interval,
//            again as a difference of prefix sums over the listed times.
//            Linear in n_obs.
//
// Arithmetic. agmart's risk total is a running sum that rows enter and leave,
// and the prefix sums are differenced: with risk scores spanning many orders
// of magnitude plain sums would leave only their rounding, so both are
// compensated (two-sum) sums, and the residual event - risk * H is formed
// with one rounding from the compensated H. A risk set without a row of
// positive risk x weight (decided by a count, never by a difference of sums)
// has no defined increment (0 / 0): its event time contributes exactly 0,
// and nothing undefined enters a prefix sum, where it would reach every later
// row. agmart2 keeps its walk's plain running total as defined, with the same
// count deciding an empty risk set.
//
// Rows of weight 0 are observers: they add nothing to any risk total and are
// none of their time's d events (d, W, E and the Efron numbering run over
// the rows of positive weight), so the increments are those of the data
// without them. Their own residual is still event - risk * (hazard sum),
// where an observer's event takes the full increment h at its own time, as
// a censoring there would.
//
// coxmart uses no memory beyond the caller's vectors; agmart and agmart2 take
// O(n) scratch from R's transient allocator. None checks its preconditions.
#include "../core/compensated.h"  // first: it turns off contraction for this file

#include "quorvan.h"
#include "../core/hazard.h"
#include "../core/host.h"
#include "event_time_sweep.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

using namespace quorvan;

namespace {

// ------------------------------------------------------------------ coxmart

// The backward pass: each tied group's risk total (its members and all later
// observations of the stratum) is parked at its first member, 0 at the other
// members. Returns the last total, that of the first stratum.
double park_group_risk_totals(int n, const double *time, const int *strata, const double *risk,
                              const double *weights, double *resid) {
    double total = 0;
    for (int k = n - 1; k >= 0; --k) {
        if (strata[k] == 1) total = 0;
        total += risk[k] * weights[k];
        const bool starts_group = k == 0 || strata[k - 1] == 1 || time[k - 1] != time[k];
        resid[k] = starts_group ? total : 0;
    }
    return total;
}

// The forward pass over the tied groups with the cumulative hazard H of the
// stratum. Each member's residual subtracts H through its own group.
void subtract_cumulative_hazard(int n, bool efron, const double *time, const int *event,
                                const int *strata, const double *risk, const double *weights,
                                double denom, double *resid) {
    double cumhaz = 0;
    double d_weight = 0, d_risk = 0;  // W and E of the current group
    int d = 0;
    int first = 0;  // first member of the current group
    for (int k = 0; k < n; ++k) {
        // A parked 0 cannot be told from a member's 0: such a group keeps the
        // previous group's denominator.
        if (resid[k] != 0) denom = resid[k];
        resid[k] = event[k];
        if (weights[k] != 0) {  // a row of weight 0 is none of the group's events
            d += event[k];
            d_weight += event[k] * weights[k];
            d_risk += event[k] * risk[k] * weights[k];
        }

        const bool ends_group = strata[k] == 1 || time[k + 1] != time[k];
        if (!ends_group) continue;

        if (d < 2 || !efron) {
            // Breslow path (also every group with a single event). A group
            // without events is no event time and adds nothing.
            if (d > 0) cumhaz += d_weight / denom;
            for (int i = first; i <= k; ++i) resid[i] -= risk[i] * cumhaz;
        } else {
            // Efron path: the fraction is e / d whatever the method value.
            double cumhaz_event = cumhaz;
            add_hazard_terms(d, 1.0, denom, d_risk, d_weight / d, cumhaz, cumhaz_event);
            for (int i = first; i <= k; ++i) {
                if (event[i] == 0)
                    resid[i] = -risk[i] * cumhaz;
                else if (weights[i] == 0)  // an observer: the full increment
                    resid[i] -= risk[i] * cumhaz;
                else
                    resid[i] -= risk[i] * cumhaz_event;
            }
        }
        first = k + 1;
        d = 0;
        d_weight = d_risk = 0;
        if (strata[k] == 1) cumhaz = 0;
    }
}

// ------------------------------------------------------------------- agmart

struct Increment {
    double h = 0;   // for those at risk without an event at t
    double hd = 0;  // for the events at t
};

// The increments of an event time from its risk total, a count of its rows
// with positive risk x weight, and its tied group (rows first .. end - 1):
// the events among them give d, W and E, added in increasing row order.
Increment tied_increments(int first, int end, double t, double m, int positive,
                          const Compensated &total, const double *stop, const int *event,
                          const double *risk, const double *weights) {
    double d_weight = 0, d_risk = 0;
    int d = 0;
    for (int k = first; k < end; ++k) {
        if (stop[k] == t && event[k] == 1 && weights[k] != 0) {
            ++d;
            d_weight += weights[k];
            d_risk += risk[k] * weights[k];
        }
    }
    Increment inc;
    // No weight at risk: 0 / 0, no increment.
    if (d > 0 && positive > 0)
        add_hazard_terms(d, m, value(total), d_risk, d_weight / d, inc.h, inc.hd);
    return inc;
}

// Prefix sums over the increments h[0 .. c - 1] of a stratum's event times:
// prefix[w] the compensated sum of the finite ones before w, undefined[w] the
// number of the others before w. An increment that is not finite (a
// denominator R - f E of 0 or below 0 with a doubled fraction, an overflow)
// stays out of the sums, where it would reach every row with a later
// interval; the few rows at risk at it take their increments one by one.
void build_prefix(const double *h, int c, Compensated *prefix, int *undefined) {
    prefix[0] = Compensated{0, 0};
    undefined[0] = 0;
    for (int w = 0; w < c; ++w) {
        prefix[w + 1] = prefix[w];
        undefined[w + 1] = undefined[w];
        if (std::isfinite(h[w]))
            add(prefix[w + 1], h[w]);
        else
            ++undefined[w + 1];
    }
}

// resid - risk * (h[from] + ... + h[to - 1]): with one rounding from the
// prefix sums, or, when one of them is not finite, subtracted one by one in
// the order of the list as the walk does.
double subtract_increments(double resid, double risk, const double *h, int from, int to,
                           const Compensated *prefix, const int *undefined) {
    if (undefined[to] != undefined[from]) {
        for (int w = from; w < to; ++w) resid -= h[w] * risk;
        return resid;
    }
    return -product_minus(risk, difference(prefix[to], prefix[from]), compensated(resid));
}

// What leaves agmart's risk set at each event time, by the index lo of the
// first event time after a row's start: its risk x weight total and its rows
// of positive risk x weight, summed as the rows enter.
struct Leaving {
    LeavingSums sums;  // of width 1
    int *lo;         // lo of each row, or T when no event time lies in its interval
    int *undefined;  // build_prefix's count of increments that are not finite
};

// The residuals of one stratum, rows a .. b - 1, its event times found.
// h and hd (T values each) receive the increments, prefix (T + 1 values) the
// compensated prefix sums of h.
void agmart_stratum(int b, double m, const double *start, const double *stop, const int *event,
                    const double *risk, const double *weights, EventTimes &et, Leaving leaving,
                    double *h, double *hd, Compensated *prefix, double *resid) {
    leaving.sums.clear(et.count);
    for (int k = et.group[0]; k < b; ++k) leaving.lo[k] = et.count;
    Compensated total{0, 0};  // R of the sweep
    int positive = 0;
    sweep_event_times(
        start, b, et,
        [&](int k, int lo) {
            const double v = risk[k] * weights[k];
            leaving.lo[k] = lo;
            add(total, v);
            positive += v > 0;
            leaving.sums.enter(lo, v);
        },
        [&](int lo) { leaving.sums.take_out(lo, total, positive, nullptr); },
        [&](int j) {
            const Increment inc =
                tied_increments(et.group[j], group_end(stop, et, j, b), et.time[j], m, positive,
                                total, stop, event, risk, weights);
            h[j] = inc.h;
            hd[j] = inc.hd;
        });

    const int T = et.count;
    build_prefix(h, T, prefix, leaving.undefined);
    // Rows group[j] .. group[j + 1] - 1 stop at or after t_j and before t_{j+1}:
    // the increments inside their interval, then that of t_j (hd for an event
    // at t_j, h otherwise), last as in the walk.
    for (int j = 0; j < T; ++j) {
        for (int k = et.group[j]; k < et.group[j + 1]; ++k) {
            const int lo = leaving.lo[k];
            if (lo > j) continue;  // no event time inside its interval
            const double e = event[k];
            if (stop[k] != et.time[j]) {
                resid[k] = subtract_increments(e, risk[k], h, lo, j + 1, prefix, leaving.undefined);
                continue;
            }
            const double own = event[k] == 1 && weights[k] != 0 ? hd[j] : h[j];
            if (leaving.undefined[j] != leaving.undefined[lo] || !std::isfinite(own)) {
                resid[k] = subtract_increments(e, risk[k], h, lo, j, prefix, leaving.undefined) -
                           own * risk[k];
                continue;
            }
            Compensated hazard = difference(prefix[j], prefix[lo]);
            add(hazard, own);
            resid[k] = -product_minus(risk[k], hazard, compensated(e));
        }
    }
}

// ------------------------------------------------------------------ agmart2

// What the walk reads of one observation out of order, in one cache line
// (records of 32 bytes on a 32-byte boundary): the gather into the stop
// order reads its stop, risk and weight, and leaves in their place what the
// walk's removals read later in the order by start, next to the start: the
// observation's position in the stop order and its risk x weight.
struct Observation {
    double start;
    union {
        double stop;
        int position;
    };
    double risk;
    union {
        double weight;
        double risk_weight;
    };
};

// The observations as the walk reads them, laid out once per call: position
// q of the stop order holds observation sort_stop[q]. The observations are
// read out of order once each by the gather that fills these and once by
// the walk's removals (the records, in the order of sort_start); the walk
// and the sweeps read the rest in sequence, only a removal writes out of
// order (first_after of the removed row's position), and each residual goes
// to its observation once, as the sweep at the end of its stratum completes
// it. (A removal order laid out in full beforehand, as the stop order is,
// was measured slower at 10^6 rows: three more vectors of n values, each
// written and read once, and fresh pages for them on every call.)
struct StopOrder {
    double *stop, *risk, *weight;  // by stop-order position
    double *resid;     // the residual of each position, as it accrues: its
                       // event code until the walk reaches it
    int *first_after;  // the number of listed event times after its start
    const Observation *obs;  // by observation, after the gather
    const int *sort_start;
    int n;
    double *hazard_list;  // work[0 .. N - 1]
    double *time_list;    // work[N .. 2N - 1]

    // The record of the observation at place r of the removal order.
    const Observation &removal(int r) const { return obs[sort_start[r]]; }
    // Its position in the stop order (0 for an observation missing from
    // sort_stop, outside the contract: never outside the arrays).
    int position_of_removal(int r) const {
        const int q = removal(r).position;
        return q >= 0 && q < n ? q : 0;
    }
};

template <class T>
T *transient(int count) {
    return reinterpret_cast<T *>(R_alloc(count > 0 ? count : 1, sizeof(T)));
}

// n records on a 32-byte boundary (one spare record's room to move to it).
Observation *aligned_observations(int n) {
    char *raw = R_alloc(static_cast<std::size_t>(n) + 1, sizeof(Observation));
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
    return reinterpret_cast<Observation *>(raw + (32 - at % 32) % 32);
}

// The gather, the removals and the scatters go through the orders to places
// anywhere in the vectors, and ask the cache for a place this many steps
// ahead while they handle the current one.
constexpr int kGatherAhead = 16;

StopOrder stop_order(int n, const double *start, const double *stop, const int *event,
                     const int *sort_stop, const int *sort_start, const double *risk,
                     const double *weights, double *work, int n_events) {
    Observation *obs = aligned_observations(n);
    StopOrder o{transient<double>(n), transient<double>(n), transient<double>(n),
                transient<double>(n), transient<int>(n),    obs,
                sort_start,           n,                    work,
                work + n_events};
    for (int k = 0; k < n; ++k) {
        obs[k].start = start[k];
        obs[k].stop = stop[k];
        obs[k].risk = risk[k];
        obs[k].weight = weights[k];
    }
    for (int q = 0; q < n; ++q) {
        if (q + kGatherAhead < n) {
            prefetch_for_write(obs + sort_stop[q + kGatherAhead]);
            prefetch(event + sort_stop[q + kGatherAhead]);
        }
        const int k = sort_stop[q];
        Observation &ob = obs[k];
        o.stop[q] = ob.stop;
        o.risk[q] = ob.risk;
        o.weight[q] = ob.weight;
        o.resid[q] = event[k];
        o.first_after[q] = n_events;  // not removed in the walk: every listed time
        ob.risk_weight = ob.risk * ob.weight;
        ob.position = q;
    }
    return o;
}

// At the end of a stratum (positions q0 .. end - 1 of the stop order, c event
// times listed in decreasing order): every observation receives the
// increments of the event times before its stop and after its start. The
// listed times before its stop begin at an index i that only moves forward
// along the stop order; those after its start are the first first_after of
// the list, recorded when the walk removed it (the list's length then: the
// times listed before are after its start, the later ones at or before it),
// or all c when it stayed to the end. Their sum is the difference of two
// compensated prefix sums of the hazard list (prefix, c + 1 values),
// subtracted with one rounding. Each residual is then complete and goes to
// its observation, resid[sort_stop[u]].
void sweep_stratum(const StopOrder &o, int q0, int end, int c, Compensated *prefix,
                   int *undefined, const int *sort_stop, double *resid) {
    build_prefix(o.hazard_list, c, prefix, undefined);
    int i = 0;
    for (int u = q0; u < end; ++u) {
        if (u + kGatherAhead < end) prefetch_for_write(resid + sort_stop[u + kGatherAhead]);
        while (i < c && o.time_list[i] >= o.stop[u]) ++i;
        const int after = o.first_after[u] < c ? o.first_after[u] : c;
        const int last = after > i ? after : i;
        resid[sort_stop[u]] =
            last > i ? subtract_increments(o.resid[u], o.risk[u], o.hazard_list, i, last, prefix,
                                           undefined)
                     : o.resid[u];
        if (((u - q0) & 0xFFFF) == 0xFFFF) R_CheckUserInterrupt();
    }
}

}  // namespace

extern "C" void coxmart(int *n_obs, int *method, double *time, int *event, int *strata,
                        double *risk, double *weights, double *resid) {
    const int n = *n_obs;
    if (n < 1) return;  // outside the contract: touch nothing
    strata[n - 1] = 1;
    const double last_total = park_group_risk_totals(n, time, strata, risk, weights, resid);
    subtract_cumulative_hazard(n, *method != 0, time, event, strata, risk, weights, last_total,
                               resid);
}

extern "C" void agmart(int *n_obs, int *method, double *start, double *stop, int *event,
                       double *risk, double *weights, int *strata, double *resid) {
    const int n = *n_obs;
    if (n < 1) return;  // outside the contract: touch nothing
    const double m = *method;
    strata[n - 1] = 1;
    for (int k = 0; k < n; ++k) resid[k] = event[k];

    // Scratch for the largest stratum: event times, increments, prefix sums.
    EventTimes et = event_times_scratch(n);
    const std::size_t len = static_cast<std::size_t>(n) + 1;
    double *h = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
    double *hd = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
    Compensated *prefix = reinterpret_cast<Compensated *>(R_alloc(len, sizeof(Compensated)));
    const Leaving leaving{leaving_sums_scratch(len, 1),
                          reinterpret_cast<int *>(R_alloc(len, sizeof(int))),
                          reinterpret_cast<int *>(R_alloc(len, sizeof(int)))};
    for (int a = 0; a < n;) {
        const int b = stratum_end(strata, a, n);
        find_event_times(stop, event, a, b, et);
        if (et.count > 0)
            agmart_stratum(b, m, start, stop, event, risk, weights, et, leaving, h, hd, prefix,
                           resid);
        a = b;
    }
}

extern "C" void agmart2(int *n_obs, int *method, double *start, double *stop, int *event,
                        void * /* spare */, int *strata_end, int *sort_stop, int *sort_start,
                        double *risk, double *weights, double *resid, double *work) {
    const int n = *n_obs;
    if (n < 1) return;
    const double m = *method;
    int n_events = 0;
    for (int k = 0; k < n; ++k) {
        resid[k] = event[k];
        n_events += event[k];
    }
    const StopOrder o =
        stop_order(n, start, stop, event, sort_stop, sort_start, risk, weights, work, n_events);

    // Prefix sums of the hazard list of a stratum (up to N + 1 values).
    const std::size_t listed = static_cast<std::size_t>(n_events) + 1;
    Compensated *prefix = reinterpret_cast<Compensated *>(R_alloc(listed, sizeof(Compensated)));
    int *undefined = reinterpret_cast<int *>(R_alloc(listed, sizeof(int)));

    // The walk by decreasing stop over the positions q of the stop order.
    int p = 0, removed = 0, s = 0, q0 = 0, c = 0;
    double total = 0;
    int positive = 0;  // observations in the risk set with positive risk x weight
    while (p < n) {
        if (o.resid[p] == 0) {  // a censoring
            const double r = o.risk[p] * o.weight[p];
            total += r;
            positive += r > 0;
            ++p;
        } else {
            const double t = o.stop[p];
            const int end = strata_end[s];

            // The tied group at t joins the risk set: positions p .. q - 1.
            double d_weight = 0, d_risk = 0;
            int d = 0;
            int q = p;
            do {
                const double r = o.risk[q] * o.weight[q];
                total += r;
                positive += r > 0;
                if (o.resid[q] == 1 && o.weight[q] != 0) {  // an event
                    ++d;
                    d_risk += r;
                    d_weight += o.weight[q];
                }
                ++q;
            } while (q < end && o.stop[q] >= t);

            // Those whose start is at or after t leave it; the c times listed
            // so far are the ones after their start.
            for (; removed < end && o.removal(removed).start >= t; ++removed) {
                if (removed + 2 * kGatherAhead < n) prefetch(&o.removal(removed + 2 * kGatherAhead));
                if (removed + kGatherAhead < n)
                    prefetch_for_write(o.first_after + o.position_of_removal(removed + kGatherAhead));
                const double gone = o.removal(removed).risk_weight;
                total -= gone;
                positive -= gone > 0;
                o.first_after[o.position_of_removal(removed)] = c;
            }

            // No weight at risk: 0 / 0, no increment (and none in the list).
            Increment inc;
            if (d > 0 && positive > 0) add_hazard_terms(d, m, total, d_risk, d_weight / d, inc.h, inc.hd);
            o.time_list[c] = t;
            o.hazard_list[c] = inc.h;
            ++c;

            // Ties met earlier: the censorings at t that preceded its first event.
            for (int u = p - 1; u >= q0; --u) {
                if (o.stop[u] > t) break;
                o.resid[u] -= o.risk[u] * inc.h;
            }
            // Every member of the tied group, event or not, gets h_d; one of
            // weight 0 is none of its events and gets h.
            for (int u = p; u < q; ++u) o.resid[u] -= o.risk[u] * (o.weight[u] != 0 ? inc.hd : inc.h);
            p = q;
        }

        if (p == strata_end[s]) {  // the stratum ends; the next starts empty
            sweep_stratum(o, q0, p, c, prefix, undefined, sort_stop, resid);
            ++s;
            c = 0;
            total = 0;
            positive = 0;
            q0 = p;
            removed = p;
        }
    }
    // Positions past the last stratum's end (strata_end not ending at n_obs,
    // outside the contract) keep what the walk gave them.
    for (int q = q0; q < n; ++q) resid[sort_stop[q]] = o.resid[q];
}
