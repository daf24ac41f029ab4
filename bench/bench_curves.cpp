// Benchmarks of the predicted survival curves, p = 10 covariates, Efron
// hazard and Efron-type variance:
//
//   agsurv2   100 new covariate sets on right-censored data (one stratum,
//             start below every time)
//   agsurv2_kp  the same with the Kalbfleisch-Prentice product and the
//             Greenwood-type variance (up to 2 x 10^5 rows: the bisection of
//             the tied times dominates, linear in n but 35 powers per event
//             row, curve and time)
//   agsurv1   a 10-interval covariate path over (start, stop] data (one
//             stratum), the intervals splitting the follow-up into tenths
//
// at n = 10^4, 2 x 10^4, 10^5, 2 x 10^5, 10^6 and 2 x 10^6 rows, so each
// decade has a doubling. The data are those of the other benchmarks
// (bench_common.h: ties at every size, about two events per distinct event
// time); risk scores exp(x'b) at the true coefficients with the covariates
// centred, the variance matrix diag(1/n). A call costs about n log n (the
// start order) + n p (the sums) + event times x (p^2 + curves x p): with the
// event times in proportion to n, about linear in n.
//
// Counters: ms_per_call; ns_per_row (time per call / n); event_times;
// growth, the time per call over that at half the size (printed for the
// second size of each decade; about 2 when linear). Each benchmark checks
// once, untimed, that every survival value lies in [0, 1] and every
// variance is finite and non-negative.
#include "bench_common.h"

#include "quorvan.h"

#include <map>

namespace {

using bench::time_calls;

struct CurveData {
    int n = 0, p = 0;
    std::vector<double> response;  // start, stop, event: 3 x n, entry order
    std::vector<double> covar, risk, variance;
    std::vector<int> strata;
    int event_times = 0;
};

// Risk scores at the true coefficients, covariates centred in place.
void centre_and_score(CurveData &d) {
    const std::vector<double> b = bench::true_coefficients(d.p);
    d.risk.assign(d.n, 0.0);
    std::vector<double> eta(d.n, 0.0);
    for (int i = 0; i < d.p; ++i) {
        double *c = d.covar.data() + static_cast<std::size_t>(i) * d.n;
        double m = 0;
        for (int k = 0; k < d.n; ++k) m += c[k];
        m /= d.n;
        for (int k = 0; k < d.n; ++k) {
            c[k] -= m;
            eta[k] += b[i] * c[k];
        }
    }
    for (int k = 0; k < d.n; ++k) d.risk[k] = std::exp(eta[k]);
    d.variance.assign(static_cast<std::size_t>(d.p) * d.p, 0.0);
    for (int i = 0; i < d.p; ++i) d.variance[static_cast<std::size_t>(i) * d.p + i] = 1.0 / d.n;
    d.strata.assign(d.n, 0);
    d.strata[d.n - 1] = 1;
    const double *stop = d.response.data() + d.n;
    const double *event = d.response.data() + 2 * static_cast<std::size_t>(d.n);
    for (int k = 0; k < d.n; ++k)
        if (event[k] == 1 && (k == 0 || stop[k - 1] != stop[k] || event[k - 1] != 1))
            ++d.event_times;
}

CurveData right_censored_data(int n, int p) {
    const bench::RightCensored s = bench::right_censored(n, p, n / 8.0, 20261222u + n);
    CurveData d;
    d.n = n;
    d.p = p;
    d.response.resize(3 * static_cast<std::size_t>(n));
    // sorted by time; events before censorings at equal time
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return s.time[a] < s.time[b] || (s.time[a] == s.time[b] && s.event[a] > s.event[b]);
    });
    for (int k = 0; k < n; ++k) {
        d.response[k] = -1.0;
        d.response[n + k] = s.time[order[k]];
        d.response[2 * static_cast<std::size_t>(n) + k] = s.event[order[k]];
    }
    d.covar = bench::permuted_rows(s.covar, n, p, order);
    centre_and_score(d);
    return d;
}

CurveData counting_data(int n, int p) {
    std::mt19937_64 rng(20261223u + n);
    bench::CountingRows rows(n, p);
    bench::append_stratum(rows, n, 0, rng);
    CurveData d;
    d.n = n;
    d.p = p;
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return rows.stop[a] < rows.stop[b] ||
               (rows.stop[a] == rows.stop[b] && rows.event[a] > rows.event[b]);
    });
    d.response.resize(3 * static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        d.response[k] = rows.start[order[k]];
        d.response[n + k] = rows.stop[order[k]];
        d.response[2 * static_cast<std::size_t>(n) + k] = rows.event[order[k]];
    }
    d.covar = bench::permuted_rows(rows.covar(), n, p, order);
    centre_and_score(d);
    return d;
}

CurveData &data_for(int n, bool counting) {
    static std::map<std::pair<int, bool>, CurveData> cache;
    return bench::built_once(cache, std::pair{n, counting},
                             [&] { return counting ? counting_data(n, 10) : right_censored_data(n, 10); });
}

