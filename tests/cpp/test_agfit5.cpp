// The penalized counting-process fit (agfit5_a, agfit5_b, agfit5_c), checked
// against mathematics written here: the penalized log partial likelihood of
// (start, stop] data summed directly over each event time's risk set, its
// gradient by finite differences, the expected counts summed directly over
// each interval; and against identities: right-censored data written as
// (start, stop] give the right-censored triple's fit, intervals split at
// non-event times change nothing, a row of weight 0 is as if absent. Also
// the walk shared with agfit3 when risk scores span many orders of magnitude
// (agfit3 against the single-order agfit2), and the lifecycle of the state.
// Both penalized triples' evaluation, which takes each tied group at once,
// is held to the walk written out event by event (literal_penalized.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "agfit/agfit5.h"
#include "coxfit/coxfit5.h"
#include "dense_reference.h"
#include "embedded_r.h"
#include "literal_penalized.h"
#include "quorvan.h"

#if defined(__SANITIZE_ADDRESS__)
#define QV_HAVE_ASAN 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

constexpr double kCanary = -4242.5;

// ------------------------------------------------------------------ data

// Counting-process data by observation; covariates column-major n x p.
struct CpData {
    int n = 0, p = 0, nf = 0;
    std::vector<double> start, stop, weights, offset, covar;
    std::vector<int> status, stratum, group;  // stratum 0, 1, ...; group 1 ... nf

    double x(int k, int j) const { return covar[static_cast<std::size_t>(j) * n + k]; }
    void push(double a, double b, int st, double w, double off, int s, int g,
              const std::vector<double> &xs) {
        start.push_back(a);
        stop.push_back(b);
        status.push_back(st);
        weights.push_back(w);
        offset.push_back(off);
        stratum.push_back(s);
        group.push_back(g);
        std::vector<double> old(covar);
        covar.assign(static_cast<std::size_t>(n + 1) * p, 0);
        for (int j = 0; j < p; ++j) {
            for (int k = 0; k < n; ++k)
                covar[static_cast<std::size_t>(j) * (n + 1) + k] = old[static_cast<std::size_t>(j) * n + k];
            covar[static_cast<std::size_t>(j) * (n + 1) + n] = xs[j];
        }
        ++n;
    }
};

// Subjects followed from an entry time on an integer grid in pieces of
// integer length (so event times tie and starts fall on event times), an
// event with probability 0.6 at the end of the last piece; covariates drawn
// per piece, or per subject when constant_covariates.
CpData make_data(int subjects, int p, int nf, int strata, unsigned seed,
                 bool constant_covariates = false) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> entry(0, 4), length(1, 3), pieces(1, 3), coin(0, 9);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> w(0.5, 2.0);
    CpData d;
    d.p = p;
    d.nf = nf;
    for (int i = 0; i < subjects; ++i) {
        double t = entry(rng);
        const int m = pieces(rng);
        const double wi = w(rng), off = 0.2 * z(rng);
        const int s = i % strata, g = nf > 0 ? 1 + i % nf : 0;
        std::vector<double> xs(p);
        for (double &v : xs) v = z(rng);
        for (int piece = 0; piece < m; ++piece) {
            if (!constant_covariates)
                for (double &v : xs) v = z(rng);
            const double next = t + length(rng);
            const int st = piece == m - 1 && coin(rng) < 6 ? 1 : 0;
            d.push(t, next, st, wi, off, s, g, xs);
            t = next;
        }
    }
    return d;
}

// The index orders: per stratum (in label order) sort_stop by non-increasing
// stop, the censored before the events at equal stop, and sort_start by
// non-increasing start; strata_end one past each non-empty stratum.
struct Orders {
    std::vector<int> sort_orders, strata_end;
};

Orders orders_of(const CpData &d) {
    Orders o;
    std::vector<int> by_stop, by_start;
    const int n_strata = d.n ? *std::max_element(d.stratum.begin(), d.stratum.end()) + 1 : 0;
    for (int s = 0; s < n_strata; ++s) {
        std::vector<int> rows;
        for (int k = 0; k < d.n; ++k)
            if (d.stratum[k] == s) rows.push_back(k);
        if (rows.empty()) continue;
        std::vector<int> a(rows), b(rows);
        std::stable_sort(a.begin(), a.end(), [&](int u, int v) {
            if (d.stop[u] != d.stop[v]) return d.stop[u] > d.stop[v];
            return d.status[u] < d.status[v];
        });
        std::stable_sort(b.begin(), b.end(), [&](int u, int v) { return d.start[u] > d.start[v]; });
        by_stop.insert(by_stop.end(), a.begin(), a.end());
        by_start.insert(by_start.end(), b.begin(), b.end());
        o.strata_end.push_back(static_cast<int>(by_stop.size()));
    }
    o.sort_orders = by_stop;
    o.sort_orders.insert(o.sort_orders.end(), by_start.begin(), by_start.end());
    return o;
}

// ------------------------------------------------- independent mathematics

// The penalties, here and in R (see define_penalties): the frailty terms
// Gaussian with variance theta, the dense terms -b'Kb/2 with K diagonal
// (ridge) or full.
constexpr double kTheta = 0.5;
double dense_k(int i, int j, bool full) {
    if (i == j) return 0.3 + 0.1 * i;
    return full ? 0.05 * (1 + i + j) : 0.0;
}

struct Model {
    int pen_type = 3;   // 1 frailty, 2 dense, 3 both, 0 none
    bool full = false;  // the dense K full
    double m = 1;       // tie method
};

// eta = offset + frail[g] + x'b from the raw covariates.
std::vector<double> linear_predictors(const CpData &d, const std::vector<double> &beta,
                                      const std::vector<double> &frail) {
    std::vector<double> eta(d.n);
    for (int k = 0; k < d.n; ++k) {
        eta[k] = d.offset[k] + (d.nf > 0 ? frail[d.group[k] - 1] : 0);
        for (int j = 0; j < d.p; ++j) eta[k] += beta[j] * d.x(k, j);
    }
    return eta;
}

// Every event time of every stratum (a stop of an event of weight other than
// 0), with its risk set summed afresh: rows of the stratum with
// start < t <= stop and weight other than 0.
struct EventTime {
    int stratum;
    double t;
    int d;                // events
    double risk;          // sum of w exp(eta) over the risk set
    double event_risk;    // the same over the events
    double event_weight;  // sum of w over the events
    double weighted_eta;  // sum of w eta over the events
};

std::vector<EventTime> event_times(const CpData &d, const std::vector<double> &eta) {
    std::vector<EventTime> times;
    for (int k0 = 0; k0 < d.n; ++k0) {
        if (d.status[k0] != 1 || d.weights[k0] == 0) continue;
        EventTime e{d.stratum[k0], d.stop[k0], 0, 0, 0, 0, 0};
        bool seen = false;
        for (const EventTime &o : times) seen = seen || (o.stratum == e.stratum && o.t == e.t);
        if (seen) continue;
        for (int k = 0; k < d.n; ++k) {
            if (d.stratum[k] != e.stratum || d.weights[k] == 0) continue;
            const double r = d.weights[k] * std::exp(eta[k]);
            if (d.start[k] < e.t && e.t <= d.stop[k]) e.risk += r;
            if (d.stop[k] == e.t && d.status[k] == 1) {
                ++e.d;
                e.event_risk += r;
                e.event_weight += d.weights[k];
                e.weighted_eta += d.weights[k] * eta[k];
            }
        }
        times.push_back(e);
    }
    return times;
}

// Penalized log partial likelihood: each event time adds the events' w eta
// less, for its e-th event, wbar log(R - (e m / d) E).
double reference_loglik(const CpData &d, const std::vector<double> &beta,
                        const std::vector<double> &frail, const Model &model) {
    double ll = 0;
    for (const EventTime &e : event_times(d, linear_predictors(d, beta, frail))) {
        ll += e.weighted_eta;
        for (int i = 0; i < e.d; ++i)
            ll -= e.event_weight / e.d * std::log(e.risk - i * model.m / e.d * e.event_risk);
    }
    if (model.pen_type == 1 || model.pen_type == 3)
        for (double f : frail) ll -= f * f / (2 * kTheta);
    if (model.pen_type == 2 || model.pen_type == 3)
        for (int i = 0; i < d.p; ++i)
            for (int j = 0; j < d.p; ++j) ll -= 0.5 * beta[i] * dense_k(i, j, model.full) * beta[j];
    return ll;
}

