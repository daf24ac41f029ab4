# Right-censored Cox fits compared with statsmodels' PHReg, an independent
# implementation (fixtures in tests/fixtures, made by make_coxfit.py).
#
# Tolerances, each the largest absolute difference divided by the largest
# absolute reference value (for a scalar, the plain relative difference):
#   coefficients and inverse information   1e-6  (the peer iterates to its
#       own tolerance; in practice the two agree to about 1e-9 or better)
#   log-likelihood at zero                 1e-9  (a direct evaluation on
#       both sides, no iteration involved)
#   log-likelihood at the estimate         1e-9  (stationary there: a
#       coefficient difference d moves it by O(d^2) only)
# The log partial likelihood is also evaluated directly in R
# (peer_direct_loglik in helper-peer.R) at both sides' coefficients, to 1e-9, so
# a disagreement could be traced to one side.

peer_cases <- data.frame(
  case = rep(c("plain", "strata", "offset", "ties", "ties_strata_offset"), each = 2),
  ties = rep(c("breslow", "efron"), times = 5),
  stringsAsFactors = FALSE
)

tol_peer <- 1e-6
tol_loglik <- 1e-9

# Checks one fit (a list with coefficients, var, loglik) against the peer.
expect_matches_peer <- function(fit, peer, label) {
  expect_lte(peer_rel_diff(fit$coefficients, peer$coef), tol_peer, label = paste(label, "coefficients"))
  expect_lte(peer_rel_diff(fit$var, peer$var), tol_peer, label = paste(label, "var"))
  expect_lte(peer_rel_diff(fit$loglik[1], peer$loglik_zero), tol_loglik,
             label = paste(label, "loglik at zero"))
  expect_lte(peer_rel_diff(fit$loglik[2], peer$loglik_est), tol_loglik,
             label = paste(label, "loglik at the estimate"))
}

test_that("the fixture table covers every peer fixture file", {
  files <- list.files(test_path("..", "fixtures"), pattern = "^coxfit_.*\\.csv$")
  expected <- c(sprintf("coxfit_%s_data.csv", unique(peer_cases$case)),
                sprintf("coxfit_%s_%s.csv", peer_cases$case, peer_cases$ties))
  expect_setequal(files, expected)
})

for (k in seq_len(nrow(peer_cases))) {
  case <- peer_cases$case[k]
  ties <- peer_cases$ties[k]
  test_that(sprintf("cox_fit agrees with statsmodels PHReg: %s data, %s ties", case, ties), {
    d <- read_peer_data(case)
    peer <- read_peer_results(case, ties)
    p <- ncol(d$x)

    fit <- cox_fit(d$time, d$status, d$x, strata = d$stratum, offset = d$offset,
                   ties = ties)
    expect_lt(fit$iter, 20L)
    expect_identical(fit$flag, p)
    expect_identical(fit$ties, ties)
    expect_matches_peer(fit, peer, sprintf("%s/%s", case, ties))

    # Both sides report the log partial likelihood of their own coefficients.
    loglik_at <- function(beta)
      peer_direct_loglik(beta, d$time, d$status, d$x, d$stratum, d$offset, ties)
    expect_lte(peer_rel_diff(loglik_at(peer$coef), peer$loglik_est), tol_loglik)
    expect_lte(peer_rel_diff(loglik_at(unname(fit$coefficients)), fit$loglik[2]), tol_loglik)
    expect_lte(peer_rel_diff(loglik_at(double(p)), fit$loglik[1]), tol_loglik)
  })
}

test_that("coxfitQV called directly on hand-sorted data gives cox_fit's results", {
  d <- read_peer_data("ties")
  n <- length(d$time)
  fit <- cox_fit(d$time, d$status, d$x, ties = "efron")

  # One stratum: ascending time, tied rows in their original order; the last
  # row carries the stratum marker.
  o <- order(d$time, seq_len(n))
  direct <- peer_coxfit_call(d$time[o], d$status[o], d$x[o, , drop = FALSE],
                          marker = c(rep(0L, n - 1L), 1L), ties = "efron")
  p <- ncol(d$x)
  expect_identical(direct$beta, unname(fit$coefficients))
  expect_identical(matrix(direct$variance, p, p), unname(fit$var))
  expect_identical(direct$loglik, fit$loglik)
  expect_identical(direct$score, unname(fit$score))
  expect_identical(direct$score_test, fit$score_test)
  expect_identical(direct$means, unname(fit$means))
  expect_identical(direct$max_iter, fit$iter)
  expect_identical(direct$flag, fit$flag)
  # The covariates come back centred on the means; times are left alone.
  expect_equal(colMeans(matrix(direct$covar, n, p)), rep(0, p), tolerance = 1e-12)
  expect_identical(direct$time, d$time[o])
  expect_matches_peer(list(coefficients = direct$beta, var = matrix(direct$variance, p, p),
                           loglik = direct$loglik),
                      read_peer_results("ties", "efron"), "direct ties/efron")
})

test_that("coxfitQV called directly with strata in another order matches cox_fit and the peer", {
  d <- read_peer_data("ties_strata_offset")
  n <- length(d$time)
  p <- ncol(d$x)
  fit <- cox_fit(d$time, d$status, d$x, strata = d$stratum, offset = d$offset,
                 ties = "breslow")

  # Strata in alphabetical label order (cox_fit takes them in order of first
  # appearance), ascending time within each; 1 on each stratum's last row.
  o <- order(d$stratum, d$time)
  s <- d$stratum[o]
  marker <- as.integer(c(s[-1L] != s[-n], TRUE))
  expect_identical(sum(marker), 3L)
  direct <- peer_coxfit_call(d$time[o], d$status[o], d$x[o, , drop = FALSE], marker,
                          offset = d$offset[o], ties = "breslow")
  # Only the order in which the strata's sums are added differs.
  expect_lte(peer_rel_diff(direct$beta, fit$coefficients), 1e-12)
  expect_lte(peer_rel_diff(direct$variance, fit$var), 1e-12)
  expect_lte(peer_rel_diff(direct$loglik, fit$loglik), 1e-12)
  expect_identical(direct$flag, fit$flag)
  expect_matches_peer(list(coefficients = direct$beta, var = matrix(direct$variance, p, p),
                           loglik = direct$loglik),
                      read_peer_results("ties_strata_offset", "breslow"),
                      "direct ties_strata_offset/breslow")
})
