// The lifecycle of the penalized fit state, at C level on vectors of exact
// length (so the sanitized build sees any read or write past them): calls
// without a set-up refused before anything is written, a fit abandoned by an
// R error in a penalty function released by the next set-up, the finish and
// the reset leaving no block behind, and, under AddressSanitizer, the heap
// not growing over many abandoned fits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "coxfit/coxfit5.h"
#include "embedded_r.h"
#include "quorvan.h"

// AddressSanitizer's count of the bytes its allocator holds now (declared
// here: its header is not installed everywhere).
#if defined(__SANITIZE_ADDRESS__)
#define QV_HAVE_ASAN 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

constexpr double kCanary = -4242.5;

// One fit's arguments, each vector exactly as long as the contract says.
struct FitData {
    int n, p, nf, method = 1;
    std::vector<double> response, covar, offset, weights;
    std::vector<int> strata_end, sort_order, frail_group;
    // outputs
    std::vector<double> means, beta, score_a, loglik_a;
    std::vector<double> beta_b, score, info_factor, info, loglik, eps{1e-10}, chol_tol{1e-9},
        frail, fdiag, expect;
    std::vector<int> max_iter{50}, flag{0};

    FitData(int n_obs, int n_var, int n_frail) : n(n_obs), p(n_var), nf(n_frail) {
        // Two strata of n/2; times with ties; deterministic covariates.
        response.resize(2 * n);
        for (int k = 0; k < n; ++k) {
            response[k] = 1 + (k * 7) % (n / 3 + 1);
            response[n + k] = (k % 4 == 3) ? 0 : 1;
        }
        covar.resize(static_cast<std::size_t>(n) * p);
        for (std::size_t e = 0; e < covar.size(); ++e) covar[e] = ((e * 37) % 11) / 5.0 - 1;
        offset.assign(n, 0);
        weights.resize(n);
        for (int k = 0; k < n; ++k) weights[k] = 1 + (k % 3) * 0.5;
        strata_end = {n / 2, n};
        // Stratum by stratum, decreasing time, censored first at equal times.
        for (int s = 0; s < 2; ++s) {
            std::vector<int> idx;
            for (int k = s * (n / 2); k < (s ? n : n / 2); ++k) idx.push_back(k);
            std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
                if (response[a] != response[b]) return response[a] > response[b];
                return response[n + a] < response[n + b];
            });
            sort_order.insert(sort_order.end(), idx.begin(), idx.end());
        }
        if (nf > 0) {
            frail_group.resize(n);
            for (int k = 0; k < n; ++k) frail_group[k] = 1 + k % nf;
        } else {
            frail_group.resize(1);  // not read
        }
        reset_outputs();
    }

    void reset_outputs() {
        const int nc = nf + p;
        means.assign(p, kCanary);
        beta.assign(p, 0);
        score_a.assign(p, kCanary);
        loglik_a.assign(1, kCanary);
        score.assign(nc, kCanary);
        info_factor.assign(static_cast<std::size_t>(nc) * p, kCanary);
        info.assign(static_cast<std::size_t>(nc) * p, kCanary);
        loglik.assign(1, 0);
        frail.assign(nf, 0);
        fdiag.assign(nc, kCanary);
        expect.assign(n, kCanary);
        max_iter = {50};
        flag = {-1};
    }
};

enum class Step { set_up, iterate, finish };

struct Call {
    Step step;
    FitData *d;
    SEXP frail_fn, dense_fn, env;
    int pen_type;
    int n_override;  // a different n_obs for the iteration and finish, if > 0
};

extern "C" SEXP run_fit_step(void *data) {
    Call *c = static_cast<Call *>(data);
    FitData &d = *c->d;
    int n = c->n_override > 0 ? c->n_override : d.n;
    int pen_full = 0;
    switch (c->step) {
    case Step::set_up:
        coxfit5_a(&n, &d.p, d.response.data(), d.covar.data(), d.offset.data(), d.weights.data(),
                  d.strata_end.data(), d.sort_order.data(), d.means.data(), d.beta.data(),
                  d.score_a.data(), d.loglik_a.data(), &d.method, &c->pen_type, &pen_full,
                  &d.nf, d.frail_group.data(), c->frail_fn, c->dense_fn, c->env);
        break;
    case Step::iterate:
        coxfit5_b(d.max_iter.data(), &n, &d.p, d.strata_end.data(), d.beta.data(),
                  d.score.data(), d.info_factor.data(), d.info.data(), d.loglik.data(),
                  d.flag.data(), d.eps.data(), d.chol_tol.data(), &d.method, &d.nf,
                  d.frail.data(), d.fdiag.data(), c->frail_fn, c->dense_fn, c->env);
        break;
    case Step::finish:
        coxfit5_c(&n, &d.p, d.strata_end.data(), &d.method, d.expect.data());
        break;
    }
    return R_NilValue;
}


