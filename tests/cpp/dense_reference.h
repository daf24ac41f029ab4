// Independent dense-matrix references for the C++ tests: a column-major square
// matrix, seeded uniform numbers, random Gram matrices X'X (+ ridge I), an
// inverse by Gauss-Jordan elimination with partial pivoting, the matrix with
// one variable removed, a matrix-vector product, and a comparison of vectors
// relative to the largest expected element. None of it uses the library, so
// the library's results can be checked against it.
#ifndef QUORVAN_TEST_DENSE_REFERENCE_H
#define QUORVAN_TEST_DENSE_REFERENCE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace dense_reference {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A column-major square matrix, laid out as the library's callers hold it.
struct Square {
    int n = 0;
    std::vector<double> a;

    explicit Square(int order, double fill = 0)
        : n(order), a(static_cast<std::size_t>(order) * order, fill) {}
    double &at(int row, int col) { return a[static_cast<std::size_t>(col) * n + row]; }
    double at(int row, int col) const { return a[static_cast<std::size_t>(col) * n + row]; }
};

// A matrix written row by row.
inline Square from_rows(int n, std::initializer_list<double> rows) {
    Square m(n);
    int k = 0;
    for (double v : rows) {
        m.at(k / n, k % n) = v;
        ++k;
    }
    return m;
}

// Uniform numbers in [-1, 1) from a fixed seed, taken from the raw 64-bit
// output so that the sequence does not depend on the standard library.
class Uniform {
public:
    explicit Uniform(std::uint64_t seed) : gen_(seed) {}
    double operator()() { return static_cast<double>(gen_() >> 11) * 0x1.0p-52 - 1.0; }

private:
    std::mt19937_64 gen_;
};

// A column-major rows x cols block of uniform numbers, filled in storage order.
inline std::vector<double> random_block(int rows, int cols, std::uint64_t seed) {
    Uniform u(seed);
    std::vector<double> x(static_cast<std::size_t>(rows) * cols);
    for (double &v : x) v = u();
    return x;
}

// X'X + ridge I for the column-major rows x cols matrix x.
inline Square gram(const std::vector<double> &x, int rows, int cols, double ridge) {
    Square g(cols);
    for (int r = 0; r < cols; ++r)
        for (int c = 0; c < cols; ++c) {
            double sum = r == c ? ridge : 0.0;
            for (int k = 0; k < rows; ++k)
                sum += x[static_cast<std::size_t>(r) * rows + k] *
                       x[static_cast<std::size_t>(c) * rows + k];
            g.at(r, c) = sum;
        }
    return g;
}

// Inverse by Gauss-Jordan elimination with partial pivoting.
inline Square reference_inverse(Square m) {
    const int n = m.n;
    Square inv(n);
    for (int i = 0; i < n; ++i) inv.at(i, i) = 1;
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(m.at(r, c)) > std::fabs(m.at(p, c))) p = r;
        for (int k = 0; k < n; ++k) {
            std::swap(m.at(c, k), m.at(p, k));
            std::swap(inv.at(c, k), inv.at(p, k));
        }
        const double d = m.at(c, c);
        for (int k = 0; k < n; ++k) {
            m.at(c, k) /= d;
            inv.at(c, k) /= d;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = m.at(r, c);
            for (int k = 0; k < n; ++k) {
                m.at(r, k) -= f * m.at(c, k);
                inv.at(r, k) -= f * inv.at(c, k);
            }
        }
    }
    return inv;
}

// The matrix without row and column `drop`.
inline Square remove_variable(const Square &m, int drop) {
    Square r(m.n - 1);
    for (int i = 0, ri = 0; i < m.n; ++i) {
        if (i == drop) continue;
        for (int j = 0, rj = 0; j < m.n; ++j) {
            if (j == drop) continue;
            r.at(ri, rj++) = m.at(i, j);
        }
        ++ri;
    }
    return r;
}

inline std::vector<double> multiply(const Square &m, const std::vector<double> &v) {
    std::vector<double> p(m.n, 0.0);
    for (int i = 0; i < m.n; ++i)
        for (int k = 0; k < m.n; ++k) p[i] += m.at(i, k) * v[k];
    return p;
}

inline Square multiply(const Square &x, const Square &y) {
    Square p(x.n);
    for (int i = 0; i < x.n; ++i)
        for (int j = 0; j < x.n; ++j) {
            double sum = 0;
            for (int k = 0; k < x.n; ++k) sum += x.at(i, k) * y.at(k, j);
            p.at(i, j) = sum;
        }
    return p;
}

inline Square identity(int n) {
    Square m(n);
    for (int i = 0; i < n; ++i) m.at(i, i) = 1;
    return m;
}

inline double max_abs(const std::vector<double> &v) {
    double m = 0;
    for (double x : v) m = std::fmax(m, std::fabs(x));
    return m;
}

// Every element of got within rel * max|want| of want.
inline void expect_close(const std::vector<double> &got, const std::vector<double> &want,
                         double rel, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    const double tol = rel * max_abs(want);
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tol) << what << ", element " << i;
}

}  // namespace dense_reference

#endif  // QUORVAN_TEST_DENSE_REFERENCE_H
