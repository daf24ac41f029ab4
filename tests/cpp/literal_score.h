// The score residual walks as the library first wrote them, kept as the
// literal oracle of the linear-time coxscore and agscore: coxscore rescans the
// tail of its stratum at every event time (once per tied event on the Efron
// path), agscore scans the rest of its stratum twice per event time. Same
// arguments and contract as the entry points; only the tests call these.
//
// Rows of weight 0 follow the library's rule: they are none of their time's
// d events (d, E, W, EA, the Efron numbering); the event of such a row (an
// observer's) takes the event part with its time's mean and the full hazard
// part, as a censoring at that time, and nothing at a time without weight
// at risk.
#ifndef QUORVAN_TEST_LITERAL_SCORE_H
#define QUORVAN_TEST_LITERAL_SCORE_H

#include "quorvan.h"
#include "core/risk_sums.h"

#include <cstddef>

namespace literal_score {
using quorvan::zero;
namespace detail {

// ----------------------------------------------------------------- coxscore

// What the walk over right-censored data reads and writes.
struct RightCensored {
    int n_var;
    const double *time;
    const double *event;   // 1.0 = event
    const double *const *x;
    const double *risk;
    const double *weights;
    double *const *resid;

    bool event_at(int i, double t) const { return time[i] == t && event[i] == 1.0; }
};

// The risk set of the current event time: k through the stratum's last
// observation, with R = sum of risk * weight, A_j = sum of x_j * risk *
// weight; over its events d, E = sum of risk * weight, W = sum of weights,
// EA_j = sum of x_j * risk * weight.
struct RiskSet {
    double R = 0, E = 0, W = 0;
    int d = 0;
    int observers = 0;  // events of weight 0
    double *A;
    double *EA;
};

// Breslow path at event time t, risk set first .. last.
inline void coxscore_breslow(const RightCensored &o, int first, int last, double t, const RiskSet &s) {
    const double h = s.W / s.R;
    for (int j = 0; j < o.n_var; ++j) {
        const double m = s.A[j] / s.R;
        const double *xj = o.x[j];
        double *rj = o.resid[j];
        for (int i = first; i <= last; ++i) {
            const double u = xj[i] - m;
            if (o.event_at(i, t)) rj[i] += u;
            rj[i] -= u * o.risk[i] * h;
        }
    }
}

// Efron path at event time t (d >= 2), one update of the risk set per tied
// event.
inline void coxscore_efron(const RightCensored &o, int first, int last, double t, const RiskSet &s) {
    const double wbar = s.W / s.d;
    for (int e = 0; e < s.d; ++e) {
        const double f = static_cast<double>(e) / s.d;
        const double De = s.R - f * s.E;
        const double h = wbar / De;
        for (int j = 0; j < o.n_var; ++j) {
            const double m = (s.A[j] - f * s.EA[j]) / De;
            const double *xj = o.x[j];
            double *rj = o.resid[j];
            for (int i = first; i <= last; ++i) {
                const double u = xj[i] - m;
                if (o.event_at(i, t) && o.weights[i] != 0) {
                    rj[i] += u / s.d;
                    rj[i] -= u * o.risk[i] * h * (1 - f);
                } else {
                    if (o.event_at(i, t)) rj[i] += u / s.d;  // an observer's event
                    rj[i] -= u * o.risk[i] * h;
                }
            }
        }
    }
}

// The backward walk. Each observation joins the risk set and has its
// residuals zeroed when the walk reaches it, before any event time at or
// before its own time adds to them; each tied group with events is handled
// at its first member, when the risk set is that member through the end of
// the stratum.
inline void coxscore_walk(const RightCensored &o, int n, const int *strata, const double *weights,
                   bool efron, RiskSet s) {
    const int p = o.n_var;
    zero(s.EA, p);
    int last = n - 1;  // the last observation of the current stratum
    for (int k = n - 1; k >= 0; --k) {
        if (strata[k] == 1) {
            zero(s.A, p);
            s.R = 0;
            last = k;
        }
        const double rw = o.risk[k] * weights[k];
        s.R += rw;
        if (o.event[k] == 1.0 && weights[k] != 0) {
            ++s.d;
            s.E += rw;
            s.W += weights[k];
            for (int j = 0; j < p; ++j) s.EA[j] += o.x[j][k] * rw;
        } else if (o.event[k] == 1.0) {
            ++s.observers;
        }
        for (int j = 0; j < p; ++j) {
            s.A[j] += o.x[j][k] * rw;
            o.resid[j][k] = 0;
        }

        const bool starts_group = k == 0 || strata[k - 1] == 1 || o.time[k - 1] != o.time[k];
        if (!starts_group) continue;
        // Observers alone: the Breslow path with h = 0, where weight is at risk.
        if (s.d > 0 || (s.observers > 0 && s.R > 0)) {
            if (s.d < 2 || !efron)
                coxscore_breslow(o, k, last, o.time[k], s);
            else
                coxscore_efron(o, k, last, o.time[k], s);
        }
        s.d = s.observers = 0;
        s.E = s.W = 0;
        zero(s.EA, p);
    }
}

// ------------------------------------------------------------------ agscore

// What the walk over counting-process data reads and writes, and the four
// covariate-length segments of its scratch besides A and EA.
struct Counting {
    int n_var;
    const double *start;
    const double *stop;
    const double *event;  // 1.0 = event
    const double *const *x;
    const double *risk;
    const double *weights;
    double *const *resid;
    double *m;
    double *MH1;
    double *MH2;
    double *MH3;

