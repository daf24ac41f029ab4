// Curve look-up: a finished survival curve (a right-continuous step function
// per stratum, one row per curve time) read at a list of ascending look-up
// times, the same list for every stratum. The value at time x is that of the
// last row whose time is at most x.
//
//   survindex2  for every stratum and look-up time, the 1-based curve row that
//               holds the curve's value there, with a flag for an exact hit
//               and for a time before the stratum's first row.
//   survindex3  the row values themselves in compact entries: running sums of
//               three counts, the number at risk, four double columns, with
//               fixed values before the first time, optional entries after the
//               last time, a start-time cut and per-stratum entry counts.
//
// A stratum begins wherever the label changes from one row to the next. Both
// routines walk the rows once and the look-up times once per stratum. Neither
// allocates nor checks its preconditions, and neither writes outside the
// sizes the caller derives from its data (see the header).
#include "quorvan.h"

namespace {

// ---------------------------------------------------------------- survindex2

// Every element of the n_strata x n_time blocks starts as -1 (no row).
void clear_row_index(long long size, int *row_index) {
    for (long long c = 0; c < size; ++c) row_index[c] = -1;
}

// The walk over the rows. Block s (from 0) starts at s * n_time whatever the
// stratum before it matched, so the position of look-up time p of stratum s
// is s * n_time + p. Every look-up time taken at a row gets its position;
// b is the time of the previous row of the stratum, -1 at its first row, and
// a time between two rows goes to the earlier row only when b > 0.
void index_rows(int n, const double *time, const int *label, int n_time, int n_strata,
                const double *look_time, int *row_index, int *match_flag) {
    int s = 0;      // stratum, from 0
    int p = 0;      // look-up position within the stratum
    double b = -1;  // previous row's time
    for (int i = 0; i < n; ++i) {
        if (i > 0 && label[i] != label[i - 1]) {
            ++s;
            p = 0;
            b = -1;
        }
        if (s >= n_strata) return;  // more strata than the caller sized for
        const long long block = static_cast<long long>(s) * n_time;
        const double e = time[i];
        const int r = i + 1;  // 1-based row number
        for (; p < n_time && look_time[p] <= e; ++p) {
            const double x = look_time[p];
            const long long c = block + p;
            if (x == e) {
                row_index[c] = r;
                match_flag[c] = 2;
            } else if (b > 0) {
                row_index[c] = r - 1;
            } else {
                row_index[c] = r;
                match_flag[c] = 1;
            }
        }
        b = e;
    }
}

// ---------------------------------------------------------------- survindex3

// The output columns of survindex3, one element per look-up entry.
struct Entries {
    int *at_risk, *tally1, *tally2, *tally3;
    double *col1, *col2, *col3, *col4;

