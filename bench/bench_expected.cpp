// Benchmarks of the expected survival of a cohort (agsurv3), Efron steps,
// cohort rule, with and without the variance, for cohorts of 10^3 to 10^5
// subjects (and the doubled sizes 2 x 10^3, 2 x 10^4, 5 x 10^4 -> 10^5 to
// show the growth) under one fitted model:
//
//   fitted data  right-censored, n = 10^4, p = 5 standard normal covariates,
//                exponential event times with hazard exp(x'b), 30% censored,
//                times on an integer grid of n / 8 cells per median time
//                (about two events per distinct event time), fitted once by
//                coxfitQV (untimed) for the coefficients, their variance,
//                the means and the risk scores.
//   cohort       n_subj subjects with standard normal covariates in 5 groups
//                of equal size; every second subject followed without limit,
//                the others up to a time drawn uniformly over the fitted
//                times.
//
// Efron takes one hazard step per event (not per distinct time), and every
// step walks the whole cohort: the cost is steps x n_subj (x n_var with the
// variance, which adds n_var^2 per group and step). The pair sums of the
// variance are never formed: the step totals and group sums keep the time
// per step linear in the cohort (the pairs of 10^5 subjects would need 40 GB).
//
// Inputs the routine overwrites (subject covariates, means, response, fitted
// covariates) are restored before each call with the timer paused.
//
// Counters:
//   ms_per_call      mean time of one call
//   ns_subj_step     time per call / (n_subj x hazard steps): constant across
//                    n_subj when the routine is linear in the cohort
//   steps, event_times
//   check            (with the variance) the largest relative difference
//                    between the variance of group 0 and the same variance
//                    of its pairs summed directly, on the first 40 subjects,
//                    through a second call on them alone (untimed; 0 when
//                    skipped).
#include "bench_common.h"
#include "embedded_r.h"
#include "quorvan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr int kFitted = 10000;
constexpr int kVar = 5;
constexpr int kGroups = 5;
constexpr int kEfronCohort = 3;  // expect_method: cohort rule, Efron

struct Fitted {
    int n = 0, p = 0;
    std::vector<double> response;  // start, stop, event: 3 x n
    std::vector<double> covar;     // raw covariates (agsurv3 centres them)
    std::vector<double> risk, beta, variance, means;
    int events = 0, event_times = 0;
};

Fitted make_fitted() {
    const int n = kFitted, p = kVar;
    const bench::RightCensored s = bench::right_censored(n, p, n / 8.0, 20261222u);
    Fitted f;
    f.n = n;
    f.p = p;
    f.covar = s.covar;

    std::vector<double> resp(2 * static_cast<std::size_t>(n));
    std::copy(s.time.begin(), s.time.end(), resp.begin());
    std::copy(s.event.begin(), s.event.end(), resp.begin() + n);
    std::vector<int> event = s.event, strata(n, 0);
    strata[n - 1] = 1;
    std::vector<double> centred = s.covar, weights(n, 1.0), offset(n, 0.0), term(n, 0.0);
    int max_iter = 20, n_obs = n, n_var = p, flag = 0;
    double multiplier = 0, eps = 1e-9, chol_tol = 1e-9, method = bench::kEfron;
    f.means.resize(p);
    f.beta.assign(p, 0.0);
    f.variance.resize(static_cast<std::size_t>(p) * p);
    std::vector<double> score(p), loglik(2),
        work(2 * static_cast<std::size_t>(p) * p + 3 * p + 2 * static_cast<std::size_t>(n));
    {
        TransientScope scope;
        coxfitQV(&max_iter, &n_obs, &n_var, resp.data(), term.data(), &multiplier, event.data(),
                 centred.data(), offset.data(), weights.data(), strata.data(), f.means.data(),
                 f.beta.data(), score.data(), f.variance.data(), loglik.data(), &flag,
                 work.data(), &eps, &chol_tol, &method);
    }
    f.risk.resize(n);
    for (int k = 0; k < n; ++k) {
        double eta = 0;
        for (int i = 0; i < p; ++i) eta += f.beta[i] * centred[static_cast<std::size_t>(i) * n + k];
        f.risk[k] = std::exp(eta);
    }
    // Sorted by time already; events before censorings at equal times.
    std::vector<int> order(n);
    for (int k = 0; k < n; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return s.time[a] < s.time[b] || (s.time[a] == s.time[b] && s.event[a] > s.event[b]);
    });
    f.response.resize(3 * static_cast<std::size_t>(n));
    const double start = s.time[order[0]] - 1;
    for (int k = 0; k < n; ++k) {
        f.response[k] = start;
        f.response[n + k] = s.time[order[k]];
        f.response[2 * static_cast<std::size_t>(n) + k] = s.event[order[k]];
        f.events += s.event[order[k]];
    }
    f.covar = bench::permuted_rows(s.covar, n, p, order);
    f.risk = bench::permuted(f.risk, order);
    // Events stand first at their time: a time has events when its first row is one.
    for (int k = 0; k < n; ++k)
        if (s.event[order[k]] == 1 && (k == 0 || f.response[n + k - 1] != f.response[n + k]))
            ++f.event_times;
    return f;
}

