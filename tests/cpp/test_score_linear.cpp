// The score residuals in linear time (coxscore, agscore) against the walks
// they replace (literal_score.h), on random data with ties, strata, case
// weights (some 0), covariates shifted far from 0 and risk scores spanning
// 10^-8 .. 10^8, with the Breslow and Efron paths (method 0, 1 and 2, which
// behaves as 1). In the sanitized build this also shows that neither routine
// reads or writes outside the caller's vectors.
//
// Measure: per covariate, the largest difference from the walk relative to
// the largest residual of that covariate (the walk's own rounding is of that
// order times the unit roundoff), required below 1e-10; and per element
// relative to max(|walk|, 1e-3 x that largest residual), required below 1e-9.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "embedded_r.h"
#include "literal_score.h"
#include "quorvan.h"

namespace {

struct Case {
    const char *name;
    int n, p, strata;
    double shift;       // added to every covariate
    double log_span;    // log risk uniform on [-log_span, log_span]
    double zero_weight; // share of rows with weight 0
    int max_time;       // integer times 1 .. max_time (smaller: more ties)
};

const Case kCases[] = {
    {"plain", 300, 3, 1, 0.0, 1.0, 0.0, 40},
    {"heavy ties, strata", 400, 3, 3, 0.0, 1.0, 0.2, 8},
    {"shifted covariates", 400, 4, 2, 1e3, 2.0, 0.2, 15},
    {"risks 1e-8..1e8", 400, 3, 2, 0.0, 18.420680743952367, 0.2, 15},
    {"everything, p = 10", 500, 10, 3, 1e3, 18.420680743952367, 0.2, 12},
    // Enough rows that the routines check for an interrupt (every 2^16 rows).
    {"many strata", 70000, 2, 700, 1e3, 18.420680743952367, 0.2, 15},
};

// One data set in a routine's order. response: time, event (coxscore) or
// start, stop, event (agscore); strata markers 1 on each stratum's last row.
struct Data {
    int n, p;
    std::vector<double> response, covar, risk, weights;
    std::vector<int> strata;
};

struct Row {
    int stratum;
    double start, stop, event, order_key;
};

// Rows sorted by stratum and stop; for agscore events before censorings at
// equal stop, for coxscore ties in random order. Every stratum gets one row
// of weight 1 at risk at each of its event times (the last row for
// coxscore, a row spanning the whole follow-up for agscore), so that no risk
// set has weight 0 (that case has its own test).
Data make_data(const Case &c, bool counting, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> stratum(0, c.strata - 1), time(1, c.max_time),
        length(1, std::max(1, c.max_time / 3));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<Row> rows;
    for (int k = 0; k < c.n; ++k) {
        Row r;
        r.stratum = k < c.strata ? k : stratum(rng);
        if (k < c.strata) {  // the row at risk throughout
            r.start = -1;
            r.stop = 3 * c.max_time;
            r.event = 0;
        } else {
            r.start = counting ? time(rng) - 1 : 0;
            r.stop = counting ? r.start + length(rng) : time(rng);
            r.event = u(rng) < 0.6 ? 1.0 : 0.0;
        }
        r.order_key = u(rng);
        rows.push_back(r);
    }
    std::sort(rows.begin(), rows.end(), [&](const Row &a, const Row &b) {
        if (a.stratum != b.stratum) return a.stratum < b.stratum;
        if (a.stop != b.stop) return a.stop < b.stop;
        if (counting && a.event != b.event) return a.event > b.event;
        return a.order_key < b.order_key;
    });
    const int n = c.n, cols = counting ? 3 : 2;
    Data d{n, c.p, std::vector<double>(static_cast<std::size_t>(cols) * n), {}, {}, {}, {}};
    for (int k = 0; k < n; ++k) {
        const Row &r = rows[k];
        if (counting) {
            d.response[k] = r.start;
            d.response[n + k] = r.stop;
            d.response[2 * n + k] = r.event;
        } else {
            d.response[k] = r.stop;
            d.response[n + k] = r.event;
        }
        const bool last = k == n - 1 || rows[k + 1].stratum != r.stratum;
        d.strata.push_back(last ? 1 : 0);
        d.risk.push_back(std::exp(c.log_span * (2 * u(rng) - 1)));
        const bool anchor = counting ? r.start == -1 : last;
        d.weights.push_back(anchor ? 1.0 : u(rng) < c.zero_weight ? 0.0 : 0.5 + 1.5 * u(rng));
    }
    for (int k = 0; k < n * c.p; ++k) d.covar.push_back(c.shift + z(rng));
    return d;
}

using Routine = void (*)(int *, int *, double *, double *, int *, double *, double *, int *,
                         double *, double *);

// resid after one call of routine on a copy of d (resid starts from seed).
std::vector<double> run(Routine routine, const Data &d, int method, int work_per_var,
                        const std::vector<double> &seed) {
    Data c = d;
    int n = c.n, p = c.p;
    std::vector<double> resid(seed), work(static_cast<std::size_t>(work_per_var) * p + 1);
    TransientScope scope;
    routine(&n, &p, c.response.data(), c.covar.data(), c.strata.data(), c.risk.data(),
            c.weights.data(), &method, resid.data(), work.data());
    return resid;
}

struct Difference {
    double column = 0;   // largest over covariates of max |a - b| / max |b|
    double element = 0;  // largest of |a - b| / max(|b|, 1e-3 max |b| of its column)
    bool finite = true;
};

Difference compare(const std::vector<double> &got, const std::vector<double> &want, int n,
                   int p) {
    Difference diff;
    for (int j = 0; j < p; ++j) {
        double scale = 0, worst = 0;
        for (int i = 0; i < n; ++i) scale = std::max(scale, std::fabs(want[j * n + i]));
        for (int i = 0; i < n; ++i) {
            const double a = got[j * n + i], b = want[j * n + i];
            if (!std::isfinite(a) || !std::isfinite(b)) diff.finite = false;
            const double e = std::fabs(a - b);
            worst = std::max(worst, e);
            diff.element = std::max(diff.element, e / std::max(std::fabs(b), 1e-3 * scale));
        }
        diff.column = std::max(diff.column, scale > 0 ? worst / scale : worst);
    }
    return diff;
}

struct Family {
    const char *name;
    bool counting;
    Routine linear, literal;
    int work_per_var;
};

const Family kFamilies[] = {
    {"coxscore", false, coxscore, literal_score::coxscore, 2},
    {"agscore", true, agscore, literal_score::agscore, 6},
};

TEST(ScoreLinear, AgreesWithTheWalkOnRandomData) {
    for (const Family &f : kFamilies) {
        for (const Case &c : kCases) {
            for (unsigned rep = 0; rep < 3; ++rep) {
                const Data d = make_data(c, f.counting, 1000u * rep + 17u * c.n + c.p);
                const std::vector<double> zeros(static_cast<std::size_t>(d.n) * d.p, 0.0);
                for (int method : {0, 1}) {
                    const std::string label = std::string(f.name) + ", " + c.name + ", rep " +
                                              std::to_string(rep) + ", method " +
                                              std::to_string(method);
                    const std::vector<double> want = run(f.literal, d, method, f.work_per_var, zeros);
                    const std::vector<double> got = run(f.linear, d, method, f.work_per_var, zeros);
                    const Difference diff = compare(got, want, d.n, d.p);
                    EXPECT_TRUE(diff.finite) << label;
                    EXPECT_LE(diff.column, 1e-10) << label;
                    EXPECT_LE(diff.element, 1e-9) << label;
                    if (rep == 0)
                        std::printf("[ score    ] %-8s %-20s method %d: column %.2e element %.2e\n",
                                    f.name, c.name, method, diff.column, diff.element);
                    if (method == 1) {
                        // Any nonzero method is Efron, with f = e / d whatever its value.
                        EXPECT_EQ(run(f.linear, d, 2, f.work_per_var, zeros), got) << label;
                        EXPECT_EQ(run(f.linear, d, -3, f.work_per_var, zeros), got) << label;
                    }
                }
            }
        }
    }
}

// Breslow and Efron coincide where no event time has two events.
TEST(ScoreLinear, MethodHasNoEffectWithoutTiedEvents) {
    for (const Family &f : kFamilies) {
        Case c{"distinct", 200, 3, 2, 1e3, 18.420680743952367, 0.2, 1000000};
        const Data d = make_data(c, f.counting, 99u);
        const std::vector<double> zeros(static_cast<std::size_t>(d.n) * d.p, 0.0);
        EXPECT_EQ(run(f.linear, d, 0, f.work_per_var, zeros),
                  run(f.linear, d, 1, f.work_per_var, zeros))
            << f.name;
    }
}

// agscore adds to what resid holds and leaves the rows never at risk exactly
// as they were: against the walk from the same non-zero input.
TEST(ScoreLinear, AgscoreAddsToItsInputAndLeavesRowsNeverAtRisk) {
    Case c{"seeded", 300, 3, 2, 0.0, 3.0, 0.2, 15};
    Data d = make_data(c, true, 7u);
    // Some rows end before the first event time of their stratum or start at
    // or after the last one: never at risk.
    const int n = d.n;
    int moved = 0;
    for (int k = 0; k < n && moved < 6; ++k) {
        if (d.response[2 * n + k] == 0 && d.response[k] >= 0) {
            d.response[k] = 100;  // starts after every event time
            d.response[n + k] = 101;
            ++moved;
        }
    }
    // Restore the order: by stratum, ascending stop, events first.
    std::vector<int> o(n);
    std::iota(o.begin(), o.end(), 0);
    std::vector<int> stratum(n);
    for (int k = 0, s = 0; k < n; ++k) {
        stratum[k] = s;
        s += d.strata[k];
    }
    std::stable_sort(o.begin(), o.end(), [&](int a, int b) {
        if (stratum[a] != stratum[b]) return stratum[a] < stratum[b];
        if (d.response[n + a] != d.response[n + b]) return d.response[n + a] < d.response[n + b];
        return d.response[2 * n + a] > d.response[2 * n + b];
    });
    Data s = d;
    for (int k = 0; k < n; ++k) {
        for (int col = 0; col < 3; ++col) s.response[col * n + k] = d.response[col * n + o[k]];
        for (int j = 0; j < d.p; ++j) s.covar[j * n + k] = d.covar[j * n + o[k]];
        s.risk[k] = d.risk[o[k]];
        s.weights[k] = d.weights[o[k]];
    }
    std::vector<double> seed(static_cast<std::size_t>(n) * d.p);
    for (std::size_t k = 0; k < seed.size(); ++k) seed[k] = 0.25 * static_cast<double>(k % 7) - 0.5;
    for (int method : {0, 1}) {
        const std::vector<double> want = run(literal_score::agscore, s, method, 6, seed);
        const std::vector<double> got = run(agscore, s, method, 6, seed);
        int untouched = 0;
        for (int k = 0; k < n; ++k) {
            if (s.response[k] != 100) continue;
            ++untouched;
            for (int j = 0; j < d.p; ++j) EXPECT_EQ(got[j * n + k], seed[j * n + k]);
        }
        EXPECT_EQ(untouched, 6);
        const Difference diff = compare(got, want, n, d.p);
        EXPECT_LE(diff.column, 1e-10) << "method " << method;
    }
}

// coxscore writes every residual whatever resid held, and marks the last row.
TEST(ScoreLinear, CoxscoreOverwritesAndMarksTheLastRow) {
    Case c{"dirty", 120, 2, 2, 0.0, 2.0, 0.2, 10};
    Data d = make_data(c, false, 5u);
    const std::vector<double> zeros(static_cast<std::size_t>(d.n) * d.p, 0.0),
        dirty(zeros.size(), 42.0);
    for (int method : {0, 1})
        EXPECT_EQ(run(coxscore, d, method, 2, dirty), run(coxscore, d, method, 2, zeros));
    int n = d.n, p = d.p, method = 1;
    std::vector<int> strata(d.strata);
    strata[n - 1] = 0;
    std::vector<double> resid(zeros), work(2 * p);
    TransientScope scope;
    coxscore(&n, &p, d.response.data(), d.covar.data(), strata.data(), d.risk.data(),
             d.weights.data(), &method, resid.data(), work.data());
    EXPECT_EQ(strata[n - 1], 1);
    EXPECT_EQ(resid, run(coxscore, d, 1, 2, zeros));
}

// An event time whose risk set has total weight 0 contributes exactly 0 (its
// mean and increment are 0 / 0), and nothing of it reaches later rows: the
// residuals equal the walk's on the same data with the events of those times
// recorded as censorings, where the walk has no such time. The walk on the
// data as they are, whose events there all have weight 0, agrees as well.
TEST(ScoreLinear, ARiskSetOfWeightZeroContributesNothing) {
    for (const Family &f : kFamilies) {
        Case c{"zero tail", 200, 3, 2, 1e3, 5.0, 0.2, 12};
        Data d = make_data(c, f.counting, 31u);
        const int n = d.n;
        const double *stop = d.response.data() + (f.counting ? n : 0);
        double *event = d.response.data() + (f.counting ? 2 * n : n);
        // agscore: in each stratum the rows at risk at times 4 and 5 get weight
        // 0 (the anchor too); rows entering at 5 or later keep their weights,
        // so later risk sets have weight again. coxscore: the rows from time 4
        // on get weight 0.
        Data censored = d;
        double *censored_event = censored.response.data() + (f.counting ? 2 * n : n);
        int empty_events = 0;  // events at a time without weight at risk
        for (int k = 0; k < n; ++k) {
            const double start = f.counting ? d.response[k] : -1e300;
            const bool at_4_or_5 = start < 5 && stop[k] >= 4;
            if (f.counting ? at_4_or_5 : stop[k] >= 4) d.weights[k] = censored.weights[k] = 0;
            // coxscore: every risk set from time 4 on has weight 0.
            const bool zero_time = f.counting ? stop[k] == 4 || stop[k] == 5 : stop[k] >= 4;
            if (event[k] == 1 && zero_time) {
                censored_event[k] = 0;
                ++empty_events;
            }
        }
        EXPECT_GT(empty_events, 0) << f.name << ": the case is real";
        const std::vector<double> zeros(static_cast<std::size_t>(n) * d.p, 0.0);
        for (int method : {0, 1}) {
            const std::vector<double> got = run(f.linear, d, method, f.work_per_var, zeros);
            const std::vector<double> walk = run(f.literal, d, method, f.work_per_var, zeros);
            const std::vector<double> want =
                run(f.literal, censored, method, f.work_per_var, zeros);
            const Difference diff = compare(got, want, n, d.p);
            EXPECT_TRUE(diff.finite) << f.name << " method " << method;
            EXPECT_LE(diff.column, 1e-10) << f.name << " method " << method;
            const Difference walk_diff = compare(walk, want, n, d.p);
            EXPECT_TRUE(walk_diff.finite) << f.name << " method " << method;
            EXPECT_LE(walk_diff.column, 1e-10) << f.name << " method " << method;
            // And later risk sets of agscore do carry weight.
            if (f.counting) {
                bool later = false;
                for (int k = 0; k < n; ++k)
                    later |= event[k] == 1 && stop[k] > 5 && censored.weights[k] > 0;
                EXPECT_TRUE(later);
            }
        }
    }
}

}  // namespace