    bool at_risk(int i, double t) const { return start[i] < t; }
    bool event_at(int i, double t) const { return stop[i] == t && event[i] == 1.0; }
};

// The risk set of event time t among positions p .. last (the rest of the
// stratum). Each sum adds in increasing position.
inline RiskSet gather_risk_set(const Counting &o, int p, int last, double t, double *A, double *EA) {
    RiskSet s;
    s.A = A;
    s.EA = EA;
    for (int i = p; i <= last; ++i) {
        if (!o.at_risk(i, t)) continue;
        const double rw = o.risk[i] * o.weights[i];
        s.R += rw;
        if (o.event_at(i, t) && o.weights[i] != 0) {
            ++s.d;
            s.E += rw;
            s.W += o.weights[i];
        }
    }
    for (int j = 0; j < o.n_var; ++j) {
        const double *xj = o.x[j];
        double a = 0, ea = 0;
        for (int i = p; i <= last; ++i) {
            if (!o.at_risk(i, t)) continue;
            const double xrw = xj[i] * (o.risk[i] * o.weights[i]);
            a += xrw;
            if (o.event_at(i, t) && o.weights[i] != 0) ea += xrw;
        }
        A[j] = a;
        EA[j] = ea;
    }
    return s;
}

// Breslow path at event time t over positions p .. last.
inline void agscore_breslow(const Counting &o, int p, int last, double t, const RiskSet &s) {
    const double h = s.W / s.R;
    for (int j = 0; j < o.n_var; ++j) o.m[j] = s.A[j] / s.R;
    for (int j = 0; j < o.n_var; ++j) {
        const double mj = o.m[j];
        const double *xj = o.x[j];
        double *rj = o.resid[j];
        for (int i = p; i <= last; ++i) {
            if (!o.at_risk(i, t)) continue;
            rj[i] -= (xj[i] - mj) * o.risk[i] * h;
            if (o.event_at(i, t)) rj[i] += xj[i] - mj;
        }
    }
}

// Efron path at event time t over positions p .. last (d >= 2): the tied
// events' means and increments aggregated first, then one update each.
inline void agscore_efron(const Counting &o, int p, int last, double t, const RiskSet &s) {
    const int nv = o.n_var;
    zero(o.MH1, nv);
    zero(o.MH2, nv);
    zero(o.MH3, nv);
    const double wbar = s.W / s.d;
    double H = 0, Hd = 0;
    for (int e = 0; e < s.d; ++e) {
        const double f = static_cast<double>(e) / s.d;
        const double De = s.R - f * s.E;
        const double h = wbar / De;
        H += h;
        Hd += (1 - f) * h;
        for (int j = 0; j < nv; ++j) {
            o.m[j] = (s.A[j] - f * s.EA[j]) / De;
            o.MH1[j] += o.m[j] * h;
            o.MH2[j] += o.m[j] * (1 - f) * h;
            o.MH3[j] += o.m[j] / s.d;
        }
    }
    for (int j = 0; j < nv; ++j) {
        const double mh1 = o.MH1[j], mh2 = o.MH2[j], mh3 = o.MH3[j];
        const double *xj = o.x[j];
        double *rj = o.resid[j];
        for (int i = p; i <= last; ++i) {
            if (!o.at_risk(i, t)) continue;
            const double r = o.risk[i];
            if (o.event_at(i, t) && o.weights[i] != 0)
                rj[i] = ((rj[i] + (xj[i] - mh3)) - xj[i] * r * Hd) + mh2 * r;
            else if (o.event_at(i, t))  // an observer's event
                rj[i] = (rj[i] + (xj[i] - mh3)) - (xj[i] * H - mh1) * r;
            else
                rj[i] -= (xj[i] * H - mh1) * r;
        }
    }
}

// The forward walk over the event times. The scans of an event time end at
// its stratum's last observation, and never past the last observation even
// when that one carries no marker.
inline void agscore_walk(const Counting &o, int n, const int *strata, bool efron, double *A,
                  double *EA) {
    int last = -1;  // the last observation of the current stratum
    int p = 0;
    while (p < n) {
        if (o.event[p] == 0) {
            ++p;
            continue;
        }
        if (p > last) {
            last = p;
            while (last < n - 1 && strata[last] != 1) ++last;
        }
        const double t = o.stop[p];
        const RiskSet s = gather_risk_set(o, p, last, t, A, EA);
        // Observers alone: the Breslow path with h = 0, where weight is at risk.
        if (s.d > 0 || s.R > 0) {
            if (s.d < 2 || !efron)
                agscore_breslow(o, p, last, t, s);
            else
                agscore_efron(o, p, last, t, s);
        }
        // Past the observations from p on that stop at t (consecutive under
        // the order); always past p itself, so the walk ends whatever the data.
        ++p;
        while (p <= last && o.stop[p] == t) ++p;
    }
}

}  // namespace detail

inline void coxscore(int *n_obs, int *n_var, double *response, double *covar, int *strata,
                         double *risk, double *weights, int *method, double *resid,
                         double *work) {
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing
    strata[n - 1] = 1;
    const std::ptrdiff_t rows = n;
    const detail::RightCensored o{p, response, response + rows, dmatrix(covar, n, p), risk,
                          weights, dmatrix(resid, n, p)};
    detail::RiskSet sums;
    sums.A = work;
    sums.EA = work + p;
    detail::coxscore_walk(o, n, strata, weights, *method != 0, sums);
}

inline void agscore(int *n_obs, int *n_var, double *response, double *covar, int *strata,
                        double *risk, double *weights, int *method, double *resid,
                        double *work) {
    const int n = *n_obs;
    const int p = *n_var;
    if (n < 1 || p < 0) return;  // outside the contract: touch nothing
    // Scratch segments of n_var each: A, EA, m, MH1, MH2, MH3.
    const std::ptrdiff_t rows = n;
    const detail::Counting o{p,
                     response, response + rows, response + 2 * rows,
                     dmatrix(covar, n, p), risk, weights, dmatrix(resid, n, p),
                     work + 2 * p, work + 3 * p, work + 4 * p, work + 5 * p};
    detail::agscore_walk(o, n, strata, *method != 0, work, work + p);
}

}  // namespace literal_score

#endif
