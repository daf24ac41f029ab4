// The counting-process fits, single-order (agfit2, one walk per pass) and
// two-order (agfit3, tied events evaluated once per group), against the
// rescan per event time that defines the first (literal_agfit2.h) and against
// the log partial likelihood, score and information written here by their
// definition in extended precision (long double): random (start, stop] data
// with ties on an integer grid, strata, late entries, case weights (some 0:
// the rescan then runs on the data without those rows), offsets that spread
// the risk scores over 1e-8 .. 1e8 (at random, or the largest on the rows
// that leave the risk sets first), and covariates shifted by 1e3 in some
// strata and along time. Plus hand cases for rows of weight 0.
//
// Relative differences: loglik against |loglik|; score element i against the
// size of its terms, the sum over events of w |x_i| + wbar |xbar_i|;
// variance (i, j) against sqrt(V(i, i) V(j, j)); coefficients against
// max(|beta_i|, sqrt(V(i, i))). The rescan is compared with directly where
// its own error against the extended-precision reference is below
// kRescanAccurate; every quantity is compared with that reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "embedded_r.h"
#include "literal_agfit2.h"
#include "quorvan.h"

namespace {

constexpr double kTolerance = 1e-12;
constexpr double kRescanAccurate = 1e-13;

// (start, stop] rows in the single order: by stratum, ascending stop, events
// before censorings at equal stop.
struct Rows {
    int n = 0, p = 0;
    std::vector<double> start, stop, covar, offset, weights;
    std::vector<int> event, strata;  // strata: 1 on the last row of each stratum
    std::vector<int> stratum_of;
};

struct Shape {
    int n_strata;
    int rows_per_stratum;
    int grid;            // stop times on 1 .. grid
    double log_span;     // offsets within +-log_span
    bool big_late;       // offsets rise with start (else uniform at random)
    double shift;        // added to every covariate, covariate 1 also drifting with stop
    double stratum_shift;  // added to covariate 0 times the stratum number
    double zero_weight;  // share of rows with weight 0
};

Rows make_rows(const Shape &s, int p, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unif(0, 1);
    std::normal_distribution<double> normal(0, 1);
    struct Row {
        int stratum;
        double start, stop;
        int event;
    };
    std::vector<Row> rows;
    for (int g = 0; g < s.n_strata; ++g)
        for (int i = 0; i < s.rows_per_stratum; ++i) {
            const double stop = 1 + std::floor(unif(rng) * s.grid);
            const double len = 1 + std::floor(unif(rng) * 4);
            // A few late entries far into follow-up, and starts before 0.
            const double start = unif(rng) < 0.15 ? stop - 1 : stop - len - (unif(rng) < 0.1);
            rows.push_back({g, start, stop, unif(rng) < 0.5 ? 1 : 0});
        }
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        if (a.stratum != b.stratum) return a.stratum < b.stratum;
        if (a.stop != b.stop) return a.stop < b.stop;
        return a.event > b.event;
    });
    Rows d;
    d.n = static_cast<int>(rows.size());
    d.p = p;
    d.covar.resize(static_cast<std::size_t>(d.n) * p);
    for (int k = 0; k < d.n; ++k) {
        const Row &r = rows[k];
        d.start.push_back(r.start);
        d.stop.push_back(r.stop);
        d.event.push_back(r.event);
        d.stratum_of.push_back(r.stratum);
        d.strata.push_back(k + 1 == d.n || rows[k + 1].stratum != r.stratum);
        d.weights.push_back(unif(rng) < s.zero_weight ? 0.0 : 0.5 + 1.5 * unif(rng));
        const double u = s.big_late ? r.start / s.grid : unif(rng);
        d.offset.push_back((2 * u - 1) * s.log_span + (s.big_late ? 0.1 * normal(rng) : 0));
        for (int j = 0; j < p; ++j) {
            double v = s.shift + normal(rng);
            if (j == 0) v += s.stratum_shift * r.stratum;
            if (j == 1) v += 0.05 * r.stop;
            d.covar[static_cast<std::size_t>(j) * d.n + k] = v;
        }
    }
    return d;
}