// Gradient by central differences, frailty terms first.
std::vector<double> reference_gradient(const CpData &d, const std::vector<double> &beta,
                                       const std::vector<double> &frail, const Model &model) {
    std::vector<double> g;
    for (int t = 0; t < d.nf + d.p; ++t) {
        std::vector<double> b(beta), f(frail);
        double &v = t < d.nf ? f[t] : b[t - d.nf];
        const double v0 = v, h = 1e-5 * (1 + std::fabs(v0));
        v = v0 + h;
        const double up = reference_loglik(d, b, f, model);
        v = v0 - h;
        const double down = reference_loglik(d, b, f, model);
        g.push_back((up - down) / (2 * h));
    }
    return g;
}

// Expected counts: exp(eta) times the hazard steps h1 of the stratum's event
// times strictly inside the interval, plus at its own stop, when that is an
// event time, the events' share h2 (events) or the whole step h1 (censored
// rows, which stand before the events in sort_stop, and rows of weight 0, as
// censorings there).
std::vector<double> reference_expect(const CpData &d, const std::vector<double> &beta,
                                     const std::vector<double> &frail, double m) {
    const std::vector<double> eta = linear_predictors(d, beta, frail);
    std::vector<double> expect(d.n, 0.0);
    for (const EventTime &e : event_times(d, eta)) {
        double h1 = 0, h2 = 0;
        for (int i = 0; i < e.d; ++i) {
            const double f = static_cast<double>(i) / e.d * m;
            h1 += e.event_weight / e.d / (e.risk - f * e.event_risk);
            h2 += (1 - f) * e.event_weight / e.d / (e.risk - f * e.event_risk);
        }
        for (int k = 0; k < d.n; ++k) {
            if (d.stratum[k] != e.stratum) continue;
            const double rs = std::exp(eta[k]);
            if (d.start[k] < e.t && e.t < d.stop[k]) expect[k] += rs * h1;
            if (d.stop[k] == e.t)
                expect[k] += rs * (d.status[k] == 1 && d.weights[k] != 0 ? h2 : h1);
        }
    }
    return expect;
}

// ------------------------------------------------------------ the triples

void define_penalties() {
    std::string error;
    ASSERT_TRUE(eval_r(
        "qv_ag_theta <- 0.5\n"
        "qv_ag_frail <- function(f) list(coef = f, first = -f / qv_ag_theta,\n"
        "  second = rep(1 / qv_ag_theta, length(f)), flag = FALSE,\n"
        "  penalty = -sum(f^2) / (2 * qv_ag_theta))\n"
        "qv_ag_frail_fixed <- function(f) { a <- qv_ag_frail(f); a$flag <- TRUE; a }\n"
        "qv_ag_k <- function(p, full) { k <- outer(seq_len(p) - 1, seq_len(p) - 1,\n"
        "  function(i, j) (if (full) 0.05 else 0) * (1 + i + j)); diag(k) <- 0.3 + 0.1 * (seq_len(p) - 1)\n"
        "  k }\n"
        "qv_ag_dense <- function(b) { k <- qv_ag_k(length(b), FALSE)\n"
        "  list(coef = b, first = -drop(k %*% b), second = diag(k), flag = rep(FALSE, length(b)),\n"
        "       penalty = -0.5 * sum(b * (k %*% b))) }\n"
        "qv_ag_dense_full <- function(b) { k <- qv_ag_k(length(b), TRUE)\n"
        "  list(coef = b, first = -drop(k %*% b), second = as.vector(k),\n"
        "       flag = rep(FALSE, length(b)), penalty = -0.5 * sum(b * (k %*% b))) }\n"
        "qv_ag_dense_flag <- function(b) { a <- qv_ag_dense(b); a$flag <- seq_along(b) == length(b); a }\n"
        "qv_ag_fail <- function(f) stop('penalty failed')\n"
        "qv_ag_env <- new.env(); qv_ag_env$coxlist1 <- NULL; qv_ag_env$coxlist2 <- NULL",
        &error))
        << error;
}

// One triple's arguments and results; counting selects agfit5_* (response
// start, stop, status; two orders) or coxfit5_* (response time, status).
struct Triple {
    bool counting = true;
    int n = 0, p = 0, nf = 0, method = 1, pen_type = 3, pen_full = 0;
    std::vector<double> response, covar, offset, weights;
    std::vector<int> strata_end, orders, frail_group;
    const char *frail_fn = "qv_ag_frail", *dense_fn = "qv_ag_dense";
    // results
    std::vector<double> means, beta, score_a, loglik_a, score, info_factor, info, frail, fdiag,
        expect;
    std::vector<double> loglik{0}, eps{1e-13}, chol_tol{1e-10};
    std::vector<int> max_iter{200}, flag{-1};
    int n_override = 0;  // another n_obs for the iteration and finish, when > 0

    void outputs() {
        const int nc = nf + p;
        means.assign(p, kCanary);
        beta.assign(p, 0);
        score_a.assign(p, kCanary);
        loglik_a.assign(1, kCanary);
        score.assign(nc, kCanary);
        info_factor.assign(static_cast<std::size_t>(nc) * p, kCanary);
        info.assign(static_cast<std::size_t>(nc) * p, kCanary);
        frail.assign(nf, 0);
        fdiag.assign(nc, kCanary);
        expect.assign(n, kCanary);
        loglik = {0};
        flag = {-1};
    }
};

Triple counting_triple(const CpData &d, const Model &model) {
    Triple t;
    t.n = d.n;
    t.p = d.p;
    t.nf = d.nf;
    t.method = static_cast<int>(model.m);
    t.pen_type = model.pen_type;
    t.pen_full = model.full ? 1 : 0;
    if (model.full) t.dense_fn = "qv_ag_dense_full";
    t.response = d.start;
    t.response.insert(t.response.end(), d.stop.begin(), d.stop.end());
    for (int st : d.status) t.response.push_back(st);
    t.covar = d.covar;
    t.offset = d.offset;
    t.weights = d.weights;
    const Orders o = orders_of(d);
    t.orders = o.sort_orders;
    t.strata_end = o.strata_end;
    t.frail_group = d.nf > 0 ? d.group : std::vector<int>(1, 0);
    t.outputs();
    return t;
}

// The same data as right-censored (time = stop) for coxfit5_*: sort_order by
// decreasing time, the censored first among equal times.
Triple right_censored_triple(const CpData &d, const Model &model) {
    Triple t = counting_triple(d, model);
    t.counting = false;
    t.response = d.stop;
    for (int st : d.status) t.response.push_back(st);
    t.orders.resize(d.n);  // sort_stop is that order
    return t;
}

enum class Step { set_up, iterate, finish };
struct Call {
    Step step;
    Triple *t;
};

extern "C" SEXP run_step(void *data) {
    Call *c = static_cast<Call *>(data);
    Triple &t = *c->t;
    int n = c->step != Step::set_up && t.n_override > 0 ? t.n_override : t.n;
    SEXP ffn = r_global(t.frail_fn), dfn = r_global(t.dense_fn), env = r_global("qv_ag_env");
    switch (c->step) {
    case Step::set_up:
        if (t.counting)
            agfit5_a(&n, &t.p, t.response.data(), t.covar.data(), t.offset.data(), t.weights.data(),
                     t.strata_end.data(), t.orders.data(), t.means.data(), t.beta.data(), nullptr,
                     t.loglik_a.data(), &t.method, &t.pen_type, &t.pen_full, &t.nf,
                     t.frail_group.data(), ffn, dfn, env);
        else
            coxfit5_a(&n, &t.p, t.response.data(), t.covar.data(), t.offset.data(),
                      t.weights.data(), t.strata_end.data(), t.orders.data(), t.means.data(),
                      t.beta.data(), t.score_a.data(), t.loglik_a.data(), &t.method, &t.pen_type,
                      &t.pen_full, &t.nf, t.frail_group.data(), ffn, dfn, env);
        break;
    case Step::iterate:
        (t.counting ? agfit5_b : coxfit5_b)(
            t.max_iter.data(), &n, &t.p, t.strata_end.data(), t.beta.data(), t.score.data(),
            t.info_factor.data(), t.info.data(), t.loglik.data(), t.flag.data(), t.eps.data(),
            t.chol_tol.data(), &t.method, &t.nf, t.frail.data(), t.fdiag.data(), ffn, dfn, env);
        break;
    case Step::finish:
        (t.counting ? agfit5_c : coxfit5_c)(&n, &t.p, t.strata_end.data(), &t.method,
                                            t.expect.data());
        break;
    }
    return R_NilValue;
}

