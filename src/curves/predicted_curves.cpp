// Predicted survival curves under a fitted Cox model for (start, stop] data:
// agsurv2, one curve per new covariate set, restarting at every stratum, and
// agsurv1, one curve along a covariate path whose intervals each have their
// own covariates, risk score and stratum.
//
// Both read the fitted data by stratum block, ascending stop, events before
// censorings at equal stop. The risk set of an event time t is the rows of
// its block with start < t <= stop. The results are those of rebuilding each
// risk set by a scan to the end of the block for every curve; the routines
// reach them at a lower cost:
//
//  1. Structure: one scan finds the event times (first event row, number of
//     event rows D), the stratum blocks and the stratum counts.
//  2. Risk-set sums: per block, the rows enter in ascending start (an index
//     order sorted in transient memory) and leave in ascending stop (the data
//     order), so the sums S0 = sum risk, S1 = sum (x - ref) risk over the
//     risk set are kept up to date by adding and removing rows. The sums are
//     compensated (each carries its rounding error in a second double), so
//     removals do not leave the residue of large risks that have left. The
//     event sums E0, ES1 are summed afresh over the D event rows. ref is the
//     column mean of the fitted covariates: sum (x - z) r does not change
//     when x and z shift together, and the centred sums lose no digits to
//     covariates far from 0.
//  3. Curves: with r_m = risk_m / new_risk every quantity of the walk scales
//     with the new risk score: R = S0 / new_risk, a = (S1 - z S0) / new_risk,
//     1/R = new_risk / S0, a / R^2 = new_risk (S1 - z S0) / S0^2, and the
//     same with S0 - f E0, S1 - f ES1 for the Efron terms. So the hazard, the
//     first variance term and the derivative vector of a curve are
//     new_risk x (curve-free running sums), d = new_risk (U - w z), and a curve
//     costs O(n_var) per event time (plus the Kalbfleisch-Prentice factor).
//
// A call costs O(n log n) for the start orders, O(n n_var) for the sums,
// O(times n_var^2) for V U per time and O(n_curve times n_var) for the
// curves (agsurv1: O(rows written x n_var^2)). Memory beyond the caller's
// vectors comes from R's transient allocator.
#include "quorvan.h"
#include "../core/covariates.h"
#include "../core/host.h"
#include "../core/kalbfleisch_prentice.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

using namespace quorvan;

