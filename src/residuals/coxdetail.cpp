// A fitted Cox model broken down by distinct event time, for (start, stop]
// data by stratum, ascending stop, events before censorings at equal stop.
// For every event time: the number of events and of rows at risk, the hazard
// increment and its variance term, the mean covariate vector (on the
// uncentred scale), and the time's contributions to the score and to the
// information matrix, with the Breslow (m = 0) or Efron (m = 1) handling of
// ties and the event rows weighted by their mean case weight.
//
// Each event time rebuilds its risk set by a forward scan from its first
// event row to the end of the stratum, accumulating one triangle (j <= l) of
// the cross products; its tied group is then walked event by event. The
// per-time scalars go into the first rows of response, risk and weights: row
// i is written after time i's walk, and every later scan starts beyond it.
//
// The per-time blocks time_means, time_score and time_info hold T rows
// (blocks), T the input value of n_event_times. A caller that finds more
// event times than T gets the first T of them in those blocks and nothing
// beyond: the walk goes on, so every per-time scalar is still written (those
// vectors hold n_obs elements) and n_event_times reports the number found,
// which then exceeds T. time_means must hold at least one element, the tie
// multiplier, even when T * n_var is 0.
#include "quorvan.h"
#include "../core/covariates.h"
#include "../core/host.h"
#include "../core/interrupt.h"
#include "../core/risk_sums.h"

#include <cstddef>

using namespace quorvan;

namespace {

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
            et.at_risk += 1;
            et.total += v;
            if (r.stop[q] == et.t && r.event[q] == 1) {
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
    et.wbar = event_weight / et.events;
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
        if (r.event[q] == 1) add_tied_event(r, x, s, out, m, i, q, e++, et);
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
    const DetailSums sums = detail_sums(work, p);

    center_covariates(covar, n, p, sums.centre);
    out.clear();

    InterruptCheck interrupt;
    int i = 0;
    int k = 0;
    while (k < n) {
        if (rows.event[k] == 0) {
            ++k;
            continue;
        }
        EventTime et = scan_risk_set(rows, x, sums, k);
        interrupt.count(et.at_risk + 1);
        walk_ties(rows, x, sums, out, m, i, et);
        write_scalars(n, i, et, response, risk, weights);
        ++i;
        k = et.end;
    }
    *n_event_times = i;
}
