// Expected survival of a cohort under a Cox model fitted without strata.
//
// Every new subject k has the predicted survival s_k of the fit's baseline
// hazard scaled by its risk score r_k = exp(z_k' beta) (z centred on the
// fit's means). The walk over the fitted rows takes one hazard step per event
// time (Kalbfleisch-Prentice, Breslow) or per tied event (Efron); each step
// (apply_hazard_step) moves the survival of every subject still in follow-up
// and records, for every group of subjects, the factor by which the group's
// curve falls:
//   cohort rule       sum of s after the step / sum of s before it, over the
//                     group's subjects still followed;
//   conditional rule  exp(mean over those subjects of the log of their own
//                     factor).
// A time's factors multiply in surv(j, g); the caller's curve is the running
// product of the rows.
//
// The variance of a group's curve is defined by pair sums over the group's
// subjects, P(k, l) += b (1 + d_k' V d_l) at every step, d = z - means(step),
// and varhaz = sum over pairs of r_k r_l s_k s_l P(k, l) / n_g^2. Every
// subject of the group takes part in every step (follow-up gates only its
// survival), so P(k, l) is the same function of z_k and z_l for all pairs:
// with the step totals B = sum b, the b-weighted mean mbar of the means, and
// C = sum b (means - mbar)' V (means - mbar),
//   P(k, l) = B + C + B (z_k - mbar)' V (z_l - mbar),
// and the sum over the group's pairs factors into group sums of
// w_k = r_k s_k and w_k (z_k - mbar):
//   V_g = W^2 (B + C) + B y' V y,   W = sum w_k,  y = sum w_k (z_k - mbar).
// mbar and C are updated step by step in the weighted running-mean form, so
// no large totals cancel. A step costs one pass over the subjects, n_var per
// subject, plus n_var^2 per group; memory is linear in n_subj.
//
// What the routine does where the walk leaves a choice, or where a call
// could otherwise write outside its outputs:
//   - A group none of whose subjects is still followed at a step (S_before =
//     0, the factor 0 / 0) gets the factor 1 under either rule: its curve
//     stays where it is. (So does a cohort group whose followed subjects'
//     survivals have all underflowed to 0, after its curve reached 0.)
//   - varhaz is zero-filled at set-up. Without the variance it stays 0; with
//     it every written row holds the variance; at a row where the curve ends
//     (every row at risk an event row, Kalbfleisch-Prentice) it is 0, also
//     when n_var = 0, and group_size holds the group sizes there as on every
//     other row.
//   - Rows are written for the first n_event_times event times only: the walk
//     stops there, so a count smaller than the number of event times never
//     writes past surv, varhaz, group_size or response. Rows of surv past the
//     last event time keep the 1 of the set-up, those of group_size are not
//     touched.
//   - A group with no subject (outside the caller's guarantees) gets
//     group_size 0, the factor 1 and varhaz 0.
//   - Negative counts write nothing.
#include "quorvan.h"
#include "../core/host.h"
#include "../core/kalbfleisch_prentice.h"

#include <cmath>
#include <cstddef>

using namespace quorvan;

