# Right-censored Cox fits compared with statsmodels' PHReg, an independent
# implementation (fixtures in tests/fixtures, made by make_coxfit.py).
#
# Tolerances (peer_tol and peer_tol_loglik in helper-peer.R), each the largest
# absolute difference divided by the largest absolute reference value (for a
# scalar, the plain relative difference):
#   coefficients and inverse information   1e-6  (the peer iterates to its
#       own tolerance; in practice the two agree to about 1e-9 or better)
#   log-likelihood at zero                 1e-9  (a direct evaluation on
#       both sides, no iteration involved)
#   log-likelihood at the estimate         1e-9  (stationary there: a
#       coefficient difference d moves it by O(d^2) only)
# The log partial likelihood is also evaluated directly in R
# (peer_direct_loglik in helper-peer.R) at both sides' coefficients, to 1e-9, so
# a disagreement could be traced to one side.

peer_case_tests("coxfit", peer_cox_data, "the fixture table covers every peer fixture file",
                "cox_fit agrees with statsmodels PHReg: %s data, %s ties",
                function(case, ties, d, peer) {
  fit <- cox_fit(d$time, d$status, d$x, strata = d$stratum, offset = d$offset, ties = ties)
  expect_peer_fit(fit, peer, ties, sprintf("%s/%s", case, ties))

  # Both sides report the log partial likelihood of their own coefficients.
  loglik_at <- function(beta)
    peer_direct_loglik(beta, d$time, d$status, d$x, d$stratum, d$offset, ties)
  expect_lte(peer_rel_diff(loglik_at(peer$coef), peer$loglik_est), peer_tol_loglik)
  expect_direct_loglik(loglik_at, fit, peer_tol_loglik)
})

# coxfitQV called by name on rows sorted by hand (see peer_direct_tests).
cox_direct_cases <- list(
  list(title = "coxfitQV called directly on hand-sorted data gives cox_fit's results",
       case = "ties", ties = "efron", exact = TRUE,
       call = function(d, ties, fit) {
         # One stratum: ascending time, tied rows in their original order; the
         # last row carries the stratum marker.
         n <- length(d$time)
         o <- order(d$time, seq_len(n))
         direct <- peer_coxfit_call(d$time[o], d$status[o], d$x[o, , drop = FALSE],
                                    marker = c(rep(0L, n - 1L), 1L), ties = ties)
         # The covariates come back centred on the means; times are left alone.
         expect_covar_centred(direct)
         expect_identical(direct$time, d$time[o])
         direct
       }),
  list(title = "coxfitQV called directly with strata in another order matches cox_fit and the peer",
       case = "ties_strata_offset", ties = "breslow", exact = FALSE,
       call = function(d, ties, fit) {
         # Strata in alphabetical label order (cox_fit takes them in order of
         # first appearance), ascending time within each; 1 on each stratum's
         # last row.
         n <- length(d$time)
         o <- order(d$stratum, d$time)
         s <- d$stratum[o]
         marker <- as.integer(c(s[-1L] != s[-n], TRUE))
         expect_identical(sum(marker), 3L)
         peer_coxfit_call(d$time[o], d$status[o], d$x[o, , drop = FALSE], marker,
                          offset = d$offset[o], ties = ties)
       })
)

peer_direct_tests(cox_direct_cases, "coxfit", peer_cox_data, function(d, dc)
  cox_fit(d$time, d$status, d$x, strata = d$stratum, offset = d$offset, ties = dc$ties))
