// Matrix views and the dense generalized Cholesky toolkit: dmatrix, cholesky2,
// chsolve2 and chinv2.
//
// Expected values come from outside the toolkit: a reconstruction L D L' of the
// factor, a Gaussian elimination with partial pivoting written here, the
// Gauss-Jordan inverse and the reduced matrix with the dropped variable removed
// from dense_reference.h, and hand-made matrices whose pivots are known in
// closed form. Every matrix entry and tolerance of the hand-made cases is a
// power of two or a sum of a few, so each pivot lands exactly where the case
// says.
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

#define R_NO_REMAP
#include <R.h>

namespace {

using namespace dense_reference;

// M'M + I for a random M: symmetric, every eigenvalue at least 1.
Square random_positive_definite(int n, std::uint64_t seed) {
    return gram(random_block(n, n, seed), n, n, 1.0);
}

// X'X for a random X with 3n rows whose column `dependent` is column `first`,
// plus column `second` when second >= 0: positive semi-definite of rank n - 1.
Square gram_with_dependent_column(int n, int dependent, int first, int second,
                                  std::uint64_t seed) {
    const int rows = 3 * n;
    std::vector<double> x = random_block(rows, n, seed);
    for (int r = 0; r < rows; ++r) {
        double v = x[static_cast<std::size_t>(first) * rows + r];
        if (second >= 0) v += x[static_cast<std::size_t>(second) * rows + r];
        x[static_cast<std::size_t>(dependent) * rows + r] = v;
    }
    return gram(x, rows, n, 0.0);
}

std::vector<double> random_vector(int n, std::uint64_t seed) {
    Uniform u(seed);
    std::vector<double> v(n);
    for (double &x : v) x = 4 * u();
    return v;
}

// Solution of m x = b by Gaussian elimination with partial pivoting.
std::vector<double> reference_solve(Square m, std::vector<double> b) {
    const int n = m.n;
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(m.at(r, c)) > std::fabs(m.at(p, c))) p = r;
        for (int k = 0; k < n; ++k) std::swap(m.at(c, k), m.at(p, k));
        std::swap(b[c], b[p]);
        for (int r = c + 1; r < n; ++r) {
            const double f = m.at(r, c) / m.at(c, c);
            for (int k = c; k < n; ++k) m.at(r, k) -= f * m.at(c, k);
            b[r] -= f * b[c];
        }
    }
    for (int r = n - 1; r >= 0; --r) {
        double sum = b[r];
        for (int k = r + 1; k < n; ++k) sum -= m.at(r, k) * b[k];
        b[r] = sum / m.at(r, r);
    }
    return b;
}

// Reading the factor left by cholesky2 in a block of order n.
double factor_d(const Square &f, int i) { return f.at(i, i); }
double factor_l(const Square &f, int row, int col) {  // row > col: matrix[row][col]
    return f.at(col, row);
}

// L D L' from the factor.
Square reconstruct(const Square &f) {
    const int n = f.n;
    Square r(n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = 0;
            for (int k = 0; k <= std::min(i, j); ++k) {
                const double li = k == i ? 1.0 : factor_l(f, i, k);
                const double lj = k == j ? 1.0 : factor_l(f, j, k);
                sum += li * factor_d(f, k) * lj;
            }
            r.at(i, j) = sum;
        }
    return r;
}

// Fills the strict upper triangle (row < column) with a value.
void fill_upper(Square &m, double v) {
    for (int c = 0; c < m.n; ++c)
        for (int r = 0; r < c; ++r) m.at(r, c) = v;
}
// Fills the strict lower triangle (row > column) with a value.
void fill_lower(Square &m, double v) {
    for (int c = 0; c < m.n; ++c)
        for (int r = c + 1; r < m.n; ++r) m.at(r, c) = v;
}
// The caller's step after chinv2: the lower triangle copied into the upper.
void copy_lower_into_upper(Square &m) {
    for (int c = 0; c < m.n; ++c)
        for (int r = c + 1; r < m.n; ++r) m.at(c, r) = m.at(r, c);
}


// ----------------------------------------------------------------- matrix views

