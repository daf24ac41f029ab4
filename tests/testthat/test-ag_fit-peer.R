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
#   against the peer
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
#       (peer_ag_direct_loglik in helper-peer-ag.R) at both sides'
#       coefficients and at zero                 1e-9,
#       so that a disagreement could be traced to one side.

peer_ag_cases <- data.frame(
  case = rep(c("plain", "strata", "offset", "ties", "ties_strata_offset"), each = 2),
  ties = rep(c("breslow", "efron"), times = 5),
  stringsAsFactors = FALSE
)

tol_ag_peer <- 1e-6
tol_ag_peer_loglik <- 1e-9
tol_ag_layouts <- 1e-9
tol_ag_direct <- 1e-9

# Checks one fit (a list with coefficients, var, loglik) against the peer.
expect_ag_matches_peer <- function(fit, peer, label) {
  expect_lte(peer_rel_diff(fit$coefficients, peer$coef), tol_ag_peer,
             label = paste(label, "coefficients"))
  expect_lte(peer_rel_diff(fit$var, peer$var), tol_ag_peer, label = paste(label, "var"))
  expect_lte(peer_rel_diff(fit$loglik[1], peer$loglik_zero), tol_ag_peer_loglik,
             label = paste(label, "loglik at zero"))
  expect_lte(peer_rel_diff(fit$loglik[2], peer$loglik_est), tol_ag_peer_loglik,
             label = paste(label, "loglik at the estimate"))
}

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

test_that("the fixture table covers every counting-process peer fixture file", {
  files <- list.files(test_path("..", "fixtures"), pattern = "^ag_.*\\.csv$")
  expected <- c(sprintf("ag_%s_data.csv", unique(peer_ag_cases$case)),
                sprintf("ag_%s_%s.csv", peer_ag_cases$case, peer_ag_cases$ties))
  expect_setequal(files, expected)
})

for (k in seq_len(nrow(peer_ag_cases))) {
  case <- peer_ag_cases$case[k]
  ties <- peer_ag_cases$ties[k]
  test_that(sprintf("ag_fit agrees with statsmodels PHReg: %s data, %s ties", case, ties), {
    d <- peer_ag_read_data(case)
    peer <- peer_ag_read_results(case, ties)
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
      fit <- fits[[a]]
      expect_lt(fit$iter, 20L, label = paste(label, "iterations"))
      expect_identical(fit$flag, p, label = paste(label, "flag"))
      expect_identical(fit$ties, ties)
      expect_ag_matches_peer(fit, peer, label)
      # max_iter = 0 leaves the start values and reports the fit's loglik[1].
      expect_identical(unname(starts[[a]]$coefficients), double(p), label = label)
      expect_identical(starts[[a]]$loglik, rep(fit$loglik[1], 2L), label = label)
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
    loglik_at <- function(beta)
      peer_ag_direct_loglik(beta, d$start, d$stop, d$event, d$x, d$stratum, d$offset, ties)
    expect_lte(peer_rel_diff(loglik_at(peer$coef), peer$loglik_est), tol_ag_direct)
    expect_lte(peer_rel_diff(loglik_at(double(p)), peer$loglik_zero), tol_ag_direct)
    for (fit in fits) {
      expect_lte(peer_rel_diff(loglik_at(unname(fit$coefficients)), fit$loglik[2]),
                 tol_ag_direct)
      expect_lte(peer_rel_diff(loglik_at(double(p)), fit$loglik[1]), tol_ag_direct)
    }
  })
}

test_that("counting rows that start at an event time as at risk would not match the peer", {
  # The fixtures tell the conventions apart: with start <= t the log partial
  # likelihood at the peer's coefficients is clearly another number.
  for (case in c("plain", "ties")) {
    d <- peer_ag_read_data(case)
    peer <- peer_ag_read_results(case, "efron")
    closed <- peer_ag_direct_loglik(peer$coef, d$start, d$stop, d$event, d$x, d$stratum,
                                    d$offset, "efron", start_at_risk = TRUE)
    expect_gt(peer_rel_diff(closed, peer$loglik_est), 1e-4, label = case)
  }
})

# Index orders built row by row from the stratum labels, strata in the order
# given: within each stratum sort_stop by non-increasing stop and sort_start
# by non-increasing start, equal times in row order.
hand_orders <- function(d, levels) {
  sort_stop <- integer(0)
  sort_start <- integer(0)
  for (s in levels) {
    rows <- which(d$stratum == s)
    sort_stop <- c(sort_stop, rows[order(-d$stop[rows])] - 1L)
    sort_start <- c(sort_start, rows[order(-d$start[rows])] - 1L)
  }
  list(sort_stop = sort_stop, sort_start = sort_start,
       strata_end = cumsum(vapply(levels, function(s) sum(d$stratum == s), integer(1L),
                                  USE.NAMES = FALSE)))
}