// The rows of positive weight, the stratum markers moved to the last row
// kept of each stratum.
Rows positive_weight_rows(const Rows &d) {
    Rows r;
    r.p = d.p;
    std::vector<int> keep;
    for (int k = 0; k < d.n; ++k)
        if (d.weights[k] != 0) keep.push_back(k);
    r.n = static_cast<int>(keep.size());
    r.covar.resize(static_cast<std::size_t>(r.n) * r.p);
    for (int q = 0; q < r.n; ++q) {
        const int k = keep[q];
        r.start.push_back(d.start[k]);
        r.stop.push_back(d.stop[k]);
        r.event.push_back(d.event[k]);
        r.offset.push_back(d.offset[k]);
        r.weights.push_back(d.weights[k]);
        r.stratum_of.push_back(d.stratum_of[k]);
        for (int j = 0; j < r.p; ++j)
            r.covar[static_cast<std::size_t>(j) * r.n + q] =
                d.covar[static_cast<std::size_t>(j) * d.n + k];
    }
    for (int q = 0; q < r.n; ++q)
        r.strata.push_back(q + 1 == r.n || r.stratum_of[q + 1] != r.stratum_of[q]);
    return r;
}

struct Fit {
    int max_iter = 0, flag = -1;
    double score_test = 0;
    std::vector<double> covar, beta, score, variance, loglik, means;
    std::vector<int> iwork;
};

// The form under test: the single-order walk, the rescan that defines it,
// or the two-order fit (agfit3) on the same rows through its index orders.
enum class Form { walk, rescan, two_orders };

Fit run(const Rows &d, const std::vector<double> &init, int max_iter, int method, Form form,
        double eps = 1e-10) {
    Fit f;
    int n = d.n, p = d.p;
    f.max_iter = max_iter;
    f.score_test = method;
    f.covar = d.covar;
    f.beta = init;
    f.score.assign(p, 0);
    f.variance.assign(static_cast<std::size_t>(p) * p, 0);
    f.loglik.assign(2, 0);
    f.means.assign(p, 0);
    f.iwork.assign(n, -1);
    std::vector<double> work(2 * static_cast<std::size_t>(p) * p + 3 * p + n);
    std::vector<double> start(d.start), stop(d.stop), offset(d.offset), weights(d.weights);
    std::vector<int> event(d.event), strata(d.strata);
    double tol = 1e-9;
    TransientScope scope;
    if (form == Form::two_orders) {
        // Stratum by stratum: stop non-increasing (censored rows first among
        // equal stops) and start non-increasing.
        std::vector<int> sort_stop(n), sort_start(n), strata_end;
        std::iota(sort_stop.begin(), sort_stop.end(), 0);
        std::iota(sort_start.begin(), sort_start.end(), 0);
        std::stable_sort(sort_stop.begin(), sort_stop.end(), [&](int a, int b) {
            if (d.stratum_of[a] != d.stratum_of[b]) return d.stratum_of[a] < d.stratum_of[b];
            if (d.stop[a] != d.stop[b]) return d.stop[a] > d.stop[b];
            return d.event[a] < d.event[b];
        });
        std::stable_sort(sort_start.begin(), sort_start.end(), [&](int a, int b) {
            if (d.stratum_of[a] != d.stratum_of[b]) return d.stratum_of[a] < d.stratum_of[b];
            return d.start[a] > d.start[b];
        });
        for (int k = 0; k < n; ++k)
            if (d.strata[k]) strata_end.push_back(k + 1);
        agfit3(&f.max_iter, &n, &p, start.data(), stop.data(), event.data(), f.covar.data(),
               offset.data(), weights.data(), nullptr, strata_end.data(), sort_stop.data(),
               sort_start.data(), f.means.data(), f.beta.data(), f.score.data(),
               f.variance.data(), f.loglik.data(), &f.flag, work.data(), &eps, &tol,
               &f.score_test);
        return f;
    }
    (form == Form::rescan ? literal_agfit2::agfit2 : agfit2)(
        &f.max_iter, &n, &p, start.data(), stop.data(), event.data(), f.covar.data(),
        offset.data(), weights.data(), strata.data(), f.means.data(), f.beta.data(),
        f.score.data(), f.variance.data(), f.loglik.data(), &f.flag, work.data(), f.iwork.data(),
        &eps, &tol, &f.score_test);
    return f;
}

