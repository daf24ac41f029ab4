// The risk sets of (start, stop] data in the single order (strata as
// contiguous runs, within a stratum ascending stop, events before censorings
// at equal stop), built for all event times of a stratum in one sweep by
// decreasing time instead of one forward scan per time.
//
// Within a stratum of rows a .. b - 1 the distinct event times t_0 < ... <
// t_{T-1} are those of the rows with a nonzero event code; group[j] is the
// first event row of t_j (under the order, the first row that stops at t_j).
// Row k is at risk at t_j when start_k < t_j <= stop_k: from the time lo_k,
// the first event time after its start (a search), to hi_k, the last
// event time at or before its stop. The rows with hi_k = j are exactly rows
// group[j] .. group[j + 1] - 1, so the sweep at t_j first lets the rows with
// lo_k = j + 1 leave, then lets rows group[j] .. group[j + 1] - 1 that are at
// risk at t_j enter, and then hands the risk set to the routine. Every row
// with lo_k = j + 1 entered before: its hi_k >= lo_k. So a routine may keep
// what leaves at t_j as sums by lo (bucket sums, filled as rows enter, read
// in order of j: no row is visited twice) or keep the rows themselves by lo
// (RowStash).
// Each row enters and leaves once. The searches go through buckets of equal
// width over the event times (count_each_at_or_before): about constant time
// per row when the times spread evenly, at worst a binary search over all of
// them, so the sweep costs n log T at most. They are done first, all rows of
// the stratum in a batch (lo by row in EventTimes::lo), so the sweep may
// look ahead at them.
//
// Scratch from R's transient allocator, O(n), but the stash's slots, which
// its caller hands it; every value is plain data, so a jump out of the sweep
// (an interrupt) leaves nothing to destroy.
#ifndef QUORVAN_EVENT_TIME_SWEEP_H
#define QUORVAN_EVENT_TIME_SWEEP_H

#include "../core/compensated.h"
#include "../core/host.h"
#include "../core/prefetch.h"

#include <cstddef>

namespace quorvan {

struct EventTimes {
    int count;     // T of the current stratum
    double *time;  // t_0 < ... < t_{T-1}
    int *group;    // group[j]: first event row of t_j; group[T]: the stratum's end
    int *lo;       // lo[k]: the first event time after start_k, by row (the sweep's)
    long since_check;  // rows swept since the last interrupt check
};

// The arrays of an EventTimes for up to `times` event times (and the
// stratum's end) and `rows` rows, laid out by `at` (a ScratchLayout or a
// PackedLayout).
template <class Layout>
EventTimes event_times_in(Layout &at, std::size_t times, std::size_t rows) {
    return EventTimes{0, at.template take<double>(times), at.template take<int>(times),
                      at.template take<int>(rows), 0};
}

// Scratch for strata of up to n rows (of n rows in all).
inline EventTimes event_times_scratch(int n) {
    const std::size_t len = static_cast<std::size_t>(n) + 1;
    return EventTimes{0, reinterpret_cast<double *>(R_alloc(len, sizeof(double))),
                      reinterpret_cast<int *>(R_alloc(len, sizeof(int))),
                      reinterpret_cast<int *>(R_alloc(len, sizeof(int))), 0};
}

// The rows that leave at each time, as the rows themselves: those in the
// risk set that are to leave it before the stratum ends (lo_k > 0), kept as
// they entered, their values (whatever a routine takes out of its sums) in
// slots of `width` doubles, the first of them the link to the next slot of
// the same lo, and the slots of one lo linked from head[lo]. The rows that
// leave stand anywhere in the data: reading their values back from the
// columns would fetch a line of memory per column, a slot is one or two. A
// slot given back is the next one taken, so the stash holds as many slots
// as rows wait to leave at once (most_waiting) and the slots in use stay
// near the caches.
struct RowStash {
    int width;   // doubles per slot: the link, then the row's values
    double *slots;
    int *head;   // head[lo]: the last slot of lo taken, or -1 (T + 1 entries)
    int given;   // the last slot given back, or -1
    int unused;  // the first slot never taken

