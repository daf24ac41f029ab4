// The distribution bridge surv_callback, with real R functions and
// environments in the embedded R. Each call runs inside R_tryCatchError, so
// an R error ends only that call and its message is read back. Densities are
// compared with closed forms; output buffers carry guard values after the
// expected length; R's protection stack is measured before and after.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/host.h"
#include "embedded_r.h"
#include "quorvan.h"

namespace {

constexpr double kGuard = -12345.5;

// Plain data only: an R error jumps through the body into the handler.
struct Call {
    double *x;
    double *density;
    int n_x;
    SEXP fn;
    SEXP env;
    bool torture;  // the collector at every allocation, during the call only
};

void set_gctorture(bool on) {
    SEXP call = Rf_protect(Rf_lang2(Rf_install("gctorture"), Rf_ScalarLogical(on)));
    Rf_eval(call, R_BaseEnv);
    Rf_unprotect(1);
}

SEXP call_body(void *data) {
    Call *c = static_cast<Call *>(data);
    if (c->torture) set_gctorture(true);
    surv_callback(c->x, c->density, c->n_x, c->fn, c->env);
    if (c->torture) set_gctorture(false);
    return R_NilValue;
}

SEXP global(const char *name) {
    SEXP v = r_global(name);
    EXPECT_NE(v, R_UnboundValue) << name;
    return v;
}

struct Outcome {
    bool failed;
    std::string message;
    std::vector<double> density;  // the whole buffer, guards included
};

// surv_callback(x, buffer of `capacity` guard values, n_x, fn, env), with the
// protection stack checked around it.
Outcome run(std::vector<double> x, int n_x, std::size_t capacity, const char *fn,
            const char *env, bool torture = false) {
    Outcome out;
    out.density.assign(capacity, kGuard);
    if (x.empty()) x.push_back(kGuard);  // a valid pointer that must not be read
    Call c{x.data(), out.density.data(), n_x, global(fn), global(env), torture};
    const int before = protect_depth();
    out.message = catch_r_error(call_body, &c);
    if (torture) set_gctorture(false);  // also after an error that skipped the body's reset
    EXPECT_EQ(protect_depth(), before) << fn << " in " << env;
    out.failed = !out.message.empty();
    return out;
}

class SurvCallback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_embedded_r();
        std::string error;
        ASSERT_TRUE(eval_r(R"(
            sc_norm <- function(x) list(p = pnorm(x), d = dnorm(x))
            sc_long <- function(x) list(d = c(x, rev(x), 7))
            sc_empty <- function(x) list(d = c(length(x), is.double(x)))
            sc_int <- function(x) list(d = c(seq_along(x) * 3L, NA))
            sc_lgl <- function(x) list(d = c(x > 0, NA))
            sc_chr <- function(x) list(d = as.character(x))
            sc_factor <- function(x) list(d = factor(x))
            sc_list <- function(x) list(d = as.list(x))
            sc_cplx <- function(x) list(d = complex(real = x))
            sc_stop <- function(x) stop("no density here")
            sc_env_d <- new.env(); assign("density", "d", envir = sc_env_d)
            sc_env_p <- new.env(); assign("density", "p", envir = sc_env_p)
            sc_env_2 <- new.env(); assign("density", 2L, envir = sc_env_2)
            sc_env_missing <- new.env(); assign("density", "q", envir = sc_env_missing)
            sc_env_child <- new.env(parent = sc_env_d)
            sc_env_unbound <- new.env(parent = baseenv())
        )", &error)) << error;
    }
};

const std::vector<double> kX = {-1.5, 0.0, 0.25, 2.0, 3.75};

double normal_density(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI); }
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST_F(SurvCallback, CopiesTheElementThatTheBindingOfDensitySelects) {
    const int n = static_cast<int>(kX.size());
    struct Case {
        const char *env;
        double (*want)(double);
    } cases[] = {{"sc_env_d", normal_density},
                 {"sc_env_p", normal_cdf},
                 {"sc_env_2", normal_density},       // an index
                 {"sc_env_child", normal_density}};  // bound in the parent
    for (const Case &c : cases) {
        Outcome r = run(kX, n, kX.size() + 2, "sc_norm", c.env);
        ASSERT_FALSE(r.failed) << c.env << ": " << r.message;
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(r.density[i], c.want(kX[i]), 1e-15 * (1 + c.want(kX[i]))) << c.env;
        EXPECT_EQ(r.density[n], kGuard) << c.env;
        EXPECT_EQ(r.density[n + 1], kGuard) << c.env;
    }
}