// ------------------------------------------------ extended-precision reference

using Long = long double;

// The log partial likelihood, score (with the size of its terms) and
// information at beta by their definition, from the centred covariates xc:
// for each stratum and each distinct stop time with an event of positive
// weight, the rows of the stratum with start < t <= stop and positive weight
// summed directly; the Efron (m = 1) or Breslow (m = 0) fractions over its
// events of positive weight, numbered in row order.
struct Reference {
    Long loglik = 0;
    std::vector<Long> score, score_size, info;  // info: p x p
    std::vector<double> variance;               // the inverse of info
};

std::vector<Long> inverse(std::vector<Long> a, int p) {
    std::vector<Long> inv(static_cast<std::size_t>(p) * p, 0);
    for (int i = 0; i < p; ++i) inv[i * p + i] = 1;
    for (int c = 0; c < p; ++c) {
        int piv = c;
        for (int r = c + 1; r < p; ++r)
            if (std::fabs(a[r * p + c]) > std::fabs(a[piv * p + c])) piv = r;
        for (int k = 0; k < p; ++k) {
            std::swap(a[c * p + k], a[piv * p + k]);
            std::swap(inv[c * p + k], inv[piv * p + k]);
        }
        const Long dg = a[c * p + c];
        for (int k = 0; k < p; ++k) {
            a[c * p + k] /= dg;
            inv[c * p + k] /= dg;
        }
        for (int r = 0; r < p; ++r) {
            if (r == c) continue;
            const Long f = a[r * p + c];
            for (int k = 0; k < p; ++k) {
                a[r * p + k] -= f * a[c * p + k];
                inv[r * p + k] -= f * inv[c * p + k];
            }
        }
    }
    return inv;
}

