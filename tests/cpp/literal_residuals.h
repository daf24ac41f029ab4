// The residual routines as their definitions walk them: agmart rescanning
// the rest of its stratum twice per event time, agmart2 with its sweep over
// every listed event time at each stratum's end, coxscho and coxdetail
// rebuilding each risk set by a forward scan. These transcriptions, kept
// verbatim from the walking implementations, are the oracle the linear
// routines are compared with (tests/cpp/test_residuals_linear.cpp).
//
// Rows of weight 0 follow the library's rule: they are none of their time's
// events (d, W, E, the Efron numbering), an observer's event takes the full
// increment h at its own time, and in coxdetail they are not counted at
// risk and a time whose events all have weight 0 has no entry.
#ifndef QUORVAN_TEST_LITERAL_RESIDUALS_H
#define QUORVAN_TEST_LITERAL_RESIDUALS_H

#include "quorvan.h"
#include "core/covariates.h"
#include "core/hazard.h"
#include "core/host.h"
#include "core/risk_sums.h"

#include <cstddef>

namespace literal_residuals {

namespace martingale {

using namespace quorvan;

namespace walk {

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
        if (stop[k] == t && event[k] == 1 && weights[k] != 0) {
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
void sweep_stratum(const TwoOrders &o, int q0, int end, int c) {
    int i = 0;
    for (int u = q0; u < end; ++u) {
        const int k = o.sort_stop[u];
        while (i < c && o.time_list[i] >= o.stop[k]) ++i;
        for (int w = i; w < c && o.time_list[w] > o.start[k]; ++w)
            o.resid[k] -= o.risk[k] * o.hazard_list[w];
    }
}

}  // namespace walk
using namespace walk;

inline void agmart(int *n_obs, int *method, double *start, double *stop, int *event,
                       double *risk, double *weights, int *strata, double *resid) {
    const int n = *n_obs;
    if (n < 1) return;  // outside the contract: touch nothing
    const double m = *method;
    strata[n - 1] = 1;
    for (int k = 0; k < n; ++k) resid[k] = event[k];

    int p = 0;
    while (p < n) {
        if (event[p] == 0) {
            ++p;
            continue;
        }
        const double t = stop[p];
        int last = p;  // the last observation of p's stratum
        while (strata[last] != 1) ++last;
        const Increment inc = scan_event_time(p, last, t, m, start, stop, event, risk, weights);

        // Second scan: subtract the increments; p moves past those stopping
        // at t (under the order, exactly the run that starts at p).
        const int first = p;
        for (int k = first; k <= last; ++k) {
            const bool stops_here = stop[k] == t;
            const bool own_event = stops_here && event[k] == 1 && weights[k] != 0;
            if (start[k] < t) resid[k] -= (own_event ? inc.hd : inc.h) * risk[k];
            if (stops_here) ++p;
        }
    }
}

inline void agmart2(int *n_obs, int *method, double *start, double *stop, int *event,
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
                if (event[kk] == 1 && weights[kk] != 0) {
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
            // Every member of the tied group, event or not, gets h_d; one of
            // weight 0 is none of its events and gets h.
            for (int u = p; u < q; ++u) {
                const int kk = sort_stop[u];
                resid[kk] -= risk[kk] * (weights[kk] != 0 ? inc.hd : inc.h);
            }
            p = q;
        }

        if (p == strata_end[s]) {  // the stratum ends; the next starts empty
            sweep_stratum(o, q0, p, c);
            ++s;
            c = 0;
            total = 0;
            q0 = p;
            removed = p;
        }
    }
}

}  // namespace martingale

namespace schoenfeld {

using namespace quorvan;

namespace walk {

// The three columns of the response block.
struct Intervals {
    const double *start;
    const double *stop;
    const double *event;  // exactly 0.0 censored, 1.0 event
};

// The sums of one event time, over the caller's work segments.
struct EventTimeSums {
    double *sum;        // A: risk-weighted covariate sums of the risk set
    double *event_sum;  // EA: the same over the events at t
    double *mean;       // the mean every event at t subtracts
    double total;       // R: risk total of the risk set
    double event_total; // E: risk total of the events at t
    int events;         // d: number of events at t
};

// The risk set of t: rows from first to the end of first's stratum whose
// interval opened before t; the events at t among them.
void scan_risk_set(const Intervals &iv, const double *const *x, const double *risk,
                   const int *strata, int n, int p, int first, double t, EventTimeSums &s) {
    zero(s.sum, p);
    zero(s.event_sum, p);
    s.total = 0;
    s.event_total = 0;
    s.events = 0;
    for (int i = first; i < n; ++i) {
        if (iv.start[i] < t) {
            const double r = risk[i];
            s.total += r;
            for (int j = 0; j < p; ++j) s.sum[j] += x[j][i] * r;
            if (iv.stop[i] == t && iv.event[i] == 1.0) {
                s.events += 1;
                s.event_total += r;
                for (int j = 0; j < p; ++j) s.event_sum[j] += x[j][i] * r;
            }
        }
        if (strata[i] == 1) break;
    }
}

// The mean of the tied group: the average over its d events of
// (A - f * EA) / (R - f * E), the e-th event with f = (e * m) / d.
void average_tied_means(int p, int method, EventTimeSums &s) {
    zero(s.mean, p);
    const int d = s.events;
    for (int e = 0; e < d; ++e) {
        const double f = (static_cast<double>(e) * method) / d;
        const double scaled_denominator = (s.total - f * s.event_total) * d;
        for (int j = 0; j < p; ++j)
            s.mean[j] += (s.sum[j] - f * s.event_sum[j]) / scaled_denominator;
    }
}

// The tied group walked from its first event row while stop equals t, ending
// also at the last row of the stratum: each event row subtracts the mean.
// Row first always belongs to the walk, so the walk always moves on. Returns
// the first row not walked.
int subtract_mean_from_events(const Intervals &iv, double *const *x, const int *strata, int n,
                              int p, int first, double t, const double *mean) {
    int i = first;
    do {
        if (iv.event[i] == 1.0)
            for (int j = 0; j < p; ++j) x[j][i] -= mean[j];
        ++i;
    } while (i < n && strata[i - 1] != 1 && iv.stop[i] == t);
    return i;
}

}  // namespace walk
using namespace walk;

inline void coxscho(int *n_obs, int *n_var, double *response, double *covar, double *risk,
                        int *strata, int *method, double *work) {
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing
    const int m = *method;

    const Intervals iv{response, response + static_cast<std::ptrdiff_t>(n),
                       response + 2 * static_cast<std::ptrdiff_t>(n)};
    double **x = dmatrix(covar, n, p);
    EventTimeSums sums{work, work + p, work + 2 * static_cast<std::ptrdiff_t>(p), 0, 0, 0};

    int pos = 0;
    while (pos < n) {
        if (iv.event[pos] == 0.0) {
            ++pos;
            continue;
        }
        const double t = iv.stop[pos];
        scan_risk_set(iv, x, risk, strata, n, p, pos, t, sums);
        average_tied_means(p, m, sums);
        pos = subtract_mean_from_events(iv, x, strata, n, p, pos, t, sums.mean);
    }
}

}  // namespace schoenfeld

namespace detail {

using namespace quorvan;

namespace walk {

// The rows as the caller hands them. The response columns, risk and weights
// are also the destinations of the per-time scalars, written only at rows
// that no later scan reads.
struct Rows {
    int n;
    const double *start;
    const double *stop;
    const double *event;  // 1 event, 0 censored
    const int *strata;    // 1 on the last row of each stratum
    const double *risk;
    const double *weights;
};

// The sums of one event time: the shared risk-set sums (covariate sums in
// work segments 3 and 4; the cross products packed in transient memory, so
// segments 1 and 2 are not used) and the column means of the centring in
// segment 5.
struct DetailSums {
    RiskSetSums sets;
    double *centre;

