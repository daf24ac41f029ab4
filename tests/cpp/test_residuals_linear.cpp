// The linear residual routines (agmart, agmart2, coxscho, coxdetail) against
// the walks that define them (literal_residuals.h), on random (start, stop]
// data with ties on an integer grid, strata, case weights (some 0), risk
// scores from offsets spanning 1e-8 .. 1e8 or from a fitted-looking linear
// predictor, and covariates shifted by 1e3; plus hand-sized cases whose
// values are worked out here: the empty-weight risk set and a stratum whose
// event times lie far apart in magnitude.
//
// Relative differences: |a - b| / max(|b|, floor), where the floor is the
// size of the terms the quantity is a difference of, times kFloor (a value
// that cancels to below that share of its terms is known to neither form to
// 1e-10 of itself). Every comparison also requires the linear value to be finite
// wherever the walk's is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "embedded_r.h"
#include "literal_residuals.h"
#include "quorvan.h"
#include "residuals/event_time_sweep.h"

namespace {

constexpr double kTolerance = 1e-10;
// A value that cancels to below kFloor of its terms is compared relative to
// kFloor times its terms: in double precision its last bits are a few units
// of roundoff of the terms, 1e-10 of kFloor, in the walk as in any form.
constexpr double kFloor = 1e-5;

// (start, stop] rows in the single order: by stratum, ascending stop, events
// before censorings at equal stop.
struct AgRows {
    int n = 0, p = 0;
    std::vector<double> start, stop, covar, risk, weights;
    std::vector<int> event, strata;   // strata: 1 on the last row of each stratum
    std::vector<int> stratum_of;
    std::vector<double> response() const {  // start, stop, event columns
        std::vector<double> r(start);
        r.insert(r.end(), stop.begin(), stop.end());
        for (int e : event) r.push_back(e);
        return r;
    }
};

struct Shape {
    int n_strata;
    int rows_per_stratum;
    int grid;          // stop times on 1 .. grid
    double log_span;   // risk = exp(linear predictor + offset), offset uniform in +-log_span
    double shift;      // added to every covariate
    double zero_weight;  // share of rows with weight 0
};

AgRows make_rows(const Shape &s, int p, std::uint64_t seed) {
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
            const double start = std::max(0.0, stop - len) - (unif(rng) < 0.1 ? 1 : 0);
            rows.push_back({g, start, stop, unif(rng) < 0.5 ? 1 : 0});
        }
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        if (a.stratum != b.stratum) return a.stratum < b.stratum;
        if (a.stop != b.stop) return a.stop < b.stop;
        return a.event > b.event;
    });
    AgRows d;
    d.n = static_cast<int>(rows.size());
    d.p = p;
    for (int k = 0; k < d.n; ++k) {
        d.start.push_back(rows[k].start);
        d.stop.push_back(rows[k].stop);
        d.event.push_back(rows[k].event);
        d.stratum_of.push_back(rows[k].stratum);
        d.strata.push_back(k + 1 == d.n || rows[k + 1].stratum != rows[k].stratum);
        d.weights.push_back(unif(rng) < s.zero_weight ? 0.0 : 0.5 + 1.5 * unif(rng));
    }
    d.covar.resize(static_cast<std::size_t>(d.n) * p);
    for (auto &v : d.covar) v = s.shift + normal(rng);
    for (int k = 0; k < d.n; ++k) {
        double eta = (2 * unif(rng) - 1) * s.log_span;
        for (int j = 0; j < p; ++j)
            eta += 0.3 * (j % 2 ? -1 : 1) * (d.covar[static_cast<std::size_t>(j) * d.n + k] - s.shift);
        d.risk.push_back(std::exp(eta));
    }
    return d;
}

const double kSpan = std::log(1e8);
// Risk scores over 1e-8 .. 1e8 with covariates shifted by 1e3, some weights
// 0; the same with moderate risks; a single stratum with coarse ties.
const Shape kShapes[] = {
    {3, 60, 12, kSpan, 1e3, 0.2},
    {3, 60, 12, 0.5, 1e3, 0.2},
    {1, 200, 15, kSpan, 0.0, 0.1},
    {4, 25, 6, kSpan, 1e3, 0.3},
};

double rel(double a, double b, double floor) {
    return std::fabs(a - b) / std::max(std::fabs(b), floor);
}

// Equal, or both not a number.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The worst relative difference of a against the walk's b, element by
// element, a finite b to be matched by a finite a. Where b is not finite (the
// walk's 0 / 0 of a risk set without weight), a must be finite where that
// time contributes nothing (keep_undefined false: the martingale residuals)
// and likewise not finite where the walk's value is kept (coxdetail's
// per-time values); such elements are counted in undefined.
struct Worst {
    bool keep_undefined = false;
    double worst = 0;
    int compared = 0, undefined = 0;
    void see(double a, double b, double floor, const std::string &what) {
        if (!std::isfinite(b)) {
            if (keep_undefined)
                EXPECT_FALSE(std::isfinite(a)) << what << ": the walk's 0 / 0 lost";
            else
                EXPECT_TRUE(std::isfinite(a)) << what << ": undefined spread";
            ++undefined;
            return;
        }
        ASSERT_TRUE(std::isfinite(a)) << what << ": " << a << " vs " << b;
        worst = std::max(worst, rel(a, b, floor));
        ++compared;
    }
};

