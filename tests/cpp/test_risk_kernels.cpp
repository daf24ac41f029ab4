// Every version of the risk-set hot loops that this CPU can run (baseline and,
// on x86-64 with AVX2, the AVX2 version) gives the same bits on the same
// inputs, and the library runs the widest of them. Inputs span many orders of
// magnitude and both signs, so a fused multiply-add, a reordered sum or a
// different division in one version changes the last bits of many results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/covariates.h"
#include "core/risk_sums.h"
#include "embedded_r.h"

namespace {

using quorvan::RiskKernels;
using quorvan::padded_length;
using quorvan::triangle_row_length;
using quorvan::triangle_size;

std::vector<RiskKernels> versions() {
    int count = 0;
    const RiskKernels *v = quorvan::risk_kernel_versions(&count);
    return std::vector<RiskKernels>(v, v + count);
}

// A value of random sign with a magnitude between 1e-6 and 1e6.
struct Values {
    std::mt19937 rng;
    explicit Values(unsigned seed) : rng(seed) {}
    double operator()() {
        std::uniform_real_distribution<double> mantissa(1.0, 10.0), exponent(-6.0, 6.0);
        std::bernoulli_distribution negative(0.5);
        const double x = mantissa(rng) * std::pow(10.0, std::floor(exponent(rng)));
        return negative(rng) ? -x : x;
    }
    std::vector<double> vector(std::ptrdiff_t n) {
        std::vector<double> v(static_cast<std::size_t>(n));
        for (double &x : v) x = (*this)();
        return v;
    }
    // p values padded with zeros to the row lengths.
    std::vector<double> padded(int p) {
        std::vector<double> v = vector(padded_length(p));
        for (std::size_t i = static_cast<std::size_t>(p); i < v.size(); ++i) v[i] = 0;
        return v;
    }
};

// Where a and b first differ bit for bit, or -1.
long first_difference(const std::vector<double> &a, const std::vector<double> &b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return static_cast<long>(i);
    return -1;
}

// The outputs of one run of a kernel.
using Outputs = std::vector<std::vector<double>>;

long compared = 0;

void expect_same_bits(const Outputs &got, const Outputs &want, const std::string &what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(first_difference(got[k], want[k]), -1) << what << ", output " << k;
        compared += static_cast<long>(got[k].size());
    }
}

constexpr int kMaxVar = 13;  // every row length up to 16, padding included
constexpr int kSeeds = 40;

// A run of adds and removes from one random start, as a fit makes them.
Outputs run_sums(const RiskKernels &k, int p, unsigned seed) {
    Values v(seed);
    const std::ptrdiff_t t = triangle_size(p);
    std::vector<double> sum = v.vector(p), cross = v.vector(t);
    std::vector<double> sum2 = v.vector(p), cross2 = v.vector(t);
    std::vector<double> row_sum = v.vector(padded_length(p));
    for (int step = 0; step < 6; ++step) {
        const std::vector<double> xk = v.padded(p);
        const double r = std::fabs(v());
        k.add_weighted(p, xk.data(), r, sum.data(), cross.data());
        k.add_weighted_twice(p, xk.data(), r, sum.data(), cross.data(), sum2.data(),
                             cross2.data());
        if (step % 2) k.subtract_weighted(p, xk.data(), r, sum.data(), cross.data());
        k.add_scaled(padded_length(p), xk.data(), r, row_sum.data());
    }
    // A block of rows at once, of 1 to 40 rows.
    const int count = 1 + static_cast<int>(seed % 40);
    std::vector<std::vector<double>> block;
    std::vector<const double *> rows;
    std::vector<double> risks;
    for (int b = 0; b < count; ++b) {
        block.push_back(v.padded(p));
        risks.push_back(std::fabs(v()));
    }
    for (const auto &row : block) rows.push_back(row.data());
    std::vector<double> scaled(static_cast<std::size_t>(count) * padded_length(p));
    k.add_weighted_rows(p, count, rows.data(), risks.data(), scaled.data(), sum2.data(),
                        cross2.data());
    return {sum, cross, sum2, cross2, row_sum};
}