TEST(MatrixView, ColumnPointersAddressTheCallersBlock) {
    const struct {
        int nrow, ncol;
    } shapes[] = {{1, 1}, {3, 5}, {5, 3}, {4, 4}, {1, 7}, {7, 1}};
    for (const auto &s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.nrow << " x " << s.ncol);
        TransientScope scope;
        std::vector<double> block(static_cast<std::size_t>(s.nrow) * s.ncol);
        for (int j = 0; j < s.ncol; ++j)
            for (int i = 0; i < s.nrow; ++i) block[j * s.nrow + i] = 100.0 * j + i;
        double **view = dmatrix(block.data(), s.nrow, s.ncol);
        ASSERT_NE(view, nullptr);
        for (int j = 0; j < s.ncol; ++j) {
            ASSERT_EQ(view[j], block.data() + j * s.nrow) << "column " << j;
            for (int i = 0; i < s.nrow; ++i) {
                EXPECT_EQ(view[j][i], 100.0 * j + i);
                view[j][i] = -(100.0 * j + i) - 1;  // writes land in the caller's block
            }
        }
        for (int j = 0; j < s.ncol; ++j)
            for (int i = 0; i < s.nrow; ++i)
                EXPECT_EQ(block[j * s.nrow + i], -(100.0 * j + i) - 1);
    }
}

TEST(MatrixView, NoViewWithoutColumns) {
    TransientScope scope;
    double block[4] = {1, 2, 3, 4};
    for (int ncol : {0, -1, -7}) EXPECT_EQ(dmatrix(block, 2, ncol), nullptr) << ncol;
}

TEST(MatrixView, PointersComeFromTransientMemory) {
    TransientScope scope;
    std::vector<double> block(3 * 5000);
    void *before = vmaxget();
    double **view = dmatrix(block.data(), 3, 5000);
    EXPECT_NE(vmaxget(), before);  // R's transient stack grew by the pointer array
    EXPECT_EQ(view[4999], block.data() + 3 * 4999);
}

// ------------------------------------------- positive definite matrices, orders 1-8

class CholeskyPositiveDefinite : public ::testing::TestWithParam<int> {
protected:
    int n() const { return GetParam(); }
    Square matrix() const { return random_positive_definite(n(), 1000 + n()); }
};

TEST_P(CholeskyPositiveDefinite, FactorReconstructsTheMatrixAndKeepsTheLowerTriangle) {
    TransientScope scope;
    const Square a = matrix();
    Square f = a;
    fill_upper(f, kNaN);  // what the upper triangle holds on entry does not matter
    EXPECT_EQ(cholesky2(dmatrix(f.a.data(), n(), n()), n(), 1e-9), n());

    for (int c = 0; c < n(); ++c)
        for (int r = c + 1; r < n(); ++r)
            EXPECT_EQ(f.at(r, c), a.at(r, c)) << "lower triangle (" << r << ", " << c << ")";
    for (int i = 0; i < n(); ++i) EXPECT_GT(factor_d(f, i), 0) << "pivot " << i;
    expect_close(reconstruct(f).a, a.a, 1e-12, "L D L'");
}

TEST_P(CholeskyPositiveDefinite, SolveReadsOnlyTheFactorAndMeetsTheRightHandSide) {
    TransientScope scope;
    const Square a = matrix();
    Square f = a;
    double **view = dmatrix(f.a.data(), n(), n());
    ASSERT_EQ(cholesky2(view, n(), 1e-9), n());
    fill_lower(f, kNaN);  // chsolve2 reads the diagonal and the upper triangle only

    for (std::uint64_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(::testing::Message() << "right-hand side " << k);
        const std::vector<double> b = random_vector(n(), 77 * n() + k);
        std::vector<double> x = b;
        chsolve2(view, n(), x.data());
        expect_close(x, reference_solve(a, b), 1e-10, "solution");
        expect_close(multiply(a, x), b, 1e-10, "A x");
    }
}