// ---------------------------------------------------------------- agmart

std::vector<double> run_agmart(const AgRows &d, int method, bool literal) {
    std::vector<double> resid(d.n, -99);
    std::vector<int> strata(d.strata);
    int n = d.n, m = method;
    TransientScope scope;
    auto start = d.start, stop = d.stop, risk = d.risk, weights = d.weights;
    auto event = d.event;
    if (literal)
        literal_residuals::martingale::agmart(&n, &m, start.data(), stop.data(), event.data(),
                                              risk.data(), weights.data(), strata.data(),
                                              resid.data());
    else
        agmart(&n, &m, start.data(), stop.data(), event.data(), risk.data(), weights.data(),
               strata.data(), resid.data());
    return resid;
}

// The stop order (non-increasing stop, censorings first at equal stop) and
// start order (non-increasing start) stratum by stratum, and strata_end.
struct TwoOrders {
    std::vector<int> sort_stop, sort_start, strata_end;
};

TwoOrders two_orders(const AgRows &d) {
    TwoOrders o;
    o.sort_stop.resize(d.n);
    std::iota(o.sort_stop.begin(), o.sort_stop.end(), 0);
    o.sort_start = o.sort_stop;
    std::stable_sort(o.sort_stop.begin(), o.sort_stop.end(), [&](int a, int b) {
        if (d.stratum_of[a] != d.stratum_of[b]) return d.stratum_of[a] < d.stratum_of[b];
        if (d.stop[a] != d.stop[b]) return d.stop[a] > d.stop[b];
        return d.event[a] < d.event[b];
    });
    std::stable_sort(o.sort_start.begin(), o.sort_start.end(), [&](int a, int b) {
        if (d.stratum_of[a] != d.stratum_of[b]) return d.stratum_of[a] < d.stratum_of[b];
        return d.start[a] > d.start[b];
    });
    for (int k = 0; k < d.n; ++k)
        if (d.strata[k] == 1) o.strata_end.push_back(k + 1);
    return o;
}

std::vector<double> run_agmart2(const AgRows &d, int method, bool literal) {
    TwoOrders o = two_orders(d);
    const int n_events = std::accumulate(d.event.begin(), d.event.end(), 0);
    std::vector<double> resid(d.n, -99), work(2 * static_cast<std::size_t>(n_events) + 1);
    int n = d.n, m = method, spare = 0;
    auto start = d.start, stop = d.stop, risk = d.risk, weights = d.weights;
    auto event = d.event;
    TransientScope scope;
    if (literal)
        literal_residuals::martingale::agmart2(
            &n, &m, start.data(), stop.data(), event.data(), &spare, o.strata_end.data(),
            o.sort_stop.data(), o.sort_start.data(), risk.data(), weights.data(), resid.data(),
            work.data());
    else
        agmart2(&n, &m, start.data(), stop.data(), event.data(), &spare, o.strata_end.data(),
                o.sort_stop.data(), o.sort_start.data(), risk.data(), weights.data(),
                resid.data(), work.data());
    return resid;
}

// The size of the terms of a martingale residual: event + risk * (sum of the
// increments at which the row is at risk), from the walk's own residuals.
double martingale_floor(const AgRows &d, int k, double walk) {
    return kFloor * (std::fabs(d.event[k]) + std::fabs(d.event[k] - walk));
}

TEST(LinearResiduals, AgmartAgreesWithItsWalkForBreslowAndEfron) {
    for (int method : {0, 1}) {
        Worst w;
        for (std::size_t s = 0; s < std::size(kShapes); ++s)
            for (std::uint64_t seed = 1; seed <= 6; ++seed) {
                const AgRows d = make_rows(kShapes[s], 2, 1000 * s + seed);
                const auto lin = run_agmart(d, method, false);
                const auto walk = run_agmart(d, method, true);
                for (int k = 0; k < d.n; ++k)
                    w.see(lin[k], walk[k], martingale_floor(d, k, walk[k]),
                          "agmart m=" + std::to_string(method) + " shape " + std::to_string(s) +
                              " row " + std::to_string(k));
            }
        EXPECT_LT(w.worst, kTolerance) << "method " << method;
        std::printf("agmart m=%d: worst relative difference %.3g over %d residuals (%d undefined in the walk)\n",
                    method, w.worst, w.compared, w.undefined);
    }
}

TEST(LinearResiduals, Agmart2SweepAgreesWithItsWalkAndWithAgmart) {
    for (int method : {0, 1}) {
        Worst w, vs_agmart;
        for (std::size_t s = 0; s < std::size(kShapes); ++s)
            for (std::uint64_t seed = 1; seed <= 6; ++seed) {
                // The walk's plain running total is part of agmart2's
                // definition: moderate risk scores, where it is accurate.
                Shape shape = kShapes[s];
                shape.log_span = 0.5;
                const AgRows d = make_rows(shape, 2, 2000 * s + seed);
                const auto lin = run_agmart2(d, method, false);
                const auto walk = run_agmart2(d, method, true);
                const auto one = run_agmart(d, method, false);
                for (int k = 0; k < d.n; ++k) {
                    const std::string what = "agmart2 shape " + std::to_string(s) + " row " +
                                             std::to_string(k);
                    w.see(lin[k], walk[k], martingale_floor(d, k, walk[k]), what);
                    vs_agmart.see(lin[k], one[k], martingale_floor(d, k, one[k]), what);
                }
            }
        EXPECT_LT(w.worst, kTolerance) << "method " << method;
        EXPECT_LT(vs_agmart.worst, kTolerance) << "method " << method;
        std::printf("agmart2 m=%d: worst relative difference %.3g against its walk, %.3g against agmart, %d residuals\n",
                    method, w.worst, vs_agmart.worst, w.compared);
    }
}