    int link(int s) const {
        return static_cast<int>(slots[static_cast<std::ptrdiff_t>(s) * width]);
    }
    void set_link(int s, int to) {
        slots[static_cast<std::ptrdiff_t>(s) * width] = static_cast<double>(to);
    }
    double *values(int s) const { return slots + static_cast<std::ptrdiff_t>(s) * width + 1; }

    // No row waits, at the times 0 .. T of a stratum.
    void clear(int T) {
        for (int j = 0; j <= T; ++j) head[j] = -1;
        given = -1;
        unused = 0;
    }
    // The values of a row that leaves at lo go to the place returned.
    double *enter(int lo) {
        int s = given;
        if (s >= 0)
            given = link(s);
        else
            s = unused++;
        set_link(s, head[lo]);
        head[lo] = s;
        return values(s);
    }
    // Each row of lo, the last to enter first, to f(values), its slot given
    // back; the slot of the next one is fetched while f runs.
    template <class F>
    void leave(int lo, F &&f) {
        for (int s = head[lo]; s >= 0;) {
            const int after = link(s);
            if (after >= 0) {
                const double *next = values(after) - 1;
                prefetch(next);
                prefetch(next + width - 1);
            }
            f(values(s));
            set_link(s, given);
            given = s;
            s = after;
        }
    }
};

// The rows that leave at each time, as sums: by lo, width compensated sums
// side by side (the rows' risk, then whatever terms a routine keeps with
// it) and how many of the rows have a positive risk, filled as the rows
// enter and taken out of the running sums at once when the sweep passes lo.
struct LeavingSums {
    int width;
    Compensated *sums;  // at lo * width
    int *positive;

    Compensated *at(int lo) const { return sums + static_cast<std::ptrdiff_t>(lo) * width; }
    // Nothing to leave at times 0 .. T.
    void clear(int T) const {
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(T + 1) * width; ++i)
            sums[i] = Compensated{0, 0};
        for (int i = 0; i <= T; ++i) positive[i] = 0;
    }
    // A row of risk r that leaves at lo; its terms go to at(lo) + 1 ...
    Compensated *enter(int lo, double r) const {
        Compensated *out = at(lo);
        add(out[0], r);
        positive[lo] += r > 0;
        return out;
    }
    // Fetches the sums that enter(lo, .) will write.
    void ahead(int lo) const {
        const char *first = reinterpret_cast<const char *>(at(lo));
        const char *last = reinterpret_cast<const char *>(at(lo + 1)) - 1;
        for (const char *c = first; c <= last; c += 64) prefetch_for_write(c);
        prefetch_for_write(last);
        prefetch_for_write(positive + lo);
    }
    // The rows that leave at lo out of the risk total, its count of positive
    // risks and its width - 1 terms.
    void take_out(int lo, Compensated &total, int &positive_total, Compensated *terms) const {
        const Compensated *out = at(lo);
        subtract(total, out[0]);
        positive_total -= positive[lo];
        for (int j = 1; j < width; ++j) subtract(terms[j - 1], out[j]);
    }
};

// Sums for times 0 .. slots - 1, laid out by `at` (a ScratchLayout or a
// PackedLayout).
template <class Layout>
LeavingSums leaving_sums_in(Layout &at, std::size_t slots, int width) {
    Compensated *sums = at.template take<Compensated>(slots * static_cast<std::size_t>(width));
    return LeavingSums{width, sums, at.template take<int>(slots)};
}

// Sums for times 0 .. slots - 1.
inline LeavingSums leaving_sums_scratch(std::size_t slots, int width) {
    return LeavingSums{width,
                       reinterpret_cast<Compensated *>(R_alloc(slots * width, sizeof(Compensated))),
                       reinterpret_cast<int *>(R_alloc(slots, sizeof(int)))};
}

// One past the last row of the stratum that starts at row a: the first row
// from a on whose marker is 1 ends it, or the last row of the data.
inline int stratum_end(const int *strata, int a, int n) {
    int k = a;
    while (k < n - 1 && strata[k] != 1) ++k;
    return k + 1;
}

// The event times of rows a .. b - 1 (event codes of any numeric type).
template <class Code>
void find_event_times(const double *stop, const Code *event, int a, int b, EventTimes &et) {
    int c = 0;
    for (int k = a; k < b; ++k) {
        if (event[k] == 0) continue;
        if (c > 0 && et.time[c - 1] == stop[k]) continue;
        et.time[c] = stop[k];
        et.group[c] = k;
        ++c;
    }
    et.count = c;
    et.group[c] = b;
}

