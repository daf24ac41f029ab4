// Martingale residuals of a fitted Cox model: event_k - risk_k times the sum of
// the hazard increments of the event times at which k is at risk (the event
// increment h_d at k's own event time, h at the others).
//
//   coxmart  right-censored data by stratum and ascending time: one backward
//            pass parks each tied group's risk total, one forward pass walks
//            the groups with the cumulative hazard.
//   agmart   (start, stop] data in one order (by stratum, ascending stop,
//            events before censorings at equal stop): the risk totals of a
//            stratum's event times come from one sweep by decreasing time
//            (event_time_sweep.h); each row then takes the sum of the
//            increments strictly inside its interval as a difference of
//            prefix sums over the event times (its start found through the
//            sweep's buckets of the times), plus the increment of its own
//            stop time. n log T at most.
//   agmart2  (start, stop] data from two index orders, read through records
//            of the observations laid out once per call: a walk by
//            decreasing stop keeps the risk total by addition and removal
//            and lists each event time and its increments, with prefix sums
//            over the list. An observation's record notes the list's length
//            when it enters the risk set and when it leaves (or its stratum
//            ends); it takes the increments listed between, which are those
//            of the event times in its interval (its own stop time's first),
//            as a difference of prefix sums, in one pass over the records
//            once the walk is done. Linear in n_obs.
//
// Arithmetic. agmart's risk total is a running sum that rows enter and leave,
// and the prefix sums are differenced: with risk scores spanning many orders
// of magnitude plain sums would leave only their rounding, so both are
// compensated (two-sum) sums, and the residual event - risk * H is formed
// with one rounding from the compensated H. A risk set without a row of
// positive risk x weight (decided by a count, never by a difference of sums)
// has no defined increment (0 / 0): its event time contributes exactly 0,
// and nothing undefined enters a prefix sum, where it would reach every later
// row. agmart2 keeps its walk's plain running total as defined, with the same
// count deciding an empty risk set.
//
// Rows of weight 0 are observers: they add nothing to any risk total and are
// none of their time's d events (d, W, E and the Efron numbering run over
// the rows of positive weight), so the increments are those of the data
// without them. Their own residual is still event - risk * (hazard sum),
// where an observer's event takes the full increment h at its own time, as
// a censoring there would.
//
// coxmart uses no memory beyond the caller's vectors; agmart takes O(n)
// scratch from R's transient allocator, agmart2 takes its own for the call
// (core/scratch.h), given back when it ends. None checks its preconditions.
#include "../core/compensated.h"  // first: it turns off contraction for this file

#include "quorvan.h"
#include "../core/hazard.h"
#include "../core/host.h"
#include "../core/scratch.h"
#include "event_time_sweep.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

using namespace quorvan;