Reference reference(const Rows &d, const std::vector<double> &xc, const std::vector<double> &beta,
                    int method) {
    const int n = d.n, p = d.p;
    auto x = [&](int j, int k) { return static_cast<Long>(xc[static_cast<std::size_t>(j) * n + k]); };
    std::vector<Long> eta(n);
    for (int k = 0; k < n; ++k) {
        Long e = d.offset[k];
        for (int j = 0; j < p; ++j) e += static_cast<Long>(beta[j]) * x(j, k);
        eta[k] = e;
    }
    Reference ref;
    ref.score.assign(p, 0);
    ref.score_size.assign(p, 0);
    ref.info.assign(static_cast<std::size_t>(p) * p, 0);
    for (int k0 = 0; k0 < n; ++k0) {
        // Each (stratum, time) once, at its first event row of positive weight.
        if (d.event[k0] != 1 || d.weights[k0] == 0) continue;
        bool seen = false;
        for (int k = 0; k < k0; ++k)
            seen |= d.stratum_of[k] == d.stratum_of[k0] && d.stop[k] == d.stop[k0] &&
                    d.event[k] == 1 && d.weights[k] != 0;
        if (seen) continue;
        const double t = d.stop[k0];
        Long R = 0, E = 0, W = 0;
        std::vector<Long> A(p, 0), EA(p, 0), C(p * p, 0), EC(p * p, 0);
        std::vector<int> events;
        for (int k = 0; k < n; ++k) {
            if (d.stratum_of[k] != d.stratum_of[k0] || d.weights[k] == 0) continue;
            if (!(d.start[k] < t && t <= d.stop[k])) continue;
            const Long r = std::exp(eta[k]) * d.weights[k];
            const bool ev = d.stop[k] == t && d.event[k] == 1;
            R += r;
            if (ev) {
                E += r;
                W += d.weights[k];
                events.push_back(k);
            }
            for (int i = 0; i < p; ++i) {
                A[i] += r * x(i, k);
                if (ev) EA[i] += r * x(i, k);
                for (int j = 0; j < p; ++j) {
                    C[i * p + j] += r * x(i, k) * x(j, k);
                    if (ev) EC[i * p + j] += r * x(i, k) * x(j, k);
                }
            }
        }
        const int dn = static_cast<int>(events.size());
        const Long wbar = W / dn;
        for (int e = 0; e < dn; ++e) {
            const int k = events[e];
            const Long f = static_cast<Long>(e * method) / dn;
            const Long den = R - f * E;
            ref.loglik += d.weights[k] * eta[k] - wbar * std::log(den);
            std::vector<Long> xbar(p);
            for (int i = 0; i < p; ++i) xbar[i] = (A[i] - f * EA[i]) / den;
            for (int i = 0; i < p; ++i) {
                ref.score[i] += d.weights[k] * x(i, k) - wbar * xbar[i];
                ref.score_size[i] += std::fabs(d.weights[k] * x(i, k)) + std::fabs(wbar * xbar[i]);
                for (int j = 0; j < p; ++j)
                    ref.info[i * p + j] +=
                        wbar * ((C[i * p + j] - f * EC[i * p + j]) / den - xbar[i] * xbar[j]);
            }
        }
    }
    const std::vector<Long> inv = inverse(ref.info, p);
    ref.variance.assign(inv.begin(), inv.end());
    return ref;
}

// ------------------------------------------------------------- comparisons

// A fit's values to compare: at given coefficients (loglik[0]) or at the end
// (loglik[1], the coefficients).
struct Values {
    double loglik, score_test;
    std::vector<double> score, variance, beta;
};

Values values(const Fit &f, int which) {
    return Values{f.loglik[which], f.score_test, f.score, f.variance, f.beta};
}

Values values(const Reference &r, const std::vector<double> &beta) {
    const int p = static_cast<int>(r.score.size());
    Long test = 0;
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j) test += r.score[i] * r.variance[i * p + j] * r.score[j];
    return Values{static_cast<double>(r.loglik), static_cast<double>(test),
                  std::vector<double>(r.score.begin(), r.score.end()), r.variance, beta};
}

const char *const kNames[] = {"loglik", "score", "variance", "score test", "coefficients"};
constexpr int kQuantities = 5;

// The worst relative differences, quantity by quantity, each on its scale.
struct Differences {
    double d[kQuantities] = {0, 0, 0, 0, 0};
    void worst_of(const Differences &o) {
        for (int q = 0; q < kQuantities; ++q) d[q] = std::max(d[q], o.d[q]);
    }
    std::string str() const {
        std::string r;
        for (int q = 0; q < kQuantities; ++q) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%s%s %.2g", q ? ", " : "", kNames[q], d[q]);
            r += buf;
        }
        return r;
    }
};

double rel(double a, double b, double scale) {
    if (std::isnan(a) || std::isnan(b)) return INFINITY;
    return std::fabs(a - b) / scale;
}

// a against b; the score on the size of its terms, the score test on
// max(1, |b|).
Differences differences(const Values &a, const Values &b, const std::vector<Long> &score_size) {
    const int p = static_cast<int>(b.score.size());
    Differences r;
    r.d[0] = rel(a.loglik, b.loglik, std::fabs(b.loglik));
    r.d[3] = rel(a.score_test, b.score_test, std::max(1.0, std::fabs(b.score_test)));
    for (int i = 0; i < p; ++i) {
        r.d[1] = std::max(r.d[1], rel(a.score[i], b.score[i], static_cast<double>(score_size[i])));
        for (int j = 0; j < p; ++j)
            r.d[2] = std::max(r.d[2], rel(a.variance[i * p + j], b.variance[i * p + j],
                                          std::sqrt(b.variance[i * p + i] * b.variance[j * p + j])));
        r.d[4] = std::max(r.d[4], rel(a.beta[i], b.beta[i],
                                      std::max(std::fabs(b.beta[i]),
                                               std::sqrt(b.variance[i * p + i]))));
    }
    return r;
}