Fitted &fitted() {
    static Fitted f = make_fitted();
    return f;
}

struct Cohort {
    int n = 0;
    std::vector<double> follow_up, subj_data;  // subj_data: group, then p covariates
};

Cohort make_cohort(int n) {
    const Fitted &f = fitted();
    std::mt19937_64 rng(777u + n);
    std::normal_distribution<double> normal(0.0, 1.0);
    const double t_max = f.response[2 * static_cast<std::size_t>(f.n) - 1];
    std::uniform_real_distribution<double> when(0.0, t_max);
    Cohort c;
    c.n = n;
    c.follow_up.resize(n);
    c.subj_data.resize(static_cast<std::size_t>(n) * (1 + f.p));
    for (int k = 0; k < n; ++k) {
        c.subj_data[k] = static_cast<double>((static_cast<long long>(k) * kGroups) / n);
        c.follow_up[k] = k % 2 == 0 ? INFINITY : std::floor(when(rng));
    }
    for (std::size_t e = n; e < c.subj_data.size(); ++e) c.subj_data[e] = normal(rng);
    return c;
}

Cohort &cohort_for(int n) {
    static std::map<int, Cohort> cache;
    return bench::built_once(cache, n, [&] { return make_cohort(n); });
}

// The arguments of one call, restored before each.
struct Call {
    int n_subj, n_var, n_group, n_times, want, n_obs, method = kEfronCohort;
    std::vector<double> subj_data, means, response, covar, surv, varhaz, group_size, follow_up;

    Call(const Cohort &c, const Fitted &f, bool variance, int n_first)
        : n_subj(n_first), n_var(f.p), n_group(kGroups), n_times(f.event_times),
          want(variance ? 1 : 0), n_obs(f.n) {
        surv.resize(static_cast<std::size_t>(n_times) * n_group);
        varhaz.resize(surv.size());
        group_size.resize(surv.size());
        follow_up.assign(c.follow_up.begin(), c.follow_up.begin() + n_first);
        reset(c, f);
    }

    void reset(const Cohort &c, const Fitted &f) {
        subj_data.resize(static_cast<std::size_t>(n_subj) * (1 + n_var));
        for (int col = 0; col <= n_var; ++col)
            std::copy(c.subj_data.begin() + static_cast<std::size_t>(col) * c.n,
                      c.subj_data.begin() + static_cast<std::size_t>(col) * c.n + n_subj,
                      subj_data.begin() + static_cast<std::size_t>(col) * n_subj);
        means = f.means;
        response = f.response;
        covar = f.covar;
    }

    void run(Fitted &f) {
        agsurv3(&n_subj, &n_var, &n_group, &n_times, &want, f.risk.data(), follow_up.data(),
                subj_data.data(), f.beta.data(), f.variance.data(), means.data(), &n_obs,
                response.data(), covar.data(), surv.data(), varhaz.data(), group_size.data(),
                &method);
    }
};

