// Covariate preparation shared by the fits.
#ifndef QUORVAN_COVARIATES_H
#define QUORVAN_COVARIATES_H

namespace quorvan {

// The arithmetic mean of each column of a column-major n_obs x n_var block
// (unweighted, over all observations, summed in increasing index) into means.
// Writes nothing when n_obs < 1.
void column_means(const double *covar, int n_obs, int n_var, double *means);

// Centre each column of a column-major n_obs x n_var block on its arithmetic
// mean (unweighted, over all observations, summed in increasing index) and
// store the means. Writes nothing when n_obs < 1.
void center_covariates(double *covar, int n_obs, int n_var, double *means);

// The partial likelihood does not change when one constant is added to every
// offset of a stratum. Offsets of a stratum whose largest magnitude exceeds
// offset_shift_limit, whose exp() might overflow or underflow, are shifted
// by the midpoint of their range; the others are left exactly as they are.

constexpr double offset_shift_limit = 100;

// Shift the offsets of one stratum, offset[0 .. length - 1], in place; with
// the stratum's case weights given, rows of weight 0 do not count in the
// choice of the shift (as below).
void shift_stratum_offsets(double *offset, int length, const double *weights = nullptr);

// The offsets of n_obs observations in strata marked by a 1 on the last
// observation of each (the end of the data ends one), shifted stratum by
// stratum: offset itself when no stratum needs a shift, otherwise a copy in
// the host's transient memory. With case weights given, rows of weight 0
// take no part in choosing a stratum's shift (they are shifted with it):
// such a row, absent from every risk set, cannot move the others' risks out
// of range.
const double *shifted_offsets(const double *offset, int n_obs, const int *strata,
                              const double *weights = nullptr);

}  // namespace quorvan

#endif