// The number of the ascending values t[0 .. len - 1] at or before x (the
// index of the first one after it). The halving takes its step by a
// selection, not a branch: the comparisons of nearby rows do not predict
// one another, and a mispredicted branch per halving would cost more than
// the search.
inline int count_at_or_before(const double *t, int len, double x) {
    if (len <= 0) return 0;
    const double *base = t;
    while (len > 1) {
        const int half = len / 2;
        base = base[half] <= x ? base + half : base;
        len -= half;
    }
    return static_cast<int>(base - t) + (*base <= x);
}

// out[i] = count_at_or_before(t, len, x[i]) for i = 0 .. count - 1, the
// same numbers found several at a time: the halving steps of one search
// depend on one another, those of different searches do not, so a batch of
// searches in step keeps that many reads of t under way at once instead of
// one.
inline void batched_counts_at_or_before(const double *t, int len, const double *x, int count,
                                        int *out) {
    constexpr int batch = 8;
    int i = 0;
    if (len > 0) {
        for (; i + batch <= count; i += batch) {
            const double *base[batch];
            for (int b = 0; b < batch; ++b) base[b] = t;
            for (int left = len; left > 1;) {
                const int half = left / 2;
                for (int b = 0; b < batch; ++b)
                    base[b] = base[b][half] <= x[i + b] ? base[b] + half : base[b];
                left -= half;
            }
            for (int b = 0; b < batch; ++b)
                out[i + b] = static_cast<int>(base[b] - t) + (*base[b] <= x[i + b]);
        }
    }
    for (; i < count; ++i) out[i] = count_at_or_before(t, len, x[i]);
}

// The ascending values t[0 .. len - 1] cut into len buckets of equal width
// from t[0] to t[len - 1]: bucket(v) takes (v - t[0]) * scale to an index,
// monotone in v whatever the values (with scale infinite, after a tiny span,
// or 0 as well), so every value in a bucket before v's is at or before v and
// every value in a bucket after it is after v. start[j] of the values lie in
// the buckets before bucket j.
struct TimeBuckets {
    int count;
    double first, scale;
    const int *start;  // count + 1 entries

    int bucket(double v) const {
        const double f = (v - first) * scale;
        return f >= 0 ? (f < count ? static_cast<int>(f) : count - 1) : 0;  // NaN: 0
    }
    // count_at_or_before(t, len, x): the values of the buckets before x's,
    // and those at or before x in its own bucket, found by a search of that
    // bucket alone (about one value when the values spread evenly, never
    // more than all of them).
    int at_or_before(const double *t, double x) const {
        const int j = bucket(x);
        return start[j] + count_at_or_before(t + start[j], start[j + 1] - start[j], x);
    }
};

// The buckets of t, start from R's transient allocator.
inline TimeBuckets time_buckets(const double *t, int len) {
    int *start = reinterpret_cast<int *>(R_alloc(static_cast<std::size_t>(len) + 1, sizeof(int)));
    const double span = t[len - 1] - t[0];
    // One bucket for all when the values do not spread (no division by 0).
    const TimeBuckets tb{len, t[0], span > 0 ? len / span : 0, start};
    for (int j = 0; j <= len; ++j) start[j] = 0;
    for (int i = 0; i < len; ++i) ++start[tb.bucket(t[i]) + 1];
    for (int j = 0; j < len; ++j) start[j + 1] += start[j];
    return tb;
}

// out[i] = count_at_or_before(t, len, x[i]) for i = 0 .. count - 1. A long
// list (of one value per event time, it outgrows the caches with the data)
// is searched through its buckets, in constant time per value when the
// values spread evenly; a short one by the batched searches.
inline void count_each_at_or_before(const double *t, int len, const double *x, int count,
                                    int *out) {
    constexpr int shortest_bucketed = 64;
    if (len < shortest_bucketed || count < shortest_bucketed) {
        batched_counts_at_or_before(t, len, x, count, out);
        return;
    }
    const TimeBuckets tb = time_buckets(t, len);
    for (int i = 0; i < count; ++i) out[i] = tb.at_or_before(t, x[i]);
}