TEST_P(CholeskyPositiveDefinite, InverseAppearsInTheLowerTriangleAndUpperHoldsInverseOfL) {
    TransientScope scope;
    const Square a = matrix();
    Square f = a;
    double **view = dmatrix(f.a.data(), n(), n());
    ASSERT_EQ(cholesky2(view, n(), 1e-9), n());
    const Square factor = f;
    fill_lower(f, kNaN);  // chinv2 reads the diagonal and the upper triangle only
    chinv2(view, n());

    // The upper triangle holds F, the inverse of the unit triangle L: F L = I.
    for (int r = 0; r < n(); ++r)
        for (int c = 0; c < r; ++c) {
            double sum = factor_l(f, r, c) * 1.0;  // F(r, c) L(c, c)
            for (int k = c + 1; k < r; ++k) sum += factor_l(f, r, k) * factor_l(factor, k, c);
            sum += factor_l(factor, r, c);  // F(r, r) = 1
            EXPECT_NEAR(sum, 0.0, 1e-10) << "(F L)(" << r << ", " << c << ")";
        }

    const Square inv = reference_inverse(a);
    if (n() >= 2) {
        // Before the caller's copy the upper triangle is not the inverse.
        double gap = 0;
        for (int c = 0; c < n(); ++c)
            for (int r = 0; r < c; ++r) gap = std::fmax(gap, std::fabs(f.at(r, c) - inv.at(r, c)));
        EXPECT_GT(gap, 1e-3 * max_abs(inv.a));
    }

    copy_lower_into_upper(f);
    expect_close(f.a, inv.a, 1e-10, "inverse");
    expect_close(multiply(a, f).a, identity(n()).a, 1e-10, "A A^-1");
}

INSTANTIATE_TEST_SUITE_P(Orders, CholeskyPositiveDefinite, ::testing::Range(1, 9),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "Order" + std::to_string(info.param);
                         });

// ------------------------------------------------------------- dropped variables

struct DroppedCase {
    std::string name;
    Square matrix;
    double tolerance;
    int result;  // signed rank expected from cholesky2
    int dropped;
};

std::ostream &operator<<(std::ostream &os, const DroppedCase &c) { return os << c.name; }

class CholeskyDroppedVariable : public ::testing::TestWithParam<DroppedCase> {};

// Solutions and inverse: 0 for the dropped variable, the reduced matrix's for the rest.
TEST_P(CholeskyDroppedVariable, MatchesTheReducedMatrix) {
    const DroppedCase &c = GetParam();
    const int n = c.matrix.n;
    const Square reduced = remove_variable(c.matrix, c.dropped);
    TransientScope scope;
    Square f = c.matrix;
    double **view = dmatrix(f.a.data(), n, n);
    EXPECT_EQ(cholesky2(view, n, c.tolerance), c.result);
    EXPECT_EQ(factor_d(f, c.dropped), 0.0);
    for (int i = 0; i < n; ++i) {
        if (i != c.dropped) {
            EXPECT_GT(factor_d(f, i), 0) << "pivot " << i;
        }
    }

    for (std::uint64_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(::testing::Message() << "right-hand side " << k);
        const std::vector<double> b = random_vector(n, 500 + 10 * n + k);
        std::vector<double> x = b;
        chsolve2(view, n, x.data());
        EXPECT_EQ(x[c.dropped], 0.0);
        std::vector<double> b_reduced, x_kept;
        for (int i = 0; i < n; ++i)
            if (i != c.dropped) {
                b_reduced.push_back(b[i]);
                x_kept.push_back(x[i]);
            }
        expect_close(x_kept, reference_solve(reduced, b_reduced), 1e-10, "kept components");
    }

    chinv2(view, n);
    copy_lower_into_upper(f);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(f.at(i, c.dropped), 0.0) << "row " << i << " of the dropped column";
        EXPECT_EQ(f.at(c.dropped, i), 0.0) << "column " << i << " of the dropped row";
    }
    expect_close(remove_variable(f, c.dropped).a, reference_inverse(reduced).a, 1e-10,
                 "inverse of the kept variables");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CholeskyDroppedVariable,
    ::testing::Values(
        // A column equal to an earlier one, or to a sum of earlier ones.
        DroppedCase{"SecondOfTwoEqualColumns", gram_with_dependent_column(2, 1, 0, -1, 11), 1e-9,
                    1, 1},
        DroppedCase{"ThirdEqualsFirst", gram_with_dependent_column(3, 2, 0, -1, 12), 1e-9, 2, 2},
        DroppedCase{"LastEqualsSecond", gram_with_dependent_column(4, 3, 1, -1, 13), 1e-9, 3, 3},
        DroppedCase{"MiddleEqualsFirst", gram_with_dependent_column(5, 2, 0, -1, 14), 1e-9, 4, 2},
        DroppedCase{"SecondEqualsFirstOfSix", gram_with_dependent_column(6, 1, 0, -1, 15), 1e-9,
                    5, 1},
        DroppedCase{"LastIsSumOfFirstTwo", gram_with_dependent_column(5, 4, 0, 1, 16), 1e-9, 4,
                    4},
        // Pivots judged zero by the tolerance or by their sign. Pivot 2 of
        // [[1, 2], [2, 1]] is 1 - 4 = -3; in the next two the variable after the
        // dropped one is uncoupled from it, so the reduced matrix is exact.
        DroppedCase{"NegativeSecondPivot", from_rows(2, {1, 2, 2, 1}), 1e-9, -1, 1},
        DroppedCase{"NegativeDiagonalInTheMiddle",
                    from_rows(3, {4, 0, 1, 0, -40, 0, 1, 0, 3}), 1e-9, -2, 1},
        DroppedCase{"PivotBelowThresholdInTheMiddle",
                    from_rows(3, {4, 2, 0, 2, 1.5, 0, 0, 0, 2}), 0.25, 2, 1}),
    [](const ::testing::TestParamInfo<DroppedCase> &info) { return info.param.name; });

