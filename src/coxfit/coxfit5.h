// Inspection of the right-censored penalized fit state, for the library's own
// tests (not exported to R): the number of R_chk_calloc blocks it holds now,
// and whether a set-up has filled it.
#ifndef QUORVAN_COXFIT5_H
#define QUORVAN_COXFIT5_H

#include "../core/host.h"

int coxfit5_state_blocks();
bool coxfit5_state_made();

#endif

// The .Call adapters R reaches the triple through (registered under the names
// coxfit5_a, coxfit5_b, coxfit5_c); arguments as the triple's, in its order.
extern "C" {
SEXP coxfit5_a_call(SEXP n_obs, SEXP n_var, SEXP response, SEXP covar, SEXP offset, SEXP weights,
                    SEXP strata_end, SEXP sort_order, SEXP means, SEXP beta, SEXP score,
                    SEXP loglik, SEXP method, SEXP pen_type, SEXP pen_full, SEXP n_frail,
                    SEXP frail_group, SEXP frail_fn, SEXP dense_fn, SEXP env);
SEXP coxfit5_b_call(SEXP max_iter, SEXP n_obs, SEXP n_var, SEXP strata_end, SEXP beta,
                    SEXP score, SEXP info_factor, SEXP info, SEXP loglik, SEXP flag, SEXP eps,
                    SEXP chol_tol, SEXP method, SEXP n_frail, SEXP frail_coef, SEXP fdiag,
                    SEXP frail_fn, SEXP dense_fn, SEXP env);
SEXP coxfit5_c_call(SEXP n_obs, SEXP n_var, SEXP strata_end, SEXP method, SEXP expect);
}