namespace {

enum Estimator { kKalbfleischPrentice = 1, kBreslow = 2, kEfron = 3 };

// Event times between two checks for a user interrupt.
constexpr int kInterruptInterval = 128;

// The expected-survival state of one call.
struct ExpectedState {
    int n_subj, n_var, n_group, n_event_times;
    bool conditional, variance_wanted;
    const double *follow_up;
    const double *group_of;  // column 0 of subj_data
    double **z;              // centred subject covariates, n_subj rows
    double **var;            // variance of the coefficients (upper triangle read)
    double *means;           // with the variance: the means of the current step
    double **surv, **varhaz, **group_size;
    double *r, *s;  // subject risk scores and running survivals
    // Step totals of the variance: sum of b, b-weighted mean of the means,
    // b-weighted spread of the means around it (through V).
    double b_total;
    double *mbar;
    double spread;
    double *delta, *y;  // n_var scratch each
    double t;           // current event time
};

// x' V y with V symmetric, read from its upper triangle (row <= column).
double quadratic_form(double *const *var, const double *x, const double *y, int p) {
    double sum = 0;
    for (int i = 0; i < p; ++i) {
        double vy = 0;
        for (int l = 0; l < p; ++l) vy += (i <= l ? var[l][i] : var[i][l]) * y[l];
        sum += x[i] * vy;
    }
    return sum;
}

// Adds a step of weight b at the current means to the step totals.
void add_step_to_totals(ExpectedState &st, double b) {
    const int p = st.n_var;
    const double previous = st.b_total;
    st.b_total = previous + b;
    for (int i = 0; i < p; ++i) st.delta[i] = st.means[i] - st.mbar[i];
    for (int i = 0; i < p; ++i) st.mbar[i] += (b / st.b_total) * st.delta[i];
    if (previous > 0)
        st.spread += b * (previous / st.b_total) * quadratic_form(st.var, st.delta, st.delta, p);
}

// One hazard step: a the hazard of a subject with risk score 1, b the
// variance increment; output row j.
void apply_hazard_step(ExpectedState &st, int j, double a, double b) {
    if (b == 0) {
        // The curve ends: every row at risk had its event. The survivals stay
        // as they are; the row's group sizes are written as at any row.
        int k = 0;
        for (int g = 0; g < st.n_group; ++g) {
            int n_g = 0;
            for (; k < st.n_subj && st.group_of[k] == g; ++k) ++n_g;
            st.surv[g][j] = 0;
            st.varhaz[g][j] = 0;
            st.group_size[g][j] = n_g;
        }
        return;
    }
    const int p = st.n_var;
    if (st.variance_wanted) add_step_to_totals(st, b);

    int k = 0;
    for (int g = 0; g < st.n_group; ++g) {
        int n_g = 0;
        double before = 0, after = 0;
        double w_total = 0;
        for (int i = 0; i < p; ++i) st.y[i] = 0;
        for (; k < st.n_subj && st.group_of[k] == g; ++k) {
            ++n_g;
            if (st.follow_up[k] >= st.t) {
                const double h = -a * st.r[k];
                const double factor = std::exp(h);
                if (st.conditional) {
                    before += 1;
                    after += h;
                } else {
                    before += st.s[k];
                    after += factor * st.s[k];
                }
                st.s[k] = factor * st.s[k];
            }
            if (st.variance_wanted) {
                const double w = st.r[k] * st.s[k];
                w_total += w;
                for (int i = 0; i < p; ++i) st.y[i] += w * (st.z[i][k] - st.mbar[i]);
            }
        }
        st.group_size[g][j] = n_g;
        if (before != 0) {
            // Otherwise no subject is followed (0 / 0): the factor is 1.
            if (st.conditional)
                st.surv[g][j] *= std::exp(after / before);
            else
                st.surv[g][j] *= after / before;
        }
        if (st.variance_wanted) {
            const double v = w_total * w_total * (st.b_total + st.spread) +
                             st.b_total * quadratic_form(st.var, st.y, st.y, p);
            st.varhaz[g][j] = n_g > 0 ? v / (static_cast<double>(n_g) * n_g) : 0;
        }
    }
}

// The sums of one event time over its risk set.
struct TimeSums {
    int at_risk = 0, d = 0;
    double R = 0, E = 0;
};

// Scans rows first .. n_obs - 1 for event time t: the risk set (start < t)
// and the event rows (stop = t, event 1); with the variance the covariate sums
// u (risk set) and A (events) of the centred covariates.
TimeSums scan_time(int n_obs, int first, double t, const double *start, const double *stop,
                   const double *event, const double *risk, double *const *x, int p,
                   bool variance_wanted, double *u, double *A) {
    TimeSums ts;
    if (variance_wanted)
        for (int i = 0; i < p; ++i) u[i] = A[i] = 0;
    for (int m = first; m < n_obs; ++m) {
        if (start[m] < t) {
            ++ts.at_risk;
            ts.R += risk[m];
            if (variance_wanted)
                for (int i = 0; i < p; ++i) u[i] += x[i][m] * risk[m];
        }
        if (stop[m] == t && event[m] == 1) {
            ++ts.d;
            ts.E += risk[m];
            if (variance_wanted)
                for (int i = 0; i < p; ++i) A[i] += x[i][m] * risk[m];
        }
    }
    return ts;
}

// The hazard steps of one event time whose event rows start at row first.
void take_hazard_steps(ExpectedState &st, int estimator, int j, int first, const TimeSums &ts,
                       const double *risk, const double *u, const double *A) {
    const int p = st.n_var;
    const bool v = st.variance_wanted;
    if (estimator == kKalbfleischPrentice || estimator == kBreslow) {
        if (v)
            for (int i = 0; i < p; ++i) st.means[i] = u[i] / ts.R;
        if (estimator == kBreslow) {
            apply_hazard_step(st, j, ts.d / ts.R, ts.d / (ts.R * ts.R));
            return;
        }
        // Under the row order the event rows of the time are first .. first + d - 1.
        const double alpha =
            kalbfleisch_prentice_factor(ts.d, risk + first, 1.0, ts.R, ts.at_risk == ts.d);
        if (alpha != 0)
            apply_hazard_step(st, j, -std::log(alpha), ts.d / ((ts.R - ts.E) * ts.R));
        else
            apply_hazard_step(st, j, 0, 0);
        return;
    }
    for (int e = 0; e < ts.d; ++e) {
        const double f = static_cast<double>(e) / ts.d;
        const double B = ts.R - f * ts.E;
        if (v)
            for (int i = 0; i < p; ++i) st.means[i] = (u[i] - f * A[i]) / B;
        apply_hazard_step(st, j, 1 / B, 1 / (B * B));
    }
}

}  // namespace

