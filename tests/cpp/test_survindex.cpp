// The curve look-up routines on random curve tables with outputs sized
// exactly as the caller sizes them (n_strata x n_time for survindex2; the
// number of strata for the counts and strata x n_time for the entries of
// survindex3), each output followed by guard elements that must come back
// untouched. Curve times include negative ones, look-up times lie before,
// at, between and after the curve times (also at or below -1), and the cases
// at the edge of the contract (n_rows < 1, n_time 0, fewer strata declared
// than the curve has) come along.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "quorvan.h"

namespace {

constexpr int kGuard = 8;
constexpr int kIntCanary = 0x5a5a5a5a;
constexpr double kDoubleCanary = -12345.678;

// A vector of `size` elements followed by kGuard canaries.
template <class T>
struct Guarded {
    std::vector<T> data;
    T canary;
    Guarded(int size, T fill, T canary_value)
        : data(static_cast<std::size_t>(std::max(size, 0)) + kGuard, canary_value),
          canary(canary_value) {
        std::fill(data.begin(), data.end() - kGuard, fill);
    }
    T *ptr() { return data.data(); }
    bool guards_intact() const {
        return std::all_of(data.end() - kGuard, data.end(), [&](T v) { return v == canary; });
    }
};

struct Curve {
    std::vector<double> time;
    std::vector<int> label;
    std::vector<double> look;
    int n_strata = 0;  // label changes + 1
};

Curve random_curve(std::mt19937 &rng) {
    std::uniform_int_distribution<int> strata_count(1, 5), rows(0, 9), looks(0, 14);
    std::uniform_int_distribution<int> grid(-8, 30), label_pick(-4, 4);
    Curve c;
    const int k = strata_count(rng);
    int label = label_pick(rng);
    for (int s = 0; s < k; ++s) {
        std::vector<double> times(rows(rng) + (s == 0 ? 1 : 0));
        for (double &t : times) t = grid(rng) * 0.5;
        std::sort(times.begin(), times.end());
        if (times.empty()) continue;
        for (double t : times) {
            c.time.push_back(t);
            c.label.push_back(label);
        }
        label += 1 + static_cast<int>(rng() % 3);  // always a change
        ++c.n_strata;
    }
    const int nt = looks(rng);
    for (int q = 0; q < nt; ++q) {
        if (!c.time.empty() && rng() % 2 == 0)
            c.look.push_back(c.time[rng() % c.time.size()] + (rng() % 3) * 0.25);
        else
            c.look.push_back(grid(rng) * 0.75 - 3);
    }
    std::sort(c.look.begin(), c.look.end());
    return c;
}

TEST(Survindex2, NeverWritesPastExactlySizedOutputs) {
    std::mt19937 rng(20261222);
    for (int rep = 0; rep < 10000; ++rep) {
        Curve c = random_curve(rng);
        int n = static_cast<int>(c.time.size());
        int nt = static_cast<int>(c.look.size());
        int ns = c.n_strata;
        switch (rep % 10) {  // edge of the contract now and then
            case 0: ns = std::max(1, ns - 1 - static_cast<int>(rng() % 2)); break;
            case 1: n = -static_cast<int>(rng() % 3); break;
            default: break;
        }
        const int size = ns * nt;
        Guarded<int> row_index(size, -7, kIntCanary), flag(size, 0, kIntCanary);
        survindex2(&n, c.time.data(), c.label.data(), &nt, c.look.data(), &ns, row_index.ptr(),
                   flag.ptr());
        ASSERT_TRUE(row_index.guards_intact()) << "rep " << rep;
        ASSERT_TRUE(flag.guards_intact()) << "rep " << rep;
        for (int q = 0; q < size; ++q) {
            const int r = row_index.data[q];
            ASSERT_TRUE(r == -1 || (r >= 1 && r <= n)) << "rep " << rep << " element " << q;
        }
    }
}

TEST(Survindex3, NeverWritesPastExactlySizedOutputs) {
    std::mt19937 rng(7);
    for (int rep = 0; rep < 10000; ++rep) {
        Curve c = random_curve(rng);
        int n = static_cast<int>(c.time.size());
        int nt = static_cast<int>(c.look.size());
        if (rep % 10 == 1) n = -static_cast<int>(rng() % 3);
        const std::size_t rows = c.time.size();
        std::vector<int> at_risk(rows), t1(rows), t2(rows), t3(rows);
        std::vector<double> v1(rows), v2(rows), v3(rows), v4(rows);
        for (std::size_t i = 0; i < rows; ++i) {
            at_risk[i] = static_cast<int>(rng() % 50);
            t1[i] = static_cast<int>(rng() % 4);
            t2[i] = static_cast<int>(rng() % 4);
            t3[i] = static_cast<int>(rng() % 4);
            v1[i] = (rng() % 1000) / 1000.0;
            v2[i] = v1[i] / 2;
            v3[i] = v1[i] / 3;
            v4[i] = v1[i] / 4;
        }
        const int n_strata = std::max(1, c.n_strata);
        const int size = n_strata * nt;
        double start_time = (rng() % 3 == 0) ? static_cast<double>(rng() % 12) - 3 : -1e300;
        int extend = static_cast<int>(rng() % 3);
        int spare = 0;
        Guarded<int> oa(size, -1, kIntCanary), o1(size, -1, kIntCanary),
            o2(size, -1, kIntCanary), o3(size, -1, kIntCanary),
            count(n_strata, -1, kIntCanary);
        Guarded<double> c1(size, -1, kDoubleCanary), c2(size, -1, kDoubleCanary),
            c3(size, -1, kDoubleCanary), c4(size, -1, kDoubleCanary),
            out_time(size, -1, kDoubleCanary);
        survindex3(&n, c.time.data(), c.label.data(), &nt, c.look.data(), &spare,
                   at_risk.data(), t1.data(), t2.data(), t3.data(), v1.data(), v2.data(),
                   v3.data(), v4.data(), oa.ptr(), o1.ptr(), o2.ptr(), o3.ptr(), c1.ptr(),
                   c2.ptr(), c3.ptr(), c4.ptr(), &start_time, &extend, count.ptr(),
                   out_time.ptr());
        for (auto *g : {&oa, &o1, &o2, &o3, &count})
            ASSERT_TRUE(g->guards_intact()) << "rep " << rep;
        for (auto *g : {&c1, &c2, &c3, &c4, &out_time})
            ASSERT_TRUE(g->guards_intact()) << "rep " << rep;
        // The counts: one per stratum, and in all no more than the entries.
        long matched = 0;
        for (int s = 0; s < (n > 0 ? c.n_strata : 1); ++s) {
            ASSERT_GE(count.data[s], 0) << "rep " << rep;
            ASSERT_LE(count.data[s], nt) << "rep " << rep;
            matched += count.data[s];
        }
        ASSERT_LE(matched, size) << "rep " << rep;
    }
}

// Curve times that do not ascend within a stratum (outside the contract):
// each stratum still gets at most n_time entries, so nothing lands past
// (number of strata) x n_time.
TEST(Survindex3, DescendingCurveTimesStayInsideTheEntries) {
    std::vector<double> time = {10, 1, 8, 0.5};
    std::vector<int> label = {1, 1, 2, 2};
    std::vector<double> look = {2, 3, 4};
    std::vector<int> counts(4, 1);
    std::vector<double> values(4, 0.5);
    int n = 4, nt = 3, extend = 1, spare = 0;
    double start_time = -1e300;
    const int size = 2 * nt;
    Guarded<int> oa(size, -1, kIntCanary), o1(size, -1, kIntCanary), o2(size, -1, kIntCanary),
        o3(size, -1, kIntCanary), count(2, -1, kIntCanary);
    Guarded<double> c1(size, -1, kDoubleCanary), c2(size, -1, kDoubleCanary),
        c3(size, -1, kDoubleCanary), c4(size, -1, kDoubleCanary),
        out_time(size, -1, kDoubleCanary);
    survindex3(&n, time.data(), label.data(), &nt, look.data(), &spare, counts.data(),
               counts.data(), counts.data(), counts.data(), values.data(), values.data(),
               values.data(), values.data(), oa.ptr(), o1.ptr(), o2.ptr(), o3.ptr(), c1.ptr(),
               c2.ptr(), c3.ptr(), c4.ptr(), &start_time, &extend, count.ptr(), out_time.ptr());
    for (auto *g : {&oa, &o1, &o2, &o3, &count}) EXPECT_TRUE(g->guards_intact());
    for (auto *g : {&c1, &c2, &c3, &c4, &out_time}) EXPECT_TRUE(g->guards_intact());
    // Stratum 1 matches all three times at its first row (10), and has no
    // room left for the extension its last row (1) would add.
    EXPECT_EQ(count.data[0], 3);
    EXPECT_EQ(count.data[1], 3);
}

}  // namespace
