# Counting-process Cox fits of (start, stop] data compared with statsmodels'
# PHReg, an independent implementation (fixtures in tests/fixtures, made by
# make_agfit.py: subjects followed over consecutive intervals with covariates
# that change between intervals; PHReg was given entry = start + a tiny shift,
# so that it shares the risk sets start < t <= stop used here).
#
# Every case is fitted by both layouts: two index orders (agfit3) and one
# order (agfit2). Tolerances, each the largest absolute difference divided by
# the largest absolute reference value (for a scalar, the plain relative
# difference):
#   against the peer (peer_tol and peer_tol_loglik in helper-peer.R)
#     coefficients and inverse information   1e-6  (the peer iterates to its
#         own tolerance; in practice the two agree far closer)
#     log-likelihood at zero                 1e-9  (a direct evaluation on
#         both sides, no iteration involved)
#     log-likelihood at the estimate         1e-9  (stationary there: a
#         coefficient difference d moves it by O(d^2) only)
#   between the two layouts                  1e-9  (coefficients, both
#       log-likelihoods, inverse information, score test, score; identical
#       flag and iteration count). The score at the estimate is near zero, so there
#       its difference is measured against the size of the score at zero.
#   the log partial likelihood evaluated directly in R
#       (peer_direct_loglik in helper-peer.R) at both sides'
#       coefficients and at zero                 1e-9,
#       so that a disagreement could be traced to one side.

tol_ag_layouts <- 1e-9
tol_ag_direct <- 1e-9

# Checks that the two layouts gave the same fit in the elements named; scale
# is the size of the score at the start values.
expect_layouts_agree <- function(two, one, scale, label, elements) {
  for (el in elements)
    expect_lte(peer_rel_diff(two[[el]], one[[el]]), tol_ag_layouts,
               label = paste(label, el))
  expect_lte(max(abs(two$score - one$score)) / scale, tol_ag_layouts,
             label = paste(label, "score"))
  expect_identical(two$flag, one$flag, label = paste(label, "flag"))
  expect_identical(two$iter, one$iter, label = paste(label, "iterations"))
}

peer_case_tests("ag", peer_ag_data,
                "the fixture table covers every counting-process peer fixture file",
                "ag_fit agrees with statsmodels PHReg: %s data, %s ties",
                function(case, ties, d, peer) {
  p <- ncol(d$x)
  # The data hold rows that start at an event time of their stratum, where
  # the risk-set conventions start < t and start <= t differ.
  expect_gt(peer_ag_starts_on_event_times(d$start, d$stop, d$event, d$stratum), 0L)

  fit_by <- function(algorithm, max_iter = 20L)
    ag_fit(d$start, d$stop, d$event, d$x, strata = d$stratum, offset = d$offset,
           ties = ties, algorithm = algorithm, max_iter = max_iter)
  algorithms <- c("two_orders", "single_order")
  fits <- stats::setNames(lapply(algorithms, fit_by), algorithms)
  starts <- stats::setNames(lapply(algorithms, fit_by, max_iter = 0L), algorithms)
  for (a in algorithms) {
    label <- sprintf("%s/%s/%s", case, ties, a)
    expect_peer_fit(fits[[a]], peer, ties, label)
    # max_iter = 0 leaves the start values and reports the fit's loglik[1].
    expect_identical(unname(starts[[a]]$coefficients), double(p), label = label)
    expect_identical(starts[[a]]$loglik, rep(fits[[a]]$loglik[1], 2L), label = label)
  }

  # The two layouts, at the estimate and at the start values.
  scale <- max(abs(starts$single_order$score))
  expect_layouts_agree(fits$two_orders, fits$single_order, scale,
                       sprintf("%s/%s estimate", case, ties),
                       c("coefficients", "loglik", "var", "score_test"))
  expect_layouts_agree(starts$two_orders, starts$single_order, scale,
                       sprintf("%s/%s start values", case, ties),
                       c("loglik", "var", "score_test"))

  # Both sides report the log partial likelihood of their own coefficients.
  loglik_at <- peer_ag_loglik_at(d, ties)
  expect_direct_loglik(loglik_at, list(coefficients = peer$coef,
                                       loglik = c(peer$loglik_zero, peer$loglik_est)),
                       tol_ag_direct)
  for (fit in fits) expect_direct_loglik(loglik_at, fit, tol_ag_direct)
})