void define_penalties() {
    std::string error;
    ASSERT_TRUE(eval_r(
        "qv_gauss <- function(f) list(coef = f, first = -f / 0.5, second = rep(2, length(f)),\n"
        "                             flag = FALSE, penalty = -sum(f^2))\n"
        "qv_fail <- function(f) stop('penalty failed')\n"
        "qv_wrong <- function(f) list(coef = f, first = f, second = f, flag = 0L, penalty = 'x')\n"
        "qv_env <- new.env(); qv_env$coxlist1 <- NULL; qv_env$coxlist2 <- NULL",
        &error))
        << error;
}

// Runs one step; "" on a normal return, else the R error's message.
std::string run(Step step, FitData &d, const char *frail_fn, int pen_type = 1,
                int n_override = 0) {
    TransientScope scope;  // views of the iteration: reclaimed as R does after a call
    Call c{step, &d, r_global(frail_fn), R_NilValue, r_global("qv_env"), pen_type, n_override};
    return catch_r_error(run_fit_step, &c);
}

// Blocks of a made state: three views of two blocks each when n_var > 0, the
// doubles, the ints, the penalty buffers, the flags, the frailty groups.
int blocks_of(int p, int nf) { return (p > 0 ? 6 : 0) + 4 + (nf > 0 ? 1 : 0); }

bool untouched(const std::vector<double> &v) {
    for (double x : v)
        if (x != kCanary) return false;
    return true;
}

class PenalizedState : public ::testing::Test {
protected:
    void SetUp() override {
        define_penalties();
        int released = 0;
        coxfit5_reset(&released);
    }
    void TearDown() override {
        int released = 0;
        coxfit5_reset(&released);
    }
};

TEST_F(PenalizedState, IterationAndFinishWithoutASetUpStopAndWriteNothing) {
    FitData d(24, 2, 3);
    EXPECT_NE(run(Step::iterate, d, "qv_gauss").find("coxfit5_b: no penalized fit is set up"),
              std::string::npos);
    EXPECT_NE(run(Step::finish, d, "qv_gauss").find("coxfit5_c: no penalized fit is set up"),
              std::string::npos);
    EXPECT_TRUE(untouched(d.score));
    EXPECT_TRUE(untouched(d.info));
    EXPECT_TRUE(untouched(d.info_factor));
    EXPECT_TRUE(untouched(d.fdiag));
    EXPECT_TRUE(untouched(d.expect));
    EXPECT_EQ(d.flag[0], -1);
    EXPECT_EQ(d.max_iter[0], 50);
    EXPECT_EQ(coxfit5_state_blocks(), 0);
}

TEST_F(PenalizedState, EveryBlockIsReleasedByTheFinishAndByTheReset) {
    struct Case { int n, p, nf; };
    for (const Case c : {Case{24, 2, 3}, Case{24, 0, 4}, Case{24, 3, 0}, Case{24, 0, 0},
                         Case{6, 1, 1}}) {
        FitData d(c.n, c.p, c.nf);
        const int pen_type = c.nf > 0 ? 1 : 0;
        ASSERT_EQ(run(Step::set_up, d, "qv_gauss", pen_type), "");
        EXPECT_TRUE(coxfit5_state_made());
        EXPECT_EQ(coxfit5_state_blocks(), blocks_of(c.p, c.nf)) << c.p << " " << c.nf;
        ASSERT_EQ(run(Step::iterate, d, "qv_gauss", pen_type), "");
        EXPECT_EQ(coxfit5_state_blocks(), blocks_of(c.p, c.nf));
        ASSERT_EQ(run(Step::finish, d, "qv_gauss", pen_type), "");
        EXPECT_EQ(coxfit5_state_blocks(), 0);
        EXPECT_FALSE(coxfit5_state_made());
        EXPECT_FALSE(untouched(d.expect));
        // A set-up, then the reset.
        ASSERT_EQ(run(Step::set_up, d, "qv_gauss", pen_type), "");
        int released = -1;
        coxfit5_reset(&released);
        EXPECT_EQ(released, blocks_of(c.p, c.nf));
        EXPECT_EQ(coxfit5_state_blocks(), 0);
        coxfit5_reset(&released);
        EXPECT_EQ(released, 0);
    }
}

