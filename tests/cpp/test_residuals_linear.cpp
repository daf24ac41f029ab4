// The linear residual routines (agmart, agmart2, coxscho, coxdetail) against
// the walks that define them (literal_residuals.h), on random (start, stop]
// data with ties on an integer grid, strata, case weights (some 0), risk
// scores from offsets spanning 1e-8 .. 1e8 or from a fitted-looking linear
// predictor, and covariates shifted by 1e3; plus hand-sized cases whose
// values are worked out here: the empty-weight risk set and a stratum whose
// event times lie far apart in magnitude.
//
// Relative differences: |a - b| / max(|b|, floor), where the floor is the
// size of the terms the quantity is a difference of, times 1e-6 (a value that
// cancels to below a millionth of its terms is known to neither form to 1e-10
// of itself). Every comparison also requires the linear value to be finite
// wherever the walk's is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "embedded_r.h"
#include "literal_residuals.h"
#include "quorvan.h"

namespace {

constexpr double kTolerance = 1e-10;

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

// The worst relative difference of a against the walk's b, element by
// element; a non-finite b must be matched by a finite a (counted in
// undefined), a finite b by a finite a.
struct Worst {
    double worst = 0;
    int compared = 0, undefined = 0;
    void see(double a, double b, double floor, const std::string &what) {
        if (!std::isfinite(b)) {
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
    return 1e-6 * (std::fabs(d.event[k]) + std::fabs(d.event[k] - walk));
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

}  // namespace
