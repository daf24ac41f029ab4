// agsurv3 called at C level on vectors of exactly the documented lengths (so
// the sanitized build catches any read or write past them), with output row
// counts below and above the number of event times, the curve ending, no
// covariates, empty cohorts and groups, and inputs outside the contract.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "embedded_r.h"
#include "quorvan.h"

namespace {

// Fitted rows: times 1 (two events, one censoring), 2 (one event), 3 (two
// events: every row at risk then dies).
struct Data {
    int n_obs = 6;
    std::vector<double> risk{0.5, 2.0, 1.0, 1.5, 0.7, 1.2};
    std::vector<double> response{0, 0, 0, 0, 0, 0,  1, 1, 1, 2, 3, 3,  1, 1, 0, 1, 1, 1};
    std::vector<double> covar{0.1, -0.3, 0.2, 0.5, -0.1, 0.4};
};

struct Result {
    std::vector<double> surv, varhaz, group_size, response;
};

Result run(int n_subj, int p, int n_group, int n_times, int variance, int method,
           std::vector<double> subj_data, std::vector<double> follow_up) {
    start_embedded_r();
    Data d;
    std::vector<double> beta(p, 0.4), var(static_cast<std::size_t>(p) * p, 0.2),
        means(p, 0.05), covar(d.covar.begin(), d.covar.begin() + d.n_obs * p);
    const std::size_t cells = static_cast<std::size_t>(n_times > 0 ? n_times : 0) * n_group;
    Result r{std::vector<double>(cells, -7), std::vector<double>(cells, -7),
             std::vector<double>(cells, -7), d.response};
    TransientScope scope;
    agsurv3(&n_subj, &p, &n_group, &n_times, &variance, d.risk.data(), follow_up.data(),
            subj_data.data(), beta.data(), var.data(), means.data(), &d.n_obs, r.response.data(),
            covar.data(), r.surv.data(), r.varhaz.data(), r.group_size.data(), &method);
    return r;
}

TEST(Agsurv3, OutputRowsBelowAndAboveTheEventTimes) {
    for (int method : {1, 2, 3, 11, 12, 13})
        for (int variance : {0, 1})
            for (int n_times : {0, 1, 2, 3, 5}) {
                const Result r = run(3, 1, 2, n_times, variance, method,
                                     {0, 0, 1, 0.3, -0.2, 0.6}, {INFINITY, 1.5, INFINITY});
                for (double v : r.surv) EXPECT_TRUE(std::isfinite(v));
                for (int j = 3; j < n_times; ++j) EXPECT_EQ(r.surv[j], 1.0);
                for (double v : r.varhaz) EXPECT_GE(v, 0.0);
            }
}

TEST(Agsurv3, CurveEndsAtTheLastTimeUnderKalbfleischPrentice) {
    const Result r = run(2, 0, 1, 3, 1, 1, {0, 0}, {INFINITY, INFINITY});
    EXPECT_EQ(r.surv[2], 0.0);
    EXPECT_EQ(r.varhaz[2], 0.0);
    EXPECT_EQ(r.group_size[2], 2.0);
    EXPECT_GT(r.varhaz[1], 0.0);
}

TEST(Agsurv3, OutsideTheContractNothingIsReachedBeyondTheVectors) {
    // Empty cohort, more groups than subjects, group numbers out of order or
    // out of range, no fitted rows, negative counts.
    run(0, 1, 1, 3, 1, 3, {}, {});
    run(2, 1, 4, 3, 1, 3, {0, 1, 0.1, 0.2}, {INFINITY, INFINITY});
    run(3, 1, 2, 3, 1, 2, {1, 0, 7, 0.1, 0.2, 0.3}, {INFINITY, 2, INFINITY});
    {
        start_embedded_r();
        int n_subj = 1, p = 1, n_group = 1, n_times = 2, variance = 1, n_obs = 0, method = 3;
        std::vector<double> risk, response, covar, follow_up{INFINITY}, subj{0, 0.5}, beta{1},
            var{1}, means{0}, surv(2, -7), varhaz(2, -7), size(2, -7);
        TransientScope scope;
        agsurv3(&n_subj, &p, &n_group, &n_times, &variance, risk.data(), follow_up.data(),
                subj.data(), beta.data(), var.data(), means.data(), &n_obs, response.data(),
                covar.data(), surv.data(), varhaz.data(), size.data(), &method);
        EXPECT_EQ(surv[0], 1.0);
        EXPECT_EQ(size[0], -7.0);
    }
    const Result neg = run(-1, 1, 1, 3, 1, 3, {0, 0.1}, {INFINITY});
    for (double v : neg.surv) EXPECT_EQ(v, -7.0);
}

}  // namespace
