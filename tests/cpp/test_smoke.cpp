/*
 * Factors one small matrix and checks the returned rank.
 */
#include <gtest/gtest.h>
#include "embedded_r.h"
#include "quorvan.h"
TEST(Smoke, FactorsTwoByTwo) {
    TransientScope scope;
    double a[4] = {4, 2, 0, 3};
    double **m = dmatrix(a, 2, 2);
    // Pivots 4 and 3 - 2*2/4 = 2 give rank 2.
    EXPECT_EQ(cholesky2(m, 2, 1e-9), 2);
}
