# Schoenfeld residuals (coxscho): hand-sized closed forms, the residuals
# written from their definition, the risk-set rules, and the identity with a
# fit's score.
# Tolerances, relative to max(1, largest expected value): 1e-14 on hand-sized
# closed forms; 1e-12 against the definition and between row orders (sums
# taken in another order); 1e-10 for the identity with the fit's score (the
# fit sums its score in another order and from another layout); exact
# identity where nothing may change (no events, censored rows, strata that
# never enter, calls outside the contract).

scho_rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))

# The residuals from the definition, for data in any row order. For an event
# row i of stratum s at t = stop_i: the risk set is the rows of s with
# start < t <= stop, R its risk total and A its risk-weighted covariate sums;
# the d events of s at t have risk total E and sums EA. With f_e = m e / d
# (e = 0 .. d - 1) the residual is x_i - (1 / d) sum_e (A - f_e EA) / (R - f_e E).
# One row per event row, in the given order.
scho_oracle <- function(start, stop, event, x, risk, strata = rep(1L, length(stop)), m = 1) {
  x <- as.matrix(x)
  rows <- which(event == 1)
  t(vapply(rows, function(i) {
    t <- stop[i]
    in_risk <- strata == strata[i] & start < t & stop >= t
    ev <- strata == strata[i] & stop == t & event == 1
    d <- sum(ev)
    R <- sum(risk[in_risk]); E <- sum(risk[ev])
    A <- colSums(x[in_risk, , drop = FALSE] * risk[in_risk])
    EA <- colSums(x[ev, , drop = FALSE] * risk[ev])
    f <- m * (seq_len(d) - 1) / d
    mean <- rowMeans(vapply(f, function(fe) (A - fe * EA) / (R - fe * E), numeric(ncol(x))))
    x[i, ] - mean
  }, numeric(ncol(x))))
}

# coxscho called by name on rows already in its order; last is 1 on the last
# row of each stratum. Returns every argument as .C gives it back.
scho_c <- function(start, stop, event, x, risk, last = c(rep(0L, length(stop) - 1L), 1L),
                   method = 1L, n_obs = length(stop), n_var = ncol(x)) {
  x <- as.matrix(x)
  storage.mode(x) <- "double"
  .C("coxscho", n_obs = as.integer(n_obs), n_var = as.integer(n_var),
     response = as.double(c(start, stop, event)), covar = x, risk = as.double(risk),
     strata = as.integer(last), method = as.integer(method),
     work = double(3L * max(0L, ncol(x))), PACKAGE = "quorvan")
}

test_that("a single event at t has the residual x - A / R with either method", {
  # Rows (0, 1] event, (0, 3] event, (0, 3] censored, (0, 4] censored.
  # At t = 1 all four are at risk; at t = 3 the last three.
  start <- c(0, 0, 0, 0); stop <- c(1, 3, 3, 4); event <- c(1, 1, 0, 0)
  x <- cbind(c(1, -1, 2, 0.5), c(0, 1, 1, 3))
  risk <- c(0.5, 1, 2, 4)
  a1 <- colSums(x * risk) / sum(risk)
  a3 <- colSums(x[2:4, ] * risk[2:4]) / sum(risk[2:4])
  expected <- rbind(x[1, ] - a1, x[2, ] - a3)
  for (method in 0:1) {
    got <- scho_c(start, stop, event, x, risk, method = method)$covar
    expect_lt(scho_rel_err(got[1:2, ], expected), 1e-14, label = method)
    expect_identical(got[3:4, ], x[3:4, ], label = method)
  }
})

test_that("tied events share one mean: Breslow A / R, Efron the averaged corrected means", {
  # Three rows at risk at t = 2, two of them tied events: d = 2.
  start <- c(0, 0, 0); stop <- c(2, 2, 5); event <- c(1, 1, 0)
  x <- cbind(c(1, 3, -2))
  risk <- c(1.5, 0.5, 2)
  R <- sum(risk); E <- sum(risk[1:2])
  A <- sum(x * risk); EA <- sum(x[1:2] * risk[1:2])
  breslow <- A / R
  efron <- (A / R + (A - 0.5 * EA) / (R - 0.5 * E)) / 2
  got0 <- scho_c(start, stop, event, x, risk, method = 0L)$covar
  got1 <- scho_c(start, stop, event, x, risk, method = 1L)$covar
  expect_lt(scho_rel_err(got0[1:2], x[1:2] - breslow), 1e-14)
  expect_lt(scho_rel_err(got1[1:2], x[1:2] - efron), 1e-14)
  expect_identical(got0[3], x[3]); expect_identical(got1[3], x[3])
})