// One step; "" on a normal return, else the R error's message.
std::string run(Step step, Triple &t) {
    TransientScope scope;
    Call c{step, &t};
    return catch_r_error(run_step, &c);
}

std::string run_all(Triple &t) {
    for (Step s : {Step::set_up, Step::iterate, Step::finish}) {
        const std::string e = run(s, t);
        if (!e.empty()) return e;
    }
    return "";
}

double max_rel(const std::vector<double> &got, const std::vector<double> &want) {
    double scale = 1e-300, diff = 0;
    for (double v : want) scale = std::max(scale, std::fabs(v));
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
        diff = std::max(diff, std::fabs(got[i] - want[i]));
    return got.size() == want.size() ? diff / scale : INFINITY;
}

class CountingPenalized : public ::testing::Test {
protected:
    void SetUp() override {
        define_penalties();
        int released = 0;
        agfit5_reset(&released);
        coxfit5_reset(&released);
    }
    void TearDown() override {
        int released = 0;
        agfit5_reset(&released);
        coxfit5_reset(&released);
    }
};

// --------------------------------------------------- the fit's mathematics

struct MathCase {
    const char *name;
    int subjects, p, nf, strata;
    Model model;
    const char *frail_fn;
};

TEST_F(CountingPenalized, ConvergesToTheMaximumOfThePenalizedLikelihoodWrittenHere) {
    const MathCase cases[] = {
        {"efron, both penalties", 40, 2, 4, 2, {3, false, 1}, "qv_ag_frail"},
        {"breslow, both penalties", 40, 2, 4, 2, {3, false, 0}, "qv_ag_frail"},
        {"full dense penalty", 35, 3, 3, 1, {3, true, 1}, "qv_ag_frail"},
        {"frailty only, n_var 0", 40, 0, 5, 2, {1, false, 1}, "qv_ag_frail"},
        {"dense only, n_frail 0", 40, 3, 0, 2, {2, false, 1}, "qv_ag_frail"},
        {"dense terms unpenalized, pen_type 1", 40, 2, 3, 1, {1, false, 1}, "qv_ag_frail"},
        {"no penalty, n_frail 0", 30, 2, 0, 3, {0, false, 1}, "qv_ag_frail"},
    };
    for (const MathCase &c : cases) {
        SCOPED_TRACE(c.name);
        const CpData d = make_data(c.subjects, c.p, c.nf, c.strata, 11 + c.subjects + c.p);
        Triple t = counting_triple(d, c.model);
        t.frail_fn = c.frail_fn;
        ASSERT_EQ(run_all(t), "");
        EXPECT_NE(t.flag[0], 1000);
        const double ll = reference_loglik(d, t.beta, t.frail, c.model);
        EXPECT_NEAR(t.loglik[0], ll, 1e-12 * std::fabs(ll));
        // The returned score is the gradient there, and it vanishes.
        const std::vector<double> grad = reference_gradient(d, t.beta, t.frail, c.model);
        for (std::size_t i = 0; i < grad.size(); ++i) {
            EXPECT_NEAR(t.score[i], grad[i], 1e-6) << i;
            // (The test on the log-likelihood's relative change stops the
            // linear convergence of the frailty terms there.)
            EXPECT_LT(std::fabs(grad[i]), 1e-4) << i;
        }
        // No step along any coordinate raises the likelihood.
        for (int i = 0; i < c.nf + c.p; ++i)
            for (double step : {-1e-3, 1e-3}) {
                std::vector<double> b(t.beta), f(t.frail);
                (i < c.nf ? f[i] : b[i - c.nf]) += step;
                EXPECT_LT(reference_loglik(d, b, f, c.model), ll) << i;
            }
        // The expected counts at the returned coefficients.
        const std::vector<double> want = reference_expect(d, t.beta, t.frail, c.model.m);
        EXPECT_LT(max_rel(t.expect, want), 1e-12);
        // The set-up's log-likelihood: at beta = 0 without frailty terms,
        // the dense penalty (0 there) included.
        EXPECT_NEAR(t.loglik_a[0],
                    reference_loglik(d, std::vector<double>(c.p, 0), std::vector<double>(c.nf, 0),
                                     Model{0, false, c.model.m}),
                    1e-12 * std::fabs(t.loglik_a[0]));
    }
}

TEST_F(CountingPenalized, TheScoreAtAnyPointIsTheGradientOfThePenalizedLikelihood) {
    for (const Model model : {Model{3, false, 1}, Model{3, true, 0}, Model{3, true, 1}}) {
        const CpData d = make_data(30, 3, 4, 2, 77);
        Triple t = counting_triple(d, model);
        ASSERT_EQ(run(Step::set_up, t), "");
        t.beta = {0.4, -0.3, 0.2};
        t.frail = {0.3, -0.2, 0.1, -0.4};
        t.max_iter = {0};  // one evaluation, at these coefficients
        ASSERT_EQ(run(Step::iterate, t), "");
        EXPECT_EQ(t.flag[0], 1000);
        const std::vector<double> grad = reference_gradient(d, t.beta, t.frail, model);
        for (std::size_t i = 0; i < grad.size(); ++i)
            EXPECT_NEAR(t.score[i], grad[i], 1e-6 * (1 + std::fabs(grad[i]))) << i;
        EXPECT_NEAR(t.loglik[0], reference_loglik(d, t.beta, t.frail, model),
                    1e-12 * std::fabs(t.loglik[0]));
        ASSERT_EQ(run(Step::finish, t), "");
        EXPECT_LT(max_rel(t.expect, reference_expect(d, t.beta, t.frail, model.m)), 1e-12);
    }
}

TEST_F(CountingPenalized, TheSetUpAddsTheDensePenaltyAtTheStartValues) {
    const CpData d = make_data(30, 2, 3, 1, 5);
    for (const int pen_type : {1, 2, 3}) {
        Triple t = counting_triple(d, Model{pen_type, false, 1});
        t.beta = {0.5, -0.25};
        ASSERT_EQ(run(Step::set_up, t), "");
        const std::vector<double> b = {0.5, -0.25};
        const double plain = reference_loglik(d, b, std::vector<double>(3, 0), Model{0, false, 1});
        const double dense = pen_type == 1 ? 0 : -0.5 * (0.3 * 0.25 + 0.4 * 0.0625);
        EXPECT_NEAR(t.loglik_a[0], plain + dense, 1e-12 * std::fabs(plain)) << pen_type;
        EXPECT_EQ(t.beta, b);
    }
}

TEST_F(CountingPenalized, HeldFrailtyTermsKeepTheirValuesAndTheDenseTermsMaximize) {
    const CpData d = make_data(40, 2, 4, 2, 21);
    const Model model{3, true, 1};
    Triple t = counting_triple(d, model);
    t.frail_fn = "qv_ag_frail_fixed";
    ASSERT_EQ(run_all(t), "");
    EXPECT_EQ(t.frail, std::vector<double>(4, 0.0));
    // The frailty penalty's value is left out of the log-likelihood.
    const double ll = reference_loglik(d, t.beta, t.frail, Model{2, true, 1});
    EXPECT_NEAR(t.loglik[0], ll, 1e-12 * std::fabs(ll));
    const std::vector<double> grad = reference_gradient(d, t.beta, t.frail, model);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.score[i], 0.0);
    for (int i = 4; i < 6; ++i) EXPECT_LT(std::fabs(grad[i]), 1e-5) << i;
}

