// Inspection of the counting-process penalized fit state, for the library's
// own tests (not exported to R): the number of R_chk_calloc blocks it holds
// now, and whether a set-up has filled it.
#ifndef QUORVAN_AGFIT5_H
#define QUORVAN_AGFIT5_H

#include "../core/host.h"

int agfit5_state_blocks();
bool agfit5_state_made();

// The .Call adapters R reaches the triple through (registered under the names
// agfit5_a, agfit5_b, agfit5_c); arguments as the triple's, in its order.
extern "C" {
SEXP agfit5_a_call(SEXP n_obs, SEXP n_var, SEXP response, SEXP covar, SEXP offset, SEXP weights,
                   SEXP strata_end, SEXP sort_orders, SEXP means, SEXP beta, SEXP spare,
                   SEXP loglik, SEXP method, SEXP pen_type, SEXP pen_full, SEXP n_frail,
                   SEXP frail_group, SEXP frail_fn, SEXP dense_fn, SEXP env);
SEXP agfit5_b_call(SEXP max_iter, SEXP n_obs, SEXP n_var, SEXP strata_end, SEXP beta,
                   SEXP score, SEXP info_factor, SEXP info, SEXP loglik, SEXP flag, SEXP eps,
                   SEXP chol_tol, SEXP method, SEXP n_frail, SEXP frail_coef, SEXP fdiag,
                   SEXP frail_fn, SEXP dense_fn, SEXP env);
SEXP agfit5_c_call(SEXP n_obs, SEXP n_var, SEXP strata_end, SEXP method, SEXP expect);
}

#endif