test_that("the residuals equal their definition: strata, ties, any row order", {
  cases <- expand.grid(seed = 1:3, ties = c("breslow", "efron"), n_strata = c(1, 3),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- small_ag_data(n_subjects = 40, p = 3, n_strata = cs$n_strata, seed = cs$seed)
    risk <- exp(drop(d$x %*% c(0.3, -0.5, 0.2)) + d$offset)
    label <- paste(cs$seed, cs$ties, cs$n_strata)
    res <- schoenfeld_residuals(d$start, d$stop, d$event, d$x, risk, strata = d$strata,
                                ties = cs$ties)
    expected <- scho_oracle(d$start, d$stop, d$event, d$x, risk, d$strata,
                            if (cs$ties == "efron") 1 else 0)
    expect_identical(res$row, which(d$event == 1), label = label)
    expect_identical(res$time, as.double(d$stop[d$event == 1]), label = label)
    expect_lt(scho_rel_err(unname(res$residuals), expected), 1e-12, label = label)
    expect_identical(colnames(res$residuals), c("x1", "x2", "x3"))
    # The same rows shuffled: each event keeps its residual.
    perm <- sample(length(d$stop))
    shuffled <- schoenfeld_residuals(d$start[perm], d$stop[perm], d$event[perm],
                                     d$x[perm, ], risk[perm], strata = d$strata[perm],
                                     ties = cs$ties)
    back <- match(res$row, perm[shuffled$row])
    expect_lt(scho_rel_err(shuffled$residuals[back, ], res$residuals), 1e-12, label = label)
  }
})

test_that("a row whose start equals t is not in the risk set of t", {
  # a: (0, 2] event; b: (2, 5] event; c: (1, 2] censored. At t = 2 the risk
  # set is {a, c} (b starts at 2); at t = 5 it is {b} alone.
  start <- c(0, 1, 2); stop <- c(2, 2, 5); event <- c(1, 0, 1)
  x <- cbind(c(1, 3, 10))
  risk <- c(1, 3, 7)
  got <- scho_c(start, stop, event, x, risk)$covar
  expect_lt(abs(got[1] - (1 - (1 * 1 + 3 * 3) / 4)), 1e-15)
  expect_identical(got[3], 0)
  expect_identical(got[2], 3)
})

test_that("with no events nothing changes", {
  d <- small_ag_data(seed = 2)
  ord <- order(d$strata, d$stop)
  last <- as.integer(c(diff(d$strata[ord]) != 0, TRUE))
  x <- d$x[ord, ]
  for (method in 0:1) {
    res <- scho_c(d$start[ord], d$stop[ord], 0 * d$event, x, exp(d$offset), last, method)
    expect_identical(res$covar, x)
  }
})

test_that("rows after the end of the stratum never enter its risk sets", {
  # Stratum 1: (0, 2] event, (0, 4] event, (1, 6] censored. Stratum 2 covers
  # every time of stratum 1 with wide intervals: (-5, 3] censored, (0, 9]
  # event.
  s1 <- list(start = c(0, 0, 1), stop = c(2, 4, 6), event = c(1, 1, 0),
             x = cbind(c(1, 2, 3), c(0, -1, 1)), risk = c(1, 2, 0.5))
  s2 <- list(start = c(-5, 0), stop = c(3, 9), event = c(0, 1),
             x = cbind(c(60, 50), c(70, -40)), risk = c(9, 3))
  for (method in 0:1) {
    alone <- scho_c(s1$start, s1$stop, s1$event, s1$x, s1$risk, method = method)$covar
    both <- scho_c(c(s1$start, s2$start), c(s1$stop, s2$stop), c(s1$event, s2$event),
                   rbind(s1$x, s2$x), c(s1$risk, s2$risk), last = c(0, 0, 1, 0, 1),
                   method = method)$covar
    expect_identical(both[1:3, ], alone, label = method)
    # The event at 9 is alone in its risk set: residual 0.
    expect_identical(both[4, ], s2$x[1, ], label = method)
    expect_identical(both[5, ], c(0, 0), label = method)
  }
})