// ------------------------------------------------------- threshold and sign rules

struct PivotCase {
    std::string name;
    Square matrix;
    double tolerance;
    int result;                   // signed rank
    std::vector<double> diagonal; // D after factoring, 0 for dropped pivots
};

std::ostream &operator<<(std::ostream &os, const PivotCase &c) { return os << c.name; }

class CholeskyPivotRule : public ::testing::TestWithParam<PivotCase> {};

TEST_P(CholeskyPivotRule, SignedRankAndDiagonal) {
    const PivotCase &c = GetParam();
    const int n = c.matrix.n;
    TransientScope scope;
    Square f = c.matrix;
    EXPECT_EQ(cholesky2(dmatrix(f.a.data(), n, n), n, c.tolerance), c.result);
    ASSERT_EQ(static_cast<int>(c.diagonal.size()), n);
    for (int i = 0; i < n; ++i) {
        if (std::isnan(c.diagonal[i])) {
            EXPECT_TRUE(std::isnan(factor_d(f, i))) << "pivot " << i;
        } else {
            EXPECT_EQ(factor_d(f, i), c.diagonal[i]) << "pivot " << i;
        }
    }
}

// Tolerance 0.25 with largest diagonal 4 puts the threshold at 1 and
// -8 x threshold at -8. In the 2 x 2 cases [[4, 2], [2, c]] the second pivot is
// c - 2 * 2 / 4 = c - 1.
const double kBelowOne = std::nextafter(1.0, 0.0);
const double kBelowMinusEight = std::nextafter(-8.0, -16.0);