// agmart2 reads the observations through its two orders only: the same
// observations stored in another order, with the orders carried along (so
// that the walk meets them in the same sequence), give every observation
// the same residual to the last bit, in every stratum shape.
TEST(LinearResiduals, Agmart2ResidualsDoNotDependOnTheOrderTheRowsAreStoredIn) {
    for (int method : {0, 1, 2}) {
        int compared = 0;
        for (std::size_t s = 0; s < std::size(kShapes); ++s)
            for (std::uint64_t seed = 1; seed <= 4; ++seed) {
                const AgRows d = make_rows(kShapes[s], 2, 3000 * s + seed);
                const TwoOrders o = two_orders(d);
                // Row k of d is stored at place[k].
                std::vector<int> place(d.n);
                std::iota(place.begin(), place.end(), 0);
                std::shuffle(place.begin(), place.end(), std::mt19937_64(seed + 77 * s));
                std::vector<double> start(d.n), stop(d.n), risk(d.n), weights(d.n);
                std::vector<int> event(d.n);
                for (int k = 0; k < d.n; ++k) {
                    start[place[k]] = d.start[k];
                    stop[place[k]] = d.stop[k];
                    risk[place[k]] = d.risk[k];
                    weights[place[k]] = d.weights[k];
                    event[place[k]] = d.event[k];
                }
                TwoOrders moved = o;
                for (int q = 0; q < d.n; ++q) {
                    moved.sort_stop[q] = place[o.sort_stop[q]];
                    moved.sort_start[q] = place[o.sort_start[q]];
                }
                const int n_events = std::accumulate(d.event.begin(), d.event.end(), 0);
                std::vector<double> stored(d.n, -99), work(2 * static_cast<std::size_t>(n_events) + 1);
                int n = d.n, m = method, spare = 0;
                {
                    TransientScope scope;
                    agmart2(&n, &m, start.data(), stop.data(), event.data(), &spare,
                            moved.strata_end.data(), moved.sort_stop.data(),
                            moved.sort_start.data(), risk.data(), weights.data(), stored.data(),
                            work.data());
                }
                const auto sorted = run_agmart2(d, method, false);
                for (int k = 0; k < d.n; ++k, ++compared)
                    EXPECT_TRUE(same(stored[place[k]], sorted[k]))
                        << "method " << method << " shape " << s << " seed " << seed << " row " << k
                        << ": " << stored[place[k]] << " stored elsewhere, " << sorted[k]
                        << " in the single order";
            }
        EXPECT_GT(compared, 0);
    }
}

// The sweeps find each row's first event time after its start by binary
// searches run several at a time; the counts are those of a plain search
// over the ascending times, for every length of the list and every length of
// the batch (whole batches and the rest), at, between, below and above the
// times.
TEST(LinearResiduals, BatchedSearchesCountAsOneSearchAtATime) {
    std::mt19937_64 rng(11);
    for (int len = 0; len <= 40; ++len) {
        std::vector<double> t(len);
        for (int i = 0; i < len; ++i) t[i] = 2.0 * i + 1;  // 1, 3, 5, ...
        for (int count = 0; count <= 27; ++count) {
            std::vector<double> x(count);
            for (auto &v : x) v = static_cast<double>(rng() % (2 * len + 4)) - 1.0;
            std::vector<int> out(count + 1, -7);
            quorvan::count_each_at_or_before(t.data(), len, x.data(), count, out.data());
            for (int i = 0; i < count; ++i)
                EXPECT_EQ(out[i], std::upper_bound(t.begin(), t.end(), x[i]) - t.begin())
                    << "len " << len << " count " << count << " x " << x[i];
            EXPECT_EQ(out[count], -7) << "written past the batch";
        }
    }
}

