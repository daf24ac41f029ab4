// The frailty-block Cholesky toolkit: cholesky3, chsolve3, chinv3 and chprod3.
//
// Expected values come from outside the toolkit: the whole symmetric matrix
// the stored parts stand for, inverted by Gauss-Jordan elimination
// (dense_reference.h); a reconstruction L D L' of the factor and
// (L^-1)' D^-1 L^-1 of the inverted form, written here; the reduced matrix
// with a dropped variable removed; hand-made matrices whose pivots are known
// in closed form (every entry and tolerance a power of two or a sum of a few,
// so each pivot lands exactly where the case says). The identity with the
// dense toolkit on the whole matrix comes after.
//
// Each dense column is allocated on its own, so that the sanitized build
// catches a read or write past a column's n_coef rows, and the half of the
// dense block that the routines never read holds NaN unless a test says
// otherwise: a result that read it would be NaN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dense_reference.h"
#include "embedded_r.h"
#include "quorvan.h"

namespace {

using namespace dense_reference;

// -------------------------------------------------------------------- fixtures

// A frailty-block matrix as a caller holds it: the frailty diagonal and the
// dense columns of n_coef rows, with a view over them. at(c, r) is M[c][r].
struct FrailtyBlock {
    int n_frail = 0;
    int n_dense = 0;
    std::vector<double> fdiag;
    std::vector<std::vector<double>> columns;
    std::vector<double *> pointers;

