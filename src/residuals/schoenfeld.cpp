// Schoenfeld residuals of a fitted Cox model on (start, stop] data: the
// covariate row of every event becomes itself minus the risk-weighted mean
// covariate vector of its risk set; tied events share one mean, the average
// of their Efron-corrected means (with the Breslow method simply A / R).
//
// The data stand by stratum, ascending stop, events before censorings at
// equal stop. Each event time rebuilds its risk set by a forward scan from its
// first event row to the end of its stratum, then rewrites the event rows of
// its tied group in place. Rows rewritten at one time have a stop below every
// later event time, so no later scan reads them. Nothing is allocated beyond
// the matrix view; nothing is checked.
#include "quorvan.h"
#include "../core/interrupt.h"
#include "../core/risk_sums.h"

#include <cstddef>

using namespace quorvan;

namespace {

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
// Returns the number of rows scanned.
int scan_risk_set(const Intervals &iv, const double *const *x, const double *risk,
                  const int *strata, int n, int p, int first, double t, EventTimeSums &s) {
    zero(s.sum, p);
    zero(s.event_sum, p);
    s.total = 0;
    s.event_total = 0;
    s.events = 0;
    int i = first;
    for (; i < n; ++i) {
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
    return i - first + 1;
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

}  // namespace

extern "C" void coxscho(int *n_obs, int *n_var, double *response, double *covar, double *risk,
                        int *strata, int *method, double *work) {
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing
    const int m = *method;

    const Intervals iv{response, response + static_cast<std::ptrdiff_t>(n),
                       response + 2 * static_cast<std::ptrdiff_t>(n)};
    double **x = dmatrix(covar, n, p);
    EventTimeSums sums{work, work + p, work + 2 * static_cast<std::ptrdiff_t>(p), 0, 0, 0};

    InterruptCheck interrupt;
    int pos = 0;
    while (pos < n) {
        if (iv.event[pos] == 0.0) {
            ++pos;
            continue;
        }
        const double t = iv.stop[pos];
        interrupt.count(scan_risk_set(iv, x, risk, strata, n, p, pos, t, sums));
        average_tied_means(p, m, sums);
        pos = subtract_mean_from_events(iv, x, strata, n, p, pos, t, sums.mean);
    }
}