namespace {

// ------------------------------------------------------------------ coxmart

// The backward pass: each tied group's risk total (its members and all later
// observations of the stratum) is parked at its first member, 0 at the other
// members. Returns the last total, that of the first stratum.
double park_group_risk_totals(int n, const double *time, const int *strata, const double *risk,
                              const double *weights, double *resid) {
    double total = 0;
    for (int k = n - 1; k >= 0; --k) {
        if (strata[k] == 1) total = 0;
        total += risk[k] * weights[k];
        const bool starts_group = k == 0 || strata[k - 1] == 1 || time[k - 1] != time[k];
        resid[k] = starts_group ? total : 0;
    }
    return total;
}

// The forward pass over the tied groups with the cumulative hazard H of the
// stratum. Each member's residual subtracts H through its own group.
void subtract_cumulative_hazard(int n, bool efron, const double *time, const int *event,
                                const int *strata, const double *risk, const double *weights,
                                double denom, double *resid) {
    double cumhaz = 0;
    double d_weight = 0, d_risk = 0;  // W and E of the current group
    int d = 0;
    int first = 0;  // first member of the current group
    for (int k = 0; k < n; ++k) {
        // A parked 0 cannot be told from a member's 0: such a group keeps the
        // previous group's denominator.
        if (resid[k] != 0) denom = resid[k];
        resid[k] = event[k];
        if (weights[k] != 0) {  // a row of weight 0 is none of the group's events
            d += event[k];
            d_weight += event[k] * weights[k];
            d_risk += event[k] * risk[k] * weights[k];
        }

        const bool ends_group = strata[k] == 1 || time[k + 1] != time[k];
        if (!ends_group) continue;

        if (d < 2 || !efron) {
            // Breslow path (also every group with a single event). A group
            // without events is no event time and adds nothing.
            if (d > 0) cumhaz += d_weight / denom;
            for (int i = first; i <= k; ++i) resid[i] -= risk[i] * cumhaz;
        } else {
            // Efron path: the fraction is e / d whatever the method value.
            double cumhaz_event = cumhaz;
            add_hazard_terms(d, 1.0, denom, d_risk, d_weight / d, cumhaz, cumhaz_event);
            for (int i = first; i <= k; ++i) {
                if (event[i] == 0)
                    resid[i] = -risk[i] * cumhaz;
                else if (weights[i] == 0)  // an observer: the full increment
                    resid[i] -= risk[i] * cumhaz;
                else
                    resid[i] -= risk[i] * cumhaz_event;
            }
        }
        first = k + 1;
        d = 0;
        d_weight = d_risk = 0;
        if (strata[k] == 1) cumhaz = 0;
    }
}

// ------------------------------------------------------------------- agmart

struct Increment {
    double h = 0;   // for those at risk without an event at t
    double hd = 0;  // for the events at t
};

// The increments of an event time from its risk total, a count of its rows
// with positive risk x weight, and its tied group (rows first .. end - 1):
// the events among them give d, W and E, added in increasing row order.
Increment tied_increments(int first, int end, double t, double m, int positive,
                          const Compensated &total, const double *stop, const int *event,
                          const double *risk, const double *weights) {
    double d_weight = 0, d_risk = 0;
    int d = 0;
    for (int k = first; k < end; ++k) {
        if (stop[k] == t && event[k] == 1 && weights[k] != 0) {
            ++d;
            d_weight += weights[k];
            d_risk += risk[k] * weights[k];
        }
    }
    Increment inc;
    // No weight at risk: 0 / 0, no increment.
    if (d > 0 && positive > 0)
        add_hazard_terms(d, m, value(total), d_risk, d_weight / d, inc.h, inc.hd);
    return inc;
}

// Prefix sums over the increments h[0 .. c - 1] of a stratum's event times:
// prefix[w] the compensated sum of the finite ones before w, undefined[w] the
// number of the others before w. An increment that is not finite (a
// denominator R - f E of 0 or below 0 with a doubled fraction, an overflow)
// stays out of the sums, where it would reach every row with a later
// interval; the few rows at risk at it take their increments one by one.
// The prefix sum and count through an increment v, from those before it.
inline void extend_prefix(const Compensated &before, int undefined_before, double v,
                          Compensated &after, int &undefined_after) {
    after = before;
    undefined_after = undefined_before;
    if (std::isfinite(v))
        add(after, v);
    else
        ++undefined_after;
}

void build_prefix(const double *h, int c, Compensated *prefix, int *undefined) {
    prefix[0] = Compensated{0, 0};
    undefined[0] = 0;
    for (int w = 0; w < c; ++w)
        extend_prefix(prefix[w], undefined[w], h[w], prefix[w + 1], undefined[w + 1]);
}

// The increments h[from] .. h[to - 1] as the prefix sums over them give them:
// the compensated sums before `from` and before `to`, and whether all of
// them are finite (the counts of the others before both ends are equal).
struct Span {
    const Compensated &before_from;
    const Compensated &before_to;
    bool finite;
};

Span span(const Compensated *prefix, const int *undefined, std::size_t from, std::size_t to) {
    return Span{prefix[from], prefix[to], undefined[to] == undefined[from]};
}

// resid - risk * (h[from] + ... + h[to - 1]): with one rounding from the
// prefix sums, or, when one of them is not finite, subtracted one by one in
// the order of the list as the walk does.
double subtract_increments(double resid, double risk, const double *h, std::size_t from,
                           std::size_t to, const Span &sums) {
    if (!sums.finite) {
        for (std::size_t w = from; w < to; ++w) resid -= h[w] * risk;
        return resid;
    }
    return -product_minus(risk, difference(sums.before_to, sums.before_from), compensated(resid));
}

// resid - risk * (own + h[from] + ... + h[to - 1]), own the increment of a
// row's own stop time: with one rounding from the prefix sums, or, when one
// of them is not finite, one by one in the order of the routine's walk, which
// subtracts own before the others (own_first, agmart2) or after them
// (agmart).
inline double subtract_increments_and_own(double resid, double risk, double own, bool own_first,
                                          const double *h, std::size_t from, std::size_t to,
                                          const Span &sums) {
    if (!sums.finite || !std::isfinite(own)) {
        if (own_first) return subtract_increments(resid - risk * own, risk, h, from, to, sums);
        return subtract_increments(resid, risk, h, from, to, sums) - own * risk;
    }
    Compensated hazard = difference(sums.before_to, sums.before_from);
    add(hazard, own);
    return -product_minus(risk, hazard, compensated(resid));
}

// What leaves agmart's risk set at each event time, by the index lo of the
// first event time after a row's start: its risk x weight total and its rows
// of positive risk x weight, summed as the rows enter.
struct Leaving {
    LeavingSums sums;  // of width 1
    int *lo;         // lo of each row, or T when no event time lies in its interval
    int *undefined;  // build_prefix's count of increments that are not finite
};

// The residuals of one stratum, rows a .. b - 1, its event times found.
// h and hd (T values each) receive the increments, prefix (T + 1 values) the
// compensated prefix sums of h.
void agmart_stratum(int b, double m, const double *start, const double *stop, const int *event,
                    const double *risk, const double *weights, EventTimes &et, Leaving leaving,
                    double *h, double *hd, Compensated *prefix, double *resid) {
    leaving.sums.clear(et.count);
    for (int k = et.group[0]; k < b; ++k) leaving.lo[k] = et.count;
    Compensated total{0, 0};  // R of the sweep
    int positive = 0;
    sweep_event_times(
        start, b, et,
        [&](int k, int lo) {
            const double v = risk[k] * weights[k];
            leaving.lo[k] = lo;
            add(total, v);
            positive += v > 0;
            leaving.sums.enter(lo, v);
        },
        [&](int lo) { leaving.sums.take_out(lo, total, positive, nullptr); },
        [&](int j) {
            const Increment inc =
                tied_increments(et.group[j], group_end(stop, et, j, b), et.time[j], m, positive,
                                total, stop, event, risk, weights);
            h[j] = inc.h;
            hd[j] = inc.hd;
        });

    const int T = et.count;
    build_prefix(h, T, prefix, leaving.undefined);
    // Rows group[j] .. group[j + 1] - 1 stop at or after t_j and before t_{j+1}:
    // the increments inside their interval, then that of t_j (hd for an event
    // at t_j, h otherwise), last as in the walk.
    for (int j = 0; j < T; ++j) {
        for (int k = et.group[j]; k < et.group[j + 1]; ++k) {
            const int lo = leaving.lo[k];
            if (lo > j) continue;  // no event time inside its interval
            const double e = event[k];
            if (stop[k] != et.time[j]) {
                resid[k] = subtract_increments(e, risk[k], h, lo, j + 1,
                                               span(prefix, leaving.undefined, lo, j + 1));
                continue;
            }
            const double own = event[k] == 1 && weights[k] != 0 ? hd[j] : h[j];
            resid[k] = subtract_increments_and_own(e, risk[k], own, false, h, lo, j,
                                                   span(prefix, leaving.undefined, lo, j));
        }
    }
}

// ------------------------------------------------------------------ agmart2

// Where an observation's increments begin once the walk has taken it into
// the risk set: the list index of the first event time it takes (the list's
// length when it entered: every time listed later is at or before its stop),
// whether it takes h_d there (a member of its stop time's tied group with a
// weight) rather than h, and its event code.
struct Entry {
    unsigned first;
    unsigned own_hd : 1;
    unsigned event : 1;
};

// What the walk keeps of one observation, in one record of 32 bytes on a
// 32-byte boundary (so within one cache line): its start and risk, its stop
// until it enters the risk set and its Entry from then on, its weight until
// it leaves and from then on the list's length when it left (or its stratum
// ended), where its increments end.
struct Observation {
    double start;
    union {
        double stop;  // until it enters
        Entry entry;  // from then on
    };
    double risk;
    union {
        double weight;  // until it leaves (or its stratum ends)
        unsigned last;  // from then on
    };
};
static_assert(sizeof(Observation) == 32, "a record fills half a cache line");

// The event times the walk has listed, stratum after stratum (each
// stratum's in decreasing order, after an entry that begins it), as the
// residuals read them: one entry of 32 bytes on a 32-byte boundary (so within
// one cache line) per time, with the compensated sum of the finite increments
// h of the stratum's times listed before it, the count of the others, and
// its h_d.
struct Listed {
    Compensated before;
    double hd;
    int undefined;
};
static_assert(sizeof(Listed) == 32, "an entry fills half a cache line");

// The scratch of one call, in two blocks (each one that the C library's
// allocator can keep for the next call up to a size, where one block of both
// would already be handed back to the system): n records on a 32-byte
// boundary (one spare record's room to move to it) and the event codes as
// bits, one per observation; the entries of up to `listed` times on a 32-byte
// boundary and their increments h.
std::size_t records_bytes(int n) {
    return (static_cast<std::size_t>(n) + 1) * sizeof(Observation) +
           (static_cast<std::size_t>(n) + 63) / 64 * sizeof(std::uint64_t);
}
std::size_t lists_bytes(std::size_t listed) {
    return (listed + 2) * (sizeof(Listed) + sizeof(double));
}

// The first place of a block of scratch on a 32-byte boundary.
void *aligned_32(void *scratch) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(scratch);
    return static_cast<char *>(scratch) + (32 - at % 32) % 32;
}