INSTANTIATE_TEST_SUITE_P(
    Cases, CholeskyPivotRule,
    ::testing::Values(
        PivotCase{"PivotEqualToThresholdIsKept", from_rows(2, {4, 0, 0, 1}), 0.25, 2, {4, 1}},
        PivotCase{"PivotJustBelowThresholdIsDropped", from_rows(2, {4, 0, 0, kBelowOne}), 0.25,
                  1, {4, 0}},
        PivotCase{"EliminatedPivotEqualToThresholdIsKept", from_rows(2, {4, 2, 2, 2}), 0.25, 2,
                  {4, 1}},
        PivotCase{"EliminatedPivotBelowThresholdIsDropped", from_rows(2, {4, 2, 2, 1.5}), 0.25,
                  1, {4, 0}},
        PivotCase{"SmallNegativePivotKeepsTheSign", from_rows(2, {4, 0, 0, -1}), 0.25, 1, {4, 0}},
        PivotCase{"PivotAtMinusEightThresholdKeepsTheSign", from_rows(2, {4, 0, 0, -8}), 0.25, 1,
                  {4, 0}},
        PivotCase{"PivotBelowMinusEightThresholdNegates",
                  from_rows(2, {4, 0, 0, kBelowMinusEight}), 0.25, -1, {4, 0}},
        PivotCase{"EliminatedPivotAtMinusEightThresholdKeepsTheSign",
                  from_rows(2, {4, 2, 2, -7}), 0.25, 1, {4, 0}},
        PivotCase{"EliminatedPivotBelowMinusEightThresholdNegates",
                  from_rows(2, {4, 2, 2, -7.5}), 0.25, -1, {4, 0}},
        PivotCase{"NegatedRankCountsEveryKeptPivot",
                  from_rows(4, {4, 0, 0, 0, 0, -9, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1}), 0.25, -3,
                  {4, 0, 2, 1}},
        PivotCase{"ThresholdUsesTheLargestDiagonalNotTheFirst",
                  from_rows(3, {1, 0, 0, 0, 4, 0, 0, 0, 0.75}), 0.25, 2, {1, 4, 0}},
        PivotCase{"FirstPivotBelowThresholdIsDropped", from_rows(2, {0.75, 0, 0, 4}), 0.25, 1,
                  {0, 4}},
        // Column 1 is dropped and not eliminated: pivot 2 stays 2 (not 2 - 0.5).
        PivotCase{"DroppedColumnIsNotEliminated",
                  from_rows(3, {4, 0, 0, 0, 0.5, 0.5, 0, 0.5, 2}), 0.25, 2, {4, 0, 2}},
        // No positive diagonal: threshold 0, and a pivot of exactly 0 is dropped
        // like the negative ones, so the rank is 0 (a kept zero pivot would be
        // divided by in the elimination).
        PivotCase{"NoPositiveDiagonalZeroPivotDropped", from_rows(1, {0}), 1e-9, 0, {0}},
        PivotCase{"NoPositiveDiagonalNegativeThenZero", from_rows(2, {-1, 0, 0, 0}), 1e-9, 0,
                  {0, 0}},
        PivotCase{"NoPositiveDiagonalTinyNegativeThenZero", from_rows(2, {-1e-300, 0, 0, 0}),
                  1e-9, 0, {0, 0}},
        // Every diagonal element and off-diagonal 0: nothing is divided by 0.
        PivotCase{"AllZero", from_rows(3, {0, 0, 0, 0, 0, 0, 0, 0, 0}), 1e-9, 0, {0, 0, 0}},
        PivotCase{"NoPositiveDiagonalAllNegative", from_rows(2, {-1, 0, 0, -2}), 1e-9, 0, {0, 0}},
        // Were the threshold taken from a negative diagonal (1 x -1), the pivot -1
        // would equal it and be kept.
        PivotCase{"NoPositiveDiagonalThresholdIsZero", from_rows(2, {-1, 0, 0, -2}), 1, 0,
                  {0, 0}},
        PivotCase{"ZeroToleranceDropsZeroPivot", from_rows(2, {3, 0, 0, 0}), 0, 1, {3, 0}},
        // A positive pivot far below the largest is kept with tolerance 0.
        PivotCase{"ZeroToleranceKeepsTinyPivot", from_rows(2, {3, 0, 0, 1e-300}), 0, 2,
                  {3, 1e-300}},
        // A pivot that becomes exactly 0 in the elimination is dropped, and
        // with tolerance 0 a negative one makes the result negative.
        PivotCase{"EliminatedToZeroIsDropped", from_rows(2, {1, 2, 2, 4}), 0, 1, {1, 0}},
        PivotCase{"EliminatedToNegativeNegates", from_rows(2, {1, 2, 2, 1}), 0, -1, {1, 0}},
        // A NaN diagonal never becomes the largest: with it as the maximum every
        // comparison would be false and every pivot kept.
        PivotCase{"NaNDiagonalIsNotTheMaximum", from_rows(3, {1, 0, 0, 0, 0.5, 0, 0, 0, kNaN}),
                  0.6, 2, {1, 0, kNaN}},
        PivotCase{"NaNBesideNegativeDiagonal", from_rows(2, {-1, 0, 0, kNaN}), 1e-9, -1,
                  {0, kNaN}}),
    [](const ::testing::TestParamInfo<PivotCase> &info) { return info.param.name; });

// ------------------------------------------------------------------ order zero

TEST(CholeskyOrderZero, NothingChanges) {
    TransientScope scope;
    for (int n : {0, -1, -5}) {
        SCOPED_TRACE(::testing::Message() << "n = " << n);
        const std::vector<double> original = {4, 2, 2, 3};
        std::vector<double> block = original;
        double **view = dmatrix(block.data(), 2, 2);
        EXPECT_EQ(cholesky2(view, n, 1e-9), 0);
        EXPECT_EQ(block, original);

        std::vector<double> y = {5, 7};
        chsolve2(view, n, y.data());
        EXPECT_EQ(y, (std::vector<double>{5, 7}));
        EXPECT_EQ(block, original);

        chinv2(view, n);
        EXPECT_EQ(block, original);

        // Nothing is read either: a null view is never dereferenced.
        EXPECT_EQ(cholesky2(nullptr, n, 1e-9), 0);
        chsolve2(nullptr, n, nullptr);
        chinv2(nullptr, n);
    }
}

}  // namespace