// Long lists are searched through buckets of equal width over the times:
// the counts are still those of a plain search, whatever the spacing of the
// times (even, bunched near the start as exponential times are, one far
// outlier that puts nearly all in one bucket, a span so small that the
// bucket scale overflows, all in a span too wide for a double) and for
// values at, between, below and above the times, infinite or far out.
TEST(LinearResiduals, BucketedSearchesCountAsOneSearchAtATime) {
    std::mt19937_64 rng(12);
    std::exponential_distribution<double> exponential(1.0);
    const int len = 500;
    struct Spacing {
        const char *name;
        std::function<double(int)> time;
    };
    const std::vector<Spacing> spacings = {
        {"even", [](int i) { return 10.0 * i - 3; }},
        {"exponential", [&](int i) { return std::log1p(i / 50.0) * 7; }},
        {"outlier", [](int i) { return i < len - 1 ? i * 0.5 : 1e12; }},
        {"tiny span", [](int i) { return i * 1e-320; }},
        {"wide span", [](int i) { return i == 0 ? -1.7e308 : i == len - 1 ? 1.7e308 : i; }},
    };
    for (const Spacing &sp : spacings) {
        std::vector<double> t(len);
        for (int i = 0; i < len; ++i) t[i] = sp.time(i);
        ASSERT_TRUE(std::is_sorted(t.begin(), t.end())) << sp.name;
        std::vector<double> x;
        for (int i = 0; i < len; ++i) {
            x.push_back(t[i]);  // at each time, just below and just above it
            x.push_back(std::nextafter(t[i], -HUGE_VAL));
            x.push_back(std::nextafter(t[i], HUGE_VAL));
        }
        for (int r = 0; r < 2000; ++r) {  // between them, anywhere in the span
            const double u = std::uniform_real_distribution<double>(0, 1)(rng);
            x.push_back(t[0] + u * (t[len - 1] - t[0]));
        }
        for (double v : {-HUGE_VAL, HUGE_VAL, -1e300, 1e300, t[0] - 1, t[len - 1] + 1})
            x.push_back(v);
        std::shuffle(x.begin(), x.end(), rng);
        TransientScope scope;
        std::vector<int> out(x.size() + 1, -7);
        quorvan::count_each_at_or_before(t.data(), len, x.data(), static_cast<int>(x.size()),
                                         out.data());
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(out[i], std::upper_bound(t.begin(), t.end(), x[i]) - t.begin())
                << sp.name << " x " << x[i];
        EXPECT_EQ(out[x.size()], -7) << "written past the values";
    }
}

// -------------------------------------------------------------- coxscho

std::vector<double> run_coxscho(const AgRows &d, int method, bool literal) {
    int n = d.n, p = d.p, m = method;
    std::vector<double> response = d.response(), covar(d.covar), risk(d.risk),
        work(3 * static_cast<std::size_t>(p));
    std::vector<int> strata(d.strata);
    TransientScope scope;
    if (literal)
        literal_residuals::schoenfeld::coxscho(&n, &p, response.data(), covar.data(),
                                               risk.data(), strata.data(), &m, work.data());
    else
        coxscho(&n, &p, response.data(), covar.data(), risk.data(), strata.data(), &m,
                work.data());
    return covar;
}

// The Schoenfeld residuals by their definition in extended precision (long
// double, 64-bit significand): for each event the risk set of its stratum at
// its stop time summed directly, its tied events' Efron-corrected means
// averaged.
std::vector<long double> schoenfeld_reference(const AgRows &d, int method) {
    std::vector<long double> r(d.covar.begin(), d.covar.end());
    const int n = d.n, p = d.p;
    auto x = [&](int j, int i) { return static_cast<long double>(d.covar[static_cast<std::size_t>(j) * n + i]); };
    for (int k = 0; k < n; ++k) {
        if (d.event[k] == 0) continue;
        const double t = d.stop[k];
        long double R = 0, E = 0;
        std::vector<long double> A(p, 0), EA(p, 0);
        int events = 0;
        for (int i = 0; i < n; ++i) {
            if (d.stratum_of[i] != d.stratum_of[k] || !(d.start[i] < t && t <= d.stop[i])) continue;
            const long double ri = d.risk[i];
            R += ri;
            for (int j = 0; j < p; ++j) A[j] += x(j, i) * ri;
            if (d.stop[i] == t && d.event[i] == 1) {
                ++events;
                E += ri;
                for (int j = 0; j < p; ++j) EA[j] += x(j, i) * ri;
            }
        }
        for (int j = 0; j < p; ++j) {
            long double mean = 0;
            for (int e = 0; e < events; ++e) {
                const long double f = static_cast<long double>(e * method) / events;
                mean += (A[j] - f * EA[j]) / ((R - f * E) * events);
            }
            r[static_cast<std::size_t>(j) * n + k] = x(j, k) - mean;
        }
    }
    return r;
}

// Covariates of size 1e3 leave the walk, which sums them uncentred, errors of
// up to a few 1e-13 of their size (measured against the extended-precision
// definition); so the linear routine is held to 1e-10 relative to the
// covariate's size against the walk, and to 1e-10 relative to the residual
// (floor kFloor of the covariate's size) against the definition.
TEST(LinearResiduals, CoxschoAgreesWithItsWalkAndItsDefinitionAndLeavesCensoredRowsAlone) {
    for (int method : {0, 1}) {
        Worst vs_walk, vs_definition, walk_vs_definition;
        for (std::size_t s = 0; s < std::size(kShapes); ++s)
            for (std::uint64_t seed = 1; seed <= 6; ++seed) {
                const AgRows d = make_rows(kShapes[s], 3, 3000 * s + seed);
                const auto lin = run_coxscho(d, method, false);
                const auto walk = run_coxscho(d, method, true);
                const auto exact = schoenfeld_reference(d, method);
                for (int j = 0; j < d.p; ++j)
                    for (int k = 0; k < d.n; ++k) {
                        const std::size_t e = static_cast<std::size_t>(j) * d.n + k;
                        if (d.event[k] == 0) {
                            ASSERT_EQ(lin[e], d.covar[e]) << "censored row " << k << " changed";
                            continue;
                        }
                        const std::string what =
                            "coxscho shape " + std::to_string(s) + " row " + std::to_string(k);
                        const double size = std::fabs(d.covar[e]);
                        vs_walk.see(lin[e], walk[e], size, what);
                        vs_definition.see(lin[e], static_cast<double>(exact[e]), kFloor * size, what);
                        walk_vs_definition.see(walk[e], static_cast<double>(exact[e]), kFloor * size, what);
                    }
            }
        EXPECT_LT(vs_walk.worst, kTolerance) << "method " << method;
        EXPECT_LT(vs_definition.worst, kTolerance) << "method " << method;
        std::printf("coxscho m=%d: worst difference %.3g against the walk (relative to the covariate), "
                    "%.3g against the definition (the walk: %.3g), %d residuals\n",
                    method, vs_walk.worst, vs_definition.worst, walk_vs_definition.worst,
                    vs_walk.compared);
    }
}

