// Martingale residuals of a fitted Cox model: event_k - risk_k times the sum of
// the hazard increments of the event times at which k is at risk (the event
// increment h_d at k's own event time, h at the others).
//
//   coxmart  right-censored data by stratum and ascending time: one backward
//            pass parks each tied group's risk total, one forward pass walks
//            the groups with the cumulative hazard.
//   agmart   (start, stop] data in one order (by stratum, ascending stop,
//            events before censorings at equal stop): every event time
//            rescans the rest of its stratum twice.
//   agmart2  (start, stop] data from two index orders: a walk by decreasing
//            stop keeps the risk total by addition and removal, records each
//            event time and its increment in the caller's scratch, and at the
//            end of every stratum hands each observation the increments of the
//            event times strictly inside its interval.
//
// None allocates; none checks its preconditions.
#include "quorvan.h"
#include "../core/hazard.h"
#include "../core/interrupt.h"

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
        d += event[k];
        d_weight += event[k] * weights[k];
        d_risk += event[k] * risk[k] * weights[k];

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

// The increments of event time t, from the first scan over positions
// p .. last (the rest of p's stratum).
Increment scan_event_time(int p, int last, double t, double m, const double *start,
                          const double *stop, const int *event, const double *risk,
                          const double *weights) {
    double total = 0, d_weight = 0, d_risk = 0;
    int d = 0;
    for (int k = p; k <= last; ++k) {
        if (!(start[k] < t)) continue;
        const double r = risk[k] * weights[k];
        total += r;
        if (stop[k] == t && event[k] == 1) {
            ++d;
            d_weight += weights[k];
            d_risk += r;
        }
    }
    Increment inc;
    if (d > 0) add_hazard_terms(d, m, total, d_risk, d_weight / d, inc.h, inc.hd);
    return inc;
}

// ------------------------------------------------------------------ agmart2

// The walk over one index order needs these at every step.
struct TwoOrders {
    const double *start, *stop, *risk, *weights;
    const int *event, *sort_stop, *sort_start;
    double *resid;
    double *hazard_list;  // work[0 .. N - 1]
    double *time_list;    // work[N .. 2N - 1]
};

// At the end of a stratum (positions q0 .. end - 1 of the stop order, c event
// times listed in decreasing order): every observation receives the
// increments of the event times before its stop and after its start. The
// list decreases, so the walk for an observation ends at the first time at or
// before its start: each observation costs the event times inside its interval.
void sweep_stratum(const TwoOrders &o, int q0, int end, int c, InterruptCheck &interrupt) {
    int i = 0;
    for (int u = q0; u < end; ++u) {
        const int k = o.sort_stop[u];
        while (i < c && o.time_list[i] >= o.stop[k]) ++i;
        int w = i;
        for (; w < c && o.time_list[w] > o.start[k]; ++w)
            o.resid[k] -= o.risk[k] * o.hazard_list[w];
        interrupt.count(w - i + 1);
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

    InterruptCheck interrupt;
    int p = 0;
    while (p < n) {
        if (event[p] == 0) {
            ++p;
            continue;
        }
        const double t = stop[p];
        int last = p;  // the last observation of p's stratum
        while (strata[last] != 1) ++last;
        interrupt.count(2 * (last - p + 1));
        const Increment inc = scan_event_time(p, last, t, m, start, stop, event, risk, weights);

        // Second scan: subtract the increments; p moves past those stopping
        // at t (under the order, exactly the run that starts at p).
        const int first = p;
        for (int k = first; k <= last; ++k) {
            const bool stops_here = stop[k] == t;
            if (start[k] < t) resid[k] -= (stops_here && event[k] == 1 ? inc.hd : inc.h) * risk[k];
            if (stops_here) ++p;
        }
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
    const TwoOrders o{start, stop, risk, weights, event, sort_stop, sort_start,
                      resid, work, work + n_events};

    InterruptCheck interrupt;
    int p = 0, removed = 0, s = 0, q0 = 0, c = 0;
    double total = 0;
    while (p < n) {
        const int k = sort_stop[p];
        if (event[k] == 0) {
            total += risk[k] * weights[k];
            ++p;
        } else {
            const double t = stop[k];
            const int end = strata_end[s];

            // The tied group at t joins the risk set: positions p .. q - 1.
            double d_weight = 0, d_risk = 0;
            int d = 0;
            int q = p;
            do {
                const int kk = sort_stop[q];
                const double r = risk[kk] * weights[kk];
                total += r;
                if (event[kk] == 1) {
                    ++d;
                    d_risk += r;
                    d_weight += weights[kk];
                }
                ++q;
            } while (q < end && stop[sort_stop[q]] >= t);

            // Those whose start is at or after t leave it.
            for (; removed < end && start[sort_start[removed]] >= t; ++removed) {
                const int gone = sort_start[removed];
                total -= risk[gone] * weights[gone];
            }

            Increment inc;
            if (d > 0) add_hazard_terms(d, m, total, d_risk, d_weight / d, inc.h, inc.hd);
            o.time_list[c] = t;
            o.hazard_list[c] = inc.h;
            ++c;

            // Ties met earlier: the censorings at t that preceded its first event.
            for (int u = p - 1; u >= q0; --u) {
                const int kk = sort_stop[u];
                if (stop[kk] > t) break;
                resid[kk] -= risk[kk] * inc.h;
            }
            // Every member of the tied group, event or not, gets h_d.
            for (int u = p; u < q; ++u) {
                const int kk = sort_stop[u];
                resid[kk] -= risk[kk] * inc.hd;
            }
            p = q;
        }

        if (p == strata_end[s]) {  // the stratum ends; the next starts empty
            sweep_stratum(o, q0, p, c, interrupt);
            ++s;
            c = 0;
            total = 0;
            q0 = p;
            removed = p;
        }
    }
}
