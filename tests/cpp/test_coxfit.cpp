// The right-censored Cox fit called as R calls it, checked against a direct
// evaluation of the Efron/Breslow log partial likelihood written here, at
// covariate counts that cover every row length of the packed cross products.
// In the sanitized build this also shows that no pass reads or writes outside
// the caller's vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "embedded_r.h"
#include "literal_coxfit.h"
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

using Entry = decltype(&coxfitQV);

struct Fit {
    std::vector<double> beta, score, variance, loglik;
    double term_sum, score_test;
    int flag, iter;
};

// A fit through entry (coxfitQV or the literal one) from b; with max_iter = 0
// the values at b and the inverse information there.
Fit fit_with(Entry entry, Data d, const std::vector<double> &b, double mu, double method,
             int max_iter, double tol) {
    TransientScope scope;
    const int n = d.n, p = d.p;
    int flag = -1;
    std::vector<double> means(p), beta(b), score(p), variance(p * p), loglik(2);
    std::vector<double> work(2 * p * p + 3 * p + 2 * n);
    double mult = mu, eps = 1e-10, st = method;
    entry(&max_iter, &d.n, &d.p, d.time.data(), d.term_value.data(), &mult, d.event.data(),
          d.covar.data(), d.offset.data(), d.weights.data(), d.strata.data(), means.data(),
          beta.data(), score.data(), variance.data(), loglik.data(), &flag, work.data(), &eps,
          &tol, &st);
    return {beta, score, variance, loglik, mult, st, flag, max_iter};
}

