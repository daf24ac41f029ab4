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
// at its stop and removing it when the sweep passes its start. The means of
// all event times are kept (T x n_var doubles) and subtracted in a last pass:
// rows still to be removed by the sweep must keep their covariates.
//
// Arithmetic. A sum that a row enters and leaves again keeps the rounding of
// every value it held: with risk scores spanning many orders of magnitude, or
// covariates far from zero, a plain running sum loses the small risk sets
// entirely. So R and A are compensated (two-sum) sums, and A is taken over
// covariates centred on their column means (the mean is then the centre plus
// the mean of the centred values, and the residual the centred value less
// it): the mean stays the same mathematical value, each entering and leaving
// value is small. Whether a risk set is empty of weight is decided by a count
// of rows with a positive risk score, never by a difference of sums: such a
// set has R and A exactly 0, as the forward scan finds them. The sums of the
// events of one time are formed afresh, in increasing row order.
//
// Memory: R's transient allocator, O(n + T n_var); work is used for the
// events' sums and the mean of the current time. Nothing is checked.
#include "../core/compensated.h"  // first: it turns off contraction for this file

#include "quorvan.h"
#include "../core/covariates.h"
#include "../core/host.h"
#include "../core/risk_sums.h"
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

// The running sums of the risk set of the sweep.
struct RiskSet {
    int n_var;
    const double *const *x;
    const double *risk;
    const double *centre;  // column means
    Compensated total;     // R
    Compensated *sum;      // A, over centred covariates
    int positive;          // rows at risk with a positive risk score

    void clear() {
        total = Compensated{0, 0};
        for (int j = 0; j < n_var; ++j) sum[j] = Compensated{0, 0};
        positive = 0;
    }
    void add(int k) {
        const double r = risk[k];
        quorvan::add(total, r);
        for (int j = 0; j < n_var; ++j) quorvan::add(sum[j], (x[j][k] - centre[j]) * r);
        if (r > 0) ++positive;
    }
    void remove(int k) {
        const double r = risk[k];
        subtract(total, r);
        for (int j = 0; j < n_var; ++j) subtract(sum[j], (x[j][k] - centre[j]) * r);
        if (r > 0) --positive;
    }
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

    double *centre = reinterpret_cast<double *>(R_alloc(p, sizeof(double)));
    column_means(covar, n, p, centre);
    RiskSet rs{p, x, risk, centre, Compensated{0, 0},
               reinterpret_cast<Compensated *>(R_alloc(p, sizeof(Compensated))), 0};
    EventTimes et = event_times_scratch(n);
    // The means of one stratum's event times, t_j's at row j (up to n x p).
    double *means = nullptr;

    for (int a = 0; a < n;) {
        const int b = stratum_end(strata, a, n);
        find_event_times(iv.stop, iv.event, a, b, et);
        if (et.count > 0) {
            if (!means)
                means = reinterpret_cast<double *>(
                    R_alloc(static_cast<std::size_t>(n) * p, sizeof(double)));
            rs.clear();
            sweep_event_times(
                iv.start, b, et, [&](int k) { rs.add(k); }, [&](int k) { rs.remove(k); },
                [&](int j) {
                    const int first = et.group[j];
                    tied_mean(iv, rs, m, first, group_end(iv.stop, et, j, b), et.time[j],
                              event_sum, sum, mean);
                    for (int l = 0; l < p; ++l)
                        means[static_cast<std::ptrdiff_t>(j) * p + l] = mean[l];
                });
            // Every event of t_j's tied group subtracts t_j's mean.
            for (int j = 0; j < et.count; ++j) {
                const double *mj = means + static_cast<std::ptrdiff_t>(j) * p;
                const int end = group_end(iv.stop, et, j, b);
                for (int i = et.group[j]; i < end; ++i) {
                    if (iv.event[i] != 1.0) continue;
                    for (int l = 0; l < p; ++l) x[l][i] = (x[l][i] - centre[l]) - mj[l];
                }
            }
        }
        a = b;
    }
}