// lo_k for the rows from..b - 1 into et.lo[k]: the index of the first event
// time after start_k.
inline void first_times_after(const double *start, int from, int b, EventTimes &et) {
    count_each_at_or_before(et.time, et.count, start + from, b - from, et.lo + from);
}

// lo_k of every row (et.lo), stratum by stratum (rows 0 .. n - 1 in all), and
// the most rows that wait in the risk set of one stratum to leave it (lo_k >
// 0) at once: the slots a RowStash needs. Such a row enters at its own time j
// and leaves right after time lo_k - 1: with change[j] the rows that enter
// at j less those that leave right after j (change: T entries of the
// stratum with the most), the rows that wait at time j are the sum of
// change over the times from j on.
template <class Code>
int first_times_and_most_waiting(int n, const double *start, const double *stop,
                                 const Code *event, const int *strata, EventTimes &et,
                                 int *change) {
    int most = 0;
    for (int a = 0; a < n;) {
        const int b = stratum_end(strata, a, n);
        find_event_times(stop, event, a, b, et);
        first_times_after(start, et.group[0], b, et);
        const int T = et.count;
        for (int j = 0; j < T; ++j) change[j] = 0;
        for (int j = 0; j < T; ++j)
            for (int k = et.group[j]; k < et.group[j + 1]; ++k) {
                const int lo = et.lo[k];
                if (lo > 0 && lo <= j) {
                    ++change[j];
                    --change[lo - 1];
                }
            }
        for (int j = T - 1, waiting = 0; j >= 0; --j) {
            waiting += change[j];
            most = waiting > most ? waiting : most;
        }
        a = b;
    }
    return most;
}

// One past the last row of time j's tied group: its rows from group[j] on
// while stop equals t_j, ending also at the stratum's end b.
inline int group_end(const double *stop, const EventTimes &et, int j, int b) {
    int q = et.group[j] + 1;
    while (q < b && stop[q] == et.time[j]) ++q;
    return q;
}

// The sweep over the event times of rows a .. b - 1 (find_event_times done):
// leave(j + 1) takes the rows with lo_k = j + 1 out of the risk set, enter(k,
// lo_k) puts row k in, at_time(j) sees the risk set of t_j. Times go from the
// last to the first (no row has lo_k = T: none leaves before the last time).
// ahead(k, lo_k) is told of the rows of t_{j-1}'s group before those of t_j
// enter: a routine that keeps sums by lo may fetch them then, since the rows
// of a time have their lo anywhere before it.
//
// sweep_found_times is the sweep with the lo_k found before
// (first_times_after).
template <class Enter, class Leave, class AtTime, class Ahead>
void sweep_found_times(int b, EventTimes &et, Enter &&enter, Leave &&leave, AtTime &&at_time,
                       Ahead &&ahead) {
    const int T = et.count;
    for (int j = T - 1; j >= 0; --j) {
        if (j + 1 < T) leave(j + 1);
        const int end = j + 1 < T ? et.group[j + 1] : b;
        if (j > 0)
            for (int k = et.group[j - 1]; k < et.group[j]; ++k)
                if (et.lo[k] < j) ahead(k, et.lo[k]);
        for (int k = et.group[j]; k < end; ++k) {
            const int lo = et.lo[k];
            if (lo > j) continue;  // its interval holds no event time
            enter(k, lo);
        }
        at_time(j);
        et.since_check += end - et.group[j] + 1;
        if (et.since_check >= (1L << 16)) {
            et.since_check = 0;
            R_CheckUserInterrupt();
        }
    }
}

template <class Enter, class Leave, class AtTime, class Ahead>
void sweep_event_times(const double *start, int b, EventTimes &et, Enter &&enter, Leave &&leave,
                       AtTime &&at_time, Ahead &&ahead) {
    first_times_after(start, et.group[0], b, et);
    sweep_found_times(b, et, enter, leave, at_time, ahead);
}

template <class Enter, class Leave, class AtTime>
void sweep_event_times(const double *start, int b, EventTimes &et, Enter &&enter, Leave &&leave,
                       AtTime &&at_time) {
    sweep_event_times(start, b, et, enter, leave, at_time, [](int, int) {});
}

}  // namespace quorvan

#endif