Result fit_at(const Data &d, const std::vector<double> &b, double method, double multiplier = 0) {
    const Fit f = fit_with(coxfitQV, d, b, multiplier, method, 0, 1e-9);
    return {f.score, f.variance, f.loglik, f.flag};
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

namespace {

// coxfitQV against its literal pass (literal_coxfit.h): the fast pass routes
// each row into the risk set or the event sums and evaluates every tied
// group once, which changes the order of some sums but not their terms.
// Data: sorted by stratum and time, integer times on a short grid (tied
// groups of tens of events, the last of a stratum often all events), case
// weights 0.2 .. 5 (some exactly 0), covariates with scales 1e-3 .. 1e3 and
// one column near 1e3, with and without the multiplier term, Breslow and
// Efron (m = 0, 1 and 0.5, which enters the fraction unchanged).
//
// Measures, scale-free under rescaling a covariate: the log-likelihood and
// the term sum relative; score_i relative to max(|score_i|, sqrt(I_ii));
// entry (i, j) of the information and of the variance relative to
// sqrt(|M_ii M_jj|); coefficients b_i relative to 1 / sqrt(I_ii), the
// coefficient's own standard error. All required below 1e-12.
struct HardCase {
    const char *name;
    int n, p, strata, grid;
    double zero_weight;  // share of rows with weight 0
    double mu;           // multiplier
    double method;       // m
    int max_iter;
    double offset = 0;   // added to every offset
};

const HardCase kHardCases[] = {
    {"efron, heavy ties, strata", 600, 5, 3, 6, 0.0, 0.0, 1.0, 0},
    {"efron, fit", 600, 5, 3, 6, 0.0, 0.0, 1.0, 20},
    {"breslow, fit", 500, 4, 2, 8, 0.0, 0.0, 0.0, 20},
    {"efron, multiplier", 500, 6, 2, 7, 0.0, 0.7, 1.0, 0},
    {"efron, multiplier, fit", 500, 6, 2, 7, 0.0, 0.7, 1.0, 20},
    {"m = 0.5", 400, 3, 2, 5, 0.0, 0.2, 0.5, 0},
    {"zero weights", 700, 5, 3, 6, 0.15, 0.0, 1.0, 20},
    {"zero weights, multiplier", 700, 5, 3, 6, 0.15, 0.4, 1.0, 0},
    {"one tied group per stratum", 300, 9, 4, 1, 0.05, 0.0, 1.0, 0},
    {"few ties, many covariates", 400, 13, 1, 300, 0.0, 0.3, 1.0, 20},
    {"no covariates", 200, 0, 2, 5, 0.1, 0.5, 1.0, 3},
    // Risks near 1e200 (no shift of the offsets with the multiplier term):
    // squares of denominators overflow, their inverses underflow.
    {"risks near 1e200", 500, 5, 2, 6, 0.05, 1e-30, 1.0, 0, 460},
    {"risks near 1e-200", 500, 5, 2, 6, 0.05, 1e-30, 0.0, 0, -460},
};

Data hard_data(const HardCase &c, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> t(1, c.grid), s(0, c.strata - 1);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0), w(0.2, 5.0);
    Data d{c.n, c.p, {}, {}, {}, {}, {}, {}, {}};
    std::vector<std::pair<int, int>> keys;
    for (int k = 0; k < c.n; ++k) keys.push_back({s(rng), t(rng)});
    std::sort(keys.begin(), keys.end());
    for (int k = 0; k < c.n; ++k) {
        d.time.push_back(keys[k].second);
        d.event.push_back(u(rng) < 0.75 ? 1 : 0);
        d.strata.push_back(k == c.n - 1 || keys[k + 1].first != keys[k].first ? 1 : 0);
        d.offset.push_back(c.offset + 0.3 * z(rng));
        d.weights.push_back(u(rng) < c.zero_weight ? 0.0 : w(rng));
        d.term_value.push_back(w(rng));
    }
    for (int i = 0; i < c.p; ++i) {
        const double scale = std::pow(10.0, 1.5 * (i % 5) - 3);
        for (int k = 0; k < c.n; ++k)
            d.covar.push_back(i == 2 ? 1000 + 0.5 * z(rng) : scale * z(rng));
    }
    return d;
}

// A fit from b = 0, pivots kept down to 1e-20 (the covariates' scales span
// twelve orders in the information).
Fit fit_with(Entry entry, const Data &d, double mu, double method, int max_iter) {
    return fit_with(entry, d, std::vector<double>(d.p), mu, method, max_iter, 1e-20);
}

// The information at b = 0 (its diagonal scales the measures).
std::vector<double> information_diagonal(const Data &d, double mu, double method) {
    const Fit start = fit_with(literal_coxfit::coxfitQV, d, mu, method, 0);
    std::vector<double> diag(d.p);
    // The variance at the start is the inverse information; the information
    // diagonal of a well-conditioned fit is within a small factor of 1 / V_ii,
    // enough for a scale.
    for (int i = 0; i < d.p; ++i) diag[i] = 1 / start.variance[i * d.p + i];
    return diag;
}

double relative(double a, double b, double scale) {
    if (a == b) return 0;
    return std::fabs(a - b) / scale;
}

// The largest of the measures above between got and want, by output.
struct Differences {
    double loglik = 0, term_sum = 0, score = 0, variance = 0, beta = 0;
};

Differences differences(const Fit &got, const Fit &want, const std::vector<double> &info) {
    const int p = static_cast<int>(info.size());
    Differences r;
    for (int t = 0; t < 2; ++t)
        r.loglik = std::max(r.loglik, relative(got.loglik[t], want.loglik[t],
                                               std::fabs(want.loglik[t])));
    r.term_sum = relative(got.term_sum, want.term_sum, std::fabs(want.term_sum));
    r.loglik = std::max(r.loglik, relative(got.score_test, want.score_test,
                                           std::fabs(want.score_test)));
    for (int i = 0; i < p; ++i) {
        r.score = std::max(r.score, relative(got.score[i], want.score[i],
                                             std::max(std::fabs(want.score[i]),
                                                      std::sqrt(info[i]))));
        r.beta = std::max(r.beta, relative(got.beta[i], want.beta[i], 1 / std::sqrt(info[i])));
        for (int j = 0; j < p; ++j) {
            const double scale = std::sqrt(std::fabs(want.variance[i * p + i] *
                                                     want.variance[j * p + j]));
            r.variance = std::max(r.variance, relative(got.variance[i * p + j],
                                                       want.variance[i * p + j], scale));
        }
    }
    return r;
}

TEST(CoxFitLiteralPass, TheFastPassEqualsTheLiteralPass) {
    Differences worst;
    for (const HardCase &c : kHardCases)
        for (unsigned seed = 1; seed <= 4; ++seed) {
            const Data d = hard_data(c, 1000 * seed + c.n + c.p);
            const Fit want = fit_with(literal_coxfit::coxfitQV, d, c.mu, c.method, c.max_iter);
            const Fit got = fit_with(coxfitQV, d, c.mu, c.method, c.max_iter);
            const std::string what = std::string(c.name) + ", seed " + std::to_string(seed);
            ASSERT_EQ(got.flag, want.flag) << what;
            ASSERT_EQ(got.iter, want.iter) << what;
            ASSERT_TRUE(std::isfinite(want.loglik[1])) << what;
            // Full rank; a fit with the multiplier term need not converge.
            if (c.max_iter == 0 || c.mu == 0) {
                ASSERT_EQ(want.flag, c.p) << what;
            }
            const Differences r = differences(got, want, information_diagonal(d, c.mu, c.method));
            EXPECT_LE(r.loglik, 1e-12) << what;
            EXPECT_LE(r.term_sum, 1e-12) << what;
            EXPECT_LE(r.score, 1e-12) << what;
            EXPECT_LE(r.variance, 1e-12) << what;
            EXPECT_LE(r.beta, 1e-12) << what;
            worst.loglik = std::max(worst.loglik, r.loglik);
            worst.term_sum = std::max(worst.term_sum, r.term_sum);
            worst.score = std::max(worst.score, r.score);
            worst.variance = std::max(worst.variance, r.variance);
            worst.beta = std::max(worst.beta, r.beta);
        }
    char line[200];
    std::snprintf(line, sizeof line,
                  "largest differences from the literal pass: loglik %.2e, term sum %.2e, "
                  "score %.2e, variance %.2e, coefficients %.2e",
                  worst.loglik, worst.term_sum, worst.score, worst.variance, worst.beta);
    RecordProperty("differences", line);
    std::printf("%s\n", line);
}

}  // namespace

