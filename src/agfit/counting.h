// Pieces shared by the counting-process fits from two orders and from one.
#ifndef QUORVAN_COUNTING_H
#define QUORVAN_COUNTING_H

#include "../core/interrupt.h"
#include "../core/newton_raphson.h"
#include "../core/risk_sums.h"

#include <cmath>
#include <cstddef>

namespace quorvan {

// The work layout of both fits: two n_var x n_var blocks (the packed cross
// products live in transient memory instead), risk and event covariate sums,
// trial coefficients, linear predictors.
struct CountingWork {
    RiskSetSums sums;
    double *trial;
    double *eta;
};

inline CountingWork counting_work(double *work, int p) {
    const std::ptrdiff_t p2 = static_cast<std::ptrdiff_t>(p) * p;
    double *risk_sum = work + 2 * p2;  // after the first pass: the first step
    return CountingWork{risk_set_sums(p, risk_sum, risk_sum + p),
                        risk_sum + 2 * p, risk_sum + 3 * p};
}

// The iteration control of both fits over their work layout.
inline NewtonRaphson counting_control(const CountingWork &w, int p, double *beta, double *score,
                                      double *variance, double **imat, double *loglik,
                                      int *flag, int *max_iter, double *score_test, double eps,
                                      double chol_tol) {
    return NewtonRaphson{p,    beta,     w.trial,    w.sums.sum, score,   variance, imat,
                         loglik, flag,  max_iter,   score_test, eps,     chol_tol, false};
}

// The risk total of a two-order walk below this fraction of the risk taken
// out of the risk set since its sums were last built: the subtractions have
// cancelled the total's leading digits (a high-risk row leaving a set of
// low-risk ones), and the sums of the current risk set are built afresh.
constexpr double kRebuildFraction = 1e-3;

// When a walk takes the rows that start at or after an event time t out of
// the risk set: before the tied group at t joins it (the fits), or after (the
// expected counts of the penalized fit's finish; the same set either way).
enum class Removal { before_group, after_group };

// The walk of a counting-process pass over (start, stop] rows from two
// orders, both grouped by the strata of strata_end: the stop order (position
// q holds row rows.at(q), stop non-increasing) and the start order (entry r
// names row rows.removal_row(r), start non-increasing, rows.removal_start(r)
// its start). A censored row joins the risk set when the walk reaches it;
// at an event, the rows starting at or after its time t leave, and the tied
// group (the positions from it on with stop >= t, events or censored) joins.
// The walk keeps the risk total R; Rows keeps whatever sums go with it:
//   status(k), weight(k), stop(k), start(k), risk(k)  of row k (risk as
//                         exp(eta) * weight, 0 when the weight is 0)
//   add(k, r), remove(k, r), clear()   the risk-set sums
//   begin_group()         before a tied group joins (Removal::before_group)
//   group_size(d)         the tied group about to join has d counted events
//   join(k, r, counted)   k joins as a member of the tied group; counted:
//                         it is one of the group's d events
//   tied_event(k, e, d, wbar, R, E)   the e-th of the d events, after all
//                         have joined; wbar = W / d, E their risk total
//   close_group(p, q, t, d, W, E, R)  positions p .. q-1 held the group
//   close_stratum(first, end)         the stratum's positions are done
// Rows of weight 0 are absent from every sum: they never join, leave or
// count, and a tied group without a counted event (status 1, weight not 0)
// is not evaluated. When the subtractions have cancelled R's leading digits
// (R below kRebuildFraction of what left since the last build), the sums are
// cleared and the rows of the risk set (visited positions of the stratum
// whose start is below t) added again in position order. The walk asks for
// user interrupts as it goes: Rows must hold nothing an interrupt would lose.
template <Removal when, class Rows>
void counting_walk(int n, const int *strata_end, Rows &rows) {
    double total = 0;    // R
    double removed = 0;  // risk taken out since the sums were last built
    int pos = 0, out = 0, s = 0, first = 0;
    InterruptCheck interrupt;

    auto take_out = [&](double t, int visited_end) {
        for (; out < strata_end[s] && rows.removal_start(out) >= t; ++out) {
            const int k = rows.removal_row(out);
            if (rows.weight(k) == 0) continue;
            const double r = rows.risk(k);
            total -= r;
            removed += r;
            rows.remove(k, r);
        }
        if (removed > 0 && total < kRebuildFraction * removed) {
            rows.clear();
            total = 0;
            removed = 0;
            for (int j = first; j < visited_end; ++j) {
                const int k = rows.at(j);
                if (rows.weight(k) == 0 || !(rows.start(k) < t)) continue;
                const double r = rows.risk(k);
                total += r;
                rows.add(k, r);
            }
        }
    };

    while (pos < n) {
        const int k = rows.at(pos);
        if (rows.status(k) == 0 || rows.weight(k) == 0) {
            if (rows.weight(k) != 0) {
                const double r = rows.risk(k);
                total += r;
                rows.add(k, r);
            }
            ++pos;
            interrupt.count(1);
        } else {
            const double t = rows.stop(k);
            if (when == Removal::before_group) {
                take_out(t, pos);
                rows.begin_group();
            }
            // The group's extent and its number of counted events first, so
            // that its rows can be routed as they join.
            int events = 0;
            int q = pos;
            do {
                const int kq = rows.at(q);
                events += rows.status(kq) == 1 && rows.weight(kq) != 0;
                ++q;
            } while (q < strata_end[s] && rows.stop(rows.at(q)) >= t);
            rows.group_size(events);
            int d = 0;
            double event_weight = 0, event_risk = 0;
            for (int g = pos; g < q; ++g) {
                const int kg = rows.at(g);
                const double w = rows.weight(kg);
                if (w == 0) continue;
                const double r = rows.risk(kg);
                total += r;
                const bool counted = rows.status(kg) == 1;
                if (counted) {
                    ++d;
                    event_weight += w;
                    event_risk += r;
                }
                rows.join(kg, r, counted);
            }
            if (when == Removal::after_group) take_out(t, q);
            if (d > 0) {
                const double wbar = event_weight / d;
                for (int g = pos, e = 0; g < q; ++g) {
                    const int kg = rows.at(g);
                    if (rows.status(kg) == 1 && rows.weight(kg) != 0)
                        rows.tied_event(kg, e++, d, wbar, total, event_risk);
                }
                rows.close_group(pos, q, t, d, event_weight, event_risk, total);
            }
            interrupt.count(q - pos);
            pos = q;
        }
        if (pos == strata_end[s]) {  // the stratum ends; the next starts empty
            rows.close_stratum(first, pos);
            ++s;
            out = pos;
            first = pos;
            total = 0;
            removed = 0;
            rows.clear();
        }
    }
}

// Hooks of counting_walk that a walk may leave empty.
struct CountingRowsBase {
    void begin_group() const {}
    void group_size(int) const {}
    void tied_event(int, int, int, double, double, double) const {}
    void close_group(int, int, double, int, double, double, double) const {}
    void close_stratum(int, int) const {}
};

}  // namespace quorvan

#endif