test_that("counting rows that start at an event time as at risk would not match the peer", {
  # The fixtures tell the conventions apart: with start <= t the log partial
  # likelihood at the peer's coefficients is clearly another number.
  for (case in c("plain", "ties")) {
    peer <- peer_read_results("ag", case, "efron")
    closed <- peer_ag_loglik_at(peer_ag_data(case), "efron", start_at_risk = TRUE)(peer$coef)
    expect_gt(peer_rel_diff(closed, peer$loglik_est), 1e-4, label = case)
  }
})

# agfit3 and agfit2 called by name on orders built by hand (see
# peer_direct_tests); algorithm is the binding's layout they are held to.
ag_direct_cases <- list(
  list(title = "agfit3 called directly with hand-built orders gives ag_fit's results",
       case = "ties_strata_offset", ties = "efron", algorithm = "two_orders", exact = TRUE,
       call = function(d, ties, fit) {
         # Strata in order of first appearance, as the binding takes them.
         o <- peer_ag_orders(d, unique(d$stratum))
         expect_identical(o$strata_end[length(o$strata_end)], length(d$stop))
         direct <- peer_ag_call3(d$start, d$stop, d$event, d$x, o$strata_end, o$sort_stop,
                                 o$sort_start, offset = d$offset, ties = ties)
         # The covariates come back centred on the means; times and orders are
         # left alone.
         expect_covar_centred(direct)
         expect_identical(direct$start, d$start)
         expect_identical(direct$stop, d$stop)
         expect_identical(direct$sort_stop, o$sort_stop)
         expect_identical(direct$sort_start, o$sort_start)
         direct
       }),
  list(title = "agfit3 gives the same fit from other valid orders",
       case = "ties_strata_offset", ties = "breslow", algorithm = "two_orders", exact = FALSE,
       call = function(d, ties, fit) {
         # Strata in alphabetical order; at equal stop the censored rows stand
         # before the events in sort_stop, and equal times otherwise in reverse
         # row order, in both orders.
         o <- peer_ag_orders(d, sort(unique(d$stratum)), reversed = TRUE,
                             censored_first = TRUE)
         # Some censored row does stand before an event of its time in sort_stop.
         n <- length(d$stop)
         st <- d$stop[o$sort_stop + 1L]
         ev <- d$event[o$sort_stop + 1L]
         expect_true(any(ev[-n] == 0L & ev[-1L] == 1L & st[-n] == st[-1L]))
         direct <- peer_ag_call3(d$start, d$stop, d$event, d$x, o$strata_end, o$sort_stop,
                                 o$sort_start, offset = d$offset, ties = ties)
         expect_identical(direct$max_iter, fit$iter)
         direct
       }),
  list(title = "agfit2 called directly on hand-sorted rows gives ag_fit's results",
       case = "ties", ties = "efron", algorithm = "single_order", exact = TRUE,
       call = function(d, ties, fit) {
         # One stratum: ascending stop, events before censorings at equal stop,
         # otherwise row order; the last row carries the stratum marker.
         n <- length(d$stop)
         o <- order(d$stop, -d$event, seq_len(n))
         peer_ag_call2(d$start[o], d$stop[o], d$event[o], d$x[o, , drop = FALSE],
                       marker = c(rep(0L, n - 1L), 1L), ties = ties)
       })
)

peer_direct_tests(ag_direct_cases, "ag", peer_ag_data, function(d, dc)
  ag_fit(d$start, d$stop, d$event, d$x, strata = d$stratum, offset = d$offset,
         ties = dc$ties, algorithm = dc$algorithm))