    void clear() const {
        sets.clear_risk_set();
        sets.clear_events();
    }
};

DetailSums detail_sums(double *work, int p) {
    double *vectors = work + 2 * static_cast<std::ptrdiff_t>(p) * p;
    return DetailSums{risk_set_sums(p, vectors, vectors + p), vectors + 2 * p};
}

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
    void clear() const {
        zero(means ? means[0] : nullptr, rows * n_var);
        zero(score ? score[0] : nullptr, rows * n_var);
        zero(info, rows * n_var * n_var);
    }
};

// One event time and what its scan and walk accumulate.
struct EventTime {
    double t;
    double total;        // R: sum of v over the risk set
    double event_total;  // E: sum of v over the event rows at t
    double wbar;         // mean case weight of the event rows
    int events;          // D
    int at_risk;
    double hazard;       // h
    double variance;     // s
    int end;             // one past the last row walked
};

// The risk set of t: rows from first to the end of first's stratum (or the
// last row) with start < t, v = risk * weight; the event rows at t among them.
EventTime scan_risk_set(const Rows &r, const double *const *x, const DetailSums &s, int first) {
    EventTime et{r.stop[first], 0, 0, 0, 0, 0, 0, 0, first};
    s.clear();
    double event_weight = 0;
    for (int q = first; q < r.n; ++q) {
        if (r.start[q] < et.t) {
            const double v = r.risk[q] * r.weights[q];
            if (r.weights[q] != 0) et.at_risk += 1;
            et.total += v;
            if (r.stop[q] == et.t && r.event[q] == 1 && r.weights[q] != 0) {
                et.events += 1;
                et.event_total += v;
                event_weight += r.weights[q];
                s.sets.add_event(x, q, v);
            } else {
                s.sets.add(x, q, v);
            }
        }
        if (r.strata[q] == 1) break;
    }
    et.wbar = et.events > 0 ? event_weight / et.events : 0;
    return et;
}

// One event row q, the e-th of the walk, of event time i: its hazard and
// variance terms, and, when time i has a place in the blocks, its shares of
// the mean, the score and the information.
void add_tied_event(const Rows &r, const double *const *x, const DetailSums &s,
                    const TimeBlocks &out, double m, int i, int q, int e, EventTime &et) {
    const RiskSetSums &sets = s.sets;
    const int p = sets.n_var;
    const double f = m * e / et.events;
    const double B = et.total - f * et.event_total;
    et.hazard += et.wbar / B;
    et.variance += (et.wbar * et.wbar) / (B * B);
    if (!out.has(i)) return;

    for (int l = 0; l < p; ++l) {
        sets.adjusted[l] = sets.sum[l] - f * sets.event_sum[l];
        sets.xbar[l] = sets.adjusted[l] / B;
    }
    for (int l = 0; l < p; ++l) {
        out.means[l][i] += (sets.xbar[l] + s.centre[l]) / et.events;
        out.score[l][i] += r.weights[q] * x[l][q] - et.wbar * sets.xbar[l];
    }
    double *block = out.info_block(i);
    for (int l = 0; l < p; ++l) {
        const double *c = sets.cross + triangle_row(l);
        const double *c2 = sets.event_cross + triangle_row(l);
        for (int j = 0; j <= l; ++j) {
            const double u =
                et.wbar * ((c[j] - f * c2[j]) - sets.adjusted[j] * sets.xbar[l]) / B;
            block[static_cast<std::ptrdiff_t>(j) * p + l] += u;
            if (j < l) block[static_cast<std::ptrdiff_t>(l) * p + j] += u;
        }
    }
}

// The tied group of time i walked from its first event row while stop
// equals t, ending also after the last row of the stratum. The first row
// always belongs to the walk, so the walk always moves on.
void walk_ties(const Rows &r, const double *const *x, const DetailSums &s,
               const TimeBlocks &out, double m, int i, EventTime &et) {
    int q = et.end;
    int e = 0;
    do {
        if (r.event[q] == 1 && r.weights[q] != 0) add_tied_event(r, x, s, out, m, i, q, e++, et);
        ++q;
    } while (q < r.n && r.strata[q - 1] != 1 && r.stop[q] == et.t);
    et.end = q;
}

// The per-time scalars of time i, into row i of the in-out vectors.
void write_scalars(int n, int i, const EventTime &et, double *response, double *risk,
                   double *weights) {
    response[i] = et.events;
    response[n + static_cast<std::ptrdiff_t>(i)] = et.at_risk;
    response[2 * static_cast<std::ptrdiff_t>(n) + i] = et.hazard;
    risk[i] = et.end;
    weights[i] = et.variance;
}

}  // namespace walk
using namespace walk;

inline void coxdetail(int *n_obs, int *n_var, int *n_event_times, double *response,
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
    const DetailSums sums = detail_sums(work, p);

    center_covariates(covar, n, p, sums.centre);
    out.clear();

    int i = 0;
    int k = 0;
    while (k < n) {
        if (rows.event[k] == 0) {
            ++k;
            continue;
        }
        EventTime et = scan_risk_set(rows, x, sums, k);
        walk_ties(rows, x, sums, out, m, i, et);
        k = et.end;
        if (et.events == 0) continue;  // its events all have weight 0: no event time
        write_scalars(n, i, et, response, risk, weights);
        ++i;
    }
    *n_event_times = i;
}

}  // namespace detail

}  // namespace literal_residuals

#endif