namespace {

// The residuals see the covariates only through x - mean: shifted by 10^3,
// the linear routines give the residuals of the unshifted data (from the
// walk, where nothing is shifted) to about 1e-13 of the largest residual,
// their centring removing the shift.
TEST(ScoreLinear, ShiftedCovariatesGiveTheUnshiftedResiduals) {
    for (const Family &f : kFamilies) {
        Case c{"shift", 400, 4, 2, 0.0, 18.420680743952367, 0.2, 12};
        const Data d = make_data(c, f.counting, 2024u);
        Data shifted = d;
        for (double &v : shifted.covar) v += 1e3;
        const std::vector<double> zeros(static_cast<std::size_t>(d.n) * d.p, 0.0);
        for (int method : {0, 1}) {
            const std::vector<double> want = run(f.literal, d, method, f.work_per_var, zeros);
            const Difference linear =
                compare(run(f.linear, shifted, method, f.work_per_var, zeros), want, d.n, d.p);
            const Difference walk =
                compare(run(f.literal, shifted, method, f.work_per_var, zeros), want, d.n, d.p);
            EXPECT_LE(linear.column, 1e-12) << f.name << " method " << method;
            std::printf("[ shift    ] %-8s method %d: linear %.2e (walk %.2e) of the unshifted walk\n",
                        f.name, method, linear.column, walk.column);
        }
    }
}

}  // namespace
