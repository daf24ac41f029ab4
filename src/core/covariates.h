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

}  // namespace quorvan

#endif