// ------------------------------------------------------------ coxdetail

struct Detail {
    int found = 0;
    std::vector<double> response, covar, risk, weights, means, score, info;
};

Detail run_coxdetail(const AgRows &d, int method, int T, bool literal) {
    Detail r;
    int n = d.n, p = d.p;
    r.found = T;
    r.response = d.response();
    r.covar = d.covar;
    r.risk = d.risk;
    r.weights = d.weights;
    r.means.assign(std::max<std::size_t>(1, static_cast<std::size_t>(T) * p), -7);
    r.means[0] = method;
    r.score.assign(static_cast<std::size_t>(T) * p, -7);
    r.info.assign(static_cast<std::size_t>(T) * p * p, -7);
    std::vector<double> work(2 * static_cast<std::size_t>(p) * p + 3 * p);
    std::vector<int> strata(d.strata);
    TransientScope scope;
    auto call = literal ? literal_residuals::detail::coxdetail : coxdetail;
    call(&n, &p, &r.found, r.response.data(), r.covar.data(), strata.data(), r.risk.data(),
         r.weights.data(), r.means.data(), r.score.data(), r.info.data(), work.data());
    return r;
}

// The per-time score and information by their definition in extended
// precision (long double), from the centred covariates the routine returns:
// at each event time, in the order found, the risk set of its stratum summed
// directly and the tied events walked with f = m e / D.
struct DetailReference {
    std::vector<long double> score, info;  // time by time: p, p x p (column-major)
    // The size of the terms each is a difference of: the sums of |w x| and
    // |wbar xbar|; of wbar sqrt(C_jj C_ll) / B.
    std::vector<double> score_terms, info_terms;
};

DetailReference detail_reference(const AgRows &d, const std::vector<double> &centred, int method) {
    DetailReference r;
    const int n = d.n, p = d.p;
    auto x = [&](int j, int i) { return static_cast<long double>(centred[static_cast<std::size_t>(j) * n + i]); };
    // Events of weight 0 are none of their time's: the times are those of the
    // events of positive weight.
    auto counted = [&](int i) { return d.event[i] == 1 && d.weights[i] != 0; };
    for (int k = 0; k < n; ++k) {
        bool first = counted(k);
        for (int q = k - 1; first && q >= 0 && d.stratum_of[q] == d.stratum_of[k] && d.stop[q] == d.stop[k]; --q)
            first = !counted(q);
        if (!first) continue;  // not the first counted event row of its time
        const double t = d.stop[k];
        long double R = 0, E = 0, W = 0;
        std::vector<long double> A(p, 0), A2(p, 0), C(p * p, 0), C2(p * p, 0);
        int D = 0;
        for (int i = 0; i < n; ++i) {
            if (d.stratum_of[i] != d.stratum_of[k] || !(d.start[i] < t && t <= d.stop[i])) continue;
            const long double v = static_cast<long double>(d.risk[i]) * d.weights[i];
            const bool ev = d.stop[i] == t && counted(i);
            R += v;
            if (ev) { ++D; E += v; W += d.weights[i]; }
            for (int j = 0; j < p; ++j) {
                A[j] += x(j, i) * v;
                if (ev) A2[j] += x(j, i) * v;
                for (int l = 0; l < p; ++l) {
                    C[j * p + l] += x(j, i) * x(l, i) * v;
                    if (ev) C2[j * p + l] += x(j, i) * x(l, i) * v;
                }
            }
        }
        const long double wbar = W / D;
        std::vector<long double> score(p, 0), info(p * p, 0), score_terms(p, 0), info_terms(p * p, 0);
        int e = 0;
        for (int q = k; q < n && d.stratum_of[q] == d.stratum_of[k] && d.stop[q] == t; ++q) {
            if (!counted(q)) continue;
            const long double f = static_cast<long double>(method) * e++ / D;
            const long double B = R - f * E;
            for (int l = 0; l < p; ++l) {
                score[l] += d.weights[q] * x(l, q) - wbar * (A[l] - f * A2[l]) / B;
                score_terms[l] += std::fabs(d.weights[q] * x(l, q)) + std::fabs(wbar * (A[l] - f * A2[l]) / B);
            }
            for (int j = 0; j < p; ++j)
                for (int l = 0; l < p; ++l)
                    info_terms[l * p + j] += wbar * std::sqrt(std::fabs(C[j * p + j] * C[l * p + l])) / B;
            for (int j = 0; j < p; ++j)
                for (int l = 0; l < p; ++l)
                    info[l * p + j] += wbar * ((C[j * p + l] - f * C2[j * p + l]) / B -
                                               (A[j] - f * A2[j]) * (A[l] - f * A2[l]) / (B * B));
        }
        r.score.insert(r.score.end(), score.begin(), score.end());
        r.info.insert(r.info.end(), info.begin(), info.end());
        r.score_terms.insert(r.score_terms.end(), score_terms.begin(), score_terms.end());
        r.info_terms.insert(r.info_terms.end(), info_terms.begin(), info_terms.end());
    }
    return r;
}