const double kSpan = std::log(1e8);
const Shape kShapes[] = {
    // risks over 1e-8 .. 1e8 at random; covariates shifted by 1e3
    {3, 70, 12, kSpan, false, 1e3, 0, 0.0},
    // the largest risks on the rows that leave the risk sets first
    {2, 90, 15, kSpan, true, 1e3, 0, 0.0},
    // moderate risks, coarse ties in one stratum
    {1, 200, 8, 0.5, false, 0.0, 0, 0.0},
    // many small strata, weights 0
    {6, 25, 6, kSpan, false, 1e3, 0, 0.25},
    {2, 80, 12, kSpan, true, 1e3, 0, 0.2},
    {3, 70, 10, 1.0, false, 0.0, 0, 0.3},
    // Covariate 0 about 1e3 apart from stratum to stratum: centred on its
    // mean over all rows it stays about 1e3 within each risk set, where the
    // information C / R - (A / R)^2 cancels six digits in double precision,
    // in the rescan as in any evaluation of that formula.
    {3, 70, 12, kSpan, false, 0.0, 1e3, 0.0},
    {3, 70, 12, 1.0, true, 1e3, 1e3, 0.2},
};

// Whether covariate 0 lies far apart between strata (see kShapes).
bool ill_conditioned(const Shape &s) { return s.stratum_shift != 0; }

// Against the definition every quantity within kTolerance, except on the
// ill-conditioned shapes, where no double evaluation of the formulas gets
// there: those are held to the rescan's own accuracy (see the test).
void expect_accurate(const Differences &fast, const std::string &what) {
    for (int q = 0; q < kQuantities; ++q)
        EXPECT_LE(fast.d[q], kTolerance) << what << ": " << kNames[q] << " against the definition";
}

// Where the rescan is accurate itself, within kTolerance of it.
void expect_as_rescan(const Differences &fast_vs_rescan, const Differences &rescan,
                      const std::string &what, int &compared) {
    bool accurate = true;
    for (int q = 0; q < kQuantities; ++q) accurate &= rescan.d[q] < kRescanAccurate;
    if (!accurate) return;
    ++compared;
    for (int q = 0; q < kQuantities; ++q)
        EXPECT_LT(fast_vs_rescan.d[q], kTolerance) << what << ": " << kNames[q];
}

struct Tally {
    Differences vs_rescan, vs_definition, rescan_vs_definition;
    int cases = 0, compared = 0;
    void print(const char *title) const {
        std::printf("%s (%d cases):\n  against the definition: %s\n"
                    "  the rescan against the definition: %s\n"
                    "  against the rescan (%d cases where it is accurate): %s\n",
                    title, cases, vs_definition.str().c_str(),
                    rescan_vs_definition.str().c_str(), compared, vs_rescan.str().c_str());
    }
};

