// The Wald test coxph_wtest, called at C level as the host calls it.
//
// Statistics and solutions are checked against b' V^-1 b and V^-1 b from the
// Gauss-Jordan inverse of dense_reference.h (of the reduced matrix when a
// variable is dropped), or against generalized inverses known in closed form.
// Every buffer is surrounded by guard values, so a write outside the caller's
// vectors fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "dense_reference.h"
#include "embedded_r.h"
#include "quorvan.h"

namespace {

using namespace dense_reference;

// X'X (+ I when ridge) for a random X with 3n rows; when dependent >= 0 its
// column `dependent` is a copy of column `source`, which makes X'X singular.
Square random_gram(int n, bool ridge, int dependent, int source, std::uint64_t seed) {
    const int rows = 3 * n;
    std::vector<double> x = random_block(rows, n, seed);
    if (dependent >= 0)
        for (int r = 0; r < rows; ++r)
            x[static_cast<std::size_t>(dependent) * rows + r] =
                x[static_cast<std::size_t>(source) * rows + r];
    return gram(x, rows, n, ridge ? 1.0 : 0.0);
}

std::vector<double> random_vector(std::size_t n, std::uint64_t seed) {
    Uniform u(seed);
    std::vector<double> v(n);
    for (double &x : v) x = 3 * u();
    return v;
}

double dot(const std::vector<double> &x, const std::vector<double> &y) {
    double s = 0;
    for (std::size_t i = 0; i < x.size(); ++i) s += x[i] * y[i];
    return s;
}

// Vector t of a block of vectors of length n.
std::vector<double> vector_at(const std::vector<double> &block, int n, int t) {
    return std::vector<double>(block.begin() + static_cast<std::ptrdiff_t>(t) * n,
                               block.begin() + static_cast<std::ptrdiff_t>(t + 1) * n);
}

// A caller's vector with guard values on both sides.
template <typename T>
class Guarded {
public:
    static constexpr std::size_t kGuard = 4;