// The walk and the removals go through the orders to records anywhere in
// memory, and ask the cache for a record this many steps ahead while they
// handle the current one.
constexpr int kAhead = 32;

// The event codes, one bit per observation, read with the walk's order by
// stop from a few hundred kilobytes instead of an int anywhere in memory.
struct EventBits {
    std::uint64_t *words;

    bool operator[](int k) const { return (words[k >> 6] >> (k & 63)) & 1; }
};

// The list of the times the walk has listed: their entries and increments h,
// with the prefix sums over a stratum's h, which grow as the list does, and
// each stratum's h and times also in the caller's work.
struct EventList {
    Listed *at;    // at[c] ends the list
    double *h;     // of each listed time
    double *work;  // h of the stratum's times, then their times (N values each)
    int n_events;      // N
    std::size_t c;     // the entries listed
    std::size_t base;  // the entry that begins the stratum

    // A new stratum: an entry of its own begins its list.
    void begin_stratum(std::size_t at_entry) {
        c = base = at_entry;
        at[c].before = Compensated{0, 0};
        at[c].undefined = 0;
    }

    void append(double t, const Increment &inc) {
        work[c - base] = inc.h;
        work[n_events + c - base] = t;
        h[c] = inc.h;
        at[c].hd = inc.hd;
        extend_prefix(at[c].before, at[c].undefined, inc.h, at[c + 1].before,
                      at[c + 1].undefined);
        ++c;
    }