// One data set through both forms; at the start values (max_iter 0) or
// fitted.
void compare(const Shape &shape, std::uint64_t seed, int method, int max_iter, Tally &well,
             Tally &ill_tally, Form form = Form::walk) {
    const int p = 3;
    const Rows d = make_rows(shape, p, seed);
    const Rows kept = positive_weight_rows(d);
    const std::vector<double> init = max_iter == 0 ? std::vector<double>{0.4, -0.3, 0.2}
                                                   : std::vector<double>(p, 0.0);
    const Fit fast = run(d, init, max_iter, method, form);
    const Fit walk = run(kept, init, max_iter, method, Form::rescan);
    const int which = max_iter == 0 ? 0 : 1;
    const Reference ref = reference(d, fast.covar, fast.beta, method);
    const std::string what = "seed " + std::to_string(seed) + " m=" + std::to_string(method) +
                             " max_iter=" + std::to_string(max_iter);
    const bool ill = ill_conditioned(shape);

    EXPECT_EQ(fast.flag, walk.flag) << what;
    EXPECT_EQ(fast.max_iter, walk.max_iter) << what;
    const Values definition = values(ref, fast.beta);
    Differences fd = differences(values(fast, which), definition, ref.score_size);
    Differences wd = differences(values(walk, which), definition, ref.score_size);
    const Differences fw = differences(values(fast, which), values(walk, which), ref.score_size);
    if (max_iter == 0) {
        EXPECT_EQ(fast.beta, init) << what;
        // Where each scan may stop: the same positions, weights aside.
        if (form == Form::walk) {
            const Fit walk_all = run(d, init, 0, method, Form::rescan);
            EXPECT_EQ(fast.iwork, walk_all.iwork) << what;
        }
    } else {
        // Fitted, the definition is evaluated at the routine's coefficients
        // (d[4] is 0 there; the score shows how near to its root they are),
        // and the score test belongs to the start values.
        fd.d[3] = wd.d[3] = 0;
        EXPECT_LT(rel(fast.loglik[0], walk.loglik[0], std::fabs(walk.loglik[0])),
                  ill ? 1e-9 : kTolerance)
            << what;
    }
    if (ill) {
        // The two-order fit keeps its risk sums by adding and subtracting
        // rows, as it is defined to, so it also carries the cancellation of
        // those running sums here: about 1.5e-7 from the definition in
        // variance on these data, with tied events evaluated one by one or
        // once per group alike.
        const double bound = form == Form::two_orders ? 1e-6 : 1e-8;
        for (int q = 0; q < kQuantities; ++q) EXPECT_LT(fd.d[q], bound) << what << kNames[q];
    } else {
        expect_accurate(fd, what);
    }
    Tally &t = ill ? ill_tally : well;
    ++t.cases;
    t.vs_definition.worst_of(fd);
    t.rescan_vs_definition.worst_of(wd);
    int compared = 0;
    expect_as_rescan(fw, wd, what, compared);
    t.compared += compared;
    t.vs_rescan.worst_of(fw);
}

// Both counting-process fits: the single-order walk, and the two-order fit
// with its per-group evaluation of tied events.
const std::pair<Form, const char *> kForms[] = {{Form::walk, "agfit2"},
                                                 {Form::two_orders, "agfit3"}};

TEST(CountingFits, AgreeWithTheRescanAndTheDefinition) {
    for (const auto &[form, name] : kForms)
        for (int max_iter : {0, 25})
            for (int method : {0, 1}) {
                Tally well, ill;
                for (std::size_t s = 0; s < std::size(kShapes); ++s)
                    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
                        SCOPED_TRACE(std::string(name) + " shape " + std::to_string(s));
                        compare(kShapes[s], 100 * s + seed, method, max_iter, well, ill, form);
                    }
                EXPECT_GE(well.compared, well.cases / 2) << name << " method " << method;
                // The data that leave six digits to the formulas: the walk no
                // worse than the rescan at its worst.
                for (int q = 0; form == Form::walk && q < kQuantities; ++q)
                    EXPECT_LE(ill.vs_definition.d[q],
                              std::max(kTolerance, 2 * ill.rescan_vs_definition.d[q]))
                        << name << " " << kNames[q] << " m=" << method
                        << " max_iter=" << max_iter;
                const std::string title = std::string(name) +
                                          (max_iter ? " fitted" : " at given coefficients") +
                                          ", m=" + std::to_string(method);
                well.print(title.c_str());
                ill.print((title + ", covariate 0 1e3 apart between strata").c_str());
            }
}

