/*
 * Centres covariate columns and recentres extreme offsets before a fit. Centring takes two passes,
 * one for the means and one that subtracts them in place. Both offset routines rely on one
 * per-stratum test that supplies the shift: one applies it in place, the other walks the strata
 * and leaves its input untouched.
 */
#include "covariates.h"
#include "host.h"

#include <cmath>
#include <cstddef>

namespace quorvan {

void column_means(const double *covar, int n_obs, int n_var, double *means) {
    if (n_obs < 1) return;
    // Four columns at a time: each column's sum still runs over its rows in
    // order, while the four additions of a row proceed side by side.
    int i = 0;
    for (; i + 4 <= n_var; i += 4) {
        // Widened before multiplying, since i * n_obs can exceed the range of int on a large
        // block.
        const double *c0 = covar + static_cast<std::ptrdiff_t>(i) * n_obs;
        const double *c1 = c0 + n_obs, *c2 = c1 + n_obs, *c3 = c2 + n_obs;
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (int k = 0; k < n_obs; ++k) {
            s0 += c0[k];
            s1 += c1[k];
            s2 += c2[k];
            s3 += c3[k];
        }
        means[i] = s0 / n_obs;
        means[i + 1] = s1 / n_obs;
        means[i + 2] = s2 / n_obs;
        means[i + 3] = s3 / n_obs;
    }
    // The columns left over from the blocks of four: with n_var = 6, columns 4 and 5.
    for (; i < n_var; ++i) {
        const double *column = covar + static_cast<std::ptrdiff_t>(i) * n_obs;
        double sum = 0;
        for (int k = 0; k < n_obs; ++k) sum += column[k];
        means[i] = sum / n_obs;
    }
}

void center_covariates(double *covar, int n_obs, int n_var, double *means) {
    if (n_obs < 1) return;
    column_means(covar, n_obs, n_var, means);
    for (int i = 0; i < n_var; ++i) {
        double *column = covar + static_cast<std::ptrdiff_t>(i) * n_obs;
        for (int k = 0; k < n_obs; ++k) column[k] -= means[i];
    }
}

namespace {

// Whether the offsets of one stratum need a shift, and by how much; rows of
// weight 0 (when weights are given) do not count.
bool stratum_shift(const double *offset, int length, double &shift,
                   const double *weights = nullptr) {
    int first = 0;
    if (weights)
        while (first < length && weights[first] == 0) ++first;
    // Every row has weight 0, so there is no range to take and shift stays unset.
    if (first == length) return false;
    double low = offset[first], high = offset[first];
    for (int k = first + 1; k < length; ++k) {
        if (weights && weights[k] == 0) continue;
        if (offset[k] < low) low = offset[k];
        if (offset[k] > high) high = offset[k];
    }
    // Offsets from 120 to 140 give 130 and end up within -10 to 10; a range wider than 200 still
    // exceeds the limit afterwards.
    shift = low + (high - low) / 2;
    return std::fabs(low) > offset_shift_limit || std::fabs(high) > offset_shift_limit;
}

}  // namespace

void shift_stratum_offsets(double *offset, int length, const double *weights) {
    double shift = 0;
    if (length < 1 || !stratum_shift(offset, length, shift, weights)) return;
    for (int k = 0; k < length; ++k) offset[k] -= shift;
}

const double *shifted_offsets(const double *offset, int n_obs, const int *strata,
                              const double *weights) {
    double *copy = nullptr;
    // The scan stops at n_obs - 1 without reading its marker; markers 0 1 0 0 give rows 0-1 and
    // 2-3.
    for (int first = 0; first < n_obs;) {
        int last = first;
        while (last < n_obs - 1 && strata[last] != 1) ++last;
        double shift = 0;
        if (stratum_shift(offset + first, last - first + 1, shift,
                          weights ? weights + first : nullptr)) {
            // Copied whole at the first shift, so strata that need none keep their values.
            if (!copy) {
                copy = reinterpret_cast<double *>(S_alloc(n_obs, sizeof(double)));
                for (int k = 0; k < n_obs; ++k) copy[k] = offset[k];
            }
            for (int k = first; k <= last; ++k) copy[k] -= shift;
        }
        first = last + 1;
    }
    return copy ? copy : offset;
}

}  // namespace quorvan
