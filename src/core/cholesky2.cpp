// Generalized Cholesky decomposition L D L' of a symmetric matrix, with the
// solve and the inverse that use its factor. A pivot judged zero drops its
// variable: its component of every solution, and its row and column of the
// inverse, are 0.
//
// Triangle conventions (view[j][i] is row i of column j): callers fill the
// diagonal and lower triangle; cholesky2 copies the lower triangle into the
// upper and factors there; chsolve2 and chinv2 read the diagonal and upper
// triangle; chinv2 leaves the inverse in the diagonal and lower triangle.
#include "quorvan.h"

extern "C" int cholesky2(double **matrix, int n, double tolerance) {
    if (n <= 0) return 0;

    // Threshold from the largest positive diagonal element (a NaN never wins);
    // the lower triangle is copied into the upper on the way.
    double largest = 0;
    for (int i = 0; i < n; ++i) {
        if (matrix[i][i] > largest) largest = matrix[i][i];
        for (int j = i + 1; j < n; ++j) matrix[j][i] = matrix[i][j];
    }
    const double threshold = tolerance * largest;

    // A pivot of exactly 0 is never kept, whatever the threshold: when no
    // diagonal element is positive the threshold is 0, and eliminating with a
    // zero pivot would divide by it.
    int rank = 0;
    int sign = 1;
    for (int i = 0; i < n; ++i) {
        const double pivot = matrix[i][i];
        if (pivot < threshold || pivot == 0) {
            matrix[i][i] = 0;
            if (pivot < threshold * -8) sign = -1;
            continue;
        }
        ++rank;
        for (int j = i + 1; j < n; ++j) {
            const double t = matrix[j][i] / pivot;
            matrix[j][i] = t;
            matrix[j][j] -= t * t * pivot;
            for (int k = j + 1; k < n; ++k) matrix[k][j] -= matrix[k][i] * t;
        }
    }
    return rank * sign;
}

extern "C" void chsolve2(double **matrix, int n, double *y) {
    if (n <= 0) return;

    // Forward substitution with the unit triangle L.
    for (int j = 1; j < n; ++j) {
        double sum = y[j];
        for (int k = 0; k < j; ++k) sum -= y[k] * matrix[j][k];
        y[j] = sum;
    }
    // Division by D, then back substitution with L'.
    for (int i = n - 1; i >= 0; --i) {
        if (matrix[i][i] == 0) {
            y[i] = 0;
            continue;
        }
        double sum = y[i] / matrix[i][i];
        for (int k = i + 1; k < n; ++k) sum -= y[k] * matrix[k][i];
        y[i] = sum;
    }
}

extern "C" void chinv2(double **matrix, int n) {
    if (n <= 0) return;

    // Invert D and L in place: the diagonal becomes 1/D and the upper triangle
    // F = inverse of L. Columns of dropped pivots take no part.
    for (int i = 0; i < n; ++i) {
        if (!(matrix[i][i] > 0)) continue;
        matrix[i][i] = 1 / matrix[i][i];
        for (int j = i + 1; j < n; ++j) {
            matrix[j][i] = -matrix[j][i];
            for (int k = 0; k < i; ++k) matrix[j][k] += matrix[j][i] * matrix[i][k];
        }
    }

    // F' D^-1 F into the diagonal and lower triangle.
    for (int i = 0; i < n; ++i) {
        if (matrix[i][i] == 0) {
            for (int j = 0; j < i; ++j) matrix[j][i] = 0;
            for (int j = i; j < n; ++j) matrix[i][j] = 0;
            continue;
        }
        for (int j = i + 1; j < n; ++j) {
            const double t = matrix[j][i] * matrix[j][j];
            matrix[i][j] = t;
            for (int k = i; k < j; ++k) matrix[i][k] += t * matrix[j][k];
        }
    }
}