test_that("agfit3 called directly with hand-built orders gives ag_fit's results", {
  d <- peer_ag_read_data("ties_strata_offset")
  n <- length(d$stop)
  p <- ncol(d$x)
  fit <- ag_fit(d$start, d$stop, d$event, d$x, strata = d$stratum, offset = d$offset,
                ties = "efron")

  # Strata in order of first appearance, as the binding takes them.
  o <- hand_orders(d, unique(d$stratum))
  expect_identical(o$strata_end[length(o$strata_end)], n)
  direct <- peer_ag_call3(d$start, d$stop, d$event, d$x, o$strata_end, o$sort_stop,
                          o$sort_start, offset = d$offset, ties = "efron")
  expect_identical(direct$beta, unname(fit$coefficients))
  expect_identical(matrix(direct$variance, p, p), unname(fit$var))
  expect_identical(direct$loglik, fit$loglik)
  expect_identical(direct$score, unname(fit$score))
  expect_identical(direct$score_test, fit$score_test)
  expect_identical(direct$means, unname(fit$means))
  expect_identical(direct$max_iter, fit$iter)
  expect_identical(direct$flag, fit$flag)
  # The covariates come back centred on the means; times and orders are left alone.
  expect_equal(colMeans(matrix(direct$covar, n, p)), rep(0, p), tolerance = 1e-12)
  expect_identical(direct$start, d$start)
  expect_identical(direct$stop, d$stop)
  expect_identical(direct$sort_stop, o$sort_stop)
  expect_identical(direct$sort_start, o$sort_start)
  expect_ag_matches_peer(list(coefficients = direct$beta, var = matrix(direct$variance, p, p),
                              loglik = direct$loglik),
                         peer_ag_read_results("ties_strata_offset", "efron"),
                         "direct ties_strata_offset/efron")
})

test_that("agfit3 gives the same fit from other valid orders", {
  d <- peer_ag_read_data("ties_strata_offset")
  n <- length(d$stop)
  p <- ncol(d$x)
  fit <- ag_fit(d$start, d$stop, d$event, d$x, strata = d$stratum, offset = d$offset,
                ties = "breslow")

  # Strata in alphabetical order; at equal stop the censored rows stand
  # before the events in sort_stop, and equal times otherwise in reverse row
  # order, in both orders.
  sort_stop <- integer(0)
  sort_start <- integer(0)
  levels <- sort(unique(d$stratum))
  for (s in levels) {
    rows <- rev(which(d$stratum == s))
    sort_stop <- c(sort_stop, rows[order(-d$stop[rows], d$event[rows])] - 1L)
    sort_start <- c(sort_start, rows[order(-d$start[rows])] - 1L)
  }
  strata_end <- cumsum(vapply(levels, function(s) sum(d$stratum == s), integer(1L),
                              USE.NAMES = FALSE))
  # Some censored row does stand before an event of its time in sort_stop.
  st <- d$stop[sort_stop + 1L]
  ev <- d$event[sort_stop + 1L]
  expect_true(any(ev[-n] == 0L & ev[-1L] == 1L & st[-n] == st[-1L]))

  direct <- peer_ag_call3(d$start, d$stop, d$event, d$x, strata_end, sort_stop, sort_start,
                          offset = d$offset, ties = "breslow")
  # Only the order in which the sums are added differs.
  expect_lte(peer_rel_diff(direct$beta, fit$coefficients), 1e-12)
  expect_lte(peer_rel_diff(direct$variance, fit$var), 1e-12)
  expect_lte(peer_rel_diff(direct$loglik, fit$loglik), 1e-12)
  expect_identical(direct$flag, fit$flag)
  expect_identical(direct$max_iter, fit$iter)
  expect_ag_matches_peer(list(coefficients = direct$beta, var = matrix(direct$variance, p, p),
                              loglik = direct$loglik),
                         peer_ag_read_results("ties_strata_offset", "breslow"),
                         "direct ties_strata_offset/breslow")
})

test_that("agfit2 called directly on hand-sorted rows gives ag_fit's results", {
  d <- peer_ag_read_data("ties")
  n <- length(d$stop)
  p <- ncol(d$x)
  fit <- ag_fit(d$start, d$stop, d$event, d$x, ties = "efron", algorithm = "single_order")

  # One stratum: ascending stop, events before censorings at equal stop,
  # otherwise row order; the last row carries the stratum marker.
  o <- order(d$stop, -d$event, seq_len(n))
  direct <- peer_ag_call2(d$start[o], d$stop[o], d$event[o], d$x[o, , drop = FALSE],
                          marker = c(rep(0L, n - 1L), 1L), ties = "efron")
  expect_identical(direct$beta, unname(fit$coefficients))
  expect_identical(matrix(direct$variance, p, p), unname(fit$var))
  expect_identical(direct$loglik, fit$loglik)
  expect_identical(direct$score, unname(fit$score))
  expect_identical(direct$score_test, fit$score_test)
  expect_identical(direct$means, unname(fit$means))
  expect_identical(direct$max_iter, fit$iter)
  expect_identical(direct$flag, fit$flag)
  expect_ag_matches_peer(list(coefficients = direct$beta, var = matrix(direct$variance, p, p),
                              loglik = direct$loglik),
                         peer_ag_read_results("ties", "efron"), "direct ties/efron")
})