Outputs run_linear_predictors(const RiskKernels &k, int p, unsigned seed) {
    Values v(seed);
    const int n = 1 + static_cast<int>(seed % 37);
    std::vector<std::vector<double>> columns;
    std::vector<const double *> x;
    for (int i = 0; i < p; ++i) columns.push_back(v.vector(n));
    for (const auto &c : columns) x.push_back(c.data());
    const std::vector<double> b = v.vector(p), offset = v.vector(n);
    std::vector<double> eta(static_cast<std::size_t>(n), -1);
    k.linear_predictors(x.data(), n, p, b.data(), offset.data(), eta.data());
    return {eta};
}

Outputs run_tied_information(const RiskKernels &k, int p, unsigned seed) {
    Values v(seed);
    const std::ptrdiff_t t = triangle_size(p);
    const std::vector<double> A = v.padded(p), EA = v.padded(p);
    const std::vector<double> C = v.vector(t), EC = v.vector(t);
    std::vector<double> adjusted = v.padded(p), xbar = v.vector(p), info = v.vector(t);
    const double f = 0.25 * (seed % 4), denom = std::fabs(v()), wbar = std::fabs(v());
    k.add_tied_information(p, f, denom, wbar, A.data(), EA.data(), C.data(), EC.data(),
                           adjusted.data(), xbar.data(), info.data());
    // The padding entries of a row are computed but never read.
    std::vector<double> rows;
    for (int i = 0; i < p; ++i)
        for (int j = 0; j <= i; ++j) rows.push_back(info[quorvan::triangle_row(i) + j]);
    adjusted.resize(static_cast<std::size_t>(p));
    return {adjusted, xbar, rows};
}

// A tied group's information from its moments, a lone event's, and the
// merge of the event sums into the risk set's.
Outputs run_group_information(const RiskKernels &k, int p, unsigned seed) {
    Values v(seed);
    const std::ptrdiff_t t = triangle_size(p);
    const std::vector<double> A = v.padded(p), EA = v.padded(p);
    const std::vector<double> C = v.vector(t), EC = v.vector(t);
    std::vector<double> info = v.vector(t), single = v.vector(t);
    const double s1 = std::fabs(v()), sg = std::fabs(v()), q0 = std::fabs(v()),
                 q1 = std::fabs(v()), q2 = std::fabs(v());
    k.add_group_information(p, s1, sg, q0, q1, q2, A.data(), EA.data(), C.data(), EC.data(),
                            info.data());
    k.add_single_information(p, s1, q0, A.data(), C.data(), single.data());
    std::vector<double> sum = v.vector(p), cross = v.vector(t);
    std::vector<double> event_sum = v.vector(p), event_cross = v.vector(t);
    k.merge_events(p, sum.data(), cross.data(), event_sum.data(), event_cross.data());
    std::vector<double> rows, single_rows;
    for (int i = 0; i < p; ++i)
        for (int j = 0; j <= i; ++j) {
            rows.push_back(info[quorvan::triangle_row(i) + j]);
            single_rows.push_back(single[quorvan::triangle_row(i) + j]);
        }
    return {rows, single_rows, sum, cross, event_sum, event_cross};
}

TEST(RiskKernels, TheBaselineComesFirstAndTheCpuDecidesTheRest) {
    const std::vector<RiskKernels> v = versions();
    ASSERT_GE(v.size(), 1u);
    EXPECT_STREQ(v[0].name, "baseline");
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    ASSERT_EQ(v.size(), __builtin_cpu_supports("avx2") ? 2u : 1u);
    if (v.size() == 2) {
        EXPECT_STREQ(v[1].name, "avx2");
    }
#endif
}

