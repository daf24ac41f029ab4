// The right-censored Cox fit called as R calls it, checked against a direct
// evaluation of the Efron/Breslow log partial likelihood written here, at
// covariate counts that cover every row length of the packed cross products.
// In the sanitized build this also shows that no pass reads or writes outside
// the caller's vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "embedded_r.h"
#include "quorvan.h"

namespace {

struct Data {
    int n, p;
    std::vector<double> time, covar, offset, weights, term_value;
    std::vector<int> event, strata;
};

// Sorted by stratum and time, integer times (many ties), two strata.
Data make_data(int n, int p, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> t(1, 15), s(0, 1), e(0, 9);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> w(0.5, 2.0);
    Data d{n, p, {}, {}, {}, {}, {}, {}, {}};
    std::vector<std::pair<int, int>> keys;
    for (int k = 0; k < n; ++k) keys.push_back({s(rng), t(rng)});
    std::sort(keys.begin(), keys.end());
    for (int k = 0; k < n; ++k) {
        d.time.push_back(keys[k].second);
        d.event.push_back(e(rng) < 7 ? 1 : 0);
        d.strata.push_back(k == n - 1 || keys[k + 1].first != keys[k].first ? 1 : 0);
        d.offset.push_back(0.1 * z(rng));
        d.weights.push_back(w(rng));
        d.term_value.push_back(w(rng));
    }
    for (int k = 0; k < n * p; ++k) d.covar.push_back(z(rng));
    return d;
}

// Log partial likelihood at b with centred covariates, by direct sums over
// each tied group's risk set.
double direct_loglik(const Data &d, const std::vector<double> &b, double method) {
    const int n = d.n, p = d.p;
    std::vector<double> mean(p, 0.0), eta(n), r(n);
    for (int i = 0; i < p; ++i) {
        for (int k = 0; k < n; ++k) mean[i] += d.covar[i * n + k];
        mean[i] /= n;
    }
    for (int k = 0; k < n; ++k) {
        eta[k] = d.offset[k];
        for (int i = 0; i < p; ++i) eta[k] += b[i] * (d.covar[i * n + k] - mean[i]);
        r[k] = std::exp(eta[k]) * d.weights[k];
    }
    std::vector<int> stratum(n);
    for (int k = 0, s = 0; k < n; ++k) {
        stratum[k] = s;
        if (d.strata[k] == 1) ++s;
    }
    double loglik = 0;
    for (int g = 0; g < n;) {
        int end = g;
        while (end + 1 < n && stratum[end + 1] == stratum[g] && d.time[end + 1] == d.time[g]) ++end;
        double risk = 0, event_risk = 0, wsum = 0;
        int deaths = 0;
        for (int k = g; k < n && stratum[k] == stratum[g]; ++k) risk += r[k];
        for (int k = g; k <= end; ++k)
            if (d.event[k]) {
                ++deaths;
                event_risk += r[k];
                wsum += d.weights[k];
                loglik += d.weights[k] * eta[k];
            }
        for (int e = 0; e < deaths; ++e)
            loglik -= wsum / deaths * std::log(risk - e * method / deaths * event_risk);
        g = end + 1;
    }
    return loglik;
}

struct Result {
    std::vector<double> score, variance, loglik;
    int flag;
};

Result fit_at(Data d, const std::vector<double> &b, double method, double multiplier = 0) {
    TransientScope scope;
    const int n = d.n, p = d.p;
    int max_iter = 0, flag = -1;
    std::vector<double> means(p), beta(b), score(p), variance(p * p), loglik(2);
    std::vector<double> work(2 * p * p + 3 * p + 2 * n);
    double mult = multiplier, eps = 1e-9, tol = 1e-9, st = method;
    coxfitQV(&max_iter, &d.n, &d.p, d.time.data(), d.term_value.data(), &mult, d.event.data(),
             d.covar.data(), d.offset.data(), d.weights.data(), d.strata.data(), means.data(),
             beta.data(), score.data(), variance.data(), loglik.data(), &flag, work.data(), &eps,
             &tol, &st);
    return {score, variance, loglik, flag};
}

class CoxFitByCovariates : public ::testing::TestWithParam<int> {};

TEST_P(CoxFitByCovariates, LoglikAndScoreMatchDirectEvaluation) {
    const int p = GetParam();
    const Data d = make_data(80, p, 100 + p);
    std::vector<double> b(p);
    for (int i = 0; i < p; ++i) b[i] = 0.2 * std::sin(i + 1.0);
    for (double method : {0.0, 1.0}) {
        const Result r = fit_at(d, b, method);
        EXPECT_NEAR(r.loglik[0], direct_loglik(d, b, method), 1e-10 * std::fabs(r.loglik[0]));
        EXPECT_EQ(r.flag, p);
        for (int i = 0; i < p; ++i) {
            std::vector<double> up(b), down(b);
            const double h = 1e-5;
            up[i] += h;
            down[i] -= h;
            const double fd = (direct_loglik(d, up, method) - direct_loglik(d, down, method)) / (2 * h);
            EXPECT_NEAR(r.score[i], fd, 1e-6 * (1 + std::fabs(fd))) << "method " << method << " i " << i;
        }
        // The inverse information is symmetric and positive on the diagonal.
        for (int i = 0; i < p; ++i) {
            EXPECT_GT(r.variance[i * p + i], 0);
            for (int j = 0; j < i; ++j) EXPECT_EQ(r.variance[i * p + j], r.variance[j * p + i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RowLengths, CoxFitByCovariates, ::testing::Values(0, 1, 2, 3, 4, 5, 7, 8, 9, 13));

TEST(CoxFit, OutsideTheContractWritesNothing) {
    TransientScope scope;
    for (int n : {0, -2}) {
        int max_iter = 3, p = 2, flag = -7;
        double guard = -7;
        std::vector<double> v(4, guard);
        std::vector<int> iv(4, 5);
        double mult = 0, eps = 1e-9, tol = 1e-9, st = 1;
        coxfitQV(&max_iter, &n, &p, v.data(), v.data(), &mult, iv.data(), v.data(), v.data(),
                 v.data(), iv.data(), v.data(), v.data(), v.data(), v.data(), v.data(), &flag,
                 v.data(), &eps, &tol, &st);
        EXPECT_EQ(flag, -7);
        for (double x : v) EXPECT_EQ(x, guard);
        for (int x : iv) EXPECT_EQ(x, 5);
    }
}

}  // namespace

namespace {

// The same right-censored data written as (start, stop] with a start below
// every time: both counting-process fits give the right-censored fit's
// log-likelihood, score and inverse information, at every row length.
class CountingProcessByCovariates : public ::testing::TestWithParam<int> {};

TEST_P(CountingProcessByCovariates, EqualsTheRightCensoredFit) {
    const int p = GetParam();
    Data d = make_data(90, p, 300 + p);
    const int n = d.n;
    std::vector<double> b(p);
    for (int i = 0; i < p; ++i) b[i] = 0.15 * std::cos(i + 1.0);
    const Result cox = fit_at(d, b, 1.0);

    // Single order: by stratum, ascending stop, events before censorings.
    std::vector<int> order(n);
    for (int k = 0; k < n; ++k) order[k] = k;
    std::vector<int> stratum(n);
    for (int k = 0, s = 0; k < n; ++k) {
        stratum[k] = s;
        if (d.strata[k] == 1) ++s;
    }
    std::vector<double> start(n, -1.0);
    std::vector<int> strata_end;
    for (int k = 0; k < n; ++k)
        if (d.strata[k] == 1) strata_end.push_back(k + 1);
    // Two orders: by stratum, non-increasing stop and start.
    std::vector<int> by_stop(order), by_start(order);
    std::stable_sort(by_stop.begin(), by_stop.end(), [&](int a, int c) {
        return stratum[a] != stratum[c] ? stratum[a] < stratum[c] : d.time[a] > d.time[c];
    });
    std::stable_sort(by_start.begin(), by_start.end(),
                     [&](int a, int c) { return stratum[a] < stratum[c]; });

    for (int routine = 0; routine < 2; ++routine) {
        TransientScope scope;
        std::vector<double> covar(d.covar), means(p), beta(b), score(p), variance(p * p),
            loglik(2), work(2 * p * p + 3 * p + n);
        std::vector<int> iwork(n);
        int max_iter = 0, flag = -1, nn = n, pp = p, spare = 0;
        double eps = 1e-9, tol = 1e-9, st = 1;
        if (routine == 0) {
            agfit3(&max_iter, &nn, &pp, start.data(), d.time.data(), d.event.data(), covar.data(),
                   d.offset.data(), d.weights.data(), &spare, strata_end.data(), by_stop.data(),
                   by_start.data(), means.data(), beta.data(), score.data(), variance.data(),
                   loglik.data(), &flag, work.data(), &eps, &tol, &st);
        } else {
            // Events before censorings at equal times within a stratum.
            std::vector<int> single(order);
            std::stable_sort(single.begin(), single.end(), [&](int a, int c) {
                if (stratum[a] != stratum[c]) return stratum[a] < stratum[c];
                if (d.time[a] != d.time[c]) return d.time[a] < d.time[c];
                return d.event[a] > d.event[c];
            });
            std::vector<double> t(n), w(n), off(n);
            std::vector<int> ev(n), mark(n);
            for (int q = 0; q < n; ++q) {
                const int k = single[q];
                t[q] = d.time[k];
                w[q] = d.weights[k];
                off[q] = d.offset[k];
                ev[q] = d.event[k];
                mark[q] = d.strata[q];  // stratum ends stay at the same positions
                for (int i = 0; i < p; ++i) covar[i * n + q] = d.covar[i * n + k];
            }
            agfit2(&max_iter, &nn, &pp, start.data(), t.data(), ev.data(), covar.data(),
                   off.data(), w.data(), mark.data(), means.data(), beta.data(), score.data(),
                   variance.data(), loglik.data(), &flag, work.data(), iwork.data(), &eps, &tol,
                   &st);
        }
        EXPECT_NEAR(loglik[0], cox.loglik[0], 1e-10 * std::fabs(cox.loglik[0])) << routine;
        for (int i = 0; i < p; ++i) EXPECT_NEAR(score[i], cox.score[i], 1e-9) << routine;
        for (int i = 0; i < p * p; ++i)
            EXPECT_NEAR(variance[i], cox.variance[i], 1e-9 * (1 + std::fabs(cox.variance[i])));
        EXPECT_EQ(flag, p);
    }
}

INSTANTIATE_TEST_SUITE_P(RowLengths, CountingProcessByCovariates,
                         ::testing::Values(0, 1, 3, 4, 5, 8, 9, 13));

}  // namespace
