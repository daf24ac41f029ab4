// Cox fit of counting-process (start, stop] data from two index orders.
//
// A pass walks the observations by decreasing stop, adding each to the risk
// set when its stop is reached, and advances through the order by decreasing
// start to remove those whose start is at or after the current event time.
// Risk-set sums are kept up to date by addition and subtraction, so a pass
// costs O(n_obs * n_var^2) however much the intervals overlap; the walk is
// counting_walk of counting.h, which builds the sums afresh when the
// subtractions have cancelled the risk total, and leaves rows of weight 0 out
// of every sum. Each row's risk score is computed once per pass.
//
// The data the walk reads are laid out once per call in its own order, so a
// pass reads them in sequence; only the removals jump.
#include "quorvan.h"
#include "counting.h"
#include "../core/covariates.h"
#include "../core/host.h"
#include "../core/newton_raphson.h"

#include <cmath>

using namespace quorvan;

namespace {

// The observations in stop order: position q holds observation sort_stop[q].
struct StopOrder {
    double *rows;        // centred covariates, one padded row per position
    long row_length;
    double *stop;
    double *offset;
    double *weight;
    double *start;
    int *event;
    // The removal order: start of sort_start[r] and that observation's position.
    double *start_of_removal;
    int *position_of_removal;
};

template <class T>
T *transient(long count) {
    return reinterpret_cast<T *>(S_alloc(count > 0 ? count : 1, sizeof(T)));
}

StopOrder stop_order(const double *const *x, int n, int p, const int *strata_end,
                     const int *sort_stop,
                     const int *sort_start, const double *start, const double *stop,
                     const double *offset, const double *weights, const int *event) {
    const long v = padded_length(p);
    StopOrder o{transient<double>(n * v), v, transient<double>(n), transient<double>(n),
                transient<double>(n),     transient<double>(n), transient<int>(n),
                transient<double>(n),     transient<int>(n)};
    int *position_of = transient<int>(n);  // the stop-order position of each observation
    for (int q = 0; q < n; ++q) {
        const int k = sort_stop[q];
        load_row(x, k, p, o.rows + q * v);
        o.stop[q] = stop[k];
        o.offset[q] = offset[k];
        o.weight[q] = weights[k];
        o.start[q] = start[k];
        o.event[q] = event[k];
        position_of[k] = q;
    }
    for (int r = 0; r < n; ++r) {
        o.start_of_removal[r] = start[sort_start[r]];
        o.position_of_removal[r] = position_of[sort_start[r]];
    }
    // Offsets far from 0 are shifted stratum by stratum (the blocks of
    // strata_end), which leaves the partial likelihood unchanged; rows of
    // weight 0 take no part in choosing the shift.
    for (int s = 0, first = 0; first < n; ++s) {
        const int end = strata_end[s];
        if (end <= first || end > n) break;  // outside the contract
        shift_stratum_offsets(o.offset + first, end - first, o.weight + first);
        first = end;
    }
    return o;
}

// The rows of the walk are the positions of the stop order. A tied group of
// two or more events is evaluated once: its events go into the event sums
// only as they join, each event adds its log-likelihood term and its
// moments, and when all are in, the group's information and score are added
// from the moments and its event sums join the risk set. A lone event joins
// the risk set at once and is evaluated against it.
struct TwoOrderRows : CountingRowsBase {
    const StopOrder &data;
    const RiskSetSums &sums;
    const double *eta;
    const double *risk_of;  // exp(eta) * weight of each position, 0 for weight 0
    double tie_method;
    double *score;
    double loglik;
    int group_events;  // counted events of the current tied group
    GroupMoments moments;

    const double *row(int q) const { return data.rows + q * data.row_length; }
    int at(int q) const { return q; }
    int removal_row(int r) const { return data.position_of_removal[r]; }
    double removal_start(int r) const { return data.start_of_removal[r]; }
    int status(int q) const { return data.event[q]; }
    double weight(int q) const { return data.weight[q]; }
    double stop(int q) const { return data.stop[q]; }
    double start(int q) const { return data.start[q]; }
    double risk(int q) const { return risk_of[q]; }

    void add(int q, double r) const { sums.add(row(q), r); }
    void remove(int q, double r) const { sums.remove(row(q), r); }
    void clear() const { sums.clear_risk_set(); }
    void group_size(int d) {
        group_events = d;
        moments = GroupMoments{};
    }
    void join(int q, double r, bool counted) const {
        if (counted && group_events >= 2)
            sums.add_group_event(row(q), r);
        else
            sums.add(row(q), r);
    }
    void tied_event(int q, int e, int d, double wbar, double risk_total, double event_risk) {
        const double f = (e * tie_method) / d;
        const double denom = risk_total - f * event_risk;
        const double w = data.weight[q];
        const double *x = row(q);
        for (int i = 0; i < sums.n_var; ++i) score[i] += w * x[i];
        loglik += w * eta[q] - wbar * std::log(denom);
        if (d >= 2)
            moments.add(wbar, 1 - f, denom);
        else
            sums.add_single_event(wbar, denom, score);
    }
    void close_group(int, int, double, int d, double, double, double) const {
        if (d < 2) return;
        sums.add_group_information(moments);
        sums.subtract_group_score(moments, score);
        sums.merge_events();
    }
};

struct TwoOrderPass {
    int n_obs;
    StopOrder data;
    const int *strata_end;
    double tie_method;
    RiskSetSums sums;
    double *eta;   // linear predictor of each position of the stop order
    double *risk;  // its risk, computed once per pass
    double *score;
    double **imat;

    double operator()(const double *b) const {
        const int n = n_obs, p = sums.n_var;
        for (int q = 0; q < n; ++q)
            eta[q] = dot(b, data.rows + q * data.row_length, p) + data.offset[q];
        // A row of weight 0 is absent: risk 0, no exp(eta) * 0, which overflows to NaN.
        risks(n, eta, data.weight, risk);
        sums.clear_information();
        sums.clear_risk_set();
        sums.clear_events();
        TwoOrderRows rows{{}, data, sums, eta, risk, tie_method, score, 0, 0, GroupMoments{}};
        counting_walk<Removal::before_group>(n, strata_end, rows);
        sums.store_information(imat);
        return rows.loglik;
    }
};

}  // namespace

extern "C" void agfit3(int *max_iter, int *n_obs, int *n_var, double *start, double *stop,
                       int *event, double *covar, double *offset, double *weights,
                       void * /* spare */, int *strata_end, int *sort_stop, int *sort_start,
                       double *means, double *beta, double *score, double *variance,
                       double *loglik, int *flag, double *work, double *eps, double *chol_tol,
                       double *score_test) {
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing
    const double tie_method = *score_test;

    double **x = dmatrix(covar, n, p);
    double **imat = dmatrix(variance, p, p);
    const CountingWork segments = counting_work(work, p);
    center_covariates(covar, n, p, means);

    const TwoOrderPass pass{
        n,
        stop_order(x, n, p, strata_end, sort_stop, sort_start, start, stop, offset, weights,
                   event),
        strata_end, tie_method, segments.sums, segments.eta, transient<double>(n), score, imat};
    newton_raphson(counting_control(segments, p, beta, score, variance, imat, loglik, flag,
                                    max_iter, score_test, *eps, *chol_tol),
                   pass);
}