TEST(RiskKernels, EveryVersionGivesTheBitsOfTheBaseline) {
    const std::vector<RiskKernels> v = versions();
    compared = 0;
    for (std::size_t version = 1; version < v.size(); ++version)
        for (int p = 1; p <= kMaxVar; ++p)
            for (unsigned seed = 1; seed <= kSeeds; ++seed) {
                const std::string what = std::string(v[version].name) + ", p = " +
                                         std::to_string(p) + ", seed " + std::to_string(seed);
                expect_same_bits(run_sums(v[version], p, seed), run_sums(v[0], p, seed),
                                 "sums, " + what);
                expect_same_bits(run_linear_predictors(v[version], p, seed),
                                 run_linear_predictors(v[0], p, seed),
                                 "linear predictors, " + what);
                expect_same_bits(run_tied_information(v[version], p, seed),
                                 run_tied_information(v[0], p, seed),
                                 "tied information, " + what);
                expect_same_bits(run_group_information(v[version], p, seed),
                                 run_group_information(v[0], p, seed),
                                 "group information, " + what);
            }
    RecordProperty("versions", static_cast<int>(v.size()));
    RecordProperty("compared_values", std::to_string(compared));
    if (v.size() < 2) GTEST_SKIP() << "this CPU runs the baseline version only";
}

// The library runs the last version the CPU can run, through its entry points.
TEST(RiskKernels, TheLibraryRunsTheWidestVersion) {
    const RiskKernels used = versions().back();
    EXPECT_STREQ(quorvan::active_risk_kernels().name, used.name);
    EXPECT_EQ(quorvan::active_risk_kernels().add_weighted, used.add_weighted);
    for (int p = 1; p <= kMaxVar; ++p) {
        Values v(static_cast<unsigned>(p));
        const std::ptrdiff_t t = triangle_size(p);
        const std::vector<double> xk = v.padded(p), sum0 = v.vector(p), cross0 = v.vector(t);
        const double r = std::fabs(v());
        std::vector<double> sum = sum0, cross = cross0, want_sum = sum0, want_cross = cross0;
        quorvan::add_weighted(p, xk.data(), r, sum.data(), cross.data());
        used.add_weighted(p, xk.data(), r, want_sum.data(), want_cross.data());
        EXPECT_EQ(first_difference(sum, want_sum), -1) << "p = " << p;
        EXPECT_EQ(first_difference(cross, want_cross), -1) << "p = " << p;
        // The removal is the exact reverse of the addition only up to rounding,
        // but it must round as the chosen version does.
        quorvan::subtract_weighted(p, xk.data(), r, sum.data(), cross.data());
        used.subtract_weighted(p, xk.data(), r, want_sum.data(), want_cross.data());
        EXPECT_EQ(first_difference(sum, want_sum), -1) << "p = " << p;
        EXPECT_EQ(first_difference(cross, want_cross), -1) << "p = " << p;
    }
}