extern "C" void agsurv3(int *n_subj_, int *n_var_, int *n_group_, int *n_event_times_,
                        int *want_variance, double *risk, double *follow_up, double *subj_data,
                        double *beta, double *variance, double *means, int *n_obs_,
                        double *response, double *covar, double *surv, double *varhaz,
                        double *group_size, int *expect_method) {
    const int n_subj = *n_subj_, p = *n_var_, n_group = *n_group_, n_obs = *n_obs_;
    const int n_times = *n_event_times_ > 0 ? *n_event_times_ : 0;
    if (n_subj < 0 || p < 0 || n_group < 0 || n_obs < 0) return;
    const int rule = *expect_method / 10;
    const int remainder = *expect_method % 10;
    const int estimator = remainder == 1 ? kKalbfleischPrentice : remainder == 2 ? kBreslow : kEfron;
    const bool variance_wanted = *want_variance != 0;

    // Set-up: the state, every s_k = 1, surv 1 and varhaz 0 throughout.
    ExpectedState st;
    st.n_subj = n_subj;
    st.n_var = p;
    st.n_group = n_group;
    st.n_event_times = n_times;
    st.conditional = rule != 0;
    st.variance_wanted = variance_wanted;
    st.follow_up = follow_up;
    st.group_of = subj_data;
    st.z = dmatrix(subj_data + n_subj, n_subj, p);
    st.var = dmatrix(variance, p, p);
    st.means = means;
    st.surv = dmatrix(surv, n_times, n_group);
    st.varhaz = dmatrix(varhaz, n_times, n_group);
    st.group_size = dmatrix(group_size, n_times, n_group);
    st.r = reinterpret_cast<double *>(S_alloc(n_subj, sizeof(double)));
    st.s = reinterpret_cast<double *>(S_alloc(n_subj, sizeof(double)));
    double *u = reinterpret_cast<double *>(S_alloc(p, sizeof(double)));
    double *A = reinterpret_cast<double *>(S_alloc(p, sizeof(double)));
    st.b_total = 0;
    st.mbar = reinterpret_cast<double *>(S_alloc(p, sizeof(double)));
    st.spread = 0;
    st.delta = reinterpret_cast<double *>(S_alloc(p, sizeof(double)));
    st.y = reinterpret_cast<double *>(S_alloc(p, sizeof(double)));
    st.t = 0;
    for (int k = 0; k < n_subj; ++k) st.s[k] = 1;
    const std::size_t cells = static_cast<std::size_t>(n_times) * n_group;
    for (std::size_t c = 0; c < cells; ++c) {
        surv[c] = 1;
        varhaz[c] = 0;
    }

    // The fitted covariates centred (with the variance), then the subjects'.
    double **x = variance_wanted ? dmatrix(covar, n_obs, p) : nullptr;
    if (variance_wanted)
        for (int i = 0; i < p; ++i)
            for (int m = 0; m < n_obs; ++m) x[i][m] -= means[i];
    for (int k = 0; k < n_subj; ++k) {
        double eta = 0;
        for (int i = 0; i < p; ++i) {
            st.z[i][k] -= means[i];
            eta += st.z[i][k] * beta[i];
        }
        st.r[k] = p > 0 ? std::exp(eta) : 1;
    }

    // The walk over the fitted rows, one output row per event time.
    double *start = response, *stop = response + n_obs, *event = response + 2 * std::size_t(n_obs);
    int j = 0;
    int row = 0;
    while (row < n_obs && j < n_times) {
        if (event[row] == 0) {
            ++row;
            continue;
        }
        if (j % kInterruptInterval == kInterruptInterval - 1) R_CheckUserInterrupt();
        const int first = row;
        const double t = stop[first];
        st.t = t;
        const TimeSums ts = scan_time(n_obs, first, t, start, stop, event, risk, x, p,
                                      variance_wanted, u, A);
        take_hazard_steps(st, estimator, j, first, ts, risk, u, A);
        // Past the rows of t (censored rows at t included) before row j is
        // written: j lies at or before the time's first row, so no later read
        // reaches it.
        while (row < n_obs && stop[row] == t) ++row;
        start[j] = t;
        stop[j] = ts.at_risk;
        event[j] = ts.d;
        ++j;
    }
}