// The variance of group 0 from its pairs, summed directly over the first m
// subjects of the group, compared with agsurv3 on those subjects alone: the
// walk's pair sums recomputed here with the steps' means (Efron), largest
// relative difference over the event times.
double pair_check(const Cohort &c, Fitted &f, int m) {
    const int p = f.p, n = f.n;
    Cohort small;
    small.n = m;
    small.follow_up.assign(c.follow_up.begin(), c.follow_up.begin() + m);
    small.subj_data.resize(static_cast<std::size_t>(m) * (1 + p));
    for (int col = 0; col <= p; ++col)
        for (int k = 0; k < m; ++k)
            small.subj_data[static_cast<std::size_t>(col) * m + k] =
                col == 0 ? 0 : c.subj_data[static_cast<std::size_t>(col) * c.n + k];
    Call call(small, f, true, m);
    call.n_group = 1;
    {
        TransientScope scope;
        call.run(f);
    }
    // Direct pair walk.
    std::vector<double> z(static_cast<std::size_t>(m) * p), r(m), s(m, 1.0), P(static_cast<std::size_t>(m) * m, 0.0);
    for (int k = 0; k < m; ++k) {
        double eta = 0;
        for (int i = 0; i < p; ++i) {
            z[k * p + i] = small.subj_data[static_cast<std::size_t>(i + 1) * m + k] - f.means[i];
            eta += z[k * p + i] * f.beta[i];
        }
        r[k] = std::exp(eta);
    }
    auto V = [&](int i, int l) { return f.variance[i <= l ? l * p + i : i * p + l]; };
    std::vector<double> x(f.covar), u(p), A(p), mean(p);
    for (int i = 0; i < p; ++i)
        for (int k = 0; k < n; ++k) x[static_cast<std::size_t>(i) * n + k] -= f.means[i];
    const double *start = f.response.data(), *stop = start + n, *event = stop + n;
    double worst = 0;
    int j = 0;
    for (int row = 0; row < n;) {
        if (event[row] == 0) { ++row; continue; }
        const double t = stop[row];
        double R = 0, E = 0;
        int D = 0;
        std::fill(u.begin(), u.end(), 0.0);
        std::fill(A.begin(), A.end(), 0.0);
        for (int q = row; q < n; ++q) {
            if (start[q] < t) {
                R += f.risk[q];
                for (int i = 0; i < p; ++i) u[i] += x[static_cast<std::size_t>(i) * n + q] * f.risk[q];
            }
            if (stop[q] == t && event[q] == 1) {
                ++D;
                E += f.risk[q];
                for (int i = 0; i < p; ++i) A[i] += x[static_cast<std::size_t>(i) * n + q] * f.risk[q];
            }
        }
        double v = 0;
        for (int e = 0; e < D; ++e) {
            const double frac = static_cast<double>(e) / D, B = R - frac * E, b = 1 / (B * B);
            for (int i = 0; i < p; ++i) mean[i] = (u[i] - frac * A[i]) / B;
            for (int k = 0; k < m; ++k)
                if (small.follow_up[k] >= t) s[k] *= std::exp(-r[k] / B);
            v = 0;
            for (int k = 0; k < m; ++k)
                for (int l = 0; l < m; ++l) {
                    double q = 0;
                    for (int i = 0; i < p; ++i)
                        for (int h = 0; h < p; ++h)
                            q += (z[k * p + i] - mean[i]) * V(i, h) * (z[l * p + h] - mean[h]);
                    P[static_cast<std::size_t>(k) * m + l] += b * (1 + q);
                    v += r[k] * r[l] * s[k] * s[l] * P[static_cast<std::size_t>(k) * m + l];
                }
        }
        v /= static_cast<double>(m) * m;
        worst = std::max(worst, std::fabs(v - call.varhaz[j]) / std::fabs(v));
        ++j;
        while (row < n && stop[row] == t) ++row;
    }
    return worst;
}

void run_expected(benchmark::State &state, bool variance) {
    const int n_subj = static_cast<int>(state.range(0));
    Fitted &f = fitted();
    const Cohort &c = cohort_for(n_subj);
    Call call(c, f, variance, n_subj);
    const bench::CallTiming t = bench::time_calls(
        state, [&] { call.reset(c, f); }, [&] { call.run(f); },
        [&] {
            benchmark::DoNotOptimize(call.surv.data());
            return true;
        });
    if (t.calls == 0) return;
    const double per_call = t.seconds / t.calls;
    state.counters["ms_per_call"] = per_call * 1e3;
    state.counters["ns_subj_step"] = per_call / (static_cast<double>(n_subj) * f.events) * 1e9;
    state.counters["steps"] = f.events;
    state.counters["event_times"] = f.event_times;
    state.counters["check"] = variance && n_subj == 1000 ? pair_check(c, f, 40) : 0;
}

void BM_agsurv3_efron(benchmark::State &state) { run_expected(state, false); }
void BM_agsurv3_efron_variance(benchmark::State &state) { run_expected(state, true); }

bool register_sizes() {
    for (const auto &s : {std::pair{1000, 5}, {2000, 5}, {10000, 3}, {20000, 2}, {50000, 1},
                          {100000, 1}}) {
        bench::add_benchmark("BM_agsurv3_efron", BM_agsurv3_efron, {"n_subj"}, {s.first},
                             s.second);
        bench::add_benchmark("BM_agsurv3_efron_variance", BM_agsurv3_efron_variance,
                             {"n_subj"}, {s.first}, s.second);
    }
    return true;
}

// Registered when the program starts; main (beside the Cox fit benchmarks)
// starts R and runs every registered benchmark.
const bool registered = register_sizes();

}  // namespace