namespace {

// ---------------------------------------------------------------- the data

struct Fitted {
    int n;
    int p;
    const double *start;
    const double *stop;
    const double *event;
    const double *risk;
    const int *strata;
    const double *const *x;  // n x p view
    const double *ref;       // column means of x
};

Fitted fitted_rows(int n, int p, double *response, double *risk, int *strata, double *covar) {
    Fitted f{n, p, response, response + n, response + 2 * static_cast<std::ptrdiff_t>(n), risk,
             strata, nullptr, nullptr};
    f.x = dmatrix(covar, n, p);
    double *ref = reinterpret_cast<double *>(S_alloc(p > 0 ? p : 1, sizeof(double)));
    column_means(covar, n, p, ref);
    f.ref = ref;
    return f;
}

// --------------------------------------------------------- 1. the structure

// The event times in scan order (stratum after stratum, ascending time),
// the stratum blocks and, for each block, its range of event times.
struct Structure {
    int n_times;       // N
    int *first;        // first event row of each time
    int *events;       // D of each time
    int n_blocks;      // stratum blocks: rows up to a marker 1, the last up to n - 1
    int *block_end;    // one past the last row of each block
    int *block_times;  // block b holds the times block_times[b] .. block_times[b + 1] - 1
    int n_marked;      // the number of rows with marker 1 (the stratum count)
};

Structure find_event_times(const Fitted &f) {
    Structure s{0, nullptr, nullptr, 0, nullptr, nullptr, 0};
    const int n = f.n;
    const std::size_t cells = static_cast<std::size_t>(n) + 1;
    s.first = reinterpret_cast<int *>(R_alloc(cells, sizeof(int)));
    s.events = reinterpret_cast<int *>(R_alloc(cells, sizeof(int)));
    s.block_end = reinterpret_cast<int *>(R_alloc(cells, sizeof(int)));
    s.block_times = reinterpret_cast<int *>(R_alloc(cells + 1, sizeof(int)));
    s.block_times[0] = 0;
    int k = 0;
    while (k < n) {
        int next = k + 1;
        if (f.event[k] != 0) {
            // The tie walk: rows with stop = t, ending after a marker 1.
            const double t = f.stop[k];
            int d = 0;
            int q = k;
            while (q < n && f.stop[q] == t) {
                if (f.event[q] == 1) d += 1;
                if (f.strata[q] == 1) {
                    q += 1;
                    break;
                }
                q += 1;
            }
            s.first[s.n_times] = k;
            s.events[s.n_times] = d;
            s.n_times += 1;
            next = q;
        }
        // The rows passed: a block ends at a marker (only the last can carry one).
        if (f.strata[next - 1] == 1 || next == n) {
            if (f.strata[next - 1] == 1) s.n_marked += 1;
            s.block_end[s.n_blocks] = next;
            s.n_blocks += 1;
            s.block_times[s.n_blocks] = s.n_times;
        }
        k = next;
    }
    return s;
}

// ------------------------------------------------------ 2. risk-set sums

// A sum that carries its rounding error: after any sequence of additions
// and subtractions hi + lo is the exact sum to about two roundings of the
// largest partial sum times the unit roundoff.
struct Compensated {
    double hi;
    double lo;
};

inline void add_compensated(Compensated &s, double v) {
    const double t = s.hi + v;
    const double bp = t - s.hi;
    s.lo += (s.hi - (t - bp)) + (v - bp);
    s.hi = t;
}

inline double total(const Compensated &s) { return s.hi + s.lo; }

// The sums of one event time: over the risk set S0 (risk) and S1 (centred
// covariates times risk); over its D event rows E0 and ES1.
struct TimeSums {
    double t;
    int first;
    int events;   // D
    int at_risk;
    double S0;
    double E0;
    double rest;        // S0 - E0: the risk set less its event rows, compensated
    const double *S1;   // p values
    const double *ES1;  // p values
};

// Calls visit(i, sums) for every event time i in scan order, and
// block_start(b) before the times of each block b.
template <class BlockStart, class Visit>
void walk_risk_sets(const Fitted &f, const Structure &s, BlockStart block_start, Visit visit) {
    const int p = f.p;
    const int pp = p > 0 ? p : 1;
    int *order = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(f.n) + 1, sizeof(int)));
    Compensated *S1c = reinterpret_cast<Compensated *>(R_alloc(pp, sizeof(Compensated)));
    double *S1 = reinterpret_cast<double *>(R_alloc(pp, sizeof(double)));
    double *ES1 = reinterpret_cast<double *>(R_alloc(pp, sizeof(double)));
    double *xm = reinterpret_cast<double *>(R_alloc(pp, sizeof(double)));

    auto centred_row = [&](int m) {
        for (int i = 0; i < p; ++i) xm[i] = f.x[i][m] - f.ref[i];
    };
    auto move_row = [&](int m, double sign, Compensated &S0) {
        const double r = sign * f.risk[m];
        add_compensated(S0, r);
        centred_row(m);
        for (int i = 0; i < p; ++i) add_compensated(S1c[i], xm[i] * r);
    };

    int lo = 0;
    for (int b = 0; b < s.n_blocks; ++b) {
        const int hi = s.block_end[b];
        block_start(b);
        for (int m = lo; m < hi; ++m) order[m] = m;
        const double *start = f.start;
        std::sort(order + lo, order + hi, [start](int u, int v) { return start[u] < start[v]; });
        Compensated S0{0, 0};
        for (int i = 0; i < p; ++i) S1c[i] = Compensated{0, 0};
        int entered = lo;  // next position in the start order
        int left = lo;     // next row in stop order
        for (int i = s.block_times[b]; i < s.block_times[b + 1]; ++i) {
            if ((i & 4095) == 4095) R_CheckUserInterrupt();
            TimeSums ts{};
            ts.first = s.first[i];
            ts.events = s.events[i];
            ts.t = f.stop[ts.first];
            while (entered < hi && f.start[order[entered]] < ts.t) {
                move_row(order[entered], 1.0, S0);
                entered += 1;
            }
            while (left < hi && f.stop[left] < ts.t) {
                move_row(left, -1.0, S0);
                left += 1;
            }
            ts.at_risk = entered - lo - (left - lo);
            ts.S0 = total(S0);
            for (int j = 0; j < p; ++j) {
                S1[j] = total(S1c[j]);
                ES1[j] = 0;
            }
            ts.E0 = 0;
            Compensated rest = S0;
            for (int q = ts.first; q < ts.first + ts.events; ++q) {
                const double r = f.risk[q];
                ts.E0 += r;
                add_compensated(rest, -r);
                centred_row(q);
                for (int j = 0; j < p; ++j) ES1[j] += xm[j] * r;
            }
            ts.rest = total(rest);
            ts.S1 = S1;
            ts.ES1 = ES1;
            visit(i, ts);
        }
        lo = hi;
    }
}

