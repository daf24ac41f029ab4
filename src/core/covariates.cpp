#include "covariates.h"

#include <cstddef>

namespace quorvan {

void column_means(const double *covar, int n_obs, int n_var, double *means) {
    if (n_obs < 1) return;
    for (int i = 0; i < n_var; ++i) {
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

}  // namespace quorvan