TEST_F(SurvCallback, CopiesEveryValueOfALongerAnswer) {
    const int n = static_cast<int>(kX.size());
    Outcome r = run(kX, n, 2 * kX.size() + 3, "sc_long", "sc_env_d");
    ASSERT_FALSE(r.failed) << r.message;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(r.density[i], kX[i]);
        EXPECT_EQ(r.density[n + i], kX[n - 1 - i]);
    }
    EXPECT_EQ(r.density[2 * n], 7.0);
    EXPECT_EQ(r.density[2 * n + 1], kGuard);
    EXPECT_EQ(r.density[2 * n + 2], kGuard);
}

TEST_F(SurvCallback, NoValuesSendAnEmptyDoubleVector) {
    Outcome r = run({}, 0, 3, "sc_empty", "sc_env_d");
    ASSERT_FALSE(r.failed) << r.message;
    EXPECT_EQ(r.density[0], 0.0);  // length(x)
    EXPECT_EQ(r.density[1], 1.0);  // is.double(x)
    EXPECT_EQ(r.density[2], kGuard);
}

TEST_F(SurvCallback, IntegerAndLogicalAnswersAreConvertedToDoubles) {
    const int n = static_cast<int>(kX.size());
    Outcome r = run(kX, n, kX.size() + 2, "sc_int", "sc_env_d");
    ASSERT_FALSE(r.failed) << r.message;
    for (int i = 0; i < n; ++i) EXPECT_EQ(r.density[i], 3.0 * (i + 1));
    EXPECT_TRUE(R_IsNA(r.density[n]));
    EXPECT_EQ(r.density[n + 1], kGuard);

    r = run(kX, n, kX.size() + 2, "sc_lgl", "sc_env_d");
    ASSERT_FALSE(r.failed) << r.message;
    for (int i = 0; i < n; ++i) EXPECT_EQ(r.density[i], kX[i] > 0 ? 1.0 : 0.0);
    EXPECT_TRUE(R_IsNA(r.density[n]));
    EXPECT_EQ(r.density[n + 1], kGuard);
}

TEST_F(SurvCallback, AnElementThatIsNotNumericStopsTheCallBeforeAnyCopy) {
    const int n = static_cast<int>(kX.size());
    struct Case {
        const char *fn;
        const char *env;
    } cases[] = {{"sc_chr", "sc_env_d"},  {"sc_factor", "sc_env_d"},
                 {"sc_list", "sc_env_d"}, {"sc_cplx", "sc_env_d"},
                 {"sc_norm", "sc_env_missing"}};  // no such element: NULL
    for (const Case &c : cases) {
        Outcome r = run(kX, n, kX.size() + 1, c.fn, c.env);
        EXPECT_TRUE(r.failed) << c.fn;
        EXPECT_EQ(r.message, "density:invalid type\n") << c.fn;
        for (double v : r.density) EXPECT_EQ(v, kGuard) << c.fn;
    }
}

TEST_F(SurvCallback, ErrorsOfTheFunctionAndOfTheLookUpAreRs) {
    const int n = static_cast<int>(kX.size());
    Outcome r = run(kX, n, kX.size(), "sc_stop", "sc_env_d");
    EXPECT_TRUE(r.failed);
    EXPECT_NE(r.message.find("no density here"), std::string::npos) << r.message;
    r = run(kX, n, kX.size(), "sc_norm", "sc_env_unbound");
    EXPECT_TRUE(r.failed);
    EXPECT_NE(r.message.find("'density' not found"), std::string::npos) << r.message;
    for (double v : r.density) EXPECT_EQ(v, kGuard);
    // A negative count is no length R can allocate: R refuses it.
    r = run(kX, -1, kX.size(), "sc_norm", "sc_env_d");
    EXPECT_TRUE(r.failed);
    EXPECT_NE(r.message.find("negative"), std::string::npos) << r.message;
    for (double v : r.density) EXPECT_EQ(v, kGuard);
}

// With the collector run at every allocation, an object left unprotected
// while in use would be reclaimed and its values lost.
TEST_F(SurvCallback, EveryObjectStaysProtectedWhileItIsUsed) {
    const int n = static_cast<int>(kX.size());
    ASSERT_TRUE(eval_r("invisible(gc(full = TRUE))"));
    Outcome norm = run(kX, n, kX.size(), "sc_norm", "sc_env_d", true);
    Outcome longer = run(kX, n, 2 * kX.size() + 1, "sc_long", "sc_env_d", true);
    Outcome ints = run(kX, n, kX.size() + 1, "sc_int", "sc_env_d", true);
    ASSERT_FALSE(norm.failed || longer.failed || ints.failed);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(norm.density[i], normal_density(kX[i]), 1e-15);
        EXPECT_EQ(longer.density[i], kX[i]);
        EXPECT_EQ(longer.density[n + i], kX[n - 1 - i]);
        EXPECT_EQ(ints.density[i], 3.0 * (i + 1));
    }
    EXPECT_EQ(longer.density[2 * n], 7.0);
}

}  // namespace