    // Asks the cache for the entries that an observation's residual reads.
    void prefetch_for(const Observation &ob) const {
        prefetch(at + ob.entry.first);
        prefetch(at + ob.last);
    }

    Span span(std::size_t from, std::size_t to) const {
        return Span{at[from].before, at[to].before, at[to].undefined == at[from].undefined};
    }

    // The residual of an observation that the walk has taken in and out of
    // the risk set: event - risk x the increments listed between, which are
    // those of the event times in its interval, its own stop time's first.
    // The sum comes with one rounding from the prefix sums; one of the
    // increments that is not finite makes them subtracted one by one in the
    // order of the walk (its own first).
    double residual(const Observation &ob) const {
        const Entry entry = ob.entry;
        const double e = entry.event;
        const std::size_t from = entry.first, to = ob.last;
        if (from >= to) return e;
        if (!entry.own_hd) return subtract_increments(e, ob.risk, h, from, to, span(from, to));
        return subtract_increments_and_own(e, ob.risk, at[from].hd, true, h, from + 1, to,
                                           span(from + 1, to));
    }
};

// The number of events.
int count_events(int n, const int *event) {
    int n_events = 0;
    for (int k = 0; k < n; ++k) n_events += event[k];
    return n_events;
}

// The number of strata.
int count_strata(int n, const int *strata_end) {
    int s = 0;
    while (strata_end[s] < n) ++s;
    return s + 1;
}