TEST(LinearResiduals, CoxdetailAgreesWithItsWalkTimeByTime) {
    for (int method : {0, 1}) {
        Worst hazard, means, score, info, score_def, info_def, walk_score_def, walk_info_def;
        for (auto *w : {&hazard, &means, &score, &info, &score_def, &info_def, &walk_score_def, &walk_info_def})
            w->keep_undefined = true;
        for (std::size_t s = 0; s < std::size(kShapes); ++s)
            for (std::uint64_t seed = 1; seed <= 4; ++seed) {
                const AgRows d = make_rows(kShapes[s], 3, 4000 * s + seed);
                const int n = d.n, p = d.p;
                const Detail walk = run_coxdetail(d, method, n, true);
                const int T = walk.found;
                const Detail lin = run_coxdetail(d, method, T, false);
                const Detail lin_wide = run_coxdetail(d, method, n, false);
                ASSERT_EQ(lin.found, T);
                ASSERT_EQ(lin.covar, walk.covar);  // the same centring
                const DetailReference exact = detail_reference(d, lin.covar, method);
                ASSERT_EQ(exact.score.size(), static_cast<std::size_t>(T) * p);
                for (int i = 0; i < T; ++i) {
                    const std::string what = "coxdetail shape " + std::to_string(s) + " time " +
                                             std::to_string(i);
                    ASSERT_EQ(lin.response[i], walk.response[i]) << what;          // D
                    ASSERT_EQ(lin.response[n + i], walk.response[n + i]) << what;  // at risk
                    ASSERT_EQ(lin.risk[i], walk.risk[i]) << what;                  // end row
                    hazard.see(lin.response[2 * n + i], walk.response[2 * n + i], 0, what);
                    hazard.see(lin.weights[i], walk.weights[i], 0, what);
                    for (int l = 0; l < p; ++l) {
                        // the walk run with T = n holds its time i at row i of n
                        const std::size_t e = static_cast<std::size_t>(l) * n + i;
                        const std::size_t f = static_cast<std::size_t>(l) * T + i;
                        means.see(lin.means[f], walk.means[e], 0, what);
                        // w x - wbar xbar over centred covariates of spread about 1
                        const std::size_t x = static_cast<std::size_t>(i) * p + l;
                        const double floor = kFloor * exact.score_terms[x];
                        score.see(lin.score[f], walk.score[e], floor, what);
                        const double ex = static_cast<double>(exact.score[x]);
                        score_def.see(lin.score[f], ex, floor, what);
                        walk_score_def.see(walk.score[e], ex, floor, what);
                        EXPECT_TRUE(same(lin_wide.means[e], lin.means[f])) << what;
                    }
                    // The information block relative to its diagonal.
                    const double *bw = walk.info.data() + static_cast<std::size_t>(i) * p * p;
                    const double *bl = lin.info.data() + static_cast<std::size_t>(i) * p * p;
                    for (int j = 0; j < p; ++j)
                        for (int l = 0; l < p; ++l) {
                            const std::size_t x = static_cast<std::size_t>(i) * p * p + l * p + j;
                            const double floor = kFloor * exact.info_terms[x];
                            info.see(bl[l * p + j], bw[l * p + j], floor, what);
                            const double ex = static_cast<double>(exact.info[x]);
                            info_def.see(bl[l * p + j], ex, floor, what);
                            walk_info_def.see(bw[l * p + j], ex, floor, what);
                            ASSERT_TRUE(same(bl[l * p + j], bl[j * p + l])) << what;
                        }
                }
                // Room for fewer times than found: the blocks of the first
                // T - 2 hold their values, nothing is written past them (the
                // vectors have exactly that size), every scalar is written.
                if (T > 2) {
                    const Detail few = run_coxdetail(d, method, T - 2, false);
                    ASSERT_EQ(few.found, T);
                    for (int i = 0; i < T; ++i)
                        ASSERT_TRUE(same(few.response[2 * n + i], lin.response[2 * n + i]));
                    for (int l = 0; l < p; ++l)
                        for (int i = 0; i < T - 2; ++i)
                            ASSERT_TRUE(same(few.score[static_cast<std::size_t>(l) * (T - 2) + i],
                                             lin.score[static_cast<std::size_t>(l) * T + i]));
                }
                // Rows past the times found: cleared, never written.
                for (int l = 0; l < p; ++l)
                    for (int i = T; i < n; ++i) {
                        ASSERT_EQ(lin_wide.score[static_cast<std::size_t>(l) * n + i], 0);
                        ASSERT_EQ(lin_wide.means[static_cast<std::size_t>(l) * n + i], 0);
                    }
                for (std::size_t e = static_cast<std::size_t>(T) * p * p; e < lin_wide.info.size(); ++e)
                    ASSERT_EQ(lin_wide.info[e], 0);
            }
        for (auto *w : {&hazard, &means, &score, &info, &score_def, &info_def})
            EXPECT_LT(w->worst, kTolerance) << method;
        std::printf("coxdetail m=%d: worst relative difference hazard/variance %.3g, means %.3g, "
                    "score %.3g, information %.3g; %d times, %d undefined in both\n",
                    method, hazard.worst, means.worst, score.worst, info.worst,
                    hazard.compared / 2, hazard.undefined / 2);
        std::printf("  against the definition: score %.3g (the walk %.3g), information %.3g (the walk %.3g)\n",
                    score_def.worst, walk_score_def.worst, info_def.worst, walk_info_def.worst);
    }
}