// The group-level members against the event-by-event one on the same rows:
// a risk set, then a tied group of d events (and censorings among them);
// event by event, every row goes into the risk set (events also into the
// event sums) and each event adds add_event_information; by group, rows are
// routed, the moments taken, the group's information and score added once
// and the event sums merged. Information, score and the risk set's sums
// after the group agree to 1e-13 of their scale (covariates of unit size,
// weights 0.5 .. 2). Breslow, Efron and m = 0.5; groups of 1 (through
// add_single_event) to 9 events.
TEST(RiskSetSums, AGroupAtOnceEqualsItsEventsOneByOne) {
    for (int p : {1, 3, 4, 5, 9, 13})
        for (double m : {0.0, 1.0, 0.5})
            for (int d = 1; d <= 9; d += 2) {
                TransientScope scope;
                std::mt19937 rng(p * 100 + d);
                std::normal_distribution<double> z(0.0, 1.0);
                std::uniform_real_distribution<double> w(0.5, 2.0);
                std::vector<double> A1(p), EA1(p), A2(p), EA2(p), score1(p), score2(p);
                const quorvan::RiskSetSums one = quorvan::risk_set_sums(p, A1.data(), EA1.data());
                const quorvan::RiskSetSums two = quorvan::risk_set_sums(p, A2.data(), EA2.data());
                for (const auto &s : {one, two}) {
                    s.clear_risk_set();
                    s.clear_events();
                    s.clear_information();
                }
                auto row = [&] {
                    std::vector<double> x(static_cast<std::size_t>(padded_length(p)), 0.0);
                    for (int i = 0; i < p; ++i) x[i] = z(rng);
                    return x;
                };
                double R = 0, E = 0;
                for (int k = 0; k < 30; ++k) {  // the risk set after the group
                    const std::vector<double> x = row();
                    const double r = w(rng);
                    R += r;
                    one.add(x.data(), r);
                    two.add(x.data(), r);
                }
                double W = 0;
                for (int k = 0; k < d + 2; ++k) {  // the group: d events, two censorings
                    const std::vector<double> x = row();
                    const double r = w(rng);
                    R += r;
                    if (k < 2) {
                        one.add(x.data(), r);
                        two.add(x.data(), r);
                        continue;
                    }
                    const double wt = w(rng);
                    W += wt;
                    E += r;
                    one.add_event(x.data(), r);
                    if (d >= 2)
                        two.add_group_event(x.data(), r);
                    else
                        two.add(x.data(), r);
                }
                const double wbar = W / d;
                quorvan::GroupMoments moments;
                for (int e = 0; e < d; ++e) {
                    const double f = (e * m) / d;
                    const double denom = R - f * E;
                    one.add_event_information(f, denom, wbar);
                    for (int i = 0; i < p; ++i) score1[i] -= wbar * one.xbar[i];
                    moments.add(wbar, 1 - f, denom);
                }
                if (d == 1) {
                    two.add_single_event(wbar, R, score2.data());
                } else {
                    two.add_group_information(moments);
                    two.subtract_group_score(moments, score2.data());
                    two.merge_events();
                }
                const std::string what = "p " + std::to_string(p) + ", m " + std::to_string(m) +
                                         ", d " + std::to_string(d);
                for (int i = 0; i < p; ++i) {
                    EXPECT_NEAR(score2[i], score1[i], 1e-13 * d) << what;
                    EXPECT_NEAR(A2[i], A1[i], 1e-13 * R) << what;
                    EXPECT_EQ(EA2[i], 0) << what;
                    for (int j = 0; j <= i; ++j) {
                        const std::ptrdiff_t t = quorvan::triangle_row(i) + j;
                        EXPECT_NEAR(two.info[t], one.info[t], 1e-13 * d) << what;
                        EXPECT_NEAR(two.cross[t], one.cross[t], 1e-13 * R) << what;
                        EXPECT_EQ(two.event_cross[t], 0) << what;
                    }
                }
            }
}

}  // namespace

namespace {

// A tied group's sums, four events side by side, against the same sums
// taken event by event (GroupMoments::add, LogSum, v / D* summed in order):
// within 1e-14 of each sum's magnitude for groups of 2 to 41 events (every
// remainder after the groups of four, and past eight groups of four, where
// the held logs are taken), Breslow, Efron and m = 0.5, with and without the
// multiplier term, and risks of 1e-200 to 1e200. Every version gives the
// baseline's bits. An Efron denominator of 0 among positive normal ones
// makes the log sum -inf, a negative one NaN, and a NaN risk total makes
// every sum NaN, in every version.
TEST(RiskSetSums, ATiedGroupsSumsEqualThoseOfItsEventsOneByOne) {
    const std::vector<RiskKernels> v = versions();
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.1, 1.0), weight(0.5, 2.0);
    for (double level : {1.0, 1e-200, 1e200})
        for (double m : {0.0, 1.0, 0.5})
            for (int d = 2; d <= 41; ++d) {
                const double R = level * 50 * unit(rng), E = R * unit(rng);
                const double wbar = weight(rng), term = unit(rng);
                const double aug = d % 2 ? 0.0 : level * unit(rng);
                const quorvan::TiedGroupSums got =
                    quorvan::tied_group_sums(d, m, R, E, aug, wbar, term);
                quorvan::GroupMoments want;
                quorvan::LogSum logs;
                double terms = 0;
                for (int e = 0; e < d; ++e) {
                    const double f = (e * m) / d;
                    const double denom = R - f * E;
                    logs.add(denom);
                    terms += term * want.add(wbar, 1 - f, aug + denom);
                }
                const std::string what = "level " + std::to_string(std::log10(level)) +
                                         ", m " + std::to_string(m) + ", d " +
                                         std::to_string(d);
                const double log_sum = logs.sum();
                EXPECT_NEAR(got.log_sum, log_sum, 1e-14 * std::fabs(log_sum)) << what;
                EXPECT_NEAR(got.terms, terms, 1e-14 * terms) << what;
                EXPECT_EQ(got.moments.scale, want.scale) << what;
                EXPECT_EQ(got.moments.events, d) << what;
                const double g[5] = {got.moments.s1, got.moments.sg, got.moments.q0,
                                     got.moments.q1, got.moments.q2};
                const double w[5] = {want.s1, want.sg, want.q0, want.q1, want.q2};
                for (int k = 0; k < 5; ++k) EXPECT_NEAR(g[k], w[k], 1e-14 * w[k]) << what << ", " << k;
                for (std::size_t version = 1; version < v.size(); ++version) {
                    double a[8], b[8];
                    v[0].tied_group_sums(d, m, R, E, aug, wbar, term, a);
                    v[version].tied_group_sums(d, m, R, E, aug, wbar, term, b);
                    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << v[version].name << ", " << what;
                }
            }
    for (const RiskKernels &k : v) {
        double s[8];
        k.tied_group_sums(8, 1.0, 7.0, 8.0, 0.0, 1.0, 1.0, s);  // D_e = 7 - e: D_7 = 0
        EXPECT_EQ(s[5], -HUGE_VAL) << k.name;
        k.tied_group_sums(8, 1.0, 7.0, 9.0, 0.0, 1.0, 1.0, s);  // D_7 = -0.875
        EXPECT_TRUE(std::isnan(s[5])) << k.name;
        k.tied_group_sums(9, 1.0, NAN, 1.0, 0.0, 1.0, 1.0, s);
        for (int t = 0; t < 8; ++t) EXPECT_TRUE(std::isnan(s[t])) << k.name << ", " << t;
    }
}

}  // namespace

