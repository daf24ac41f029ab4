// The predicted-curve entry points at the edges of their contract, called at
// C level as the host calls them, with every caller's vector allocated at
// exactly its documented length: in the sanitized build a write or read
// outside one fails the test.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "embedded_r.h"
#include "quorvan.h"

namespace {

struct Patterns {
    int n, p, n_curve;
    std::vector<double> response, risk, surv, varhaz, covar, variance, work, new_covar, new_risk;
    std::vector<int> strata, curve_type;

    void call() {
        TransientScope scope;
        agsurv2(&n, &p, response.data(), risk.data(), strata.data(), surv.data(), varhaz.data(),
                covar.data(), variance.data(), curve_type.data(), work.data(), &n_curve,
                new_covar.data(), new_risk.data());
    }
};

// n rows, one covariate x = row index, stop = row index + 1, events on the
// rows in `events`, the markers given; n_curve sets at x = 0.
Patterns patterns(int n, const std::vector<int> &markers, const std::vector<int> &events,
                  int n_curve) {
    Patterns a{n, 1, n_curve, std::vector<double>(3 * n), std::vector<double>(n, 1.0),
               std::vector<double>(n_curve * n, -1.0), std::vector<double>(n_curve * n, -1.0),
               std::vector<double>(n), std::vector<double>(1, 0.5), std::vector<double>(3),
               std::vector<double>(n_curve, 0.0), std::vector<double>(n_curve, 1.0),
               markers, std::vector<int>{2, 2}};
    for (int k = 0; k < n; ++k) {
        a.response[k] = 0;
        a.response[n + k] = k + 1;
        a.response[2 * n + k] = events[k];
        a.covar[k] = k;
    }
    return a;
}

TEST(Agsurv2, EveryRowItsOwnStratumWritesOnlyTheNObsElementsOfStrata) {
    Patterns a = patterns(5, {1, 1, 1, 1, 1}, {1, 0, 1, 1, 1}, 2);
    a.call();
    EXPECT_EQ(a.curve_type[0], 4);
    // 5 strata: count, then the counts of strata 1..4; stratum 5's is not returned
    EXPECT_EQ(a.strata, (std::vector<int>{5, 1, 1, 2, 3}));
    // one row at risk per time: every factor ends the curve, exp(-1) each
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(a.surv[c * 4 + i], std::exp(-1.0));
}

TEST(Agsurv2, NoRowsOrNoCurvesWriteNothingBeyondTheRowCount) {
    Patterns none{0, 1, 1, {}, {}, {}, {}, {}, {0.5}, {0, 0, 0}, {0.0}, {1.0}, {}, {2, 2}};
    none.call();
    EXPECT_EQ(none.curve_type[0], 0);

    Patterns a = patterns(3, {0, 0, 1}, {1, 1, 1}, 1);
    a.n_curve = 0;
    a.call();
    EXPECT_EQ(a.curve_type[0], 0);
    EXPECT_EQ(a.strata, (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(a.surv, std::vector<double>(3, -1.0));
}

TEST(Agsurv2, NoCovariates) {
    Patterns a = patterns(4, {0, 0, 0, 1}, {1, 1, 0, 1}, 1);
    a.p = 0;
    a.covar.clear();
    a.variance.clear();
    a.work.clear();
    a.new_covar.clear();
    a.call();
    EXPECT_EQ(a.curve_type[0], 3);
    EXPECT_DOUBLE_EQ(a.surv[0], std::exp(-1.0 / 4));
    EXPECT_DOUBLE_EQ(a.varhaz[0], 1.0 / 16);
}

TEST(Agsurv1, EmptyPathAndEmptyData) {
    int n = 3, p = 1, n_path = 0, method = 1;
    std::vector<double> response{0, 0, 0, 1, 2, 3, 1, 1, 1}, risk(3, 1.0), covar{0, 1, 2},
        variance{1.0}, work(3, 7.0);
    std::vector<int> strata{0, 0, 1};
    std::vector<double> surv, varhaz, table, path_time, path_covar, path_risk;
    std::vector<int> path_strata;
    {
        TransientScope scope;
        agsurv1(&n, &p, response.data(), risk.data(), strata.data(), surv.data(), varhaz.data(),
                &method, covar.data(), work.data(), variance.data(), table.data(), &n_path,
                path_time.data(), path_covar.data(), path_risk.data(), path_strata.data());
    }
    EXPECT_EQ(method, 0);
    EXPECT_EQ(work[0], 0.0);

    int zero = 0, one_path = 1;
    method = 1;
    std::vector<double> pt{0, 5}, pc{0.5}, pr{1.0};
    std::vector<int> ps{1};
    {
        TransientScope scope;
        agsurv1(&zero, &p, nullptr, nullptr, nullptr, nullptr, nullptr, &method, nullptr,
                work.data(), variance.data(), nullptr, &one_path, pt.data(), pc.data(), pr.data(),
                ps.data());
    }
    EXPECT_EQ(method, 0);
}

TEST(Agsurv1, RowsFillExactlyTheirBound) {
    // n_obs x n_path rows at most: three event times, three intervals over them all
    int n = 3, p = 1, n_path = 3, method = 0;
    std::vector<double> response{0, 0, 0, 1, 2, 3, 1, 1, 1}, risk(3, 1.0), covar{0, 1, 2},
        variance{1.0}, work(3), surv(9), varhaz(9), table(27), pt{0, 0, 0, 3, 3, 3},
        pc{0, 0, 0}, pr{1, 1, 1};
    std::vector<int> strata{0, 0, 1}, ps{1, 1, 1};
    {
        TransientScope scope;
        agsurv1(&n, &p, response.data(), risk.data(), strata.data(), surv.data(), varhaz.data(),
                &method, covar.data(), work.data(), variance.data(), table.data(), &n_path,
                pt.data(), pc.data(), pr.data(), ps.data());
    }
    EXPECT_EQ(method, 9);
    EXPECT_DOUBLE_EQ(table[8], 3.0 + 6.0);  // last row: t = 3 on the clock after two intervals of 3
}

}  // namespace