// ------------------------------------------------------- hand-sized cases

// Rows given in the single order, one stratum unless marked.
AgRows hand_rows(std::vector<double> start, std::vector<double> stop, std::vector<int> event,
                 std::vector<double> risk, std::vector<double> weights,
                 std::vector<double> covar = {}) {
    AgRows d;
    d.n = static_cast<int>(start.size());
    d.p = d.n > 0 ? static_cast<int>(covar.size()) / d.n : 0;
    d.start = start;
    d.stop = stop;
    d.event = event;
    d.risk = risk;
    d.weights = weights;
    d.covar = covar;
    d.stratum_of.assign(d.n, 0);
    d.strata.assign(d.n, 0);
    d.strata[d.n - 1] = 1;
    return d;
}

// Event times 1 and 5 have only rows of weight 0 at risk (0 / 0 had they
// counted); time 3 has R = 1 + 3: h = 1/4 for either method (one event).
// Each of the empty times contributes exactly 0, and nothing of them reaches
// the rows at risk later; the events of weight 0 keep their own 1.
TEST(LinearResiduals, AnEventTimeWithoutWeightAtRiskContributesZero) {
    const AgRows d = hand_rows({0, 1, 2, 3}, {1, 3, 3, 5}, {1, 1, 0, 1}, {2, 1, 3, 4},
                               {0, 1, 1, 0});
    const std::vector<double> expected{1, 0.75, -0.75, 1};
    for (int method : {0, 1}) {
        const auto one = run_agmart(d, method, false);
        const auto two = run_agmart2(d, method, false);
        for (int k = 0; k < d.n; ++k) {
            EXPECT_NEAR(one[k], expected[k], 1e-15) << "agmart row " << k;
            EXPECT_NEAR(two[k], expected[k], 1e-15) << "agmart2 row " << k;
        }
        const auto walk = run_agmart(d, method, true);
        const auto walk2 = run_agmart2(d, method, true);
        for (int k = 0; k < d.n; ++k) {
            EXPECT_DOUBLE_EQ(walk[k], expected[k]) << "walk row " << k;
            EXPECT_DOUBLE_EQ(walk2[k], expected[k]) << "agmart2 walk row " << k;
        }
    }
}

// Risk scores 1e-8 and 1e8 on covariates near 1e3, rows (0,2] event,
// (2,3] event, (0,3] censored. At t = 3 the risk set is rows 1 and 2, at
// t = 2 rows 0 and 2: the row of risk 1e8 leaves the sums between them, and
// what remains is 1e-16 of what they held.
//   t = 2: mean (1001 + 999) / 2 = 1000, residual of row 0: 1;
//   t = 3: residual of row 1: 1000.5 - (1000.5e8 + 999e-8) / (1e8 + 1e-8)
//          = 1.5e-8 / (1e8 + 1e-8), 0 to the resolution of the covariate.
// The martingale residuals at weights 1: h(2) = 1 / 2e-8, h(3) = 1 / (1e8 +
// 1e-8); row 2, censored and at risk at both, gets -1e-8 (h(2) + h(3)).
TEST(LinearResiduals, RiskScoresSixteenOrdersApartLeaveTheSmallRiskSetIntact) {
    const AgRows d = hand_rows({0, 2, 0}, {2, 3, 3}, {1, 1, 0}, {1e-8, 1e8, 1e-8}, {1, 1, 1},
                               {1001, 1000.5, 999});
    for (int method : {0, 1}) {
        const auto scho = run_coxscho(d, method, false);
        EXPECT_NEAR(scho[0], 1.0, 1e-12);
        // 1.5e-16: below the resolution of a covariate near 1e3 (1e-16 of it)
        EXPECT_NEAR(scho[1], 1.5e-8 / (1e8 + 1e-8), 1e-13);
        EXPECT_EQ(scho[2], 999.0);  // censored: unchanged

        const auto mart = run_agmart(d, method, false);
        const double h2 = 1 / 2e-8, h3 = 1 / (1e8 + 1e-8);
        EXPECT_NEAR(mart[0], 1 - 1e-8 * h2, 1e-15);
        EXPECT_NEAR(mart[1], 1 - 1e8 * h3, 1e-15);
        EXPECT_NEAR(mart[2], -1e-8 * (h2 + h3), 1e-15);
    }
}