// ------------------------------------------------ identities between fits

TEST_F(CountingPenalized, RightCensoredDataGiveTheRightCensoredTriplesFit) {
    struct Case {
        int p, nf;
        Model model;
        const char *dense_fn;
    };
    for (const Case c : {Case{2, 4, {3, false, 1}, "qv_ag_dense"},
                         Case{2, 4, {3, false, 0}, "qv_ag_dense"},
                         Case{3, 3, {3, true, 1}, "qv_ag_dense_full"},
                         Case{3, 3, {3, false, 1}, "qv_ag_dense_flag"},
                         Case{0, 5, {1, false, 1}, "qv_ag_dense"},
                         Case{2, 0, {2, false, 1}, "qv_ag_dense"}}) {
        SCOPED_TRACE(std::string(c.dense_fn) + " p " + std::to_string(c.p) + " nf " +
                     std::to_string(c.nf) + " m " + std::to_string(c.model.m));
        CpData d = make_data(60, c.p, c.nf, 2, 300 + c.p);
        for (double &a : d.start) a = -1;  // below every time
        Triple ag = counting_triple(d, c.model), cox = right_censored_triple(d, c.model);
        ag.dense_fn = cox.dense_fn = c.dense_fn;
        ASSERT_EQ(run_all(ag), "");
        ASSERT_EQ(run_all(cox), "");
        EXPECT_EQ(ag.flag[0], cox.flag[0]);
        EXPECT_EQ(ag.max_iter[0], cox.max_iter[0]);
        EXPECT_LT(max_rel(ag.beta, cox.beta), 1e-9);
        EXPECT_LT(max_rel(ag.frail, cox.frail), 1e-9);
        EXPECT_LT(max_rel(ag.loglik, cox.loglik), 1e-13);
        EXPECT_LT(max_rel(ag.loglik_a, cox.loglik_a), 1e-13);
        EXPECT_LT(max_rel(ag.score, cox.score), 1e-7);
        EXPECT_LT(max_rel(ag.expect, cox.expect), 1e-9);
        EXPECT_LT(max_rel(ag.fdiag, cox.fdiag), 1e-9);
        EXPECT_LT(max_rel(ag.info, cox.info), 1e-9);
    }
}

TEST_F(CountingPenalized, IntervalsSplitAtNonEventTimesChangeNothing) {
    for (const double m : {0.0, 1.0}) {
        const Model model{3, false, m};
        const CpData d = make_data(50, 2, 4, 2, 99, true);
        // Split every interval that holds a half-integer time (never an
        // event time) there; remember the pieces of each row.
        CpData split;
        split.p = d.p;
        split.nf = d.nf;
        std::vector<int> origin;
        for (int k = 0; k < d.n; ++k) {
            std::vector<double> xs(d.p);
            for (int j = 0; j < d.p; ++j) xs[j] = d.x(k, j);
            double a = d.start[k];
            for (double cut = d.start[k] + 0.5; cut < d.stop[k]; cut += 1) {
                split.push(a, cut, 0, d.weights[k], d.offset[k], d.stratum[k], d.group[k], xs);
                origin.push_back(k);
                a = cut;
            }
            split.push(a, d.stop[k], d.status[k], d.weights[k], d.offset[k], d.stratum[k],
                       d.group[k], xs);
            origin.push_back(k);
        }
        ASSERT_GT(split.n, d.n + 20);
        Triple whole = counting_triple(d, model), pieces = counting_triple(split, model);
        ASSERT_EQ(run_all(whole), "");
        ASSERT_EQ(run_all(pieces), "");
        EXPECT_LT(max_rel(pieces.beta, whole.beta), 1e-9) << m;
        EXPECT_LT(max_rel(pieces.frail, whole.frail), 1e-9) << m;
        EXPECT_LT(max_rel(pieces.loglik, whole.loglik), 1e-13) << m;
        std::vector<double> added(d.n, 0.0);
        for (int k = 0; k < split.n; ++k) added[origin[k]] += pieces.expect[k];
        EXPECT_LT(max_rel(added, whole.expect), 1e-9) << m;
    }
}

TEST_F(CountingPenalized, OneFitOfEachKindInProgressAtOnceDoNotDisturbEachOther) {
    const CpData a = make_data(40, 2, 3, 2, 1), b = make_data(50, 1, 5, 1, 2);
    Triple cox_alone = right_censored_triple(a, Model{}), ag_alone = counting_triple(b, Model{});
    ASSERT_EQ(run_all(cox_alone), "");
    ASSERT_EQ(run_all(ag_alone), "");
    Triple cox = right_censored_triple(a, Model{}), ag = counting_triple(b, Model{});
    ASSERT_EQ(run(Step::set_up, cox), "");
    ASSERT_EQ(run(Step::set_up, ag), "");
    ASSERT_EQ(run(Step::iterate, cox), "");
    ASSERT_EQ(run(Step::iterate, ag), "");
    ASSERT_EQ(run(Step::finish, cox), "");
    EXPECT_TRUE(agfit5_state_made());
    ASSERT_EQ(run(Step::finish, ag), "");
    EXPECT_EQ(cox.beta, cox_alone.beta);
    EXPECT_EQ(cox.frail, cox_alone.frail);
    EXPECT_EQ(cox.expect, cox_alone.expect);
    EXPECT_EQ(ag.beta, ag_alone.beta);
    EXPECT_EQ(ag.frail, ag_alone.frail);
    EXPECT_EQ(ag.loglik, ag_alone.loglik);
    EXPECT_EQ(ag.expect, ag_alone.expect);
    EXPECT_EQ(agfit5_state_blocks(), 0);
    EXPECT_EQ(coxfit5_state_blocks(), 0);
}

// ------------------------------------------------------------ edge cases

TEST_F(CountingPenalized, AStartOnAnEventTimeIsNotAtRiskThenAndAStopOnItIs) {
    // Stratum 0: events at 2 and 4; row 2 starts at 2 (not at risk at 2),
    // row 3 is censored at 2 (at risk at 2), row 4 spans both event times.
    CpData d;
    d.p = 1;
    d.nf = 2;
    d.push(0, 2, 1, 1.0, 0, 0, 1, {0.3});
    d.push(1, 4, 1, 1.5, 0, 0, 2, {-0.2});
    d.push(2, 5, 0, 1.0, 0, 0, 1, {0.5});
    d.push(0, 2, 0, 0.7, 0, 0, 2, {1.0});
    d.push(0, 6, 0, 1.2, 0, 0, 1, {-0.4});
    d.push(0, 2, 1, 0.9, 0, 0, 2, {0.1});
    // Stratum 1 has no events: every expected count is 0.
    d.push(0, 3, 0, 1.0, 0, 1, 1, {0.2});
    d.push(1, 5, 0, 1.0, 0, 1, 2, {-0.7});
    for (const double m : {0.0, 1.0}) {
        const Model model{3, false, m};
        Triple t = counting_triple(d, model);
        t.beta = {0.3};
        t.frail = {0.2, -0.1};
        t.max_iter = {0};
        ASSERT_EQ(run(Step::set_up, t), "");
        t.beta = {0.3};
        ASSERT_EQ(run(Step::iterate, t), "");
        ASSERT_EQ(run(Step::finish, t), "");
        EXPECT_NEAR(t.loglik[0], reference_loglik(d, t.beta, t.frail, model), 1e-13);
        const std::vector<double> want = reference_expect(d, t.beta, t.frail, m);
        EXPECT_LT(max_rel(t.expect, want), 1e-13) << m;
        EXPECT_EQ(t.expect[6], 0.0);
        EXPECT_EQ(t.expect[7], 0.0);
        // Row 2 (start 2) gains only the step at 4; row 3 (censored at 2)
        // the whole step at 2.
        EXPECT_GT(t.expect[3], 0.0);
    }
}

// ------------------------------------------------------------ zero weights

// Fits of data with a row of weight 0 against the data without it.
struct ZeroRow {
    const char *name;
    double start, stop;
    int status;
    double x;  // its covariate; a large one makes its exp(eta) overflow (with
               // one sign of the coefficient or the other)
};