    void put(int k, int n_risk, int s1, int s2, int s3, double v1, double v2, double v3,
             double v4) const {
        at_risk[k] = n_risk;
        tally1[k] = s1;
        tally2[k] = s2;
        tally3[k] = s3;
        col1[k] = v1;
        col2[k] = v2;
        col3[k] = v3;
        col4[k] = v4;
    }
};

// The input columns of survindex3, one element per curve row.
struct Rows {
    const double *time;
    const int *label;
    const int *at_risk, *tally1, *tally2, *tally3;
    const double *col1, *col2, *col3, *col4;
};

// The state of the walk: stratum m, its first row, look-up position j within
// it, its matched count and number of entries, entry position k and out_time
// position l (never restarted), the running sums, the previous time h and the
// stratum sentinel t (the first row's time - 1).
struct Walk {
    int m = 0, first = 0, j = 0, matched = 0, stratum_entries = 0, k = 0, l = 0;
    int s1 = 0, s2 = 0, s3 = 0;
    double h = 0, t = 0;
};

// Entry k for look-up time x <= v, taken at row i (time v). A row before
// this one in the stratum is known by its position, not by h > t: where the
// first time less 1 rounds to the first time (times of 2^53 and more) the
// two tests differ, and elsewhere they agree.
void fill_matched_entry(const Rows &in, int i, double x, double v, const Walk &w,
                        const Entries &out) {
    if (x == v) {  // the row's own values
        out.put(w.k, in.at_risk[i], w.s1, w.s2, w.s3, in.col1[i], in.col2[i], in.col3[i],
                in.col4[i]);
    } else if (x > w.h && i > w.first) {  // between the row before and this one
        out.put(w.k, in.at_risk[i], w.s1 - in.tally1[i], w.s2 - in.tally2[i],
                w.s3 - in.tally3[i], in.col1[i - 1], in.col2[i - 1], in.col3[i - 1],
                in.col4[i - 1]);
    } else if (x > w.h) {  // less than one time unit before the first time
        out.put(w.k, in.at_risk[i], 0, 0, 0, 1, 0, 1, 1);
    } else {  // further before the first time (any j)
        out.put(w.k, 0, 0, 0, 0, 1, 0, 1, 1);
    }
}

// After the last row of a stratum (time v): with extend, one entry per
// look-up time after v, holding the row's sums and values with at-risk 0.
// At most n_time entries per stratum in all.
void fill_extension_entries(const Rows &in, int i, double v, int n_time,
                            const double *look_time, Walk &w, const Entries &out) {
    for (int q = 0; q < n_time && w.stratum_entries < n_time; ++q) {
        if (!(look_time[q] > v)) continue;
        out.put(w.k, 0, w.s1, w.s2, w.s3, in.col1[i], in.col2[i], in.col3[i], in.col4[i]);
        ++w.k;
        ++w.stratum_entries;
    }
}

void look_up_rows(int n, const Rows &in, int n_time, const double *look_time,
                  double start_time, bool extend, const Entries &out, int *stratum_count,
                  double *out_time) {
    Walk w;
    for (int i = 0; i < n; ++i) {
        const double v = in.time[i];
        const bool first_of_stratum = i == 0 || in.label[i] != in.label[i - 1];
        if (first_of_stratum) {
            if (i > 0) stratum_count[w.m++] = w.matched;
            w.first = i;
            w.j = w.matched = w.stratum_entries = 0;
            w.s1 = w.s2 = w.s3 = 0;
            w.t = w.h = v - 1;
        } else {
            w.h = in.time[i - 1];  // whether or not that row was ignored
        }
        if (v < start_time) continue;  // below the start time: ignored
        w.s1 += in.tally1[i];
        w.s2 += in.tally2[i];
        w.s3 += in.tally3[i];
        for (; w.j < n_time && look_time[w.j] <= v; ++w.j) {
            const double x = look_time[w.j];
            out_time[w.l] = x;
            ++w.matched;
            fill_matched_entry(in, i, x, v, w, out);
            ++w.k;
            ++w.l;
            ++w.stratum_entries;
        }
        const bool last_of_stratum = i == n - 1 || in.label[i + 1] != in.label[i];
        if (last_of_stratum && extend)
            fill_extension_entries(in, i, v, n_time, look_time, w, out);
    }
    stratum_count[w.m] = w.matched;
}

}  // namespace

extern "C" void survindex2(int *n_rows, double *curve_time, int *curve_strata, int *n_time,
                           double *look_time, int *n_strata, int *row_index,
                           int *match_flag) {
    const int n = *n_rows, nt = *n_time, ns = *n_strata;
    if (nt < 1 || ns < 1) return;
    clear_row_index(static_cast<long long>(ns) * nt, row_index);
    if (n < 1) return;
    index_rows(n, curve_time, curve_strata, nt, ns, look_time, row_index, match_flag);
}

extern "C" void survindex3(int *n_rows, double *curve_time, int *curve_strata, int *n_time,
                           double *look_time, void * /* spare: not read */, int *at_risk,
                           int *tally1, int *tally2, int *tally3, double *col1, double *col2,
                           double *col3, double *col4, int *out_at_risk, int *out_tally1,
                           int *out_tally2, int *out_tally3, double *out_col1,
                           double *out_col2, double *out_col3, double *out_col4,
                           double *start_time, int *extend, int *stratum_count,
                           double *out_time) {
    const int n = *n_rows;
    if (n <= 0) {
        stratum_count[0] = 0;  // the count of one empty stratum
        return;
    }
    const int nt = *n_time > 0 ? *n_time : 0;
    const Rows in{curve_time, curve_strata, at_risk, tally1, tally2, tally3,
                  col1,       col2,         col3,    col4};
    const Entries out{out_at_risk, out_tally1, out_tally2, out_tally3,
                      out_col1,    out_col2,   out_col3,   out_col4};
    look_up_rows(n, in, nt, look_time, *start_time, *extend == 1, out, stratum_count,
                 out_time);
}