// The observations' records and their event codes' bits.
void load_observations(int n, const double *start, const double *stop, const int *event,
                       const double *risk, const double *weights, Observation *obs,
                       EventBits events) {
    for (int k = 0; k < n; ++k) {
        obs[k].start = start[k];
        obs[k].stop = stop[k];
        obs[k].risk = risk[k];
        obs[k].weight = weights[k];
    }
    for (int w = 0; w < (n + 63) / 64; ++w) {
        std::uint64_t bits = 0;
        const int first = 64 * w, count = n - first < 64 ? n - first : 64;
        for (int b = 0; b < count; ++b)
            bits |= static_cast<std::uint64_t>(event[first + b] != 0) << b;
        events.words[w] = bits;
    }
}

// The walk's risk set: its plain running total of risk x weight and the
// count of its observations with a positive one, which decides an empty set.
struct RiskSet {
    double total = 0;
    int positive = 0;

    void enter(const Observation &ob) {
        const double r = ob.risk * ob.weight;
        total += r;
        positive += r > 0;
    }
    void leave(const Observation &ob) {
        const double r = ob.risk * ob.weight;
        total -= r;
        positive -= r > 0;
    }
};

// agmart2 on its records and lists in the call's scratch: the walk by
// decreasing stop notes in each observation's record where its increments
// begin, when it enters the risk set, and where they end, when it leaves
// (or its stratum ends); the residuals then come in one pass over the
// records into resid.
void agmart2_walk(int n, double m, const double *start, const double *stop, const int *event,
                  const int *strata_end, const int *sort_stop, const int *sort_start,
                  const double *risk, const double *weights, double *resid, double *work,
                  int n_events, std::size_t listed, void *records, void *lists) {
    Observation *obs = static_cast<Observation *>(aligned_32(records));
    const EventBits events{reinterpret_cast<std::uint64_t *>(obs + n)};
    load_observations(n, start, stop, event, risk, weights, obs, events);
    Listed *at = static_cast<Listed *>(aligned_32(lists));
    EventList list{at, reinterpret_cast<double *>(at + listed + 1), work, n_events, 0, 0};
    list.begin_stratum(0);

    // The observation at position q of the stop order enters the risk set,
    // taking the increments listed from now on.
    auto enter = [&](int q, bool own_hd) -> const Observation & {
        if (q + kAhead < n) prefetch_for_write(obs + sort_stop[q + kAhead]);
        const int k = sort_stop[q];
        Observation &ob = obs[k];
        ob.entry = Entry{static_cast<unsigned>(list.c), own_hd, events[k]};
        return ob;
    };
    // The observation at place r of the order by start takes no more
    // increments: it leaves the risk set, or its stratum ends.
    auto finish = [&](int r) {
        if (r + 2 * kAhead < n) prefetch_for_write(obs + sort_start[r + 2 * kAhead]);
        obs[sort_start[r]].last = static_cast<unsigned>(list.c);
    };

    // The walk by decreasing stop over the positions p of the stop order,
    // with the place r of the next removal in the order by start.
    int p = 0, r = 0, s = 0;
    int next_check = 0x10000;  // the position of the next look for an interrupt
    RiskSet at_risk;
    while (p < n) {
        if (!events[sort_stop[p]]) {  // a censoring
            at_risk.enter(enter(p, false));
            ++p;
        } else {
            const double t = obs[sort_stop[p]].stop;
            const int end = strata_end[s];

            // The tied group at t joins the risk set: positions p .. q - 1.
            // Every member, event or not, takes h_d at t; one of weight 0
            // is none of its events and takes h.
            double d_weight = 0, d_risk = 0;
            int d = 0;
            int q = p;
            do {
                const Observation &ob = enter(q, obs[sort_stop[q]].weight != 0);
                at_risk.enter(ob);
                if (ob.entry.event == 1 && ob.weight != 0) {
                    ++d;
                    d_risk += ob.risk * ob.weight;
                    d_weight += ob.weight;
                }
                ++q;
            } while (q < end && obs[sort_stop[q]].stop >= t);

            // Those whose start is at or after t leave it, with the
            // increments of the times listed so far, after their start.
            for (; r < end && obs[sort_start[r]].start >= t; ++r) {
                at_risk.leave(obs[sort_start[r]]);
                finish(r);
            }

            // No weight at risk: 0 / 0, no increment.
            Increment inc;
            if (d > 0 && at_risk.positive > 0)
                add_hazard_terms(d, m, at_risk.total, d_risk, d_weight / d, inc.h, inc.hd);
            list.append(t, inc);
            p = q;
        }

        if (p == strata_end[s]) {  // the stratum ends; the next starts empty
            for (; r < p; ++r) finish(r);
            ++s;
            list.begin_stratum(list.c + 1);
            at_risk = RiskSet{};
            r = p;
        }
        if (p >= next_check) {
            R_CheckUserInterrupt();
            next_check = p + 0x10000;
        }
    }
    // Every observation has been taken in and out of the risk set.
    for (int k = 0; k < n; ++k) {
        if (k + kAhead < n) list.prefetch_for(obs[k + kAhead]);
        resid[k] = list.residual(obs[k]);
    }
}

}  // namespace