namespace {

// A block of rows added at once against the same rows added one by one:
// every entry of the sums and of the triangle, at every row length and for
// blocks of one row to more than a tile's worth of every kind, agrees to
// 1e-14 of the sum of the magnitudes of its terms (the block sums in
// another order). Rows are of mixed sign and size, risks from 1e-3 to 1e3.
TEST(RiskSetSums, ABlockOfRowsEqualsItsRowsOneByOne) {
    for (int p = 1; p <= kMaxVar; ++p)
        for (int count : {1, 2, 3, 4, 5, 7, 8, 31, 32, 33, 64}) {
            std::mt19937 rng(p * 1000 + count);
            std::normal_distribution<double> z(0.0, 1.0);
            std::uniform_real_distribution<double> log_risk(-3.0, 3.0);
            const int v = padded_length(p);
            const std::ptrdiff_t t = triangle_size(p);
            std::vector<double> data(static_cast<std::size_t>(count) * v, 0.0), risks;
            std::vector<const double *> rows;
            for (int b = 0; b < count; ++b) {
                for (int i = 0; i < p; ++i) data[static_cast<std::size_t>(b) * v + i] = z(rng) * (i + 1);
                rows.push_back(data.data() + static_cast<std::size_t>(b) * v);
                risks.push_back(std::pow(10.0, log_risk(rng)));
            }
            std::vector<double> sum(p, 0.5), cross(t, -0.25), one_sum(sum), one_cross(cross);
            std::vector<double> sum_scale(p, 0.5), cross_scale(t, 0.25);
            for (int b = 0; b < count; ++b) {
                quorvan::add_weighted(p, rows[b], risks[b], one_sum.data(), one_cross.data());
                std::vector<double> row_abs(v);
                for (int i = 0; i < v; ++i) row_abs[i] = std::fabs(rows[b][i]);
                quorvan::add_weighted(p, row_abs.data(), risks[b], sum_scale.data(),
                                      cross_scale.data());
            }
            std::vector<double> scaled(static_cast<std::size_t>(count) * v);
            quorvan::add_weighted_rows(p, count, rows.data(), risks.data(), scaled.data(),
                                       sum.data(), cross.data());
            const std::string what = "p " + std::to_string(p) + ", count " + std::to_string(count);
            for (int i = 0; i < p; ++i) {
                EXPECT_NEAR(sum[i], one_sum[i], 1e-14 * sum_scale[i]) << what;
                for (int j = 0; j <= i; ++j) {
                    const std::ptrdiff_t e = quorvan::triangle_row(i) + j;
                    EXPECT_NEAR(cross[e], one_cross[e], 1e-14 * cross_scale[e])
                        << what << ", entry " << i << ", " << j;
                }
            }
        }
}

// The column means, summed four columns side by side, have the bits of
// each column summed on its own in row order.
TEST(Covariates, MeansKeepTheSequentialBits) {
    for (int p = 1; p <= 9; ++p)
        for (int n : {1, 7, 129, 1000}) {
            Values values(static_cast<unsigned>(p * 31 + n));
            std::vector<double> covar = values.vector(static_cast<std::ptrdiff_t>(n) * p);
            std::vector<double> means(p), want(p);
            for (int i = 0; i < p; ++i) {
                double s = 0;
                for (int k = 0; k < n; ++k) s += covar[static_cast<std::size_t>(i) * n + k];
                want[i] = s / n;
            }
            quorvan::column_means(covar.data(), n, p, means.data());
            const std::string what = "p " + std::to_string(p) + ", n " + std::to_string(n);
            EXPECT_EQ(first_difference(means, want), -1) << what;

        }
}

}  // namespace

