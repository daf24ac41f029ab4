// The evaluation of the penalized fits written out literally, as the oracle
// of the library's grouped passes: one walk of the data at given
// coefficients, every tied event evaluated on its own against the risk set
// less its Efron share of the group's events, every term in order, with the
// sums in the prescribed sequence. Right-censored data walk one order
// (coxfit5_b's pass); counting-process data walk the stop order with removals
// from the start order (agfit5_b's pass). Standalone over plain arrays; rows
// of weight 0 are absent from every sum and every tied group.
//
// Real is the type the walk computes in (long double gives a reference for
// the rounding of both forms). Results before any penalty: the log partial likelihood, the score (frailty
// terms first), the frailty diagonal (no weight, no frailty-by-frailty
// products) and the stored information, column c (dense term c) holding rows
// 0 .. n_frail + c, at info[c * n_coef + l].
#ifndef QUORVAN_LITERAL_PENALIZED_H
#define QUORVAN_LITERAL_PENALIZED_H

#include <cmath>
#include <cstddef>
#include <vector>

namespace literal_penalized {

struct Data {
    int n = 0, p = 0, nf = 0;
    std::vector<double> x;       // centred covariates, column-major n x p
    std::vector<double> offset, weights;
    std::vector<double> start, stop;  // right-censored: stop is the time
    std::vector<int> status;
    std::vector<int> group;      // 1 .. nf (read when nf > 0)
    std::vector<int> strata_end;
    std::vector<int> sort_stop;  // right-censored: the visiting order
    std::vector<int> sort_start; // counting process only
    double xk(int k, int j) const { return x[static_cast<std::size_t>(j) * n + k]; }
};

template <class Real>
struct ResultOf {
    Real loglik = 0;
    std::vector<Real> score, fdiag, info;
};
using Result = ResultOf<double>;

// The working sums of a walk: risk-set and event sums of every term, and
// their cross sums with every dense term (column j, rows 0 .. n_coef - 1).
template <class Real>
struct Sums {
    int nf, p, nc;
    std::vector<Real> rs, ds, rc, dc, xbar;
    Sums(int n_frail, int n_var)
        : nf(n_frail), p(n_var), nc(n_frail + n_var), rs(nc), ds(nc),
          rc(static_cast<std::size_t>(nc) * n_var), dc(rc.size()), xbar(nc) {}
    Real &RC(int j, int r) { return rc[static_cast<std::size_t>(j) * nc + r]; }
    Real &DC(int j, int r) { return dc[static_cast<std::size_t>(j) * nc + r]; }
    void clear_risk() {
        for (Real &v : rs) v = 0;
        for (Real &v : rc) v = 0;
    }
    void clear_events() {
        for (Real &v : ds) v = 0;
        for (Real &v : dc) v = 0;
    }
    // Row k with risk r into (sign +1) or out of (sign -1) the risk set.
    void move(const Data &d, int k, Real r, Real sign) {
        const int g = nf > 0 ? d.group[k] - 1 : 0;
        if (nf > 0) rs[g] += sign * r;
        for (int j = 0; j < p; ++j) {
            const Real xr = d.xk(k, j) * r;
            rs[nf + j] += sign * xr;
            if (nf > 0) RC(j, g) += sign * xr;
            for (int l = 0; l <= j; ++l) RC(j, nf + l) += sign * (xr * d.xk(k, l));
        }
    }
    // Row k, an event of weight w and risk r, into the event sums and the score.
    void add_event(const Data &d, int k, Real r, ResultOf<Real> &out) {
        const Real w = d.weights[k];
        const int g = nf > 0 ? d.group[k] - 1 : 0;
        if (nf > 0) {
            out.score[g] += w;
            ds[g] += r;
        }
        for (int j = 0; j < p; ++j) {
            const Real xr = d.xk(k, j) * r;
            out.score[nf + j] += w * d.xk(k, j);
            ds[nf + j] += xr;
            if (nf > 0) DC(j, g) += xr;
            for (int l = 0; l <= j; ++l) DC(j, nf + l) += xr * d.xk(k, l);
        }
    }
    // One tied event with Efron fraction f, denominator rf and weight wbar.
    void evaluate(Real f, Real rf, Real wbar, ResultOf<Real> &out) {
        for (int t = 0; t < nc; ++t) {
            xbar[t] = (rs[t] - f * ds[t]) / rf;
            out.score[t] -= wbar * xbar[t];
            if (t < nf) {
                out.fdiag[t] += xbar[t] * (1 - xbar[t]);
            } else {
                const int c = t - nf;
                for (int l = 0; l <= t; ++l)
                    out.info[static_cast<std::size_t>(c) * nc + l] +=
                        wbar * ((RC(c, l) - f * DC(c, l)) / rf - xbar[l] * xbar[t]);
            }
        }
    }
};

template <class Real>
std::vector<Real> linear_predictors(const Data &d, const double *beta, const double *frail) {
    std::vector<Real> eta(d.n);
    for (int k = 0; k < d.n; ++k) {
        Real e = d.offset[k];
        if (d.nf > 0) e += frail[d.group[k] - 1];
        for (int j = 0; j < d.p; ++j) e += static_cast<Real>(beta[j]) * d.xk(k, j);
        eta[k] = e;
    }
    return eta;
}

template <class Real>
ResultOf<Real> empty_result(const Data &d) {
    const int nc = d.nf + d.p;
    ResultOf<Real> out;
    out.score.assign(nc, 0);
    out.fdiag.assign(d.nf, 0);
    out.info.assign(static_cast<std::size_t>(nc) * d.p, 0);
    return out;
}

// Right-censored data in sort_stop: stratum by stratum, decreasing time, the
// censored first among equal times. A tie run is a maximal run of events of
// one time in a stratum; its last position evaluates its d events of weight
// other than 0 with their mean weight.
template <class Real = double>
ResultOf<Real> right_censored(const Data &d, double m, const double *beta, const double *frail) {
    const int n = d.n;
    const std::vector<Real> eta = linear_predictors<Real>(d, beta, frail);
    std::vector<int> tie_count(n, 0);
    std::vector<Real> tie_weight(n, 0);
    for (int i = 0, s = 0; i < n;) {
        if (i == d.strata_end[s]) ++s;
        const int k = d.sort_stop[i];
        if (d.status[k] != 1) {
            ++i;
            continue;
        }
        int c = 0, j = i;
        Real w = 0;
        do {
            const int kj = d.sort_stop[j];
            if (d.weights[kj] != 0) {
                ++c;
                w += d.weights[kj];
            }
            ++j;
        } while (j < n && j != d.strata_end[s] && d.stop[d.sort_stop[j]] == d.stop[k]);
        if (c > 0) {
            tie_count[d.sort_stop[j - 1]] = c;
            tie_weight[d.sort_stop[j - 1]] = w / c;
        }
        i = j;
    }

    ResultOf<Real> out = empty_result<Real>(d);
    Sums<Real> sums(d.nf, d.p);
    Real risk_total = 0, event_risk = 0;
    for (int i = 0, s = 0; i < n; ++i) {
        if (i == 0 || i == d.strata_end[s]) {
            if (i != 0) ++s;
            risk_total = event_risk = 0;
            sums.clear_risk();
            sums.clear_events();
        }
        const int k = d.sort_stop[i];
        const Real w = d.weights[k];
        if (w != 0) {
            const Real r = std::exp(eta[k]) * w;
            risk_total += r;
            sums.move(d, k, r, 1);
            if (d.status[k] == 1) {
                event_risk += r;
                out.loglik += eta[k] * w;
                sums.add_event(d, k, r, out);
            }
        }
        if (tie_count[k] > 0) {
            const Real dd = tie_count[k], wbar = tie_weight[k];
            for (int e = 0; e < dd; ++e) {
                const Real f = (e * static_cast<Real>(m)) / dd;
                const Real rf = risk_total - f * event_risk;
                out.loglik -= wbar * std::log(rf);
                sums.evaluate(f, rf, wbar, out);
            }
            event_risk = 0;
            sums.clear_events();
        }
    }
    return out;
}

// Counting-process data: sort_stop by non-increasing stop (the censored
// first at equal stop), sort_start by non-increasing start, both grouped by
// the strata of strata_end. At an event time t the rows starting at or after
// t leave the risk set, then the tied group (the positions from the event on
// with stop >= t) joins, and its events are evaluated in position order.
template <class Real = double>
ResultOf<Real> counting(const Data &d, double m, const double *beta, const double *frail) {
    const int n = d.n;
    const std::vector<Real> eta = linear_predictors<Real>(d, beta, frail);
    auto risk = [&](int k) {
        return d.weights[k] == 0 ? Real(0) : std::exp(eta[k]) * static_cast<Real>(d.weights[k]);
    };
    ResultOf<Real> out = empty_result<Real>(d);
    Sums<Real> sums(d.nf, d.p);
    Real risk_total = 0;
    int pos = 0, out_pos = 0, s = 0;
    while (pos < n) {
        const int k = d.sort_stop[pos];
        if (d.status[k] == 0 || d.weights[k] == 0) {  // a row of weight 0 is no event
            if (d.weights[k] != 0) {
                risk_total += risk(k);
                sums.move(d, k, risk(k), 1);
            }
            ++pos;
        } else {
            const double t = d.stop[k];
            for (; out_pos < d.strata_end[s] && d.start[d.sort_start[out_pos]] >= t; ++out_pos) {
                const int kr = d.sort_start[out_pos];
                if (d.weights[kr] == 0) continue;
                risk_total -= risk(kr);
                sums.move(d, kr, risk(kr), -1);
            }
            sums.clear_events();
            int dd = 0, q = pos;
            Real wsum = 0, event_risk = 0;
            do {
                const int kq = d.sort_stop[q];
                if (d.weights[kq] != 0) {
                    const Real r = risk(kq);
                    risk_total += r;
                    sums.move(d, kq, r, 1);
                    if (d.status[kq] == 1) {
                        ++dd;
                        wsum += d.weights[kq];
                        event_risk += r;
                        sums.add_event(d, kq, r, out);
                    }
                }
                ++q;
            } while (q < d.strata_end[s] && d.stop[d.sort_stop[q]] >= t);
            if (dd > 0) {
                const Real wbar = wsum / dd;
                for (int g = pos, e = 0; g < q; ++g) {
                    const int kg = d.sort_stop[g];
                    if (d.status[kg] != 1 || d.weights[kg] == 0) continue;
                    const Real f = (e * static_cast<Real>(m)) / dd;
                    const Real rf = risk_total - f * event_risk;
                    out.loglik += d.weights[kg] * eta[kg] - wbar * std::log(rf);
                    sums.evaluate(f, rf, wbar, out);
                    ++e;
                }
            }
            pos = q;
        }
        if (pos == d.strata_end[s]) {
            ++s;
            out_pos = pos;
            risk_total = 0;
            sums.clear_risk();
        }
    }
    return out;
}

}  // namespace literal_penalized

#endif