const ZeroRow kZeroRows[] = {
    {"event tied with others", 1, 4, 1, 0.3},
    {"event alone at its time", 0, 4.5, 1, -0.4},
    {"censored tied with events", 2, 4, 0, 0.2},
    {"censored alone", 1, 3.5, 0, 0.7},
    {"event alone in its risk set", 40, 41, 1, 0.1},
    {"event whose risk overflows (x large)", 1, 4, 1, 3000},
    {"event whose risk overflows (x large, negative)", 1, 4, 1, -3000},
};

TEST_F(CountingPenalized, ARowOfWeightZeroIsAsIfAbsent) {
    for (const ZeroRow &z : kZeroRows) {
        SCOPED_TRACE(z.name);
        const CpData d = make_data(40, 1, 3, 1, 8);
        const int zero = 7;  // inserted at this index
        CpData with;
        with.p = d.p;
        with.nf = d.nf;
        for (int k = 0; k < d.n; ++k) {
            if (k == zero) with.push(z.start, z.stop, z.status, 0.0, 0, 0, 2, {z.x});
            with.push(d.start[k], d.stop[k], d.status[k], d.weights[k], d.offset[k], d.stratum[k],
                      d.group[k], {d.x(k, 0)});
        }
        for (const double m : {0.0, 1.0}) {
            const Model model{3, false, m};
            Triple a = counting_triple(with, model), b = counting_triple(d, model);
            ASSERT_EQ(run_all(a), "");
            ASSERT_EQ(run_all(b), "");
            EXPECT_EQ(a.flag[0], b.flag[0]);
            EXPECT_LT(max_rel(a.beta, b.beta), 1e-9) << m;
            EXPECT_LT(max_rel(a.frail, b.frail), 1e-9) << m;
            EXPECT_LT(max_rel(a.loglik, b.loglik), 1e-12) << m;
            std::vector<double> others(a.expect);
            others.erase(others.begin() + zero);
            EXPECT_LT(max_rel(others, b.expect), 1e-9) << m;
            if (std::fabs(z.x) < 100) {  // its own expected count, as an observer's
                const std::vector<double> want = reference_expect(with, a.beta, a.frail, m);
                EXPECT_NEAR(a.expect[zero], want[zero], 1e-9 * (1 + want[zero])) << m;
            }
        }
    }
}

// agfit3 on CpData, at max_iter iterations from beta = 0.
struct Agfit3Result {
    std::vector<double> beta, score, variance, loglik;
    int flag, iterations;
};

Agfit3Result run_agfit3(const CpData &d, double m, int max_iter, std::vector<double> beta = {}) {
    TransientScope scope;
    const Orders o = orders_of(d);
    int n = d.n, p = d.p, flag = 0, spare = 0;
    std::vector<double> covar(d.covar), means(p), score(p), variance(static_cast<std::size_t>(p) * p),
        loglik(2), work(2 * p * p + 3 * p + n), start(d.start), stop(d.stop), offset(d.offset),
        weights(d.weights);
    if (beta.empty()) beta.assign(p, 0);
    std::vector<int> event(d.status), strata_end(o.strata_end),
        sort_stop(o.sort_orders.begin(), o.sort_orders.begin() + n),
        sort_start(o.sort_orders.begin() + n, o.sort_orders.end());
    double eps = 1e-12, tol = 1e-10, st = m;
    agfit3(&max_iter, &n, &p, start.data(), stop.data(), event.data(), covar.data(),
           offset.data(), weights.data(), &spare, strata_end.data(), sort_stop.data(),
           sort_start.data(), means.data(), beta.data(), score.data(), variance.data(),
           loglik.data(), &flag, work.data(), &eps, &tol, &st);
    return {beta, score, variance, loglik, flag, max_iter};
}

// agfit2 on CpData: its single order (stratum by stratum, ascending stop,
// events first at equal stop).
Agfit3Result run_agfit2(const CpData &d, double m, int max_iter, std::vector<double> beta = {}) {
    TransientScope scope;
    int n = d.n, p = d.p, flag = 0;
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        if (d.stratum[a] != d.stratum[b]) return d.stratum[a] < d.stratum[b];
        if (d.stop[a] != d.stop[b]) return d.stop[a] < d.stop[b];
        return d.status[a] > d.status[b];
    });
    std::vector<double> covar(static_cast<std::size_t>(n) * p), start(n), stop(n), offset(n),
        weights(n), means(p), score(p), variance(static_cast<std::size_t>(p) * p), loglik(2),
        work(2 * p * p + 3 * p + n);
    std::vector<int> event(n), strata(n), iwork(n);
    for (int q = 0; q < n; ++q) {
        const int k = order[q];
        start[q] = d.start[k];
        stop[q] = d.stop[k];
        offset[q] = d.offset[k];
        weights[q] = d.weights[k];
        event[q] = d.status[k];
        for (int j = 0; j < p; ++j) covar[static_cast<std::size_t>(j) * n + q] = d.x(k, j);
        strata[q] = q == n - 1 || d.stratum[order[q + 1]] != d.stratum[k];
    }
    if (beta.empty()) beta.assign(p, 0);
    double eps = 1e-12, tol = 1e-10, st = m;
    agfit2(&max_iter, &n, &p, start.data(), stop.data(), event.data(), covar.data(),
           offset.data(), weights.data(), strata.data(), means.data(), beta.data(), score.data(),
           variance.data(), loglik.data(), &flag, work.data(), iwork.data(), &eps, &tol, &st);
    return {beta, score, variance, loglik, flag, max_iter};
}

TEST(CountingZeroWeights, Agfit3AndCoxfit5TreatARowOfWeightZeroAsAbsent) {
    define_penalties();
    for (const ZeroRow &z : kZeroRows) {
        SCOPED_TRACE(z.name);
        const CpData d = make_data(40, 2, 3, 1, 8);
        CpData with;
        with.p = d.p;
        with.nf = d.nf;
        const int zero = 5;
        for (int k = 0; k < d.n; ++k) {
            if (k == zero) with.push(z.start, z.stop, z.status, 0.0, 0, 0, 1, {z.x, -z.x});
            with.push(d.start[k], d.stop[k], d.status[k], d.weights[k], d.offset[k], d.stratum[k],
                      d.group[k], {d.x(k, 0), d.x(k, 1)});
        }
        for (const double m : {0.0, 1.0}) {
            const Agfit3Result a = run_agfit3(with, m, 30), b = run_agfit3(d, m, 30);
            EXPECT_EQ(a.flag, b.flag);
            EXPECT_EQ(a.iterations, b.iterations);
            EXPECT_LT(max_rel(a.beta, b.beta), 1e-9) << m;
            EXPECT_LT(max_rel(a.loglik, b.loglik), 1e-12) << m;
            EXPECT_LT(max_rel(a.variance, b.variance), 1e-9) << m;
            // The right-censored triple on the stops (the starts ignored).
            Triple c = right_censored_triple(with, Model{3, false, m}),
                   e = right_censored_triple(d, Model{3, false, m});
            ASSERT_EQ(run_all(c), "");
            ASSERT_EQ(run_all(e), "");
            EXPECT_LT(max_rel(c.beta, e.beta), 1e-9) << m;
            EXPECT_LT(max_rel(c.frail, e.frail), 1e-9) << m;
            EXPECT_LT(max_rel(c.loglik, e.loglik), 1e-12) << m;
            EXPECT_LT(max_rel(c.score_a, e.score_a), 1e-9) << m;
            std::vector<double> others(c.expect);
            others.erase(others.begin() + zero);
            EXPECT_LT(max_rel(others, e.expect), 1e-9) << m;
            if (std::fabs(z.x) < 100) {  // its own, as an observer's
                CpData from_zero(with);
                for (double &a : from_zero.start) a = -1e300;
                const double want =
                    reference_expect(from_zero, c.beta, c.frail, m)[static_cast<std::size_t>(zero)];
                EXPECT_NEAR(c.expect[zero], want, 1e-9 * (1 + want)) << m;
            }
        }
    }
    int released = 0;
    coxfit5_reset(&released);
}

// ------------------------------------ risk scores spanning many magnitudes