namespace {

// The sum of logs taken eight values at a time against log() summed value by
// value in long double: within 4 ulps of the largest partial magnitude for
// positive values from 1e-300 to 1e300, any count (the last product held
// short of eight); and exactly -inf, inf or NaN where one value is 0 (or
// the sum runs to -inf), inf or NaN, with a subnormal value taken by log()
// itself.
TEST(LogSum, EqualsTheSumOfTheLogs) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> exponent(-300.0, 300.0);
    for (int count = 1; count <= 40; ++count) {
        quorvan::LogSum logs;
        long double want = 0, scale = 0;
        for (int k = 0; k < count; ++k) {
            const double x = std::pow(10.0, exponent(rng));
            logs.add(x);
            want += std::log(static_cast<long double>(x));
            scale += std::fabs(std::log(x));
        }
        EXPECT_NEAR(logs.sum(), static_cast<double>(want), 4 * 2.2e-16 * static_cast<double>(scale))
            << count;
    }
    const double tiny = 4.9e-320;  // subnormal
    quorvan::LogSum with_tiny;
    with_tiny.add(2.0);
    with_tiny.add(tiny);
    EXPECT_NEAR(with_tiny.sum(), std::log(2.0) + std::log(tiny), 1e-13);
    struct Special {
        double x;
        int kind;  // -1: -inf, 1: inf, 0: NaN
    };
    for (const Special &c : {Special{0.0, -1}, Special{HUGE_VAL, 1}, Special{NAN, 0},
                             Special{-1.0, 0}}) {
        quorvan::LogSum logs;
        logs.add(3.0);
        logs.add(c.x);
        logs.add(5.0);
        const double got = logs.sum();
        if (c.kind == 0)
            EXPECT_TRUE(std::isnan(got)) << c.x;
        else
            EXPECT_EQ(got, c.kind * HUGE_VAL) << c.x;
    }
}

}  // namespace