test_that("the column sums of the residuals equal the fit's score (unit weights)", {
  # With unit case weights and the risk scores of a fit, every tied group of
  # d events subtracts d times its averaged mean, which is the sum over its
  # events of their (Efron-corrected) risk-set means: so the residuals summed
  # over the events are the score of the fit at the coefficients behind the
  # risk scores, for Breslow and for Efron. Checked at given coefficients
  # (max_iter = 0) and at the fitted coefficients.
  cases <- expand.grid(seed = 1:3, ties = c("breslow", "efron"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- small_ag_data(n_subjects = 40, p = 2, n_strata = 2, seed = cs$seed)
    label <- paste(cs$seed, cs$ties)
    for (beta in list(c(0.4, -0.3), NULL)) {
      fit <- if (is.null(beta))
        ag_fit(d$start, d$stop, d$event, d$x, d$strata, offset = d$offset, ties = cs$ties)
      else
        ag_fit(d$start, d$stop, d$event, d$x, d$strata, offset = d$offset, ties = cs$ties,
               init = beta, max_iter = 0L)
      b <- unname(fit$coefficients)
      xc <- sweep(d$x, 2L, fit$means)
      risk <- exp(drop(xc %*% b) + d$offset)
      res <- schoenfeld_residuals(d$start, d$stop, d$event, d$x, risk, d$strata, cs$ties)
      score <- ag_oracle(d$start, d$stop, d$event, d$x, b, d$strata, offset = d$offset,
                         method = if (cs$ties == "efron") 1 else 0)$score
      expect_lt(scho_rel_err(colSums(res$residuals), score), 1e-10, label = label)
      if (!is.null(beta))
        expect_lt(scho_rel_err(colSums(res$residuals), unname(fit$score)), 1e-10,
                  label = label)
      else
        expect_lt(max(abs(colSums(res$residuals))), 1e-6, label = label)
    }
  }
})

test_that("calls outside the contract write nothing", {
  x <- cbind(c(1, 2, 3))
  for (n_obs in c(0L, -1L)) {
    res <- scho_c(c(0, 0, 0), c(1, 2, 3), c(1, 1, 1), x, c(1, 1, 1), n_obs = n_obs)
    expect_identical(res$covar, x)
  }
  res <- scho_c(c(0, 0, 0), c(1, 2, 3), c(1, 1, 1), x, c(1, 1, 1), n_var = -1L)
  expect_identical(res$covar, x)
  # No covariates: nothing to write, nothing read.
  res <- scho_c(c(0, 0), c(1, 2), c(1, 1), matrix(0, 2, 0), c(1, 1))
  expect_identical(dim(res$covar), c(2L, 0L))
})

test_that("the binding checks its inputs", {
  ok <- list(start = c(0, 0), stop = c(1, 2), event = c(1, 1), x = cbind(c(1, 2)),
             risk = c(1, 1))
  call <- function(...) do.call(schoenfeld_residuals, modifyList(ok, list(...)))
  expect_error(call(risk = c(1, 0)), "'risk' must be positive")
  expect_error(call(risk = c(1, NA)), "'risk' contains NA")
  expect_error(call(risk = c(1, Inf)), "'risk' must be finite")
  expect_error(call(event = c(1, 2)), "'event' must be 0")
  expect_error(call(stop = c(1, 0)), "start < stop")
  expect_error(call(x = cbind(1:3)), "'x' must have 2 rows")
  expect_error(call(strata = 1), "'strata' must have length 2")
  expect_error(call(ties = "exact"))
  none <- call(event = c(0, 0))
  expect_identical(dim(none$residuals), c(0L, 1L))
  expect_identical(none$row, integer(0))
})