// Hand cases of weight-0 rows: the fit with such a row equals the fit
// without it (the rescan on the other rows) and is finite.
struct Hand {
    const char *what;
    std::vector<double> start, stop, x, weights, offset;
    std::vector<int> event, strata;
};

TEST(CountingFits, AWeightZeroRowFitsAsIfItWereAbsent) {
    const Hand cases[] = {
        // The row of weight 0 is the only one at risk at its event time (3).
        {"event alone in its risk set",
         {0, 0, 2, 3, 3, 3},
         {1, 2, 3, 4, 4, 5},
         {1.0, -0.5, 2.0, 0.3, 1.0, 0.7},
         {1, 1, 0, 1, 1, 1},
         {0, 0, 0, 0, 0, 0},
         {1, 1, 1, 1, 0, 1},
         {0, 0, 0, 0, 0, 1}},
        // Three tied events at 2, the middle one of weight 0: d = 2 for Efron.
        {"Efron tie",
         {0, 0, 0, 0, 0, 0, 1},
         {1, 2, 2, 2, 2, 3, 3},
         {0.2, 1.0, -0.7, 0.4, 1.5, -1.2, 0.1},
         {1, 2, 0, 1.5, 1, 1, 0.5},
         {0, 0, 0, 0, 0, 0, 0},
         {1, 1, 1, 1, 0, 1, 0},
         {0, 0, 0, 0, 0, 0, 1}},
        // Its risk would overflow: exp(800) x 0 is not a number.
        {"overflowing risk",
         {0, 0, 0, 0, 0},
         {1, 2, 2, 3, 4},
         {0.5, -0.5, 1.0, 0.0, -1.0},
         {1, 1, 0, 1, 1},
         {0, 0, 800, 0, 0},
         {1, 1, 1, 0, 1},
         {0, 0, 0, 0, 1}},
    };
    for (const Hand &h : cases) {
        Rows d;
        d.n = static_cast<int>(h.stop.size());
        d.p = 1;
        d.start = h.start;
        d.stop = h.stop;
        d.covar = h.x;
        d.weights = h.weights;
        d.offset = h.offset;
        d.event = h.event;
        d.strata = h.strata;
        for (int k = 0, s = 0; k < d.n; ++k) {
            d.stratum_of.push_back(s);
            s += d.strata[k];
        }
        const Rows kept = positive_weight_rows(d);
        for (const auto &[form, name] : kForms)
          for (int method : {0, 1})
            for (int max_iter : {0, 20}) {
                const Fit fast = run(d, {0.3}, max_iter, method, form);
                const Fit walk = run(kept, {0.3}, max_iter, method, Form::rescan);
                const std::string what = std::string(name) + " " + h.what +
                                         " m=" + std::to_string(method) +
                                         " max_iter=" + std::to_string(max_iter);
                ASSERT_TRUE(std::isfinite(walk.loglik[1])) << what;
                EXPECT_TRUE(std::isfinite(fast.loglik[0]) && std::isfinite(fast.loglik[1]))
                    << what;
                EXPECT_EQ(fast.flag, walk.flag) << what;
                EXPECT_EQ(fast.max_iter, walk.max_iter) << what;
                for (int j : {0, 1})
                    EXPECT_NEAR(fast.loglik[j], walk.loglik[j], 1e-13 * std::fabs(walk.loglik[j]))
                        << what;
                EXPECT_NEAR(fast.beta[0], walk.beta[0], 1e-12 * std::fabs(walk.beta[0])) << what;
                EXPECT_NEAR(fast.score[0], walk.score[0], 1e-13) << what;
                EXPECT_NEAR(fast.variance[0], walk.variance[0], 1e-13 * walk.variance[0]) << what;
                EXPECT_NEAR(fast.score_test, walk.score_test,
                            1e-13 * std::max(1.0, walk.score_test))
                    << what;
            }
    }
}

}  // namespace
