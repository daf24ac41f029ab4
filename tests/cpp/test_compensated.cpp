// The compensated arithmetic of core/compensated.h against exact integer
// arithmetic: doubles that are integers (or integer multiples of a power of
// two) have exact sums and products in 128-bit integers, so every claimed
// exactness is checked without rounding on the reference side.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/compensated.h"

namespace {

using quorvan::Compensated;
using i128 = __int128;

// A double holding an integer below 2^62 in magnitude, as an exact integer.
i128 exact(double v) { return static_cast<i128>(v); }

TEST(Compensated, TwoSumAndTwoProdAreExact) {
    std::mt19937_64 rng(11);
    for (int k = 0; k < 20000; ++k) {
        // Integers of very different sizes: up to 2^52 and down to 1.
        const int ea = static_cast<int>(rng() % 52), eb = static_cast<int>(rng() % 52);
        const double a = std::ldexp(static_cast<double>(rng() >> 11), ea - 52) * ((rng() & 1) ? 1 : -1);
        const double b = std::ldexp(static_cast<double>(rng() >> 11), eb - 52) * ((rng() & 1) ? 1 : -1);
        const double ia = std::floor(a), ib = std::floor(b);
        double s, e;
        quorvan::two_sum(ia, ib, s, e);
        EXPECT_EQ(s, ia + ib);
        EXPECT_TRUE(exact(s) + exact(e) == exact(ia) + exact(ib)) << ia << " + " << ib;
        // Products of integers below 2^30 each: exact below 2^60.
        const double pa = std::floor(std::fabs(ia) / std::ldexp(1.0, 22)) + 1,
                     pb = std::floor(std::fabs(ib) / std::ldexp(1.0, 22)) + 1;
        double p, pe;
        quorvan::two_prod(pa, pb, p, pe);
        EXPECT_EQ(p, pa * pb);
        EXPECT_TRUE(exact(p) + exact(pe) == exact(pa) * exact(pb)) << pa << " * " << pb;
    }
}

// Running sums and prefix-sum differences of values spanning 2^-30 .. 2^29
// (multiples of 2^-30, so exact in units of 2^-30). The error of a
// compensated sum of m terms is one rounding of the result plus at most about
// m u^2 times the largest partial sum (u = 2^-53: the error terms are added in
// plain arithmetic); with plain sums it is m u times the largest partial sum,
// everything when a small range sits beside large ones.
TEST(Compensated, SumsAndDifferencesOfWidelySpreadValues) {
    std::mt19937_64 rng(12);
    const int m = 4000;
    const double unit = std::ldexp(1.0, -30);
    std::vector<double> v(m);
    for (int k = 0; k < m; ++k) {
        const int scale = static_cast<int>(rng() % 60);  // 2^0 .. 2^59 units
        v[k] = std::ldexp(static_cast<double>((rng() >> 40) + 1), scale - 24) * unit;
        v[k] = std::floor(v[k] / unit) * unit;
        if (v[k] == 0) v[k] = unit;
    }
    auto units = [&](double x) { return static_cast<i128>(x / unit); };
    // Prefix sums.
    std::vector<Compensated> P(m + 1);
    std::vector<double> plain(m + 1, 0.0);
    P[0] = Compensated{0, 0};
    for (int k = 0; k < m; ++k) {
        P[k + 1] = P[k];
        quorvan::add(P[k + 1], v[k]);
        plain[k + 1] = plain[k] + v[k];
    }
    const double u = std::ldexp(1.0, -53);
    const double floor_error = m * u * u * plain[m];  // plain[m]: the largest partial sum
    double worst = 0, worst_plain = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        int a = static_cast<int>(rng() % (m + 1)), b = static_cast<int>(rng() % (m + 1));
        if (a > b) std::swap(a, b);
        if (a == b) continue;
        i128 sum = 0;
        for (int k = a; k < b; ++k) sum += units(v[k]);
        const double want = static_cast<double>(sum) * unit;
        const double got = quorvan::value(quorvan::difference(P[b], P[a]));
        worst = std::max(worst, std::fabs(got - want) / (u * want + floor_error));
        worst_plain = std::max(worst_plain, std::fabs((plain[b] - plain[a]) - want) / want);
    }
    EXPECT_LE(worst, 1.0);  // within one rounding plus the floor
    EXPECT_GT(worst_plain, 1e-3);  // the case is real: plain differences fail

    // Add everything, remove all but a few small values.
    Compensated s{0, 0};
    double p = 0;
    for (int k = 0; k < m; ++k) {
        quorvan::add(s, v[k]);
        p += v[k];
    }
    i128 rest = 0;
    for (int k = 0; k < m; ++k) {
        if (v[k] < std::ldexp(1.0, -20)) {
            rest += units(v[k]);
            continue;
        }
        quorvan::subtract(s, v[k]);
        p -= v[k];
    }
    const double want = static_cast<double>(rest) * unit;
    ASSERT_GT(want, 0);
    EXPECT_LE(std::fabs(quorvan::value(s) - want), u * want + 2 * floor_error);
    EXPECT_GT(std::fabs(p - want) / want, 1e-3);
}

// x * y - z with one rounding: exact reference in units when everything is an
// integer; the cancellation x * y - z = small is where the plain form fails.
TEST(Compensated, ProductMinusRoundsOnce) {
    std::mt19937_64 rng(13);
    double worst = 0;
    for (int k = 0; k < 20000; ++k) {
        const double x = static_cast<double>((rng() >> 38) + 1);         // < 2^26
        const double yh = static_cast<double>((rng() >> 12) | 1) * 2.0;  // < 2^53
        const double yl = static_cast<double>((rng() >> 60));            // < 16, below ulp(yh)
        const i128 xy = exact(x) * (exact(yh) + exact(yl));
        const i128 small = static_cast<i128>(rng() >> 44) - (1 << 19);   // |small| < 2^20
        // z = xy - small, split into two doubles exactly.
        const i128 zt = xy - small;
        const double zh = static_cast<double>(zt);
        const double zl = static_cast<double>(zt - exact(zh));
        const Compensated y{yh, yl}, z{zh, zl};
        const double got = quorvan::product_minus(x, y, z);
        const double want = static_cast<double>(small);
        if (small != 0) worst = std::max(worst, std::fabs(got - want) / std::fabs(want));
        else EXPECT_EQ(got, 0.0);
    }
    EXPECT_LE(worst, 1.2e-16);
}

}  // namespace