namespace {

// The risks of every version: e^eta within one unit in the last place of
// the C library's exp wherever |eta| <= 708 (the reduced form), exactly its
// value beyond (overflow to inf, underflow to 0 and subnormals) and at inf,
// -inf and NaN, times the weight, and 0 for a weight of 0 whatever eta is;
// and the bits of the baseline in every version, for counts that leave 0 to
// 3 values after the groups of four.
TEST(RiskKernels, RisksAreWithinOneUnitOfExpInEveryVersion) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> wide(-720.0, 720.0), usual(-40.0, 40.0),
        near_zero(-1e-9, 1e-9), weight(0.0, 3.0);
    std::vector<double> eta = {0.0, -0.0, 708.0, -708.0, std::nextafter(708.0, 709.0),
                               std::nextafter(-708.0, -709.0), 709.78, 709.79, -745.1, -746.0,
                               1e300, -1e300, HUGE_VAL, -HUGE_VAL, NAN, 4.9e-324, -4.9e-324,
                               0.34657359027997264, -0.34657359027997264, 1e-300};
    for (int k = 0; k < 200000; ++k) eta.push_back(wide(rng));
    for (int k = 0; k < 200000; ++k) eta.push_back(usual(rng));
    for (int k = 0; k < 1000; ++k) eta.push_back(near_zero(rng));
    const int n = static_cast<int>(eta.size());
    const std::vector<RiskKernels> v = versions();
    const std::vector<double> ones(eta.size(), 1.0);
    std::vector<double> e(eta.size());
    v[0].risks(n, eta.data(), ones.data(), e.data());
    long within = 0;
    for (int k = 0; k < n; ++k) {
        const double libm = std::exp(eta[k]);
        if (std::isnan(libm)) {
            EXPECT_TRUE(std::isnan(e[k])) << eta[k];
            continue;
        }
        if (std::fabs(eta[k]) <= 708) {
            EXPECT_NEAR(e[k], libm, std::fabs(libm) * 2.3e-16) << eta[k];
            ++within;
        } else {
            EXPECT_EQ(e[k], libm) << eta[k];
        }
    }
    EXPECT_GT(within, 300000);
    // Weights, a fifth of them 0.
    std::vector<double> w(eta.size()), want(eta.size());
    for (int k = 0; k < n; ++k) {
        w[k] = k % 5 == 2 ? 0.0 : weight(rng);
        want[k] = w[k] != 0 ? e[k] * w[k] : 0.0;
    }
    for (const RiskKernels &k : v)
        for (int count : {n, 1, 2, 3, 5, 6, 7}) {
            std::vector<double> got(static_cast<std::size_t>(count), -1.0);
            k.risks(count, eta.data(), w.data(), got.data());
            EXPECT_EQ(first_difference(got, std::vector<double>(want.begin(), want.begin() + count)),
                      -1)
                << k.name << ", count " << count;
        }
}

}  // namespace

namespace {

// Every version's row loading copies x[i][first + r] to block[r * v + i]
// exactly, and with centring x[i][first + r] - centre[i] into the block and
// the column, for every row length (whole groups of four columns and the
// columns after them), counts that leave 0 to 3 rows after the groups of
// four and a first row off any boundary, and leaves the padding alone.
TEST(RiskKernels, EveryVersionLoadsTheRowsExactly) {
    for (const RiskKernels &k : versions())
        for (int p = 1; p <= kMaxVar; ++p)
            for (int count : {1, 2, 3, 4, 5, 7, 128}) {
                const int n = count + 9, first = 5, v = padded_length(p);
                Values values(static_cast<unsigned>(p * 131 + count));
                std::vector<std::vector<double>> columns;
                std::vector<const double *> x;
                for (int i = 0; i < p; ++i) columns.push_back(values.vector(n));
                for (const auto &c : columns) x.push_back(c.data());
                std::vector<double> block(static_cast<std::size_t>(count) * v, -7.0), want(block);
                for (int r = 0; r < count; ++r)
                    for (int i = 0; i < p; ++i)
                        want[static_cast<std::size_t>(r) * v + i] = columns[i][first + r];
                k.load_rows(x.data(), first, count, p, block.data());
                EXPECT_EQ(first_difference(block, want), -1)
                    << k.name << ", p " << p << ", count " << count;
                // Centring: the block and the rows read in the columns take
                // x - centre; the other rows and the padding are left alone.
                const std::vector<double> centre = values.vector(p);
                std::vector<std::vector<double>> want_columns = columns;
                for (int i = 0; i < p; ++i)
                    for (int r = 0; r < count; ++r) {
                        double &c = want_columns[i][first + r];
                        c = columns[i][first + r] - centre[i];
                        want[static_cast<std::size_t>(r) * v + i] = c;
                    }
                std::vector<double *> writable;
                for (auto &c : columns) writable.push_back(c.data());
                std::fill(block.begin(), block.end(), -7.0);
                k.load_centred_rows(writable.data(), first, count, p, centre.data(), block.data());
                EXPECT_EQ(first_difference(block, want), -1)
                    << k.name << " centring, p " << p << ", count " << count;
                for (int i = 0; i < p; ++i)
                    EXPECT_EQ(first_difference(columns[i], want_columns[i]), -1)
                        << k.name << " centring, column " << i << ", p " << p << ", count "
                        << count;
            }
}

}  // namespace
