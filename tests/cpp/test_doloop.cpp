// The combination generator: init_doloop(low, high), then doloop(k, index)
// until it returns a value below low, must visit every k-subset of
// low .. high - 1 once, in lexicographic order, each held increasing.
#include <gtest/gtest.h>

#include <vector>

#include "quorvan.h"

namespace {

struct Step {
    std::vector<int> combination;
    int returned;
};

// Every call until exhaustion, with the array after each call.
std::vector<Step> enumerate(int low, int high, int k, int *final_value = nullptr) {
    std::vector<int> index(k > 0 ? k : 1, -99);
    std::vector<Step> steps;
    init_doloop(low, high);
    for (;;) {
        const int r = doloop(k, index.data());
        if (r < low) {
            if (final_value) *final_value = r;
            return steps;
        }
        steps.push_back({std::vector<int>(index.begin(), index.begin() + k), r});
        if (steps.size() > 100000) return steps;  // a runaway generator fails below
    }
}

// The k-subsets of low .. high - 1 in lexicographic order, by direct recursion.
void subsets(int from, int high, int k, std::vector<int> &prefix,
             std::vector<std::vector<int>> &out) {
    if (static_cast<int>(prefix.size()) == k) {
        out.push_back(prefix);
        return;
    }
    for (int v = from; v < high; ++v) {
        prefix.push_back(v);
        subsets(v + 1, high, k, prefix, out);
        prefix.pop_back();
    }
}

TEST(CombinationGenerator, TheWorkedExample) {
    int final_value = 0;
    const std::vector<Step> steps = enumerate(0, 4, 2, &final_value);
    const std::vector<std::vector<int>> want = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    const std::vector<int> returned = {1, 2, 3, 2, 3, 3};
    ASSERT_EQ(steps.size(), want.size());
    for (std::size_t s = 0; s < want.size(); ++s) {
        EXPECT_EQ(steps[s].combination, want[s]) << "call " << s;
        EXPECT_EQ(steps[s].returned, returned[s]) << "call " << s;
    }
    EXPECT_EQ(final_value, -1);
}

TEST(CombinationGenerator, VisitsEverySubsetInOrder) {
    struct Case { int low, high, k; };
    for (const Case c : {Case{0, 5, 3}, Case{0, 7, 4}, Case{2, 9, 3}, Case{-3, 3, 2},
                         Case{0, 6, 6}, Case{1, 8, 5}, Case{0, 10, 1}}) {
        int final_value = 0;
        const std::vector<Step> steps = enumerate(c.low, c.high, c.k, &final_value);
        std::vector<std::vector<int>> want;
        std::vector<int> prefix;
        subsets(c.low, c.high, c.k, prefix, want);
        ASSERT_EQ(steps.size(), want.size()) << c.low << " " << c.high << " " << c.k;
        for (std::size_t s = 0; s < want.size(); ++s) {
            EXPECT_EQ(steps[s].combination, want[s]);
            EXPECT_EQ(steps[s].returned, want[s].back());
        }
        EXPECT_EQ(final_value, c.low - 1);
    }
}

TEST(CombinationGenerator, DegenerateSizes) {
    // One position: low, low + 1, ..., high - 1, then low - 1.
    std::vector<Step> one = enumerate(3, 7, 1);
    ASSERT_EQ(one.size(), 4u);
    for (int v = 0; v < 4; ++v) EXPECT_EQ(one[v].returned, 3 + v);

    // More positions than values: exhausted on the first call, array filled.
    int index[5] = {-9, -9, -9, -9, -9};
    init_doloop(0, 3);
    EXPECT_EQ(doloop(5, index), -1);
    for (int p = 0; p < 5; ++p) EXPECT_EQ(index[p], p);

    // No positions: exhausted at once, nothing written, and it stays so.
    int untouched = 42;
    init_doloop(2, 6);
    EXPECT_EQ(doloop(0, &untouched), 1);
    EXPECT_EQ(doloop(0, &untouched), 1);
    EXPECT_EQ(untouched, 42);
}

TEST(CombinationGenerator, InitRestartsAnEnumeration) {
    int index[2];
    init_doloop(0, 4);
    doloop(2, index);
    doloop(2, index);
    EXPECT_EQ(enumerate(0, 4, 2).size(), 6u);
}

}  // namespace