// A high-risk late entrant leaves a risk set of low-risk rows: with the sums
// kept only by subtraction, the small risks are lost to the rounding of the
// large one. Compared with the single-order fit, which sums every risk set
// afresh.
TEST(CountingWalk, RiskScoresSpanningManyMagnitudesKeepTheSmallRisks) {
    CpData four;
    four.p = 1;
    four.push(0, 4, 1, 1, 0, 0, 0, {0});
    four.push(3, 5, 1, 1, 0, 0, 0, {1});  // the late entrant
    four.push(0, 2, 1, 1, 0, 0, 0, {0.1});
    four.push(0, 6, 0, 1, 0, 0, 0, {0});
    for (const double b : {35.0, 40.0}) {
        for (const double m : {0.0, 1.0}) {
            const Agfit3Result two = run_agfit3(four, m, 0, {b}), one = run_agfit2(four, m, 0, {b});
            EXPECT_LT(max_rel(two.loglik, one.loglik), 1e-10) << b;
            EXPECT_LT(max_rel(two.score, one.score), 1e-10) << b;
            EXPECT_LT(max_rel(two.variance, one.variance), 1e-10) << b;
        }
    }
    // Random data whose risks span about 10^15 at the coefficients given,
    // over several strata, evaluated once and fitted.
    std::mt19937 rng(4);
    std::normal_distribution<double> z(0.0, 1.0);
    CpData d = make_data(150, 2, 0, 3, 31);
    for (int k = 0; k < d.n; ++k) d.covar[k] = d.start[k] >= 3 ? 4 + z(rng) : z(rng);
    const std::vector<double> b = {3.5, 0.3};  // risks spanning about 10^15
    for (const double m : {0.0, 1.0}) {
        const Agfit3Result two = run_agfit3(d, m, 0, b), one = run_agfit2(d, m, 0, b);
        EXPECT_LT(max_rel(two.loglik, one.loglik), 1e-10) << m;
        EXPECT_LT(max_rel(two.score, one.score), 1e-10) << m;
        EXPECT_LT(max_rel(two.variance, one.variance), 1e-10) << m;
        const Agfit3Result fit_two = run_agfit3(d, m, 30, b), fit_one = run_agfit2(d, m, 30, b);
        EXPECT_EQ(fit_two.iterations, fit_one.iterations);
        EXPECT_LT(max_rel(fit_two.beta, fit_one.beta), 1e-9) << m;
        EXPECT_LT(max_rel(fit_two.loglik, fit_one.loglik), 1e-10) << m;
    }
}

TEST_F(CountingPenalized, RiskScoresSpanningManyMagnitudesInThePenalizedFit) {
    std::mt19937 rng(4);
    std::normal_distribution<double> z(0.0, 1.0);
    CpData d = make_data(150, 1, 4, 2, 31);
    for (int k = 0; k < d.n; ++k) d.covar[k] = d.start[k] >= 3 ? 4 + z(rng) : z(rng);
    for (const double m : {0.0, 1.0}) {
        const Model model{3, false, m};
        Triple t = counting_triple(d, model);
        ASSERT_EQ(run(Step::set_up, t), "");
        t.beta = {3.5};
        t.frail = {0.5, -0.5, 0.2, 0};
        t.max_iter = {0};
        ASSERT_EQ(run(Step::iterate, t), "");
        ASSERT_EQ(run(Step::finish, t), "");
        const double ll = reference_loglik(d, t.beta, t.frail, model);
        EXPECT_NEAR(t.loglik[0], ll, 1e-10 * std::fabs(ll)) << m;
        const std::vector<double> want = reference_expect(d, t.beta, t.frail, m);
        EXPECT_LT(max_rel(t.expect, want), 1e-10) << m;
    }
}

// ------------------------------------------------------------- lifecycle

// Blocks of a made state: three views of two blocks each when n_var > 0, the
// doubles, the ints, the penalty buffers, the flags, the frailty groups.
int blocks_of(int p, int nf) { return (p > 0 ? 6 : 0) + 4 + (nf > 0 ? 1 : 0); }

bool untouched(const std::vector<double> &v) {
    for (double x : v)
        if (x != kCanary) return false;
    return true;
}

TEST_F(CountingPenalized, IterationAndFinishWithoutASetUpStopAndWriteNothing) {
    Triple t = counting_triple(make_data(20, 2, 3, 1, 3), Model{});
    EXPECT_NE(run(Step::iterate, t).find(
                  "agfit5_b: no penalized counting-process fit is set up (agfit5_a must come first)"),
              std::string::npos);
    EXPECT_NE(run(Step::finish, t).find("agfit5_c: no penalized counting-process fit is set up"),
              std::string::npos);
    EXPECT_TRUE(untouched(t.score));
    EXPECT_TRUE(untouched(t.info));
    EXPECT_TRUE(untouched(t.fdiag));
    EXPECT_TRUE(untouched(t.expect));
    EXPECT_EQ(t.flag[0], -1);
    EXPECT_EQ(agfit5_state_blocks(), 0);
    // A right-censored set-up is no counting-process one.
    Triple cox = right_censored_triple(make_data(20, 2, 3, 1, 3), Model{});
    ASSERT_EQ(run(Step::set_up, cox), "");
    EXPECT_NE(run(Step::iterate, t).find("no penalized counting-process fit"), std::string::npos);
    EXPECT_EQ(coxfit5_state_blocks(), blocks_of(2, 3));
}

TEST_F(CountingPenalized, EveryBlockIsReleasedByTheFinishAndByTheReset) {
    struct Case { int p, nf, pen_type; };
    for (const Case c : {Case{2, 3, 3}, Case{0, 4, 1}, Case{3, 0, 2}, Case{0, 0, 0},
                         Case{1, 1, 1}}) {
        Triple t = counting_triple(make_data(15, c.p, c.nf, 2, 6), Model{c.pen_type, false, 1});
        ASSERT_EQ(run(Step::set_up, t), "");
        EXPECT_TRUE(agfit5_state_made());
        EXPECT_EQ(agfit5_state_blocks(), blocks_of(c.p, c.nf)) << c.p << " " << c.nf;
        ASSERT_EQ(run(Step::iterate, t), "");
        EXPECT_EQ(agfit5_state_blocks(), blocks_of(c.p, c.nf));
        ASSERT_EQ(run(Step::finish, t), "");
        EXPECT_EQ(agfit5_state_blocks(), 0);
        EXPECT_FALSE(agfit5_state_made());
        EXPECT_FALSE(untouched(t.expect));
        ASSERT_EQ(run(Step::set_up, t), "");
        int released = -1;
        agfit5_reset(&released);
        EXPECT_EQ(released, blocks_of(c.p, c.nf));
        agfit5_reset(&released);
        EXPECT_EQ(released, 0);
    }
}

TEST_F(CountingPenalized, AFitAbandonedByAPenaltyErrorIsReleasedByTheNextSetUp) {
    const CpData d = make_data(30, 2, 3, 2, 12);
    Triple first = counting_triple(d, Model{});
    ASSERT_EQ(run_all(first), "");
    Triple t = counting_triple(d, Model{});
    ASSERT_EQ(run(Step::set_up, t), "");
    t.frail_fn = "qv_ag_fail";
    EXPECT_NE(run(Step::iterate, t).find("penalty failed"), std::string::npos);
    EXPECT_EQ(agfit5_state_blocks(), blocks_of(2, 3));  // still held
    t = counting_triple(d, Model{});
    ASSERT_EQ(run_all(t), "");  // the set-up releases the old blocks first
    EXPECT_EQ(agfit5_state_blocks(), 0);
    EXPECT_EQ(t.beta, first.beta);
    EXPECT_EQ(t.frail, first.frail);
    EXPECT_EQ(t.loglik, first.loglik);
    EXPECT_EQ(t.expect, first.expect);
}

TEST_F(CountingPenalized, ADifferentSizeIsRefusedBeforeAnythingIsWritten) {
    Triple t = counting_triple(make_data(20, 2, 3, 1, 3), Model{});
    ASSERT_EQ(run(Step::set_up, t), "");
    t.n_override = t.n - 1;
    EXPECT_NE(run(Step::iterate, t).find("differ from the set-up"), std::string::npos);
    EXPECT_NE(run(Step::finish, t).find("differ from the set-up"), std::string::npos);
    EXPECT_TRUE(untouched(t.score));
    EXPECT_TRUE(untouched(t.expect));
    EXPECT_EQ(agfit5_state_blocks(), blocks_of(2, 3));
}