namespace {

// A row of weight 0 is absent from every risk set and tied group: the fit
// with it equals the fit without it. The rows added here carry the base
// data's column means as covariates, so the centring moves only by rounding
// and the multiplier term can be included. Cases: a weight-0 event alone in
// its risk set (after the last time of its stratum: with its weight counted
// as an event the denominator would be 0), a weight-0 event first in an
// Efron tie, with another term value than the group's (the group's term
// value is that of its first row of weight other than 0), a weight-0
// censored row, a weight-0 event whose offset is 1e4, and all four at once. The term is n_obs * multiplier *
// term_value with n_obs counting every row, so the fit with the added rows
// takes the multiplier that gives the same n_obs * multiplier, exactly.
struct Row {
    int stratum;
    double time;
    int event;
    double weight, offset, term_value;
    std::vector<double> x;
};

std::vector<Row> rows_of(const Data &d) {
    std::vector<Row> r;
    for (int k = 0, s = 0; k < d.n; ++k) {
        Row row{s, d.time[k], d.event[k], d.weights[k], d.offset[k], d.term_value[k], {}};
        for (int i = 0; i < d.p; ++i) row.x.push_back(d.covar[i * d.n + k]);
        r.push_back(row);
        if (d.strata[k] == 1) ++s;
    }
    return r;
}

Data data_of(const std::vector<Row> &r, int p) {
    const int n = static_cast<int>(r.size());
    Data d{n, p, {}, std::vector<double>(static_cast<std::size_t>(n) * p), {}, {}, {}, {}, {}};
    for (int k = 0; k < n; ++k) {
        d.time.push_back(r[k].time);
        d.event.push_back(r[k].event);
        d.offset.push_back(r[k].offset);
        d.weights.push_back(r[k].weight);
        d.term_value.push_back(r[k].term_value);
        d.strata.push_back(k == n - 1 || r[k + 1].stratum != r[k].stratum ? 1 : 0);
        for (int i = 0; i < p; ++i) d.covar[i * n + k] = r[k].x[i];
    }
    return d;
}

TEST(CoxFitZeroWeight, ARowOfWeightZeroIsAbsent) {
    const HardCase base{"base", 240, 4, 3, 5, 0.0, 0.0, 1.0, 20};
    Data d = hard_data(base, 77);
    // Covariates near 0: a column near 1e3 would turn the rounding of its
    // mean into differences of 1e-12 through the multiplier term.
    for (int k = 0; k < d.n; ++k) d.covar[2 * d.n + k] -= 1000;
    const std::vector<Row> rows = rows_of(d);
    std::vector<double> mean(d.p, 0.0);
    for (const Row &r : rows)
        for (int i = 0; i < d.p; ++i) mean[i] += r.x[i] / d.n;

    // Where each kind of row goes: after stratum 0's last row, before the
    // first row of stratum 1's first tied group with two events or more,
    // in the middle of the data.
    const auto last_of_stratum0 =
        std::find_if(rows.begin(), rows.end(), [](const Row &r) { return r.stratum == 1; }) -
        rows.begin();
    long tie = -1;
    for (long k = last_of_stratum0; k < d.n && tie < 0; ++k) {
        int events = 0;
        for (long j = k; j < d.n && rows[j].time == rows[k].time && rows[j].stratum == 1; ++j)
            events += rows[j].event;
        if (events >= 2 && (k == 0 || rows[k - 1].time != rows[k].time)) tie = k;
    }
    ASSERT_GE(tie, 0);
    const Row alone{0, rows[last_of_stratum0 - 1].time + 1, 1, 0.0, 0.4, 9.0, mean};
    const Row tied{1, rows[tie].time, 1, 0.0, -0.3, 7.0, mean};
    const Row censored{rows[d.n / 2].stratum, rows[d.n / 2].time, 0, 0.0, 0.1, 3.0, mean};
    // Offsets whose exp() overflows: the row's risk is never computed, and it
    // takes no part in the shift of its stratum's offsets.
    const Row far{rows[d.n / 3].stratum, rows[d.n / 3].time, 1, 0.0, 1e4, 3.0, mean};

    struct Insertion {
        const char *name;
        bool alone, tied, censored, far;
    };
    const Insertion insertions[] = {{"event alone in its risk set", true, false, false, false},
                                    {"event first in an Efron tie", false, true, false, false},
                                    {"censored row", false, false, true, false},
                                    {"event with an offset of 1e4", false, false, false, true},
                                    {"all four", true, true, true, true}};
    const std::vector<double> info = information_diagonal(d, 0.0, 1.0);
    for (const Insertion &ins : insertions)
        for (double term : {0.0, 1.0})
            for (double method : {0.0, 1.0})
                for (int max_iter : {0, 20}) {
                    std::vector<Row> with;
                    for (long k = 0; k < d.n; ++k) {
                        if (ins.tied && k == tie) with.push_back(tied);
                        if (ins.censored && k == d.n / 2) with.push_back(censored);
                        if (ins.far && k == d.n / 3) with.push_back(far);
                        if (ins.alone && k == last_of_stratum0) with.push_back(alone);
                        with.push_back(rows[k]);
                    }
                    const Data dw = data_of(with, d.p);
                    // n * mu equal on both sides: (n + added) n / 1024 exactly.
                    const double mu = term * dw.n / 1024, mu_with = term * d.n / 1024;
                    const std::string what = std::string(ins.name) + ", mu " +
                                             std::to_string(mu) + ", m " +
                                             std::to_string(method) + ", max_iter " +
                                             std::to_string(max_iter);
                    const Fit want = fit_with(coxfitQV, d, mu, method, max_iter);
                    for (Entry entry : {coxfitQV, literal_coxfit::coxfitQV}) {
                        const Fit got = fit_with(entry, dw, mu_with, method, max_iter);
                        ASSERT_TRUE(std::isfinite(got.loglik[1])) << what;
                        EXPECT_EQ(got.flag, want.flag) << what;
                        EXPECT_EQ(got.iter, want.iter) << what;
                        const Differences r = differences(got, want, info);
                        EXPECT_LE(r.loglik, 1e-12) << what;
                        EXPECT_LE(r.term_sum, 1e-12) << what;
                        EXPECT_LE(r.score, 1e-12) << what;
                        EXPECT_LE(r.variance, 1e-12) << what;
                        EXPECT_LE(r.beta, 1e-12) << what;
                    }
                }
}

}  // namespace