void report(benchmark::State &state, const char *name, int n, const bench::CallTiming &t,
            const CurveData &d, bool ok) {
    if (!ok) {
        state.SkipWithError("a survival value outside [0, 1] or a variance not finite");
        return;
    }
    if (t.calls == 0) return;
    const double ms = t.seconds / t.calls * 1e3;
    state.counters["ms_per_call"] = ms;
    state.counters["ns_per_row"] = ms * 1e6 / n;
    state.counters["event_times"] = d.event_times;
    bench::growth_counters(state, bench::record_growth(name, n, ms));
}

bool valid(const std::vector<double> &surv, const std::vector<double> &varhaz, std::size_t rows) {
    for (std::size_t i = 0; i < rows; ++i)
        if (!(surv[i] >= 0 && surv[i] <= 1 && varhaz[i] >= 0 && std::isfinite(varhaz[i])))
            return false;
    return true;
}

void run_agsurv2(benchmark::State &state, const char *name, int surv_type, int var_type) {
    const int n = static_cast<int>(state.range(0));
    CurveData &d = data_for(n, false);
    int n_obs = n, n_var = d.p, n_curve = 100;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> new_covar(static_cast<std::size_t>(n_curve) * d.p), new_risk(n_curve);
    const std::vector<double> b = bench::true_coefficients(d.p);
    for (auto &v : new_covar) v = normal(rng);
    for (int c = 0; c < n_curve; ++c) {
        double eta = 0;
        for (int i = 0; i < d.p; ++i) eta += b[i] * new_covar[static_cast<std::size_t>(i) * n_curve + c];
        new_risk[c] = std::exp(eta);
    }
    std::vector<double> response(d.response), surv(static_cast<std::size_t>(n_curve) * n),
        varhaz(surv.size()), work(3 * static_cast<std::size_t>(d.p));
    std::vector<int> strata(d.strata), curve_type(2);
    const bench::CallTiming t = time_calls(
        state,
        [&] {
            std::copy(d.response.begin(), d.response.end(), response.begin());
            std::copy(d.strata.begin(), d.strata.end(), strata.begin());
            curve_type[0] = surv_type;
            curve_type[1] = var_type;
        },
        [&] {
            agsurv2(&n_obs, &n_var, response.data(), d.risk.data(), strata.data(), surv.data(),
                    varhaz.data(), d.covar.data(), d.variance.data(), curve_type.data(),
                    work.data(), &n_curve, new_covar.data(), new_risk.data());
        },
        [&] { return true; });
    report(state, name, n, t, d,
           curve_type[0] == d.event_times &&
               valid(surv, varhaz, static_cast<std::size_t>(n_curve) * curve_type[0]));
}

void BM_agsurv2_efron(benchmark::State &state) { run_agsurv2(state, "agsurv2_efron", 3, 3); }
void BM_agsurv2_kp(benchmark::State &state) { run_agsurv2(state, "agsurv2_kp", 1, 1); }

void BM_agsurv1_efron(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    CurveData &d = data_for(n, true);
    int n_obs = n, n_var = d.p, n_path = 10;
    const double *stop = d.response.data() + n;
    const double last = stop[n - 1];
    std::vector<double> path_time(2 * n_path), path_covar(static_cast<std::size_t>(n_path) * d.p),
        path_risk(n_path);
    std::vector<int> path_strata(n_path, 1);
    std::mt19937_64 rng(8);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int j = 0; j < n_path; ++j) {
        path_time[j] = last * j / n_path;
        path_time[n_path + j] = last * (j + 1) / n_path;
        path_risk[j] = std::exp(0.3 * normal(rng));
    }
    for (auto &v : path_covar) v = normal(rng);
    const std::size_t cells = static_cast<std::size_t>(n) * n_path;
    std::vector<double> surv(cells), varhaz(cells), curve_table(3 * cells),
        work(3 * static_cast<std::size_t>(d.p));
    int method = 1;
    const bench::CallTiming t = time_calls(
        state, [&] { method = 1; },
        [&] {
            agsurv1(&n_obs, &n_var, d.response.data(), d.risk.data(), d.strata.data(), surv.data(),
                    varhaz.data(), &method, d.covar.data(), work.data(), d.variance.data(),
                    curve_table.data(), &n_path, path_time.data(), path_covar.data(),
                    path_risk.data(), path_strata.data());
        },
        [&] { return true; });
    report(state, "agsurv1_efron", n, t, d,
           method == d.event_times && valid(surv, varhaz, static_cast<std::size_t>(method)));
}

bool register_sizes() {
    const std::vector<std::pair<int, int>> sizes = {
        {10000, 50}, {20000, 30}, {100000, 10}, {200000, 5}, {1000000, 2}, {2000000, 1}};
    for (const auto &s : sizes)
        bench::add_benchmark("BM_agsurv2_efron", BM_agsurv2_efron, {"n"}, {s.first}, s.second);
    // The bisection of tied times costs 35 powers per event row, curve and
    // time: about 36 s per call at 10^6; up to 2 x 10^5 here.
    for (const auto &s : {std::pair{10000, 5}, {20000, 3}, {100000, 1}, {200000, 1}})
        bench::add_benchmark("BM_agsurv2_kp", BM_agsurv2_kp, {"n"}, {s.first}, s.second);
    for (const auto &s : sizes)
        bench::add_benchmark("BM_agsurv1_efron", BM_agsurv1_efron, {"n"}, {s.first}, s.second);
    return true;
}

const bool registered = register_sizes();

}  // namespace