// coxdetail, Breslow, two strata. Stratum 1: rows (0,2] event, (0,2]
// event, (1,4] censored, weights 2, risks 1, 3, 4, covariate 1, 2, 3 less
// their mean 2: -1, 0, 1. At t = 2: R = 2 + 6 + 8 = 16, D = 2, wbar = 2:
// hazard 2 * 2 / 16, variance 2 * 4 / 256, mean (2 * (-1) + 6 * 0 + 8 * 1) /
// 16 + 2 = 2.375, score (2 * (-1) + 2 * 0) - 2 * 2 * 0.375, information
// 2 * 2 * (A2 / R - (A / R)^2) with A2 = 2 + 8 = 10: 4 * (0.625 - 0.140625).
// Stratum 2: one row (0,1] event, weight 1, risk 5, covariate 4 - 2: hazard
// 1 / 5, variance 1 / 25, mean 4, score 0, information 0, at row 1 of the
// outputs; rows beyond the 2 times keep their inputs.
TEST(LinearResiduals, CoxdetailBreslowTiesByHand) {
    AgRows d = hand_rows({0, 0, 1, 0}, {2, 2, 4, 1}, {1, 1, 0, 1}, {1, 3, 4, 5}, {2, 2, 2, 1},
                         {1, 2, 3, 4});
    d.strata = {0, 0, 1, 1};
    d.stratum_of = {0, 0, 0, 1};
    const Detail r = run_coxdetail(d, 0, 2, false);
    ASSERT_EQ(r.found, 2);
    const int n = d.n;
    EXPECT_EQ((std::vector<double>{r.response[0], r.response[1]}), (std::vector<double>{2, 1}));
    EXPECT_EQ((std::vector<double>{r.response[n], r.response[n + 1]}), (std::vector<double>{3, 1}));
    EXPECT_DOUBLE_EQ(r.response[2 * n], 4.0 / 16);
    EXPECT_DOUBLE_EQ(r.response[2 * n + 1], 1.0 / 5);
    EXPECT_EQ((std::vector<double>{r.risk[0], r.risk[1], r.risk[2], r.risk[3]}),
              (std::vector<double>{2, 4, 4, 5}));
    EXPECT_DOUBLE_EQ(r.weights[0], 8.0 / 256);
    EXPECT_DOUBLE_EQ(r.weights[1], 1.0 / 25);
    EXPECT_EQ(r.weights[2], 2.0);
    EXPECT_DOUBLE_EQ(r.means[0], 2.375);
    EXPECT_DOUBLE_EQ(r.means[1], 4.0);
    EXPECT_DOUBLE_EQ(r.score[0], -2.0 - 4 * 0.375);
    EXPECT_DOUBLE_EQ(r.score[1], 0.0);
    EXPECT_DOUBLE_EQ(r.info[0], 4 * (0.625 - 0.140625));
    EXPECT_DOUBLE_EQ(r.info[1], 0.0);
}

// The doubled Efron fraction (m = 2) takes R - (2e / d) E, which reaches 0 or
// below where the tied events hold half the risk set or more: there neither
// form means anything (a denominator of exactly 0 gives infinities or not a
// number). What is meaningful: a row at risk only at times whose events hold
// less than half of R (every denominator then above 0) agrees with the walk
// as for m = 0 and 1, even when other rows of its stratum meet the bad times;
// a row at risk at a bad time is not finite exactly where the walk's is not.
TEST(LinearResiduals, DoubledEfronFractionAgreesWhereItsDenominatorsStayPositive) {
    Worst one, two;
    int bad_rows = 0, undefined_rows = 0;
    for (std::size_t s = 0; s < std::size(kShapes); ++s)
        for (std::uint64_t seed = 1; seed <= 6; ++seed) {
            const AgRows d = make_rows(kShapes[s], 1, 6000 * s + seed);
            // Rows at risk at a time whose events hold half its risk total or more.
            std::vector<bool> bad(d.n, false);
            for (int k = 0; k < d.n; ++k) {
                if (d.event[k] == 0) continue;
                const double t = d.stop[k];
                auto at_risk = [&](int i) {
                    return d.stratum_of[i] == d.stratum_of[k] && d.start[i] < t && t <= d.stop[i];
                };
                double R = 0, E = 0;
                for (int i = 0; i < d.n; ++i) {
                    if (!at_risk(i)) continue;
                    R += d.risk[i] * d.weights[i];
                    if (d.stop[i] == t && d.event[i] == 1) E += d.risk[i] * d.weights[i];
                }
                if (!(E < R / 2))
                    for (int i = 0; i < d.n; ++i) bad[i] = bad[i] || at_risk(i);
            }
            const auto lin = run_agmart(d, 2, false), walk = run_agmart(d, 2, true);
            const auto lin2 = run_agmart2(d, 2, false), walk2 = run_agmart2(d, 2, true);
            for (int k = 0; k < d.n; ++k) {
                if (bad[k]) {
                    ++bad_rows;
                    undefined_rows += !std::isfinite(walk[k]);
                    EXPECT_EQ(std::isfinite(lin[k]), std::isfinite(walk[k])) << "agmart row " << k;
                    EXPECT_EQ(std::isfinite(lin2[k]), std::isfinite(walk2[k])) << "agmart2 row " << k;
                    continue;
                }
                one.see(lin[k], walk[k], martingale_floor(d, k, walk[k]), "agmart m=2");
                two.see(lin2[k], walk2[k], martingale_floor(d, k, walk2[k]), "agmart2 m=2");
            }
        }
    EXPECT_GT(undefined_rows, 0) << "the data should meet denominators of 0";
    EXPECT_LT(one.worst, kTolerance);
    EXPECT_LT(two.worst, kTolerance);
    std::printf("m=2: agmart %.3g, agmart2 %.3g over %d rows; %d rows at risk at a bad time, "
                "%d of them not finite in the walk (and here)\n",
                one.worst, two.worst, one.compared, bad_rows, undefined_rows);
}

}  // namespace