TEST_F(CountingPenalized, ManyAbandonedFitsDoNotGrowTheHeap) {
#ifndef QV_HAVE_ASAN
    GTEST_SKIP() << "measured with AddressSanitizer's allocator";
#else
    // A state of about 3 MB: 20 leaked ones would show as 60 MB.
    const CpData d = make_data(12000, 3, 50, 1, 9);
    const std::size_t state_bytes =
        (4 * 53 + 5 * static_cast<std::size_t>(d.n)) * 8 + 4 * static_cast<std::size_t>(d.n) * 4 +
        static_cast<std::size_t>(d.n) * 3 * 8;
    Triple t = counting_triple(d, Model{});
    t.frail_fn = "qv_ag_fail";
    ASSERT_EQ(run(Step::set_up, t), "");
    EXPECT_NE(run(Step::iterate, t), "");
    R_gc();
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(run(Step::set_up, t), "");
        EXPECT_NE(run(Step::iterate, t), "");
    }
    R_gc();
    const std::size_t after = __sanitizer_get_current_allocated_bytes();
    EXPECT_LT(after, before + 2 * state_bytes) << "before " << before << " after " << after;
    int released = 0;
    agfit5_reset(&released);
    R_gc();
    EXPECT_LT(__sanitizer_get_current_allocated_bytes() + state_bytes / 2, after);
#endif
}

}  // namespace

// ------------------------------------------------------------ the adapters