    Guarded(const std::vector<T> &payload, T sentinel)
        : size_(payload.size()), sentinel_(sentinel), data_(payload.size() + 2 * kGuard, sentinel) {
        std::copy(payload.begin(), payload.end(), data_.begin() + kGuard);
    }
    T *ptr() { return data_.data() + kGuard; }
    std::vector<T> payload() const {
        return std::vector<T>(data_.begin() + kGuard, data_.begin() + kGuard + size_);
    }
    bool guards_intact() const {
        for (std::size_t i = 0; i < kGuard; ++i)
            if (data_[i] != sentinel_ || data_[kGuard + size_ + i] != sentinel_) return false;
        return true;
    }

private:
    std::size_t size_;
    T sentinel_;
    std::vector<T> data_;
};

struct WaldResult {
    int rank;
    std::vector<double> variance, beta, solution;
};

// One call as the host makes it, on guarded copies of the inputs.
WaldResult run_wald(int n_var, int n_test, const std::vector<double> &variance,
                    const std::vector<double> &beta, std::size_t solution_length,
                    double chol_tol) {
    Guarded<int> nv({n_var}, -424242);
    Guarded<int> nt({n_test}, -434343);
    Guarded<double> v(variance, 7777.25);
    Guarded<double> b(beta, 8888.5);
    Guarded<double> s(std::vector<double>(solution_length, -99.75), 9999.125);
    Guarded<double> tol({chol_tol}, 6666.0);
    {
        TransientScope scope;
        coxph_wtest(nv.ptr(), nt.ptr(), v.ptr(), b.ptr(), s.ptr(), tol.ptr());
    }
    EXPECT_TRUE(nv.guards_intact() && nt.guards_intact()) << "write beside the counts";
    EXPECT_TRUE(v.guards_intact()) << "write outside variance";
    EXPECT_TRUE(b.guards_intact()) << "write outside beta";
    EXPECT_TRUE(s.guards_intact()) << "write outside solution";
    EXPECT_TRUE(tol.guards_intact()) << "write beside chol_tol";
    EXPECT_EQ(nt.payload()[0], n_test) << "n_test is input only";
    EXPECT_EQ(tol.payload()[0], chol_tol) << "chol_tol is input only";
    return {nv.payload()[0], v.payload(), b.payload(), s.payload()};
}

// The signed rank and factor cholesky2 gives for the same matrix.
std::pair<int, std::vector<double>> cholesky2_of(const Square &m, double tol) {
    TransientScope scope;
    std::vector<double> block = m.a;
    const int signed_rank = cholesky2(dmatrix(block.data(), m.n, m.n), m.n, tol);
    return {signed_rank, block};
}

// Checks the statistics layout: statistic t at element t, the remaining elements
// unchanged, and each statistic equal to b_t . solution_t summed in increasing i.
// The library and this test are separate builds, which may round a
// multiply-add differently (one fused, one not), so the sums agree to 1e-12
// of the sum of the absolute terms rather than to the bit.
void expect_statistics_layout(const WaldResult &r, const std::vector<double> &beta_in, int n_var,
                              int n_test) {
    for (int t = 0; t < n_test; ++t) {
        const std::vector<double> b = vector_at(beta_in, n_var, t);
        const std::vector<double> x = vector_at(r.solution, n_var, t);
        double scale = 0;
        for (int i = 0; i < n_var; ++i) scale += std::fabs(b[i] * x[i]);
        EXPECT_NEAR(r.beta[t], dot(b, x), 1e-12 * scale)
            << "statistic " << t << " against its own solution";
    }
    for (std::size_t k = static_cast<std::size_t>(n_test); k < beta_in.size(); ++k)
        EXPECT_EQ(r.beta[k], beta_in[k]) << "beta element " << k << " keeps its value";
}

// ------------------------------------------------------- positive definite V

struct Shape {
    int n_var, n_test;
};

std::ostream &operator<<(std::ostream &os, const Shape &s) {
    return os << s.n_var << " variables, " << s.n_test << " tests";
}

class WaldPositiveDefinite : public ::testing::TestWithParam<Shape> {};

TEST_P(WaldPositiveDefinite, StatisticsSolutionsRankAndFactor) {
    const int n = GetParam().n_var, n_test = GetParam().n_test;
    const Square v = random_gram(n, true, -1, -1, 3000 + 10 * n + n_test);
    Square v_in = v;
    for (int c = 0; c < n; ++c)
        for (int r = 0; r < c; ++r) v_in.at(r, c) = kNaN;  // upper triangle is never read
    const std::vector<double> beta = random_vector(static_cast<std::size_t>(n) * n_test, 41 + n);

    const WaldResult r = run_wald(n, n_test, v_in.a, beta, beta.size(), 1e-9);
    EXPECT_EQ(r.rank, n);

    const Square inv = reference_inverse(v);
    for (int t = 0; t < n_test; ++t) {
        SCOPED_TRACE(::testing::Message() << "vector " << t);
        const std::vector<double> b = vector_at(beta, n, t);
        const std::vector<double> x_ref = multiply(inv, b);
        expect_close(vector_at(r.solution, n, t), x_ref, 1e-10, "solution");
        const double stat_ref = dot(b, x_ref);
        EXPECT_NEAR(r.beta[t], stat_ref, 1e-10 * std::fabs(stat_ref));
    }
    expect_statistics_layout(r, beta, n, n_test);

    // On return variance holds cholesky2's factor and its own lower triangle.
    EXPECT_EQ(r.variance, cholesky2_of(v, 1e-9).second);
    for (int c = 0; c < n; ++c)
        for (int k = c + 1; k < n; ++k)
            EXPECT_EQ(r.variance[static_cast<std::size_t>(c) * n + k], v.at(k, c));
}

INSTANTIATE_TEST_SUITE_P(Shapes, WaldPositiveDefinite,
                         ::testing::Values(Shape{1, 3}, Shape{2, 3}, Shape{3, 3}, Shape{4, 3},
                                           Shape{6, 2}, Shape{5, 1}),
                         [](const ::testing::TestParamInfo<Shape> &info) {
                             return "Var" + std::to_string(info.param.n_var) + "Test" +
                                    std::to_string(info.param.n_test);
                         });

TEST(Wald, SingleVariableStatisticIsSquareOverVariance) {
    // b^2 / v and b / v, exact in binary for v = 4.
    const std::vector<double> beta = {2, -6, 0.5};
    const WaldResult r = run_wald(1, 3, {4}, beta, 3, 1e-9);
    EXPECT_EQ(r.rank, 1);
    EXPECT_EQ(r.beta, (std::vector<double>{1, 9, 0.0625}));
    EXPECT_EQ(r.solution, (std::vector<double>{0.5, -1.5, 0.125}));
    EXPECT_EQ(r.variance, (std::vector<double>{4}));
}

TEST(Wald, NoVectorsGivesOnlyFactorAndRank) {
    const struct {
        const char *name;
        Square v;
        int rank;
    } cases[] = {
        {"positive definite", random_gram(3, true, -1, -1, 51), 3},
        {"repeated variable", random_gram(4, false, 3, 0, 52), 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> beta = random_vector(8, 53);
        const WaldResult r = run_wald(c.v.n, 0, c.v.a, beta, 8, 1e-9);
        EXPECT_EQ(r.rank, c.rank);
        EXPECT_EQ(r.variance, cholesky2_of(c.v, 1e-9).second);
        EXPECT_EQ(r.beta, beta);
        EXPECT_EQ(r.solution, std::vector<double>(8, -99.75));
    }
}

// --------------------------------------------------------------- singular V

struct Repeat {
    int n_var, dependent, source;
};

std::ostream &operator<<(std::ostream &os, const Repeat &c) {
    return os << "variable " << c.dependent << " of " << c.n_var << " repeats " << c.source;
}

class WaldRepeatedVariable : public ::testing::TestWithParam<Repeat> {};

TEST_P(WaldRepeatedVariable, RankDropsByOneAndStatisticIgnoresTheRepeat) {
    const Repeat c = GetParam();
    const int n = c.n_var, n_test = 3;
    const Square v = random_gram(n, false, c.dependent, c.source, 60 + n + c.dependent);
    // Vectors 0 and 1 differ only along the dropped variable; vector 2 is another draw.
    std::vector<double> beta = random_vector(static_cast<std::size_t>(n) * n_test, 70 + n);
    for (int i = 0; i < n; ++i) beta[n + i] = beta[i];
    beta[n + c.dependent] += 5;

    const WaldResult r = run_wald(n, n_test, v.a, beta, beta.size(), 1e-9);
    EXPECT_EQ(r.rank, n - 1);

    const Square inv_reduced = reference_inverse(remove_variable(v, c.dependent));
    for (int t = 0; t < n_test; ++t) {
        SCOPED_TRACE(::testing::Message() << "vector " << t);
        std::vector<double> b = vector_at(beta, n, t), x = vector_at(r.solution, n, t);
        EXPECT_EQ(x[c.dependent], 0.0);
        b.erase(b.begin() + c.dependent);
        x.erase(x.begin() + c.dependent);
        const std::vector<double> x_ref = multiply(inv_reduced, b);
        expect_close(x, x_ref, 1e-10, "solution of the kept variables");
        const double stat_ref = dot(b, x_ref);
        EXPECT_NEAR(r.beta[t], stat_ref, 1e-10 * std::fabs(stat_ref));
    }
    EXPECT_NEAR(r.beta[1], r.beta[0], 1e-10 * std::fabs(r.beta[0]));
    expect_statistics_layout(r, beta, n, n_test);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaldRepeatedVariable,
                         ::testing::Values(Repeat{2, 1, 0}, Repeat{3, 2, 0}, Repeat{4, 1, 0},
                                           Repeat{4, 3, 1}, Repeat{5, 2, 0}),
                         [](const ::testing::TestParamInfo<Repeat> &info) {
                             return "Var" + std::to_string(info.param.dependent) + "Of" +
                                    std::to_string(info.param.n_var) + "Repeats" +
                                    std::to_string(info.param.source);
                         });

// ------------------------------------------- rank counts only positive pivots

struct PivotCase {
    std::string name;
    Square v;
    double tol;
    int rank;         // positive pivots
    int signed_rank;  // what cholesky2 returns for the same matrix
    Square g;         // generalized inverse, worked out by hand
};

std::ostream &operator<<(std::ostream &os, const PivotCase &c) { return os << c.name; }

class WaldPivotSign : public ::testing::TestWithParam<PivotCase> {};

TEST_P(WaldPivotSign, RankStatisticAndSolution) {
    const PivotCase &c = GetParam();
    const int n = c.v.n, n_test = 2;
    EXPECT_EQ(cholesky2_of(c.v, c.tol).first, c.signed_rank);

    const std::vector<double> beta = random_vector(static_cast<std::size_t>(n) * n_test, 90 + n);
    const WaldResult r = run_wald(n, n_test, c.v.a, beta, beta.size(), c.tol);
    EXPECT_EQ(r.rank, c.rank);
    for (int t = 0; t < n_test; ++t) {
        SCOPED_TRACE(::testing::Message() << "vector " << t);
        const std::vector<double> b = vector_at(beta, n, t);
        const std::vector<double> x_ref = multiply(c.g, b);
        expect_close(vector_at(r.solution, n, t), x_ref, 1e-14, "solution");
        const double stat_ref = dot(b, x_ref);
        EXPECT_NEAR(r.beta[t], stat_ref, 1e-14 * std::fabs(stat_ref));
    }
    expect_statistics_layout(r, beta, n, n_test);
}

// Tolerance 0.25 with largest diagonal 4: threshold 1, clearly negative below -8.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaldPivotSign,
    ::testing::Values(
        PivotCase{"ClearlyNegativePivot", from_rows(3, {4, 0, 0, 0, -40, 0, 0, 0, 1}), 0.25, 2,
                  -2, from_rows(3, {0.25, 0, 0, 0, 0, 0, 0, 0, 1})},
        // [[1, 2], [2, 1]]: the second pivot is 1 - 4 = -3.
        PivotCase{"NegativeSecondPivot", from_rows(2, {1, 2, 2, 1}), 1e-9, 1, -1,
                  from_rows(2, {1, 0, 0, 0})},
        // Positive pivots below the threshold: the tolerance decides the rank.
        PivotCase{"PositivePivotBelowThreshold", from_rows(3, {4, 0, 0, 0, 0.5, 0, 0, 0, 2}),
                  0.25, 2, 2, from_rows(3, {0.25, 0, 0, 0, 0, 0, 0, 0, 0.5})},
        // [[4, 2], [2, 1.5]]: the second pivot is 1.5 - 1 = 0.5.
        PivotCase{"EliminatedPivotBelowThreshold", from_rows(2, {4, 2, 2, 1.5}), 0.25, 1, 1,
                  from_rows(2, {0.25, 0, 0, 0})},
        PivotCase{"SlightlyNegativePivot", from_rows(3, {4, 0, 0, 0, -1, 0, 0, 0, 2}), 0.25, 2, 2,
                  from_rows(3, {0.25, 0, 0, 0, 0, 0, 0, 0, 0.5})},
        // No positive diagonal: cholesky2 drops the zero pivot too, so neither
        // counts it.
        PivotCase{"NegativeThenZero", from_rows(2, {-1, 0, 0, 0}), 1e-9, 0, 0, Square(2)},
        PivotCase{"SingleZero", from_rows(1, {0}), 1e-9, 0, 0, Square(1)},
        PivotCase{"SingleNegative", from_rows(1, {-2}), 1e-9, 0, 0, Square(1)},
        PivotCase{"ZeroPivotDroppedWithZeroTolerance", from_rows(2, {4, 0, 0, 0}), 0, 1, 1,
                  from_rows(2, {0.25, 0, 0, 0})}),
    [](const ::testing::TestParamInfo<PivotCase> &info) { return info.param.name; });

// ------------------------------------------------------------- order below one

TEST(Wald, OrderBelowOneWritesOnlyTheRank) {
    const std::vector<double> variance = {1, 2, 3, 4}, beta = {5, 6, 7, 8};
    for (int n_var : {0, -1, -4}) {
        SCOPED_TRACE(::testing::Message() << "n_var = " << n_var);
        const WaldResult r = run_wald(n_var, 2, variance, beta, 4, 1e-9);
        EXPECT_EQ(r.rank, 0);
        EXPECT_EQ(r.variance, variance);
        EXPECT_EQ(r.beta, beta);
        EXPECT_EQ(r.solution, std::vector<double>(4, -99.75));
    }
}

}  // namespace
