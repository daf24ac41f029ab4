// Generalized Cholesky decomposition L D L' of a frailty-block matrix, with
// the solve, the inverse of the factor and the dense block of the inverse.
//
// A frailty-block matrix of order n_coef = n_frail + n_dense has a diagonal
// leading block of n_frail frailty terms, held as fdiag, and n_dense dense
// terms held as a view of n_dense columns of n_coef rows. With M[c][r] row r of
// dense column c:
//   M[c][i], i < n_frail         the element between dense term c and frailty
//                                term i
//   M[c][n_frail + r], r <= c    the element between dense terms r and c
//   M[c][n_frail + r], r > c     never read; chprod3 writes its result there
// L's frailty block is the identity and has no storage; a frailty pivot is
// fdiag itself. A rejected pivot is recorded in the matrix: a dense pivot
// becomes 0 and its row of L is 0; a frailty pivot keeps its fdiag value and
// its elements of L are 0.
//
// Every routine touches nothing when n_coef <= 0 or n_frail is outside
// 0 ... n_coef.
#include "quorvan.h"

namespace {

bool valid_shape(int n_coef, int n_frail) {
    return n_coef > 0 && n_frail >= 0 && n_frail <= n_coef;
}

}  // namespace

extern "C" int cholesky3(double **matrix, int n_coef, int n_frail, double *fdiag,
                         double tolerance) {
    if (!valid_shape(n_coef, n_frail)) return 0;
    const int n_dense = n_coef - n_frail;

    // Threshold from the largest positive diagonal element, frailty or dense,
    // before any elimination (a NaN never wins).
    double largest = 0;
    for (int i = 0; i < n_frail; ++i)
        if (fdiag[i] > largest) largest = fdiag[i];
    for (int c = 0; c < n_dense; ++c)
        if (matrix[c][n_frail + c] > largest) largest = matrix[c][n_frail + c];
    const double threshold = tolerance * largest;

    int rank = 0;
    int sign = 1;

    // Frailty pivots: each eliminates itself from the dense columns only, the
    // frailty terms being uncoupled from one another.
    // A pivot of exactly 0 is never kept (the threshold is 0 when no diagonal
    // element is positive, and a kept zero pivot would be divided by).
    for (int i = 0; i < n_frail; ++i) {
        const double pivot = fdiag[i];
        if (pivot < threshold || pivot == 0) {
            for (int c = 0; c < n_dense; ++c) matrix[c][i] = 0;
            if (pivot < threshold * -8) sign = -1;
            continue;
        }
        ++rank;
        for (int c = 0; c < n_dense; ++c) {
            const double t = matrix[c][i] / pivot;
            matrix[c][i] = t;
            matrix[c][n_frail + c] -= t * t * pivot;
            for (int k = c + 1; k < n_dense; ++k)
                matrix[k][n_frail + c] -= matrix[k][i] * t;
        }
    }

    // Dense pivots: the ordinary elimination within the dense block.
    for (int c = 0; c < n_dense; ++c) {
        const double pivot = matrix[c][n_frail + c];
        if (pivot < threshold || pivot == 0) {
            for (int k = c; k < n_dense; ++k) matrix[k][n_frail + c] = 0;
            if (pivot < threshold * -8) sign = -1;
            continue;
        }
        ++rank;
        for (int k = c + 1; k < n_dense; ++k) {
            const double t = matrix[k][n_frail + c] / pivot;
            matrix[k][n_frail + c] = t;
            matrix[k][n_frail + k] -= t * t * pivot;
            for (int m = k + 1; m < n_dense; ++m)
                matrix[m][n_frail + k] -= matrix[m][n_frail + c] * t;
        }
    }
    return rank * sign;
}

extern "C" void chsolve3(double **matrix, int n_coef, int n_frail, double *fdiag,
                         double *y) {
    if (!valid_shape(n_coef, n_frail)) return;
    const int n_dense = n_coef - n_frail;

    // Forward substitution; the frailty rows of L are the identity.
    for (int c = 0; c < n_dense; ++c) {
        double sum = y[n_frail + c];
        for (int i = 0; i < n_frail; ++i) sum -= matrix[c][i] * y[i];
        for (int r = 0; r < c; ++r) sum -= matrix[c][n_frail + r] * y[n_frail + r];
        y[n_frail + c] = sum;
    }
    // Division by D and back substitution, dense rows first.
    for (int c = n_dense - 1; c >= 0; --c) {
        const double pivot = matrix[c][n_frail + c];
        if (pivot == 0) {
            y[n_frail + c] = 0;
            continue;
        }
        double sum = y[n_frail + c] / pivot;
        for (int k = c + 1; k < n_dense; ++k) sum -= matrix[k][n_frail + c] * y[n_frail + k];
        y[n_frail + c] = sum;
    }
    for (int i = n_frail - 1; i >= 0; --i) {
        if (fdiag[i] == 0) {
            y[i] = 0;
            continue;
        }
        double sum = y[i] / fdiag[i];
        for (int c = 0; c < n_dense; ++c) sum -= matrix[c][i] * y[n_frail + c];
        y[i] = sum;
    }
}

extern "C" void chinv3(double **matrix, int n_coef, int n_frail, double *fdiag) {
    if (!valid_shape(n_coef, n_frail)) return;
    const int n_dense = n_coef - n_frail;

    // Frailty terms: 1/D, and their column of L negated (the inverse of a unit
    // triangle whose only off-diagonal elements are in that column). Terms
    // whose pivot is not positive take no part.
    for (int i = 0; i < n_frail; ++i) {
        if (!(fdiag[i] > 0)) continue;
        fdiag[i] = 1 / fdiag[i];
        for (int c = 0; c < n_dense; ++c) matrix[c][i] = -matrix[c][i];
    }
    // Dense terms: 1/D, and the stored part of L replaced by that of L^-1.
    for (int c = 0; c < n_dense; ++c) {
        const int row = n_frail + c;
        if (!(matrix[c][row] > 0)) continue;
        matrix[c][row] = 1 / matrix[c][row];
        for (int k = c + 1; k < n_dense; ++k) {
            matrix[k][row] = -matrix[k][row];
            for (int r = 0; r < row; ++r) matrix[k][r] += matrix[k][row] * matrix[c][r];
        }
    }
}

extern "C" void chprod3(double **matrix, int n_coef, int n_frail) {
    if (!valid_shape(n_coef, n_frail)) return;
    const int n_dense = n_coef - n_frail;

    // Dense block of (L^-1)' D^-1 L^-1 into the rows n_frail + c onwards of
    // each column c; only the dense part of L^-1 contributes to it.
    for (int c = 0; c < n_dense; ++c) {
        const int row = n_frail + c;
        if (matrix[c][row] == 0) {
            for (int k = 0; k < c; ++k) matrix[k][row] = 0;
            for (int r = row; r < n_coef; ++r) matrix[c][r] = 0;
            continue;
        }
        for (int k = c + 1; k < n_dense; ++k) {
            const double t = matrix[k][row] * matrix[k][n_frail + k];
            matrix[c][n_frail + k] = t;
            for (int r = row; r < n_frail + k; ++r) matrix[c][r] += matrix[k][r] * t;
        }
    }
}