TEST_F(PenalizedState, AFitAbandonedByAPenaltyErrorIsReleasedByTheNextSetUp) {
    // The reference: a clean first fit.
    FitData first(30, 2, 3);
    ASSERT_EQ(run(Step::set_up, first, "qv_gauss"), "");
    ASSERT_EQ(run(Step::iterate, first, "qv_gauss"), "");
    ASSERT_EQ(run(Step::finish, first, "qv_gauss"), "");
    EXPECT_NE(first.flag[0], 1000);

    FitData d(30, 2, 3);
    for (const char *bad : {"qv_fail", "qv_wrong"}) {
        ASSERT_EQ(run(Step::set_up, d, "qv_gauss"), "");
        const std::string message = run(Step::iterate, d, bad);
        EXPECT_NE(message, "") << bad;
        EXPECT_EQ(coxfit5_state_blocks(), blocks_of(2, 3));  // still held, still usable
        EXPECT_TRUE(coxfit5_state_made());
    }
    EXPECT_NE(run(Step::iterate, d, "qv_wrong").find("penalty: invalid type"), std::string::npos);
    // A fresh fit on the abandoned state: the old blocks are released first.
    d.reset_outputs();
    ASSERT_EQ(run(Step::set_up, d, "qv_gauss"), "");
    EXPECT_EQ(coxfit5_state_blocks(), blocks_of(2, 3));
    ASSERT_EQ(run(Step::iterate, d, "qv_gauss"), "");
    ASSERT_EQ(run(Step::finish, d, "qv_gauss"), "");
    EXPECT_EQ(coxfit5_state_blocks(), 0);
    EXPECT_EQ(d.beta, first.beta);
    EXPECT_EQ(d.frail, first.frail);
    EXPECT_EQ(d.loglik, first.loglik);
    EXPECT_EQ(d.info, first.info);
    EXPECT_EQ(d.expect, first.expect);
}

TEST_F(PenalizedState, ADifferentSizeIsRefusedBeforeAnythingIsWritten) {
    FitData d(24, 2, 3);
    ASSERT_EQ(run(Step::set_up, d, "qv_gauss"), "");
    EXPECT_NE(run(Step::iterate, d, "qv_gauss", 1, 12).find("differ from the set-up"),
              std::string::npos);
    EXPECT_NE(run(Step::finish, d, "qv_gauss", 1, 12).find("differ from the set-up"),
              std::string::npos);
    EXPECT_TRUE(untouched(d.score));
    EXPECT_TRUE(untouched(d.expect));
    EXPECT_EQ(coxfit5_state_blocks(), blocks_of(2, 3));
}

TEST_F(PenalizedState, ManyAbandonedFitsDoNotGrowTheHeap) {
#ifndef QV_HAVE_ASAN
    GTEST_SKIP() << "measured with AddressSanitizer's allocator";
#else
    // A state of about 6 MB: 20 leaked ones would show as 120 MB.
    FitData d(40000, 3, 50);
    const std::size_t state_bytes = (4 * 53 + 6 * 40000) * 8 + 3 * 40000 * 4 + 40000 * 3 * 8;
    auto settle = [] { R_gc(); };
    ASSERT_EQ(run(Step::set_up, d, "qv_gauss"), "");
    EXPECT_NE(run(Step::iterate, d, "qv_fail"), "");
    settle();
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(run(Step::set_up, d, "qv_gauss"), "");
        EXPECT_NE(run(Step::iterate, d, "qv_fail"), "");
    }
    settle();
    const std::size_t after = __sanitizer_get_current_allocated_bytes();
    EXPECT_LT(after, before + 2 * state_bytes) << "before " << before << " after " << after;
    int released = 0;
    coxfit5_reset(&released);
    settle();
    EXPECT_LT(__sanitizer_get_current_allocated_bytes() + state_bytes / 2, after);
#endif
}

}  // namespace