// The increments of one event time that do not depend on the new subject,
// for D event rows e = 0 .. D - 1 with f = e / D times the Efron switch:
//   h  = sum of 1 / (S0 - f E0)
//   v  = sum of 1 / (S0 - f E0)^2
//   U += sum of (S1 - f ES1) / (S0 - f E0)^2   (into U, p values)
// A subject with risk score nr and centred covariates z then gains
// nr h in H, nr^2 v in V1 and nr (U - z h) in d.
struct Increments {
    double h;
    double v;
};

Increments add_increments(const TimeSums &ts, int p, bool efron, double *U) {
    Increments inc{0, 0};
    for (int e = 0; e < ts.events; ++e) {
        const double f = efron ? static_cast<double>(e) / ts.events : 0.0;
        const double C = ts.S0 - f * ts.E0;
        const double C2 = C * C;
        inc.h += 1 / C;
        inc.v += 1 / C2;
        for (int j = 0; j < p; ++j) U[j] += (ts.S1[j] - f * ts.ES1[j]) / C2;
    }
    return inc;
}

// y = V u over the full n_var x n_var block (variance(a, b) at b * p + a).
void times_variance(const double *V, int p, const double *u, double *y) {
    for (int a = 0; a < p; ++a) y[a] = 0;
    for (int b = 0; b < p; ++b) {
        const double ub = u[b];
        const double *col = V + static_cast<std::ptrdiff_t>(b) * p;
        for (int a = 0; a < p; ++a) y[a] += col[a] * ub;
    }
}

double *doubles(std::ptrdiff_t len) {
    return reinterpret_cast<double *>(
        R_alloc(static_cast<std::size_t>(len > 0 ? len : 1), sizeof(double)));
}

}  // namespace

// ------------------------------------------------------------------ agsurv2