extern "C" void coxmart(int *n_obs, int *method, double *time, int *event, int *strata,
                        double *risk, double *weights, double *resid) {
    const int n = *n_obs;
    if (n < 1) return;  // outside the contract: touch nothing
    strata[n - 1] = 1;
    const double last_total = park_group_risk_totals(n, time, strata, risk, weights, resid);
    subtract_cumulative_hazard(n, *method != 0, time, event, strata, risk, weights, last_total,
                               resid);
}

extern "C" void agmart(int *n_obs, int *method, double *start, double *stop, int *event,
                       double *risk, double *weights, int *strata, double *resid) {
    const int n = *n_obs;
    if (n < 1) return;  // outside the contract: touch nothing
    const double m = *method;
    strata[n - 1] = 1;
    for (int k = 0; k < n; ++k) resid[k] = event[k];

    // Scratch for the largest stratum: event times, increments, prefix sums.
    EventTimes et = event_times_scratch(n);
    const std::size_t len = static_cast<std::size_t>(n) + 1;
    double *h = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
    double *hd = reinterpret_cast<double *>(R_alloc(len, sizeof(double)));
    Compensated *prefix = reinterpret_cast<Compensated *>(R_alloc(len, sizeof(Compensated)));
    const Leaving leaving{leaving_sums_scratch(len, 1),
                          reinterpret_cast<int *>(R_alloc(len, sizeof(int))),
                          reinterpret_cast<int *>(R_alloc(len, sizeof(int)))};
    for (int a = 0; a < n;) {
        const int b = stratum_end(strata, a, n);
        find_event_times(stop, event, a, b, et);
        if (et.count > 0)
            agmart_stratum(b, m, start, stop, event, risk, weights, et, leaving, h, hd, prefix,
                           resid);
        a = b;
    }
}

extern "C" void agmart2(int *n_obs, int *method, double *start, double *stop, int *event,
                        void * /* spare */, int *strata_end, int *sort_stop, int *sort_start,
                        double *risk, double *weights, double *resid, double *work) {
    const int n = *n_obs;
    if (n < 1) return;
    const int n_events = count_events(n, event);
    // Each stratum's list: an entry that begins it and one per event time.
    const std::size_t listed =
        static_cast<std::size_t>(n_events) + static_cast<std::size_t>(count_strata(n, strata_end));
    auto walk = [&](void *records) {
        auto with_lists = [&](void *lists) {
            agmart2_walk(n, *method, start, stop, event, strata_end, sort_stop, sort_start, risk,
                         weights, resid, work, n_events, listed, records, lists);
        };
        with_scratch(lists_bytes(listed), with_lists);
    };
    with_scratch(records_bytes(n), walk);
}
