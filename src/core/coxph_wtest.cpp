// Wald statistics b' V^- b for several coefficient vectors against one
// variance matrix, with the generalized inverse of the Cholesky toolkit.
#include "quorvan.h"

extern "C" void coxph_wtest(int *n_var, int *n_test, double *variance, double *beta,
                            double *solution, double *chol_tol) {
    const int nvar = *n_var;
    if (nvar < 1) {
        *n_var = 0;  // no room for statistics in beta: write nothing else
        return;
    }
    const int ntest = *n_test;

    double **var = dmatrix(variance, nvar, nvar);
    cholesky2(var, nvar, *chol_tol);

    int rank = 0;
    for (int i = 0; i < nvar; ++i)
        if (var[i][i] > 0) ++rank;

    // Statistic t is stored at element t, at or before the start of vector t,
    // so no vector still to be tested is overwritten.
    for (int t = 0; t < ntest; ++t) {
        const double *b = beta + static_cast<long>(t) * nvar;
        double *x = solution + static_cast<long>(t) * nvar;
        for (int i = 0; i < nvar; ++i) x[i] = b[i];
        chsolve2(var, nvar, x);
        double statistic = 0;
        for (int i = 0; i < nvar; ++i) statistic += b[i] * x[i];
        beta[t] = statistic;
    }
    *n_var = rank;
}