extern "C" void agsurv2(int *n_obs, int *n_var, double *response, double *risk, int *strata,
                        double *surv, double *varhaz, double *covar, double *variance,
                        int *curve_type, double *work, int *n_curve, double *new_covar,
                        double *new_risk) {
    (void)work;
    const int n = *n_obs > 0 ? *n_obs : 0;
    const int p = *n_var > 0 ? *n_var : 0;
    const int surv_type = curve_type[0];
    const int var_type = curve_type[1];
    const int nc = *n_curve;
    if (nc < 1) {
        // No curve: no rows, no strata counted.
        curve_type[0] = 0;
        if (n > 0) strata[0] = 0;
        return;
    }
    if (n == 0) {
        curve_type[0] = 0;
        return;
    }

    const Fitted f = fitted_rows(n, p, response, risk, strata, covar);
    const Structure s = find_event_times(f);
    const std::ptrdiff_t N = s.n_times;

    // Per curve: centred covariates z, V z and the Kalbfleisch-Prentice product.
    const double *const *znew = dmatrix(new_covar, nc, p);
    double *z = doubles(static_cast<std::ptrdiff_t>(nc) * p);
    double *Vz = doubles(static_cast<std::ptrdiff_t>(nc) * p);
    double *P = doubles(nc);
    for (int c = 0; c < nc; ++c) {
        double *zc = z + static_cast<std::ptrdiff_t>(c) * p;
        for (int j = 0; j < p; ++j) zc[j] = znew[j][c] - f.ref[j];
        times_variance(variance, p, zc, Vz + static_cast<std::ptrdiff_t>(c) * p);
    }

    // The curve-free running sums of the current stratum: the hazard H / nr,
    // the first variance term V1 = nr^2 A + B, d = nr (U - w z).
    double Hsum = 0, A = 0, B = 0, w = 0;
    double *U = doubles(p);
    double *VU = doubles(p);
    int *n_risk = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(N) + 1, sizeof(int)));

    const bool efron_hazard = surv_type == 3;
    const bool efron_variance = var_type == 3;
    auto block_start = [&](int) {
        Hsum = A = B = w = 0;
        for (int j = 0; j < p; ++j) U[j] = 0;
        for (int c = 0; c < nc; ++c) P[c] = 1;
    };
    auto visit = [&](int i, const TimeSums &ts) {
        const int D = ts.events;
        const bool all_events = ts.at_risk == D;
        n_risk[i] = ts.at_risk;
        // Hazard.
        if (surv_type != 1) {
            if (efron_hazard) {
                for (int e = 0; e < D; ++e) {
                    const double fr = static_cast<double>(e) / D;
                    Hsum += 1 / (ts.S0 - fr * ts.E0);
                }
            } else {
                Hsum += D / ts.S0;
            }
        }
        // Variance: the first term and d.
        const Increments inc = add_increments(ts, p, efron_variance, U);
        w += inc.h;
        if (var_type == 1) {
            if (all_events)
                B += D;
            else
                A += D / (ts.rest * ts.S0);
        } else if (var_type == 2 || var_type == 3) {
            A += inc.v;
        }
        times_variance(variance, p, U, VU);
        // Each curve.
        for (int c = 0; c < nc; ++c) {
            const double nr = new_risk[c];
            double sv;
            if (surv_type == 1) {
                P[c] *= kalbfleisch_prentice_factor(D, f.risk + ts.first, nr, ts.S0 / nr,
                                                    all_events);
                sv = P[c];
            } else {
                sv = std::exp(-nr * Hsum);
            }
            const double *zc = z + static_cast<std::ptrdiff_t>(c) * p;
            const double *Vzc = Vz + static_cast<std::ptrdiff_t>(c) * p;
            double q = 0;
            for (int j = 0; j < p; ++j) q += (U[j] - w * zc[j]) * (VU[j] - w * Vzc[j]);
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(c) * N + i;
            surv[at] = sv;
            varhaz[at] = nr * nr * (A + q) + B;
        }
    };
    walk_risk_sets(f, s, block_start, visit);

    // The rows' time, number at risk and number of events; every read of the
    // response columns is done.
    for (std::ptrdiff_t i = 0; i < N; ++i) {
        const double t = f.stop[s.first[i]];
        response[i] = t;
        response[n + i] = n_risk[i];
        response[2 * static_cast<std::ptrdiff_t>(n) + i] = s.events[i];
    }
    // The stratum count and the row count at the end of each stratum, as far
    // as strata (n_obs elements) holds them.
    int *counts = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(s.n_marked) + 1,
                                                  sizeof(int)));
    int marked = 0;
    for (int b = 0; b < s.n_blocks; ++b)
        if (f.strata[s.block_end[b] - 1] == 1) counts[marked++] = s.block_times[b + 1];
    if (n > 0) strata[0] = s.n_marked;
    for (int k = 1; k <= s.n_marked && k < n; ++k) strata[k] = counts[k - 1];
    curve_type[0] = static_cast<int>(N);
}