    int n_coef() const { return n_frail + n_dense; }
    double &at(int c, int r) { return columns[c][r]; }
    double at(int c, int r) const { return columns[c][r]; }
    // Rows of column c that the routines own: M[c][r] for r <= n_frail + c.
    bool stored(int c, int r) const { return r <= n_frail + c; }
    double **view() {
        pointers.resize(n_dense);
        for (int c = 0; c < n_dense; ++c) pointers[c] = columns[c].data();
        return n_dense > 0 ? pointers.data() : nullptr;
    }
};

// The stored parts of the symmetric matrix a, whose leading n_frail terms
// form a diagonal block; the half that is never read holds `never_read`.
FrailtyBlock frailty_block(const Square &a, int n_frail, double never_read = kNaN) {
    FrailtyBlock m;
    m.n_frail = n_frail;
    m.n_dense = a.n - n_frail;
    for (int i = 0; i < n_frail; ++i) {
        m.fdiag.push_back(a.at(i, i));
        for (int j = 0; j < n_frail; ++j) {
            if (i != j) {
                EXPECT_EQ(a.at(i, j), 0.0) << "the frailty block must be diagonal";
            }
        }
    }
    m.columns.assign(m.n_dense, std::vector<double>(a.n));
    for (int c = 0; c < m.n_dense; ++c)
        for (int r = 0; r < a.n; ++r)
            m.at(c, r) = m.stored(c, r) ? a.at(r, n_frail + c) : never_read;
    return m;
}

// The unit lower triangle held by the factored or the inverted form:
// (n_frail + c, r) is M[c][r] for r < n_frail + c; the frailty block is I.
Square unit_lower(const FrailtyBlock &f) {
    Square l(f.n_coef());
    for (int i = 0; i < f.n_coef(); ++i) l.at(i, i) = 1;
    for (int c = 0; c < f.n_dense; ++c)
        for (int r = 0; r < f.n_frail + c; ++r) l.at(f.n_frail + c, r) = f.at(c, r);
    return l;
}

// The diagonal held by the factored or the inverted form.
std::vector<double> diagonal(const FrailtyBlock &f) {
    std::vector<double> d = f.fdiag;
    for (int c = 0; c < f.n_dense; ++c) d.push_back(f.at(c, f.n_frail + c));
    return d;
}

// L D L' and L' D L.
Square l_d_lt(const Square &l, const std::vector<double> &d) {
    Square p(l.n);
    for (int i = 0; i < l.n; ++i)
        for (int j = 0; j < l.n; ++j) {
            double sum = 0;
            for (int k = 0; k < l.n; ++k) sum += l.at(i, k) * d[k] * l.at(j, k);
            p.at(i, j) = sum;
        }
    return p;
}
Square lt_d_l(const Square &l, const std::vector<double> &d) {
    Square p(l.n);
    for (int i = 0; i < l.n; ++i)
        for (int j = 0; j < l.n; ++j) {
            double sum = 0;
            for (int k = 0; k < l.n; ++k) sum += l.at(k, i) * d[k] * l.at(k, j);
            p.at(i, j) = sum;
        }
    return p;
}


// The dense-by-dense block of a matrix of order n_frail + n_dense.
Square dense_block(const Square &a, int n_frail) {
    Square b(a.n - n_frail);
    for (int r = 0; r < b.n; ++r)
        for (int c = 0; c < b.n; ++c) b.at(r, c) = a.at(n_frail + r, n_frail + c);
    return b;
}

// What chprod3 leaves: M[c][n_frail + r], r >= c, as element (c, r) of a
// symmetric matrix of order n_dense.
Square product_block(const FrailtyBlock &f) {
    Square b(f.n_dense);
    for (int c = 0; c < f.n_dense; ++c)
        for (int r = c; r < f.n_dense; ++r) b.at(c, r) = b.at(r, c) = f.at(c, f.n_frail + r);
    return b;
}

std::vector<double> random_vector(int n, std::uint64_t seed) {
    Uniform u(seed);
    std::vector<double> v(n);
    for (double &x : v) x = 4 * u();
    return v;
}

// max |got - want| / max |want|.
double relative_gap(const std::vector<double> &got, const std::vector<double> &want) {
    double gap = 0;
    for (std::size_t i = 0; i < got.size(); ++i) gap = std::fmax(gap, std::fabs(got[i] - want[i]));
    return gap / max_abs(want);
}

// The measured gap, in the XML report (--gtest_output=xml).
void record_gap(const char *name, double gap) {
    ::testing::Test::RecordProperty(name, (::testing::Message() << gap).GetString());
}

// A random, well-conditioned frailty-block matrix [[F, B'], [B, S + B F^-1 B']]:
// F diagonal with entries in [1/4, 4), B uniform scaled by sqrt(F / n_frail),
// S = X'X + I. Its pivots are F and those of S (all at least 1), and the cross
// elements move the dense block of the inverse well away from the inverse of
// the dense block.
Square random_frailty_matrix(int n_frail, int n_dense, std::uint64_t seed) {
    Uniform u(seed);
    const int n = n_frail + n_dense;
    Square a(n);
    std::vector<double> f(n_frail);
    for (int i = 0; i < n_frail; ++i) a.at(i, i) = f[i] = std::exp2(2 * u());
    Square b(std::max(n_frail, n_dense));  // b.at(c, i): dense c, frailty i
    for (int c = 0; c < n_dense; ++c)
        for (int i = 0; i < n_frail; ++i) {
            b.at(c, i) = u() * std::sqrt(f[i] / n_frail);
            a.at(n_frail + c, i) = a.at(i, n_frail + c) = b.at(c, i);
        }
    const Square s = gram(random_block(n_dense + 3, n_dense, seed + 1), n_dense + 3, n_dense, 1.0);
    for (int c = 0; c < n_dense; ++c)
        for (int r = 0; r <= c; ++r) {
            double sum = s.at(r, c);
            for (int i = 0; i < n_frail; ++i) sum += b.at(r, i) * b.at(c, i) / f[i];
            a.at(n_frail + r, n_frail + c) = a.at(n_frail + c, n_frail + r) = sum;
        }
    return a;
}

// --------------------------------------------- random well-conditioned matrices

struct Shape {
    int n_frail, n_dense;
};

std::ostream &operator<<(std::ostream &os, const Shape &s) {
    return os << s.n_frail << " frailty, " << s.n_dense << " dense";
}

std::string shape_name(const ::testing::TestParamInfo<Shape> &info) {
    return "Frail" + std::to_string(info.param.n_frail) + "Dense" +
           std::to_string(info.param.n_dense);
}

class FrailtyBlockRandom : public ::testing::TestWithParam<Shape> {
protected:
    int nf() const { return GetParam().n_frail; }
    int nd() const { return GetParam().n_dense; }
    int n() const { return nf() + nd(); }
    Square matrix() const { return random_frailty_matrix(nf(), nd(), 3000 + 100 * nf() + nd()); }
};

TEST_P(FrailtyBlockRandom, FactorReconstructsTheMatrix) {
    const Square a = matrix();
    FrailtyBlock f = frailty_block(a, nf());
    const std::vector<double> fdiag = f.fdiag;
    EXPECT_EQ(cholesky3(f.view(), n(), nf(), f.fdiag.data(), 1e-9), n());

    EXPECT_EQ(f.fdiag, fdiag) << "the frailty pivots are fdiag itself";
    for (int c = 0; c < nd(); ++c) {
        EXPECT_GT(f.at(c, nf() + c), 0) << "dense pivot " << c;
        for (int i = 0; i < nf(); ++i)  // L between dense c and frailty i
            EXPECT_EQ(f.at(c, i), a.at(nf() + c, i) / fdiag[i]);
    }
    const Square ldl = l_d_lt(unit_lower(f), diagonal(f));
    expect_close(ldl.a, a.a, 1e-12, "L D L'");
    record_gap("factor_gap", relative_gap(ldl.a, a.a));
}

TEST_P(FrailtyBlockRandom, SolveMatchesTheDenseSolveAndLeavesTheFactor) {
    const Square a = matrix();
    const Square inv = reference_inverse(a);
    FrailtyBlock f = frailty_block(a, nf());
    double **view = f.view();
    ASSERT_EQ(cholesky3(view, n(), nf(), f.fdiag.data(), 1e-9), n());
    const FrailtyBlock factor = f;

    double worst = 0;
    for (std::uint64_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(::testing::Message() << "right-hand side " << k);
        const std::vector<double> b = random_vector(n(), 91 * n() + k);
        std::vector<double> x = b;
        chsolve3(view, n(), nf(), f.fdiag.data(), x.data());
        const std::vector<double> want = multiply(inv, b);
        expect_close(x, want, 1e-10, "solution");
        expect_close(multiply(a, x), b, 1e-10, "A x");
        worst = std::fmax(worst, relative_gap(x, want));
    }
    EXPECT_EQ(f.fdiag, factor.fdiag);
    for (int c = 0; c < nd(); ++c)
        for (int r = 0; r <= nf() + c; ++r)
            EXPECT_EQ(f.at(c, r), factor.at(c, r)) << "M[" << c << "][" << r << "]";
    record_gap("solve_gap", worst);
}

TEST_P(FrailtyBlockRandom, InvertedFormReconstructsTheInverse) {
    const Square a = matrix();
    FrailtyBlock f = frailty_block(a, nf());
    ASSERT_EQ(cholesky3(f.view(), n(), nf(), f.fdiag.data(), 1e-9), n());
    const Square l = unit_lower(f);
    const std::vector<double> d = diagonal(f);
    chinv3(f.view(), n(), nf(), f.fdiag.data());

    const Square l_inverse = unit_lower(f);
    const std::vector<double> d_inverse = diagonal(f);
    for (int i = 0; i < n(); ++i) EXPECT_EQ(d_inverse[i], 1 / d[i]) << "pivot " << i;
    expect_close(multiply(l_inverse, l).a, identity(n()).a, 1e-12, "L^-1 L");

    const Square inv = reference_inverse(a);
    const Square got = lt_d_l(l_inverse, d_inverse);
    expect_close(got.a, inv.a, 1e-10, "(L^-1)' D^-1 L^-1");
    record_gap("inverse_gap", relative_gap(got.a, inv.a));
}

TEST_P(FrailtyBlockRandom, ProductIsTheDenseBlockOfTheWholeInverse) {
    const Square a = matrix();
    FrailtyBlock f = frailty_block(a, nf());
    ASSERT_EQ(cholesky3(f.view(), n(), nf(), f.fdiag.data(), 1e-9), n());
    chinv3(f.view(), n(), nf(), f.fdiag.data());
    const FrailtyBlock inverted = f;
    chprod3(f.view(), n(), nf());

    EXPECT_EQ(f.fdiag, inverted.fdiag);
    for (int c = 0; c < nd(); ++c)
        for (int r = 0; r < nf() + c; ++r)
            EXPECT_EQ(f.at(c, r), inverted.at(c, r)) << "inverted form M[" << c << "][" << r << "]";

    const Square want = dense_block(reference_inverse(a), nf());
    const Square got = product_block(f);
    expect_close(got.a, want.a, 1e-10, "dense block of A^-1");
    if (nd() > 0) record_gap("product_gap", relative_gap(got.a, want.a));
    if (nf() > 0 && nd() > 0) {
        // The cross elements matter: the inverse of A's dense block is another matrix.
        const Square other = reference_inverse(dense_block(a, nf()));
        EXPECT_GT(relative_gap(other.a, want.a), 1e-3);
    }
}

// With the frailty block written out as a square, the dense toolkit does the
// same operations in the same order on the stored parts (the frailty block's
// zeros only subtract or add zeros), so the results agree to the last bit.
TEST_P(FrailtyBlockRandom, AgreesWithTheDenseToolkitOnTheWholeMatrix) {
    TransientScope scope;
    const Square a = matrix();
    FrailtyBlock f = frailty_block(a, nf());
    Square whole = a;
    double **dense = dmatrix(whole.a.data(), n(), n());
    ASSERT_EQ(cholesky3(f.view(), n(), nf(), f.fdiag.data(), 1e-9),
              cholesky2(dense, n(), 1e-9));
    auto expect_same_stored_parts = [&](const char *what, bool with_fdiag) {
        for (int i = 0; with_fdiag && i < nf(); ++i)
            EXPECT_EQ(f.fdiag[i], whole.at(i, i)) << what << ", fdiag " << i;
        for (int c = 0; c < nd(); ++c)
            for (int r = 0; r <= nf() + c; ++r)
                EXPECT_EQ(f.at(c, r), whole.at(r, nf() + c)) << what << ", M[" << c << "][" << r << "]";
    };
    expect_same_stored_parts("factor", true);

    const std::vector<double> b = random_vector(n(), 17 * n());
    std::vector<double> x3 = b, x2 = b;
    chsolve3(f.view(), n(), nf(), f.fdiag.data(), x3.data());
    chsolve2(dense, n(), x2.data());
    EXPECT_EQ(x3, x2) << "solution";

    chinv3(f.view(), n(), nf(), f.fdiag.data());
    chprod3(f.view(), n(), nf());
    chinv2(dense, n());
    // chinv2 leaves L^-1 above the diagonal and the inverse on and below it.
    for (int c = 0; c < nd(); ++c) {
        for (int r = 0; r < nf() + c; ++r)
            EXPECT_EQ(f.at(c, r), whole.at(r, nf() + c)) << "L^-1, M[" << c << "][" << r << "]";
        for (int r = c; r < nd(); ++r)
            EXPECT_EQ(f.at(c, nf() + r), whole.at(nf() + r, nf() + c))
                << "inverse, M[" << c << "][" << nf() + r << "]";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FrailtyBlockRandom,
                         ::testing::Values(Shape{0, 1}, Shape{0, 5}, Shape{1, 0}, Shape{7, 0},
                                           Shape{50, 0}, Shape{1, 1}, Shape{3, 1}, Shape{50, 1},
                                           Shape{1, 5}, Shape{4, 5}, Shape{50, 5}, Shape{12, 9}),
                         shape_name);

// ------------------------------------------------------------ the unread half

// The half M[c][n_frail + r], r > c, is neither read nor written by cholesky3,
// chsolve3 and chinv3: two copies that differ only there give the same
// results to the last bit and keep their own contents there. chprod3 writes
// its result there without reading what was there before.
class FrailtyBlockUnreadHalf : public ::testing::TestWithParam<Shape> {};

TEST_P(FrailtyBlockUnreadHalf, IsNotReadAndOnlyChprod3WritesIt) {
    const int nf = GetParam().n_frail, nd = GetParam().n_dense, n = nf + nd;
    const Square a = random_frailty_matrix(nf, nd, 7000 + 10 * nf + nd);
    const double sentinel = 0x1.8p+900;
    FrailtyBlock with_nan = frailty_block(a, nf, kNaN);
    FrailtyBlock with_sentinel = frailty_block(a, nf, sentinel);

    auto expect_same = [&](const char *step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(with_nan.fdiag, with_sentinel.fdiag);
        for (int c = 0; c < nd; ++c)
            for (int r = 0; r < n; ++r) {
                if (with_nan.stored(c, r)) {
                    EXPECT_EQ(with_nan.at(c, r), with_sentinel.at(c, r)) << "M[" << c << "][" << r << "]";
                } else {
                    EXPECT_TRUE(std::isnan(with_nan.at(c, r))) << "M[" << c << "][" << r << "] written";
                    EXPECT_EQ(with_sentinel.at(c, r), sentinel) << "M[" << c << "][" << r << "] written";
                }
            }
    };

    EXPECT_EQ(cholesky3(with_nan.view(), n, nf, with_nan.fdiag.data(), 1e-9), n);
    EXPECT_EQ(cholesky3(with_sentinel.view(), n, nf, with_sentinel.fdiag.data(), 1e-9), n);
    expect_same("cholesky3");

    std::vector<double> y_nan = random_vector(n, 5), y_sentinel = y_nan;
    chsolve3(with_nan.view(), n, nf, with_nan.fdiag.data(), y_nan.data());
    chsolve3(with_sentinel.view(), n, nf, with_sentinel.fdiag.data(), y_sentinel.data());
    EXPECT_EQ(y_nan, y_sentinel);
    for (double v : y_nan) EXPECT_TRUE(std::isfinite(v));
    expect_same("chsolve3");

    chinv3(with_nan.view(), n, nf, with_nan.fdiag.data());
    chinv3(with_sentinel.view(), n, nf, with_sentinel.fdiag.data());
    expect_same("chinv3");

    chprod3(with_nan.view(), n, nf);
    chprod3(with_sentinel.view(), n, nf);
    for (int c = 0; c < nd; ++c)
        for (int r = 0; r < n; ++r) {
            EXPECT_EQ(with_nan.at(c, r), with_sentinel.at(c, r)) << "chprod3, M[" << c << "][" << r << "]";
            EXPECT_TRUE(std::isfinite(with_nan.at(c, r))) << "chprod3, M[" << c << "][" << r << "]";
        }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FrailtyBlockUnreadHalf,
                         ::testing::Values(Shape{0, 2}, Shape{0, 6}, Shape{3, 2}, Shape{5, 6},
                                           Shape{40, 4}),
                         shape_name);

// ---------------------------------------------------- threshold and sign rules

struct PivotCase {
    std::string name;
    Square matrix;
    int n_frail;
    double tolerance;
    int result;  // signed rank
    // The stored part of each dense column after cholesky3: rows 0 ... n_frail + c.
    std::vector<std::vector<double>> factor;
};

std::ostream &operator<<(std::ostream &os, const PivotCase &c) { return os << c.name; }

class FrailtyBlockPivotRule : public ::testing::TestWithParam<PivotCase> {};

TEST_P(FrailtyBlockPivotRule, SignedRankAndFactor) {
    const PivotCase &c = GetParam();
    FrailtyBlock f = frailty_block(c.matrix, c.n_frail);
    const std::vector<double> fdiag = f.fdiag;
    EXPECT_EQ(cholesky3(f.view(), f.n_coef(), f.n_frail, f.fdiag.data(), c.tolerance), c.result);
    EXPECT_EQ(f.fdiag, fdiag) << "fdiag keeps its values, rejected or not";
    ASSERT_EQ(static_cast<int>(c.factor.size()), f.n_dense);
    for (int col = 0; col < f.n_dense; ++col) {
        ASSERT_EQ(static_cast<int>(c.factor[col].size()), f.n_frail + col + 1);
        for (int r = 0; r <= f.n_frail + col; ++r)
            EXPECT_EQ(f.at(col, r), c.factor[col][r]) << "M[" << col << "][" << r << "]";
    }
}

// Tolerance 0.25 with largest diagonal 4 puts the threshold at 1 and
// -8 x threshold at -8. Rows are written in full; the frailty block is the
// leading n_frail rows and columns.
const double kBelowOne = std::nextafter(1.0, 0.0);
const double kBelowMinusEight = std::nextafter(-8.0, -16.0);

INSTANTIATE_TEST_SUITE_P(
    Cases, FrailtyBlockPivotRule,
    ::testing::Values(
        // Frailty pivots 4 then 1: L = 2/4 and 0.5/1, dense pivot 4 - 1 - 0.25.
        PivotCase{"FrailtyPivotEqualToThresholdIsKept",
                  from_rows(3, {4, 0, 2, 0, 1, 0.5, 2, 0.5, 4}), 2, 0.25, 3, {{0.5, 0.5, 2.75}}},
        PivotCase{"FrailtyPivotBelowThresholdIsRejected",
                  from_rows(3, {4, 0, 2, 0, kBelowOne, 0.5, 2, 0.5, 4}), 2, 0.25, 2,
                  {{0.5, 0, 3}}},
        // Dense pivot after elimination: c - 2 * 2 / 4 = c - 1.
        PivotCase{"DensePivotEqualToThresholdIsKept", from_rows(2, {4, 2, 2, 2}), 1, 0.25, 2,
                  {{0.5, 1}}},
        PivotCase{"DensePivotBelowThresholdIsRejected", from_rows(2, {4, 2, 2, 1.5}), 1, 0.25,
                  1, {{0.5, 0}}},
        // The scale is the dense diagonal 8 before elimination: threshold 2, and
        // the dense pivot 8 - 25/4 = 1.75 is rejected (kept with the scale after).
        PivotCase{"ScaleIsTakenBeforeElimination", from_rows(2, {4, 5, 5, 8}), 1, 0.25, 1,
                  {{1.25, 0}}},
        // The dense diagonal 4 sets the threshold 1 for the frailty pivot 0.75;
        // a rejected frailty pivot eliminates nothing.
        PivotCase{"ScaleIncludesTheDenseDiagonal", from_rows(2, {0.75, 0.25, 0.25, 4}), 1, 0.25,
                  1, {{0, 4}}},
        PivotCase{"NegativeFrailtyBelowMinusEightThresholdNegates",
                  from_rows(3, {4, 0, 2, 0, kBelowMinusEight, 3, 2, 3, 4}), 2, 0.25, -2,
                  {{0.5, 0, 3}}},
        PivotCase{"NegativeFrailtyAtMinusEightThresholdKeepsTheSign",
                  from_rows(3, {4, 0, 2, 0, -8, 3, 2, 3, 4}), 2, 0.25, 2, {{0.5, 0, 3}}},
        PivotCase{"SmallNegativeFrailtyIsRejectedWithoutSign",
                  from_rows(3, {4, 0, 2, 0, -1, 3, 2, 3, 4}), 2, 0.25, 2, {{0.5, 0, 3}}},
        PivotCase{"NegativeDensePivotBelowMinusEightThresholdNegates",
                  from_rows(2, {4, 2, 2, -7.5}), 1, 0.25, -1, {{0.5, 0}}},
        PivotCase{"NegativeDensePivotAtMinusEightThresholdKeepsTheSign",
                  from_rows(2, {4, 2, 2, -7}), 1, 0.25, 1, {{0.5, 0}}},
        // A rejected dense pivot zeroes the rest of its row and eliminates
        // nothing: the later pivots are 4 and 4 - 2 * 2 / 4 = 3, as without it.
        PivotCase{"RejectedDensePivotZeroesItsRow",
                  from_rows(4, {4, 0, 0, 0, 0, 0.5, 1, 1, 0, 1, 4, 2, 0, 1, 2, 4}), 1, 0.25, 3,
                  {{0, 0}, {0, 0, 4}, {0, 0, 0.5, 3}}},
        // Without frailty terms: L D L' of the dense block read from its upper
        // half (the lower half is NaN): D = 4, 2 - 1 = 1, 4 - 1 - 1 = 2.
        PivotCase{"NoFrailtyTermsIsThePlainFactor",
                  from_rows(3, {4, 2, 2, 2, 2, 0, 2, 0, 4}), 0, 0.25, 3,
                  {{4}, {0.5, 1}, {0.5, -1, 2}}}),
    [](const ::testing::TestParamInfo<PivotCase> &info) { return info.param.name; });

// ------------------------------------------------------ no dense terms at all

struct FrailtyOnlyCase {
    std::string name;
    std::vector<double> fdiag;
    double tolerance;
    int result;
};

std::ostream &operator<<(std::ostream &os, const FrailtyOnlyCase &c) { return os << c.name; }

class FrailtyBlockNoDense : public ::testing::TestWithParam<FrailtyOnlyCase> {};

// Only the frailty pivots: the result counts the values at least tolerance x
// the largest (or at least 0 when none is positive), the solve divides by
// every value but an exact 0, the inverse takes reciprocals of positive
// values, and the view (null here) is never read.
TEST_P(FrailtyBlockNoDense, RankSolveAndInverse) {
    const FrailtyOnlyCase &c = GetParam();
    const int n = static_cast<int>(c.fdiag.size());
    std::vector<double> fdiag = c.fdiag;
    EXPECT_EQ(cholesky3(nullptr, n, n, fdiag.data(), c.tolerance), c.result);
    EXPECT_EQ(fdiag, c.fdiag);

    const std::vector<double> y = random_vector(n, 40 + n);
    std::vector<double> x = y;
    chsolve3(nullptr, n, n, fdiag.data(), x.data());
    for (int i = 0; i < n; ++i) {
        if (c.fdiag[i] == 0) {
            EXPECT_EQ(x[i], 0.0) << i;
        } else {
            EXPECT_EQ(x[i], y[i] / c.fdiag[i]) << i;
        }
    }

    chinv3(nullptr, n, n, fdiag.data());
    for (int i = 0; i < n; ++i) EXPECT_EQ(fdiag[i], c.fdiag[i] > 0 ? 1 / c.fdiag[i] : c.fdiag[i]) << i;
    chprod3(nullptr, n, n);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrailtyBlockNoDense,
    ::testing::Values(
        FrailtyOnlyCase{"AllKept", {4, 2, 1, 3}, 0.25, 4},
        // Threshold 1: 4 and 1 kept; just below 1, -8 and 0 rejected without the
        // sign; just below -8 rejected with it.
        FrailtyOnlyCase{"MixedWithNegatedResult", {4, 1, kBelowOne, -8, kBelowMinusEight, 0}, 0.25,
                        -2},
        FrailtyOnlyCase{"AtMinusEightThresholdKeepsTheSign", {4, -8, 1}, 0.25, 2},
        // No positive value: threshold 0; a pivot of exactly 0 is rejected like
        // the negatives (a kept one would be divided by), so the rank is 0.
        FrailtyOnlyCase{"NoPositiveValueRejectsZeros", {0, -1, 0}, 0.25, 0},
        FrailtyOnlyCase{"AllZeroRejected", {0, 0}, 0.5, 0},
        FrailtyOnlyCase{"ZeroToleranceRejectsZero", {2, 0, 1e-300}, 0, 2},
        FrailtyOnlyCase{"AllNegative", {-1, -2}, 1, 0},
        FrailtyOnlyCase{"OneTerm", {0.5}, 1, 1}),
    [](const ::testing::TestParamInfo<FrailtyOnlyCase> &info) { return info.param.name; });

// ------------------------------------------------------------- rejected pivots

// X'X for a design whose frailty columns are weighted indicators of disjoint
// groups (so the frailty block is diagonal) and whose dense column `dependent`
// is the sum of the listed earlier columns (frailty or dense, whole-matrix
// indices): positive semi-definite of rank n_coef - 1.
Square design_gram(int n_frail, int n_dense, int dependent, std::vector<int> sources,
                   std::uint64_t seed) {
    const int n = n_frail + n_dense, rows = 4 * n + 8;
    Uniform u(seed);
    std::vector<double> x(static_cast<std::size_t>(rows) * n, 0.0);
    auto at = [&](int r, int c) -> double & { return x[static_cast<std::size_t>(c) * rows + r]; };
    for (int r = 0; r < rows; ++r) {
        if (n_frail > 0) at(r, r % n_frail) = 1.5 + u();
        for (int c = n_frail; c < n; ++c) at(r, c) = u();
        double sum = 0;
        for (int s : sources) sum += at(r, s);
        at(r, n_frail + dependent) = sum;
    }
    return gram(x, rows, n, 0.0);
}

struct RejectedDenseCase {
    std::string name;
    int n_frail, n_dense, dependent;  // dependent: a dense index
    std::vector<int> sources;         // whole-matrix indices
};

std::ostream &operator<<(std::ostream &os, const RejectedDenseCase &c) { return os << c.name; }

class FrailtyBlockRejectedDense : public ::testing::TestWithParam<RejectedDenseCase> {};

// The dropped variable's component of every solution is 0, its row and column
// of the inverse are 0, and the rest equals the reduced matrix's.
TEST_P(FrailtyBlockRejectedDense, MatchesTheReducedMatrix) {
    const RejectedDenseCase &c = GetParam();
    const int n = c.n_frail + c.n_dense, drop = c.n_frail + c.dependent;
    const Square a = design_gram(c.n_frail, c.n_dense, c.dependent, c.sources, 900 + n);
    const Square reduced = remove_variable(a, drop);
    const Square reduced_inverse = reference_inverse(reduced);
    FrailtyBlock f = frailty_block(a, c.n_frail);
    double **view = f.view();
    EXPECT_EQ(cholesky3(view, n, c.n_frail, f.fdiag.data(), 1e-9), n - 1);
    EXPECT_EQ(f.at(c.dependent, drop), 0.0);
    for (int k = c.dependent + 1; k < c.n_dense; ++k)
        EXPECT_EQ(f.at(k, drop), 0.0) << "row of the rejected pivot, column " << k;

    for (std::uint64_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(::testing::Message() << "right-hand side " << k);
        const std::vector<double> b = random_vector(n, 300 + 10 * n + k);
        std::vector<double> x = b;
        chsolve3(view, n, c.n_frail, f.fdiag.data(), x.data());
        EXPECT_EQ(x[drop], 0.0);
        std::vector<double> b_kept, x_kept;
        for (int i = 0; i < n; ++i)
            if (i != drop) {
                b_kept.push_back(b[i]);
                x_kept.push_back(x[i]);
            }
        expect_close(x_kept, multiply(reduced_inverse, b_kept), 1e-9, "kept components");
    }

    chinv3(view, n, c.n_frail, f.fdiag.data());
    EXPECT_EQ(f.at(c.dependent, drop), 0.0) << "a rejected pivot is skipped";
    const Square generalized = lt_d_l(unit_lower(f), diagonal(f));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(generalized.at(i, drop), 0.0) << i;
        EXPECT_EQ(generalized.at(drop, i), 0.0) << i;
    }
    expect_close(remove_variable(generalized, drop).a, reduced_inverse.a, 1e-9,
                 "inverted form, kept variables");

    chprod3(view, n, c.n_frail);
    const Square block = product_block(f);
    for (int k = 0; k < c.n_dense; ++k) {
        EXPECT_EQ(block.at(k, c.dependent), 0.0) << k;
    }
    expect_close(remove_variable(block, c.dependent).a,
                 dense_block(reduced_inverse, c.n_frail).a, 1e-9, "dense block, kept variables");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrailtyBlockRejectedDense,
    ::testing::Values(RejectedDenseCase{"DenseEqualsEarlierDense", 4, 4, 2, {4}},
                      RejectedDenseCase{"DenseEqualsAFrailtyColumn", 5, 3, 1, {2}},
                      RejectedDenseCase{"FirstDenseIsSumOfFrailtyColumns", 3, 2, 0, {0, 1}},
                      RejectedDenseCase{"LastDenseIsSumOfDenseAndFrailty", 6, 4, 3, {1, 7}},
                      RejectedDenseCase{"NoFrailtyLastIsSumOfFirstTwo", 0, 4, 3, {0, 1}},
                      RejectedDenseCase{"ManyFrailtyTerms", 30, 5, 2, {0, 30}}),
    [](const ::testing::TestParamInfo<RejectedDenseCase> &info) { return info.param.name; });

// A rejected frailty pivot keeps its fdiag value; only its cross elements are
// zeroed. Everything then follows the matrix with that term uncoupled: the
// solve still divides by fdiag, chinv3 still inverts a positive value and
// leaves a negative one.
struct RejectedFrailtyCase {
    std::string name;
    double value;     // fdiag of frailty term 1; threshold 1
    int result;
    double inverted;  // fdiag[1] after chinv3
};

std::ostream &operator<<(std::ostream &os, const RejectedFrailtyCase &c) { return os << c.name; }

class FrailtyBlockRejectedFrailty : public ::testing::TestWithParam<RejectedFrailtyCase> {};

TEST_P(FrailtyBlockRejectedFrailty, FollowsTheUncoupledMatrix) {
    const RejectedFrailtyCase &c = GetParam();
    // Largest diagonal 4, tolerance 0.25: threshold 1.
    Square a = from_rows(5, {4,   0, 0,   1,    0.5,   //
                             0,   0, 0,   0.25, -0.5,  //
                             0,   0, 2,   -1,   0.25,  //
                             1,   0.25, -1, 4,  1,     //
                             0.5, -0.5, 0.25, 1, 3});
    a.at(1, 1) = c.value;
    Square uncoupled = a;
    for (int j = 0; j < 5; ++j)
        if (j != 1) uncoupled.at(1, j) = uncoupled.at(j, 1) = 0;
    const Square inv = reference_inverse(uncoupled);

    FrailtyBlock f = frailty_block(a, 3);
    double **view = f.view();
    EXPECT_EQ(cholesky3(view, 5, 3, f.fdiag.data(), 0.25), c.result);
    EXPECT_EQ(f.fdiag[1], c.value);
    EXPECT_EQ(f.at(0, 1), 0.0);
    EXPECT_EQ(f.at(1, 1), 0.0);
    expect_close(l_d_lt(unit_lower(f), diagonal(f)).a, uncoupled.a, 1e-14, "L D L'");

    const std::vector<double> b = {1, -2, 0.5, 3, -1};
    std::vector<double> x = b;
    chsolve3(view, 5, 3, f.fdiag.data(), x.data());
    EXPECT_EQ(x[1], b[1] / c.value);
    expect_close(x, multiply(inv, b), 1e-13, "solution");

    chinv3(view, 5, 3, f.fdiag.data());
    EXPECT_EQ(f.fdiag[1], c.inverted);
    Square want = inv;
    want.at(1, 1) = c.inverted;
    expect_close(lt_d_l(unit_lower(f), diagonal(f)).a, want.a, 1e-13, "(L^-1)' D^-1 L^-1");

    chprod3(view, 5, 3);
    expect_close(product_block(f).a, dense_block(inv, 3).a, 1e-13, "dense block of the inverse");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrailtyBlockRejectedFrailty,
    ::testing::Values(RejectedFrailtyCase{"SmallPositiveIsStillInverted", 0.5, 4, 2},
                      RejectedFrailtyCase{"NegativeWithoutSign", -2, 4, -2},
                      RejectedFrailtyCase{"NegativeBelowMinusEightThreshold", -9, -4, -9}),
    [](const ::testing::TestParamInfo<RejectedFrailtyCase> &info) { return info.param.name; });

// ---------------------------------------------------------------- bad shapes

// n_coef <= 0 or n_frail outside 0 ... n_coef: nothing is read or written.
TEST(FrailtyBlockShape, OutsideTheContractTouchesNothing) {
    const struct {
        int n_coef, n_frail;
    } shapes[] = {{0, 0}, {-1, 0}, {-3, -1}, {0, -1}, {3, -1}, {3, 4}, {2, 7}, {-2, -3}};
    const Square a = random_frailty_matrix(1, 2, 11);
    for (const auto &s : shapes) {
        SCOPED_TRACE(::testing::Message() << "n_coef " << s.n_coef << ", n_frail " << s.n_frail);
        FrailtyBlock f = frailty_block(a, 1, 0.0);
        const FrailtyBlock original = f;
        std::vector<double> y = {1, 2, 3, 4};
        EXPECT_EQ(cholesky3(f.view(), s.n_coef, s.n_frail, f.fdiag.data(), 1e-9), 0);
        chsolve3(f.view(), s.n_coef, s.n_frail, f.fdiag.data(), y.data());
        chinv3(f.view(), s.n_coef, s.n_frail, f.fdiag.data());
        chprod3(f.view(), s.n_coef, s.n_frail);
        EXPECT_EQ(f.fdiag, original.fdiag);
        EXPECT_EQ(f.columns, original.columns);
        EXPECT_EQ(y, (std::vector<double>{1, 2, 3, 4}));

        // Nothing is read either: null pointers are never dereferenced.
        EXPECT_EQ(cholesky3(nullptr, s.n_coef, s.n_frail, nullptr, 1e-9), 0);
        chsolve3(nullptr, s.n_coef, s.n_frail, nullptr, nullptr);
        chinv3(nullptr, s.n_coef, s.n_frail, nullptr);
        chprod3(nullptr, s.n_coef, s.n_frail);
    }
}

}  // namespace