namespace {

// agfit5_a_call on the elements of the R list qv_ag_args (20 in order).
extern "C" SEXP call_set_up_adapter(void *) {
    SEXP a = r_global("qv_ag_args");
    SEXP v[20];
    for (int i = 0; i < 20; ++i) v[i] = VECTOR_ELT(a, i);
    SEXP out = agfit5_a_call(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
                             v[11], v[12], v[13], v[14], v[15], v[16], v[17], v[18], v[19]);
    Rf_defineVar(Rf_install("qv_ag_out"), out, R_GlobalEnv);
    return R_NilValue;
}

TEST_F(CountingPenalized, TheSetUpAdapterChecksTheOrdersAndReturnsEveryArgument) {
    // Two strata of 3 rows (positions 0-2 and 3-5).
    std::string error;
    ASSERT_TRUE(eval_r(
        "qv_ag_make <- function(orders) list(6L, 1L, c(0, 0, 1, 0, 2, 0, 2, 3, 4, 5, 3, 6,\n"
        "  1, 0, 1, 1, 1, 0), c(0.1, -0.2, 0.3, 0.5, -0.1, 0), double(6), rep(1, 6), c(3L, 6L),\n"
        "  orders, double(1), double(1), 0L, double(1), 1L, 1L, 0L, 2L, c(1L, 2L, 1L, 2L, 1L, 2L),\n"
        "  qv_ag_frail, NULL, qv_ag_env)",
        &error))
        << error;
    struct Case {
        const char *orders;
        bool sound;
    };
    // Sound; an index twice; an index in another stratum's block; an index
    // out of range; one order only.
    for (const Case c : {Case{"c(2L, 1L, 0L, 5L, 3L, 4L, 2L, 1L, 0L, 4L, 3L, 5L)", true},
                         Case{"c(2L, 1L, 0L, 5L, 3L, 4L, 2L, 1L, 1L, 4L, 3L, 5L)", false},
                         Case{"c(2L, 1L, 0L, 5L, 3L, 4L, 2L, 1L, 4L, 0L, 3L, 5L)", false},
                         Case{"c(2L, 1L, 0L, 5L, 3L, 6L, 2L, 1L, 0L, 4L, 3L, 5L)", false},
                         Case{"c(2L, 1L, 0L, 5L, 3L, 4L)", false}}) {
        ASSERT_TRUE(eval_r(std::string("qv_ag_args <- qv_ag_make(") + c.orders + ")", &error))
            << error;
        const std::string got = catch_r_error(call_set_up_adapter, nullptr);
        if (c.sound) {
            EXPECT_EQ(got, "") << c.orders;
            std::string names;
            ASSERT_TRUE(eval_r("stopifnot(identical(names(qv_ag_out), c('n_obs', 'n_var',\n"
                               "  'response', 'covar', 'offset', 'weights', 'strata_end',\n"
                               "  'sort_orders', 'means', 'beta', 'spare', 'loglik', 'method',\n"
                               "  'pen_type', 'pen_full', 'n_frail', 'frail_group', 'frail_fn',\n"
                               "  'dense_fn', 'env')), is.finite(qv_ag_out$loglik),\n"
                               "  qv_ag_args[[12]] == 0)",
                               &names))
                << names;
            EXPECT_TRUE(agfit5_state_made());
        } else {
            EXPECT_NE(got.find("agfit5_a: 'sort_orders'"), std::string::npos) << c.orders << got;
        }
        int released = 0;
        agfit5_reset(&released);
    }
}

// ------------------------------------- the grouped passes against the walk

// Data that stress the grouped evaluation: heavy ties on the integer grid,
// strata, weights with some 0, offsets, one covariate shifted by 1e3 and one
// scaled by 1e3, and (dominant) frailty group 1 holding nearly all the risk.
CpData hard_data(int subjects, int p, int nf, int strata, unsigned seed, bool dominant) {
    CpData d = make_data(subjects, p, nf, strata, seed);
    for (int k = 0; k < d.n; ++k) {
        if (k % 7 == 3) d.weights[k] = 0;
        if (dominant && d.group[k] == 1) d.offset[k] += 7;
    }
    for (int k = 0; k < d.n; ++k) {
        if (p > 0) d.covar[k] += 1e3;
        if (p > 1) d.covar[static_cast<std::size_t>(d.n) + k] *= 1e3;
    }
    return d;
}

// The walk's data as the library holds them: the covariates centred on the
// means the set-up returned.
literal_penalized::Data literal_data(const CpData &d, const Triple &t) {
    literal_penalized::Data l;
    l.n = d.n;
    l.p = d.p;
    l.nf = d.nf;
    l.x = d.covar;
    for (int j = 0; j < d.p; ++j)
        for (int k = 0; k < d.n; ++k) l.x[static_cast<std::size_t>(j) * d.n + k] -= t.means[j];
    l.offset = d.offset;
    l.weights = d.weights;
    l.start = d.start;
    l.stop = d.stop;
    l.status = d.status;
    l.group = d.group;
    l.strata_end = t.strata_end;
    l.sort_stop.assign(t.orders.begin(), t.orders.begin() + d.n);
    if (t.counting) l.sort_start.assign(t.orders.begin() + d.n, t.orders.end());
    return l;
}

// The full n_coef x n_coef matrix (row-major) of the unit lower-triangular
// form held column by column in block (column c: rows 0 .. n_frail + c).
std::vector<double> unit_lower(const std::vector<double> &block, int nf, int p) {
    const int nc = nf + p;
    std::vector<double> l(static_cast<std::size_t>(nc) * nc, 0);
    for (int i = 0; i < nc; ++i) l[static_cast<std::size_t>(i) * nc + i] = 1;
    for (int c = 0; c < p; ++c)
        for (int r = 0; r < nf + c; ++r)
            l[static_cast<std::size_t>(nf + c) * nc + r] = block[static_cast<std::size_t>(c) * nc + r];
    return l;
}

// L diag(d) L' (transposed when inverse: L' diag(d) L), row-major.
std::vector<double> sandwich(const std::vector<double> &l, const std::vector<double> &d,
                             int nc, bool inverse) {
    std::vector<double> out(static_cast<std::size_t>(nc) * nc, 0);
    auto at = [&](int i, int j) { return inverse ? l[static_cast<std::size_t>(j) * nc + i]
                                                 : l[static_cast<std::size_t>(i) * nc + j]; };
    for (int a = 0; a < nc; ++a)
        for (int b = 0; b < nc; ++b) {
            double s = 0;
            for (int k = 0; k < nc; ++k) s += at(a, k) * d[k] * at(b, k);
            out[static_cast<std::size_t>(a) * nc + b] = s;
        }
    return out;
}

// The walk's information put through the library's factorization and
// inversion as the fit's finish does: the inverted pivots in dinv, L^-1 in
// the block form.
void literal_finish(const literal_penalized::Result &w, int nf, int p, double tol,
                    std::vector<double> &dinv, std::vector<double> &inverse) {
    const int nc = nf + p;
    inverse = w.info;
    dinv.assign(nc, 0);
    for (int g = 0; g < nf; ++g) dinv[g] = w.fdiag[g];
    std::vector<double *> cols(p > 0 ? p : 1);
    for (int c = 0; c < p; ++c) cols[c] = inverse.data() + static_cast<std::size_t>(c) * nc;
    cholesky3(cols.data(), nc, nf, dinv.data(), tol);
    chinv3(cols.data(), nc, nf, dinv.data());
    for (int c = 0; c < p; ++c) {
        dinv[nf + c] = cols[c][nf + c];
        cols[c][nf + c] = 1;
    }
}

struct GroupedCase {
    const char *name;
    int subjects, p, nf, strata;
    bool dominant;
    unsigned seed;
};
const GroupedCase kGroupedCases[] = {
    {"three covariates, five groups, two strata", 150, 3, 5, 2, false, 31},
    {"one group holds nearly all the risk", 150, 2, 4, 1, true, 32},
    {"dense terms only", 120, 3, 0, 2, false, 33},
    {"frailty terms only, one dominant", 120, 0, 6, 2, true, 34},
    {"many small groups, three strata", 300, 2, 40, 3, false, 35},
};

// Each triple's evaluation at given coefficients (max_iter = 0, no
// penalties) against the walk written out event by event: log-likelihood,
// score, the frailty diagonal, the information rebuilt from the returned
// factor, and the variance, each on a scale-free measure.
TEST_F(CountingPenalized, GroupedEvaluationEqualsTheEventByEventWalk) {
    for (const GroupedCase &gc : kGroupedCases)
        for (const bool counting : {true, false})
            for (const double m : {0.0, 1.0}) {
                SCOPED_TRACE(std::string(gc.name) + (counting ? ", counting" : ", right-censored") +
                             (m == 0 ? ", Breslow" : ", Efron"));
                const CpData d = hard_data(gc.subjects, gc.p, gc.nf, gc.strata, gc.seed, gc.dominant);
                const Model model{0, false, m};
                Triple t = counting ? counting_triple(d, model) : right_censored_triple(d, model);
                ASSERT_EQ(run(Step::set_up, t), "");
                std::mt19937 rng(gc.seed);
                std::normal_distribution<double> z(0.0, 0.4);
                for (int j = 0; j < d.p; ++j) t.beta[j] = z(rng) / (j == 1 ? 1e3 : 1);
                for (int g = 0; g < d.nf; ++g) t.frail[g] = z(rng);
                const std::vector<double> beta = t.beta, frail = t.frail;
                t.max_iter = {0};
                ASSERT_EQ(run(Step::iterate, t), "");

                const literal_penalized::Data ld = literal_data(d, t);
                const literal_penalized::Result w =
                    counting ? literal_penalized::counting(ld, m, beta.data(), frail.data())
                             : literal_penalized::right_censored(ld, m, beta.data(), frail.data());
                const int nc = d.nf + d.p;
                EXPECT_LT(std::fabs(t.loglik[0] - w.loglik) / std::fabs(w.loglik), 1e-12);

                // The walk's information in full, row-major.
                std::vector<double> info(static_cast<std::size_t>(nc) * nc, 0);
                for (int g = 0; g < d.nf; ++g) info[static_cast<std::size_t>(g) * nc + g] = w.fdiag[g];
                for (int c = 0; c < d.p; ++c)
                    for (int l = 0; l <= d.nf + c; ++l)
                        info[static_cast<std::size_t>(d.nf + c) * nc + l] =
                            info[static_cast<std::size_t>(l) * nc + d.nf + c] =
                                w.info[static_cast<std::size_t>(c) * nc + l];
                auto diag = [&](const std::vector<double> &a, int i) {
                    return a[static_cast<std::size_t>(i) * nc + i];
                };
                double score_diff = 0, fdiag_diff = 0, info_diff = 0, var_diff = 0;
                for (int i = 0; i < nc; ++i)
                    score_diff = std::max(score_diff, std::fabs(t.score[i] - w.score[i]) /
                                                          std::max(std::fabs(w.score[i]),
                                                                   std::sqrt(diag(info, i))));
                // Every pivot positive, so the factor holds the information.
                for (int i = 0; i < nc; ++i) ASSERT_GT(t.fdiag[i], 0) << i;
                std::vector<double> pivots(nc);
                for (int i = 0; i < nc; ++i) pivots[i] = 1 / t.fdiag[i];
                for (int g = 0; g < d.nf; ++g)
                    fdiag_diff = std::max(fdiag_diff, std::fabs(pivots[g] - w.fdiag[g]) / w.fdiag[g]);
                const std::vector<double> rebuilt =
                    sandwich(unit_lower(t.info_factor, d.nf, d.p), pivots, nc, false);
                std::vector<double> dinv, inverse;
                literal_finish(w, d.nf, d.p, t.chol_tol[0], dinv, inverse);
                const std::vector<double> var_walk =
                    sandwich(unit_lower(inverse, d.nf, d.p), dinv, nc, true);
                const std::vector<double> var_fit =
                    sandwich(unit_lower(t.info, d.nf, d.p), t.fdiag, nc, true);
                for (int a = 0; a < nc; ++a)
                    for (int b = 0; b < nc; ++b) {
                        const std::size_t e = static_cast<std::size_t>(a) * nc + b;
                        if (a == b || a >= d.nf || b >= d.nf)  // the elements held
                            info_diff = std::max(info_diff, std::fabs(rebuilt[e] - info[e]) /
                                                                std::sqrt(diag(info, a) *
                                                                          diag(info, b)));
                        var_diff = std::max(var_diff, std::fabs(var_fit[e] - var_walk[e]) /
                                                          std::sqrt(diag(var_walk, a) *
                                                                    diag(var_walk, b)));
                    }
                EXPECT_LT(score_diff, 1e-12);
                EXPECT_LT(fdiag_diff, 1e-12);
                EXPECT_LT(info_diff, 1e-12);
                EXPECT_LT(var_diff, 1e-12);

                // The frailty diagonal against the walk in long double: the
                // complement of a group holding nearly all the risk is summed
                // over the other groups, so it keeps its digits where the
                // event-by-event 1 - xbar loses them.
                const literal_penalized::ResultOf<long double> exact =
                    counting ? literal_penalized::counting<long double>(ld, m, beta.data(),
                                                                        frail.data())
                             : literal_penalized::right_censored<long double>(ld, m, beta.data(),
                                                                              frail.data());
                double fdiag_exact = 0, walk_exact = 0;
                for (int g = 0; g < d.nf; ++g) {
                    const long double e = exact.fdiag[g];
                    fdiag_exact = std::max(fdiag_exact, static_cast<double>(
                                                            std::fabs(pivots[g] - e) / e));
                    walk_exact = std::max(walk_exact, static_cast<double>(
                                                          std::fabs(w.fdiag[g] - e) / e));
                }
                EXPECT_LT(fdiag_exact, 5e-14);
                if (getenv("QV_SHOW_AGREEMENT"))
                    std::printf("%-42s %s %s loglik %.1e score %.1e fdiag %.1e info %.1e var %.1e"
                                " | fdiag vs long double: grouped %.1e, walk %.1e\n",
                                gc.name, counting ? "ag" : "rc", m == 0 ? "B" : "E",
                                std::fabs(t.loglik[0] - w.loglik) / std::fabs(w.loglik), score_diff,
                                fdiag_diff, info_diff, var_diff, fdiag_exact, walk_exact);
                int released = 0;
                (counting ? agfit5_reset : coxfit5_reset)(&released);
            }
}

}  // namespace