// ------------------------------------------------------------------ agsurv1

extern "C" void agsurv1(int *n_obs, int *n_var, double *response, double *risk, int *strata,
                        double *surv, double *varhaz, int *method, double *covar, double *work,
                        double *variance, double *curve_table, int *n_path, double *path_time,
                        double *path_covar, double *path_risk, int *path_strata) {
    const int n = *n_obs > 0 ? *n_obs : 0;
    const int p = *n_var > 0 ? *n_var : 0;
    const int np = *n_path > 0 ? *n_path : 0;
    const bool efron = *method == 1;
    double *d = work;  // segment 1: the derivative vector of the whole curve
    for (int j = 0; j < p; ++j) d[j] = 0;
    double H = 0, V1 = 0, T = 0;
    int rows = 0;
    if (n == 0 || np == 0) {
        for (int j = 0; j < np; ++j) T += path_time[np + j] - path_time[j];
        *method = 0;
        return;
    }

    const Fitted f = fitted_rows(n, p, response, risk, strata, covar);
    const Structure s = find_event_times(f);
    const int N = s.n_times;

    // The curve-free increments of every event time: t, h, v, U (p values).
    const int width = p + 3;
    double *table = doubles(static_cast<std::ptrdiff_t>(N) * width);
    int *at_risk = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(N) + 1, sizeof(int)));
    auto visit = [&](int i, const TimeSums &ts) {
        double *row = table + static_cast<std::ptrdiff_t>(i) * width;
        double *U = row + 3;
        for (int j = 0; j < p; ++j) U[j] = 0;
        const Increments inc = add_increments(ts, p, efron, U);
        row[0] = ts.t;
        row[1] = inc.h;
        row[2] = inc.v;
        at_risk[i] = ts.at_risk;
    };
    walk_risk_sets(f, s, [](int) {}, visit);

    const double *const *zpath = dmatrix(path_covar, np, p);
    double *zc = doubles(p);
    double *Vd = doubles(p);
    const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(n) * np;
    for (int j = 0; j < np; ++j) {
        const double b = path_time[j];
        const double e = path_time[np + j];
        const int sj = path_strata[j];
        if (sj >= 1 && sj <= s.n_blocks) {
            const double nr = path_risk[j];
            for (int k = 0; k < p; ++k) zc[k] = zpath[k][j] - f.ref[k];
            // The stratum's times, ascending: the first after b, up to e.
            const int tlo = s.block_times[sj - 1];
            const int thi = s.block_times[sj];
            int lo = tlo, hi = thi;
            while (lo < hi) {
                const int mid = lo + (hi - lo) / 2;
                if (table[static_cast<std::ptrdiff_t>(mid) * width] <= b)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            for (int i = lo; i < thi; ++i) {
                const double *row = table + static_cast<std::ptrdiff_t>(i) * width;
                if (row[0] > e) break;
                const double *U = row + 3;
                H += nr * row[1];
                V1 += nr * nr * row[2];
                for (int k = 0; k < p; ++k) d[k] += nr * (U[k] - zc[k] * row[1]);
                times_variance(variance, p, d, Vd);
                double q = 0;
                for (int k = 0; k < p; ++k) q += d[k] * Vd[k];
                surv[rows] = std::exp(-H);
                varhaz[rows] = V1 + q;
                curve_table[rows] = row[0] - b + T;
                curve_table[cells + rows] = at_risk[i];
                curve_table[2 * cells + rows] = s.events[i];
                rows += 1;
            }
        }
        T += e - b;
    }
    *method = rows;
}
