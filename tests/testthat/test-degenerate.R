# Degenerate data and extreme scales: fits that stop with a message, warn, or
# return finite and correct numbers where the data allow.

test_that("exact ties count their subsets first and stop above the limit", {
  # 30 tied events among 80 at risk: choose(80, 30), about 8.9e21 subsets.
  expect_error(ag_fit(rep(0, 80), rep(1, 80), rep(c(1, 0), c(30, 50)), x = seq_len(80),
                      ties = "exact"),
               "about 8.87e\\+21 subsets.*ties = \"efron\".*quorvan.exact_max_subsets")
  expect_error(cox_fit(rep(1, 80), rep(c(1, 0), c(30, 50)), x = seq_len(80), ties = "exact"),
               "about 8.87e\\+21 subsets")

  # Two strata with late entries: the count is the sum of choose(at risk, d)
  # over the event times, written out by hand.
  #   stratum a: t = 2, at risk rows 1-6 (row 7 enters at 2): choose(6, 3) = 20;
  #              t = 5, at risk rows 4-7: choose(4, 2) = 6
  #   stratum b: t = 3, at risk rows 8-12: choose(5, 2) = 10;
  #              t = 5, at risk rows 11-12: choose(2, 1) = 2
  start <- c(0, 0, 0, 0, 1, 0, 2,   0, 0, 1, 0, 2)
  stop  <- c(2, 2, 2, 5, 5, 6, 7,   3, 3, 4, 5, 6)
  event <- c(1, 1, 1, 1, 1, 0, 0,   1, 1, 0, 1, 0)
  strata <- rep(c("a", "b"), c(7, 5))
  x <- c(0.3, 1.2, -0.4, 0.8, 0.1, -1.1, 0.6, 0.2, -0.7, 1.5, 0.4, -0.2)
  fit_at <- function(limit) {
    old <- options(quorvan.exact_max_subsets = limit)
    on.exit(options(old))
    ag_fit(start, stop, event, x, strata = strata, ties = "exact")
  }
  expect_error(fit_at(37), "about 38 subsets.*above the limit of 37")
  expect_s3_class(fit_at(38), "quorvan_cox")
  expect_error(fit_at(-1), "must be one non-negative number")
  expect_error(fit_at("a lot"), "must be one non-negative number")
})

test_that("the exact partial likelihood does not change when a covariate is shifted", {
  # Tied event times in two strata, late entries; calendar-year-like shifts.
  start <- c(0, 0, 0, 0, 1, 0, 2, 0, 1, 0,   0, 0, 1, 0, 2, 0, 0, 1)
  stop  <- c(2, 2, 2, 5, 5, 6, 7, 4, 5, 3,   3, 3, 4, 5, 6, 3, 6, 6)
  event <- c(1, 1, 1, 1, 1, 0, 1, 0, 1, 0,   1, 1, 0, 1, 0, 1, 1, 1)
  strata <- rep(c("a", "b"), c(10, 8))
  x <- cbind(age = c(0.3, 1.2, -0.4, 0.8, 0.1, -1.1, 0.6, 0.9, -0.5, 0.2,
                     0.2, -0.7, 1.5, 0.4, -0.2, 1.0, -1.3, 0.5),
             dose = c(1, 0, 2, 1, 0, 1, 2, 0, 1, 1,  0, 1, 2, 0, 1, 2, 0, 1))
  base <- ag_fit(start, stop, event, x, strata = strata, ties = "exact")
  expect_true(base$converged)
  for (shift in c(2000, 5000, -1e4)) {
    for (j in 1:2) {
      xs <- x
      xs[, j] <- xs[, j] + shift
      label <- sprintf("column %d shifted by %g", j, shift)
      fit <- ag_fit(start, stop, event, xs, strata = strata, ties = "exact")
      expect_true(fit$converged, label = label)
      expect_identical(fit$flag, 2L, label = label)
      rel <- function(a, b) max(abs(a - b) / abs(b))
      expect_lt(rel(coef(fit), coef(base)), 1e-9, label = label)
      expect_lt(rel(vcov(fit), vcov(base)), 1e-9, label = label)
      expect_lt(rel(fit$loglik, base$loglik), 1e-9, label = label)
      expect_equal(unname(fit$means), unname(colMeans(xs)), tolerance = 1e-15, label = label)
    }
  }
  # The same through the right-censored binding.
  t <- c(1, 1, 2, 2, 2, 3, 4, 4, 5, 6)
  e <- c(1, 1, 1, 1, 0, 1, 1, 0, 1, 1)
  z <- c(0.5, -0.2, 1.1, 0.3, -0.9, 0.7, -0.4, 1.3, 0.0, -1.0)
  ref <- cox_fit(t, e, z, ties = "exact")
  shifted <- cox_fit(t, e, z + 2000, ties = "exact")
  expect_lt(abs(coef(shifted) / coef(ref) - 1), 1e-9)
  expect_lt(abs(vcov(shifted) / vcov(ref) - 1), 1e-9)
})

# Tied data in two strata for the fits of every layout.
degenerate_data <- function() {
  set.seed(11)
  n <- 60
  list(n = n, time = sample(1:12, n, TRUE), event = rbinom(n, 1, 0.7),
       x = cbind(a = rnorm(n), b = rbinom(n, 1, 0.4)), strata = rep(1:2, c(35, 25)),
       small = round(runif(n, -0.5, 0.5), 2))
}

# One fit of each layout and tie method on d with extra arguments.
fits_of_every_layout <- function(d, ...) {
  start <- rep(0, d$n)
  list(
    cox_efron = cox_fit(d$time, d$event, d$x, strata = d$strata, ...),
    cox_breslow = cox_fit(d$time, d$event, d$x, strata = d$strata, ties = "breslow", ...),
    cox_exact = cox_fit(d$time, d$event, d$x, strata = d$strata, ties = "exact", ...),
    ag_two = ag_fit(start, d$time, d$event, d$x, strata = d$strata, ...),
    ag_single = ag_fit(start, d$time, d$event, d$x, strata = d$strata,
                       algorithm = "single_order", ...),
    ag_exact = ag_fit(start, d$time, d$event, d$x, strata = d$strata, ties = "exact", ...))
}

rel_diff <- function(a, b) max(abs(a - b)) / max(abs(b))

test_that("large offsets are shifted within each stratum and change nothing", {
  d <- degenerate_data()
  base <- fits_of_every_layout(d, offset = d$small)
  cases <- list(
    "800 on every row" = 800 + d$small,
    "800 and -900 by stratum" = ifelse(d$strata == 1, 800, -900) + d$small,
    "-1000 on every row" = -1000 + d$small)
  for (case in names(cases)) {
    fits <- expect_silent(fits_of_every_layout(d, offset = cases[[case]]))
    for (layout in names(fits)) {
      label <- paste(case, layout)
      f <- fits[[layout]]
      b <- base[[layout]]
      expect_true(f$converged, label = label)
      expect_lt(rel_diff(coef(f), coef(b)), 1e-9, label = label)
      expect_lt(rel_diff(vcov(f), vcov(b)), 1e-9, label = label)
      expect_lt(rel_diff(f$loglik, b$loglik), 1e-9, label = label)
      expect_lt(rel_diff(f$score_test, b$score_test), 1e-9, label = label)
      # Its risk scores overflow or underflow, but residuals are relative to
      # each stratum's risk: the same as with small offsets.
      if (layout %in% c("cox_exact", "ag_exact")) next
      for (type in c("martingale", "score"))
        expect_lt(rel_diff(residuals(f, type = type), residuals(b, type = type)), 1e-9,
                  label = paste(label, type))
    }
  }
  # The multiplier term's denominators are not shift-invariant: its offsets
  # are used as given, and these overflow at the start values.
  expect_error(cox_fit(d$time, d$event, d$x, offset = rep(800, d$n),
                       term_value = rep(1, d$n), multiplier = 0.1),
               "not finite at the start values")
})

test_that("trial steps that overflow are halved: far start values reach the maximum", {
  d <- degenerate_data()
  base <- fits_of_every_layout(d)
  for (init in list(c(10, 10), c(-20, 5))) {
    fits <- expect_silent(fits_of_every_layout(d, init = init, max_iter = 50L))
    for (layout in names(fits)) {
      label <- paste(layout, "from", paste(init, collapse = ", "))
      f <- fits[[layout]]
      b <- base[[layout]]
      expect_true(f$converged, label = label)
      expect_lt(f$loglik[1], b$loglik[2] - 20)  # far from the maximum at the start
      expect_lt(abs(f$loglik[2] - b$loglik[2]), 1e-7 * abs(b$loglik[2]), label = label)
      expect_lt(rel_diff(coef(f), coef(b)), 1e-4, label = label)
      expect_true(all(is.finite(c(f$var, f$score))), label = label)
    }
  }
  # Covariates whose information overflows at the start values cannot be
  # fitted: an error that says so.
  expect_error(cox_fit(d$time, d$event, d$x * 1e200), "not finite at the start values")
  expect_error(ag_fit(rep(0, d$n), d$time, d$event, d$x * 1e200),
               "not finite at the start values")
})

test_that("an information without a positive diagonal has rank 0 and finite results", {
  set.seed(3)
  t <- sample(1:8, 30, TRUE)
  e <- rbinom(30, 1, 0.7)
  z <- rnorm(30)
  # Every event time sees one covariate pattern only: row 1 (x = 0) leaves
  # before the first event, the others share x = (1, 5).
  one_pattern <- cbind(c(0, 1, 1, 1), c(2, 5, 5, 5))
  cases <- list(
    "constant covariate" = function(m) cox_fit(1:10, rep(1, 10), rep(3, 10), max_iter = m),
    "two constant covariates" = function(m)
      cox_fit(1:10, rep(1, 10), cbind(rep(3, 10), rep(-1, 10)), max_iter = m),
    "covariate scaled by 1e-300" = function(m) cox_fit(t, e, z * 1e-300, max_iter = m),
    "one pattern at risk, efron" = function(m)
      ag_fit(rep(0, 4), c(0.5, 1, 2, 3), c(0, 1, 1, 1), one_pattern, max_iter = m),
    "one pattern at risk, single order" = function(m)
      ag_fit(rep(0, 4), c(0.5, 1, 2, 3), c(0, 1, 1, 1), one_pattern,
             algorithm = "single_order", max_iter = m),
    "one pattern at risk, exact" = function(m)
      ag_fit(rep(0, 4), c(0.5, 1, 2, 3), c(0, 1, 1, 1), one_pattern, ties = "exact",
             max_iter = m),
    "one pattern at risk, right-censored" = function(m)
      cox_fit(c(0.5, 1, 2, 3), c(0, 1, 1, 1), one_pattern, ties = "breslow", max_iter = m))
  for (case in names(cases)) for (m in c(0L, 20L)) {
    label <- sprintf("%s, max_iter = %d", case, m)
    fit <- cases[[case]](m)
    expect_identical(fit$flag, 0L, label = label)
    expect_identical(fit$rank, 0L, label = label)
    expect_true(all(vcov(fit) == 0), label = label)
    expect_identical(fit$score_test, 0, label = label)
    expect_true(all(coef(fit) == 0), label = label)
    expect_true(all(is.finite(c(fit$loglik, fit$score))), label = label)
    expect_identical(fit$converged, m > 0L, label = label)
    # Every coefficient is dropped: no standard errors, no Wald statistic.
    expect_true(all(is.na(summary(fit)$coefficients[, "se(coef)"])), label = label)
    expect_identical(unname(quorvan:::fit_tests(fit)["Wald", c("statistic", "df")]), c(0, 0),
                     label = label)
  }
  # The Wald test of a zero variance matrix.
  w <- wald_test(matrix(0, 2, 2), c(1, 2))
  expect_identical(c(w$statistic, w$df), c(0, 0))
})

test_that("a variance that is not positive semi-definite is tested with a warning", {
  # Eigenvalues -1 and 3: the second pivot is 1 - 4 = -3.
  expect_warning(w <- wald_test(matrix(c(1, 2, 2, 1), 2), c(1, 1)),
                 "not positive semi-definite \\(its smallest eigenvalue is -1\\)")
  expect_identical(w$df, 1L)
  expect_warning(wald_test(diag(c(4, -1, 2)), c(1, 1, 1), chol_tol = 0),
                 "smallest eigenvalue is -1")
  # Only the lower triangle is read: an upper triangle that would make the
  # matrix indefinite changes nothing.
  expect_silent(wald_test(matrix(c(2, 1, 5, 2), 2), c(1, 1)))
  # Positive semi-definite matrices, singular or with rounding, are silent.
  a <- matrix(c(1, 2, 3, 2, 4, 6, 3, 6, 9), 3) / 3
  expect_silent(w <- wald_test(a, c(1, 2, 3)))
  expect_identical(w$df, 1L)
  expect_silent(wald_test(crossprod(matrix(c(1, 1e-9, 2, 3), 2)), c(1, 0)))
  # A pivot below the threshold but above -8 times it is dropped silently.
  expect_silent(wald_test(diag(c(4, -1e-10)), c(1, 1)))
})

test_that("iteration limits beyond the integer range are reported as such", {
  t <- c(1, 2, 3, 4)
  e <- c(1, 0, 1, 1)
  for (fit in list(function(m) cox_fit(t, e, c(1, 3, 2, 4), max_iter = m),
                   function(m) ag_fit(rep(0, 4), t, e, c(1, 3, 2, 4), max_iter = m))) {
    expect_error(fit(1e10), "'max_iter' must be at most 2147483647, not 1e\\+10")
    expect_error(fit(2.5), "'max_iter' must be a whole number")
    expect_error(fit(-1), "'max_iter' must be at least 0")
  }
  expect_error(wald_test(diag(2), c("a", "b")), "'beta' must be numeric")
})

test_that("the multiplier term needs one value per tied time", {
  time <- c(1, 2, 2, 3, 3, 4, 5, 5)
  event <- c(1, 1, 0, 1, 1, 0, 1, 1)
  x <- c(0.5, -1, 0.3, 1.2, -0.4, 0.8, 0.1, -0.6)
  tv <- c(0.2, 0.5, 0.9, 0.3, 0.3, 0.1, 0.4, 0.4)  # differs at time 2
  expect_error(cox_fit(time, event, x, term_value = tv, multiplier = 0.05, max_iter = 50L),
               "'term_value' differs between the tied rows at time 2: .* the same 'term_value'")
  # Equal times in different strata are no tie.
  expect_error(cox_fit(time, event, x, strata = rep(c("a", "b"), 4), term_value = tv,
                       multiplier = 0.05, max_iter = 50L, ties = "breslow"),
               NA)
  expect_error(cox_fit(time, event, x, strata = rep("s", 8), term_value = tv,
                       multiplier = 0.05, max_iter = 50L),
               "at time 2 in stratum s:")
  # Without the term, or with equal values within ties, the fit does not
  # depend on the order of tied rows.
  expect_silent(cox_fit(time, event, x, term_value = tv, multiplier = 0))
  tv_ok <- replace(tv, 3, 0.5)
  fit <- cox_fit(time, event, x, term_value = tv_ok, multiplier = 0.05, max_iter = 50L)
  for (perm in list(c(1, 3, 2, 5, 4, 6, 8, 7), 8:1)) {
    swapped <- cox_fit(time[perm], event[perm], x[perm], term_value = tv_ok[perm],
                       multiplier = 0.05, max_iter = 50L)
    expect_lt(max(abs(coef(swapped) - coef(fit))), 1e-12)
    expect_lt(abs(swapped$term_sum - fit$term_sum), 1e-12)
  }
  # A tied time without events takes no term: its values may differ.
  expect_silent(cox_fit(c(1, 2, 3, 3), c(1, 1, 0, 0), c(1, 0, 2, 1),
                        term_value = c(0.1, 0.2, 0.3, 0.4), multiplier = 0.05, max_iter = 50L))
})

# ---------------------------------------------------------------- weights 0

# Counting-process data with ties, late entries and two strata (weights
# positive), and the rows of weight 0 that each case adds to it.
zero_weight_base <- function() {
  d <- small_ag_data(n_subjects = 25, p = 2, n_strata = 2, seed = 5)
  d$risk <- exp(drop(d$x %*% c(0.4, -0.3)) + d$offset)
  d
}

# A tied time of stratum 1 with at least two events of positive weight.
tied_time <- function(d) {
  ev <- d$stop[d$strata == 1 & d$event == 1]
  as.numeric(names(which(table(ev) >= 2))[1L])
}

zero_weight_cases <- function(d) {
  t2 <- tied_time(d)
  row <- function(start, stop, event, strata, x = c(0.7, -1.1), risk = 1.3, offset = 0)
    list(start = start, stop = stop, event = event, strata = strata, x = x, risk = risk,
         offset = offset)
  list(
    # Its risk set has total weight 0: 0 x log 0 and 0 / 0 had it counted.
    "an event alone after every other row of its stratum" = list(row(0, 20, 1, 1)),
    # Efron would number it among the tied events had it counted.
    "events tied with events of positive weight" = list(row(0, t2, 1, 1),
                                                        row(1, t2, 1, 1, c(-2, 3), 0.2)),
    # Weight at risk, but no event of positive weight at its time.
    "a late entry's event at a time of its own" = list(row(11, 12.5, 1, 2, c(1.5, 0.2))),
    "censored rows" = list(row(0, 3, 0, 1), row(2, 9, 0, 2, c(-0.4, 2)),
                           row(0, t2, 0, 1)),
    "a stratum of rows of weight 0 only" = list(row(0, 4, 1, 3), row(0, 6, 1, 3),
                                                row(1, 6, 0, 3, c(0, 0))),
    # exp() of its offset would overflow; times 0 is not a number.
    "an offset of 1e4 on an event" = list(row(0, t2, 1, 2, offset = 1e4, risk = 2)))
}

# The data with a case's rows of weight 0 appended.
with_zero_rows <- function(d, rows) {
  pick <- function(name) vapply(rows, function(r) as.numeric(r[[name]]), numeric(1))
  list(start = c(d$start, pick("start")), stop = c(d$stop, pick("stop")),
       event = c(d$event, pick("event")),
       strata = c(d$strata, vapply(rows, function(r) as.integer(r$strata), 1L)),
       x = rbind(d$x, do.call(rbind, lapply(rows, `[[`, "x"))),
       risk = c(d$risk, pick("risk")), offset = c(d$offset, pick("offset")),
       weights = c(d$weights, rep(0, length(rows))))
}

# The log partial likelihood of the null model written out: at each event
# time, the weighted offsets of its events less wbar log(R - f E) for each of
# its d events, f = m e / d; R by log-sum-exp, so large offsets stay finite.
null_oracle <- function(start, stop, event, strata, weights, offset, m) {
  total <- 0
  for (s in unique(strata)) for (t in unique(stop[strata == s & event == 1])) {
    at <- strata == s & start < t & stop >= t
    ev <- at & stop == t & event == 1
    d <- sum(ev); W <- sum(weights[ev])
    top <- max(offset[at])
    R <- sum(weights[at] * exp(offset[at] - top))
    E <- sum(weights[ev] * exp(offset[ev] - top))
    f <- m * (seq_len(d) - 1) / d
    total <- total + sum(weights[ev] * offset[ev]) - (W / d) * sum(log(R - f * E) + top)
  }
  total
}

# The residuals of rows of weight 0 as observers of the data d (all weights
# positive): the increments h, the means and the sums M1 = sum of m_e h_e,
# M3 = sum of m_e / d of d's event times in the row's stratum at which it is
# at risk. Martingale: event - risk * (sum of h). Score: at its own event
# time the event part x - M3 (x - A / R when no event of d is at that time
# but weight is at risk), less risk * (x * h - M1) at every time, its own
# included: an observer takes the full increment, as a censoring there.
observer_residuals <- function(rows, d, m, right_censored) {
  start_d <- if (right_censored) rep(-Inf, length(d$stop)) else d$start
  rw <- d$risk * d$weights
  one <- function(r) {
    start <- if (right_censored) -Inf else r$start
    in_s <- d$strata == r$strata
    times <- sort(unique(d$stop[in_s & d$event == 1]))
    H <- 0; hazard_part <- 0 * r$x; event_part <- 0 * r$x
    sums <- function(t) {
      at <- in_s & start_d < t & d$stop >= t
      list(at = at, R = sum(rw[at]), A = colSums(d$x[at, , drop = FALSE] * rw[at]))
    }
    for (t in times[times > start & times <= r$stop]) {
      s <- sums(t)
      ev <- s$at & d$stop == t & d$event == 1
      k <- sum(ev); W <- sum(d$weights[ev]); E <- sum(rw[ev])
      EA <- colSums(d$x[ev, , drop = FALSE] * rw[ev])
      f <- m * (seq_len(k) - 1) / k
      h_e <- (W / k) / (s$R - f * E)
      m_e <- sapply(seq_len(k), function(e) (s$A - f[e] * EA) / (s$R - f[e] * E))
      m_e <- matrix(m_e, length(r$x))
      H <- H + sum(h_e)
      hazard_part <- hazard_part + r$x * sum(h_e) - drop(m_e %*% h_e)
      if (r$event == 1 && t == r$stop) event_part <- r$x - rowMeans(m_e)
    }
    if (r$event == 1 && !(r$stop %in% times) && r$stop > start) {
      s <- sums(r$stop)
      if (s$R > 0) event_part <- r$x - s$A / s$R
    }
    list(martingale = r$event - r$risk * H, score = event_part - r$risk * hazard_part)
  }
  lapply(rows, one)
}

test_that("a row of weight 0 acts as if absent in the null model, residuals and details", {
  d <- zero_weight_base()
  n <- length(d$stop)
  cases <- zero_weight_cases(d)
  rel <- function(a, b) max(abs(a - b)) / max(1, abs(b))
  for (case in names(cases)) for (ties in c("efron", "breslow")) {
    label <- paste(case, ties)
    rows <- cases[[case]]
    z <- with_zero_rows(d, rows)
    zero <- seq_len(length(rows)) + n
    m <- if (ties == "efron") 1 else 0

    # The null model: the value of the data without the rows, finite.
    null_z <- ag_null(z$start, z$stop, z$event, z$strata, z$weights, z$offset, ties = ties)
    null_d <- ag_null(d$start, d$stop, d$event, d$strata, d$weights, d$offset, ties = ties)
    expect_true(is.finite(null_z), label = label)
    expect_lt(abs(null_z - null_d), 1e-12 * abs(null_d), label = label)
    expect_lt(abs(null_d - null_oracle(d$start, d$stop, d$event, d$strata, d$weights,
                                       d$offset, m)), 1e-12 * abs(null_d), label = label)

    # Martingale and score residuals: the other rows get those of the data
    # without the rows, the rows of weight 0 those of an observer.
    for (layout in c("counting", "right-censored")) {
      rc <- layout == "right-censored"
      obs <- observer_residuals(rows, d, m, rc)
      mart <- if (rc) list(coxmart = function(v) martingale_residuals(v$stop, v$event, v$risk,
                                                                      v$strata, v$weights, ties))
              else list(agmart2 = function(v) ag_martingale_residuals(v$start, v$stop, v$event,
                                                                      v$risk, v$strata,
                                                                      v$weights, ties),
                        agmart = function(v) ag_martingale_residuals(
                          v$start, v$stop, v$event, v$risk, v$strata, v$weights, ties,
                          algorithm = "single_order"))
      for (r in names(mart)) {
        got <- mart[[r]](z)
        expect_true(all(is.finite(got)), label = paste(label, r))
        expect_lt(rel(got[-zero], mart[[r]](d)), 1e-12, label = paste(label, r))
        expect_lt(rel(got[zero], vapply(obs, `[[`, 0, "martingale")), 1e-12,
                  label = paste(label, r, "observers"))
      }
      score <- function(v) if (rc) score_residuals(v$stop, v$event, v$x, v$risk, v$strata,
                                                   v$weights, ties)
                           else ag_score_residuals(v$start, v$stop, v$event, v$x, v$risk,
                                                   v$strata, v$weights, ties)
      got <- score(z)
      expect_true(all(is.finite(got)), label = paste(label, layout, "score"))
      expect_lt(rel(got[-zero, ], score(d)), 1e-12, label = paste(label, layout, "score"))
      expect_lt(rel(unname(got[zero, , drop = FALSE]),
                    do.call(rbind, lapply(obs, `[[`, "score"))), 1e-12,
                label = paste(label, layout, "score observers"))
    }

    # The per-event-time details are those of the data without the rows.
    dz <- cox_detail(z$start, z$stop, z$event, z$x, z$risk, z$strata, z$weights, ties)
    dd <- cox_detail(d$start, d$stop, d$event, d$x, d$risk, d$strata, d$weights, ties)
    expect_identical(dz[c("time", "stratum", "n_event", "n_risk")],
                     dd[c("time", "stratum", "n_event", "n_risk")], label = label)
    for (k in c("hazard", "var_hazard", "score", "info")) {
      expect_true(all(is.finite(dz[[k]])), label = paste(label, k))
      expect_lt(rel(dz[[k]], dd[[k]]), 1e-12, label = paste(label, k))
    }
    # Means on the caller's scale: the centring includes every row.
    expect_lt(rel(dz$means, dd$means), 1e-12 * max(1, abs(colMeans(z$x))), label = label)
  }
})

test_that("exact ties and the curves take rows of weight 0 as absent", {
  d <- zero_weight_base()
  n <- length(d$stop)
  one <- rep(1, n)
  rel <- function(a, b) max(abs(a - b)) / max(1, abs(b))
  # Exact ties: the enumeration never sees the rows of weight 0, tied events
  # among them; the means are those of every row, as the other fits report.
  z <- with_zero_rows(d, zero_weight_cases(d)[["events tied with events of positive weight"]])
  zw <- replace(z$weights, seq_len(n), 1)
  fits <- list(
    ag = list(ag_fit(z$start, z$stop, z$event, z$x, z$strata, zw, z$offset, ties = "exact"),
              ag_fit(d$start, d$stop, d$event, d$x, d$strata, one, d$offset, ties = "exact")),
    cox = list(cox_fit(z$stop, z$event, z$x, z$strata, zw, z$offset, ties = "exact"),
               cox_fit(d$stop, d$event, d$x, d$strata, one, d$offset, ties = "exact")))
  for (layout in names(fits)) {
    f <- fits[[layout]][[1]]
    b <- fits[[layout]][[2]]
    expect_true(f$converged, label = layout)
    for (k in c("coefficients", "var", "loglik", "score_test"))
      expect_lt(rel(f[[k]], b[[k]]), 1e-10, label = paste(layout, k))
    expect_equal(unname(f$means), unname(colMeans(z$x)), tolerance = 1e-15, label = layout)
    expect_identical(c(f$n, f$nobs, f$n_event), c(n + 2L, n, b$n_event), label = layout)
  }
  expect_error(ag_fit(z$start, z$stop, z$event, z$x, z$strata, replace(zw, 1, 2),
                      ties = "exact"),
               "case weights are not supported with exact ties \\(only weights 1, and 0")

  # The curves: a fit whose rows of weight 0 are censorings (so that every
  # fit gives the coefficients of the data without them) has the curves of
  # that fit; the mean subject is that of the rows of weight 1.
  z <- with_zero_rows(d, zero_weight_cases(d)[["censored rows"]])
  zw <- replace(z$weights, seq_len(n), 1)
  for (ties in c("efron", "breslow")) {
    fz <- ag_fit(z$start, z$stop, z$event, z$x, z$strata, zw, ties = ties)
    fd <- ag_fit(d$start, d$stop, d$event, d$x, d$strata, ties = ties)
    expect_lt(rel(coef(fz), coef(fd)), 1e-10, label = ties)
    newx <- rbind(c(0, 0), c(1, -0.5))
    for (nx in list(NULL, newx)) {
      cz <- survival_curves(fz, nx)
      cd <- survival_curves(fd, nx)
      expect_identical(cz[c("time", "strata", "n_risk", "n_event")],
                       cd[c("time", "strata", "n_risk", "n_event")], label = ties)
      expect_lt(rel(cz$surv, cd$surv), 1e-9, label = ties)
      expect_lt(rel(cz$varhaz, cd$varhaz), 1e-9, label = ties)
    }
    pz <- path_survival(fz, c(0, 4), c(4, 9), rbind(c(0.5, 0), c(-1, 1)), c(2, 2))
    pd <- path_survival(fd, c(0, 4), c(4, 9), rbind(c(0.5, 0), c(-1, 1)), c(2, 2))
    expect_identical(pz$time, pd$time, label = ties)
    expect_lt(rel(pz$surv, pd$surv), 1e-9, label = ties)
    # Without strata, the expected survival of the default cohort (the rows
    # of weight 1).
    ez <- expected_survival(ag_fit(z$start, z$stop, z$event, z$x, weights = zw, ties = ties))
    ed <- expected_survival(ag_fit(d$start, d$stop, d$event, d$x, ties = ties))
    expect_identical(ez[c("time", "n_risk", "n_event")], ed[c("time", "n_risk", "n_event")])
    expect_lt(rel(ez$surv, ed$surv), 1e-9, label = ties)
  }
  expect_error(survival_curves(ag_fit(z$start, z$stop, z$event, z$x, weights = z$weights)),
               "case weights other than 1")
})

test_that("the null model shifts large offsets per stratum and gives the unshifted value", {
  d <- degenerate_data()
  start <- rep(0, d$n)
  null <- function(off, ties) ag_null(start, d$time, d$event, d$strata, offset = off,
                                      ties = ties)
  # Wider than 1400 within a stratum: no shift keeps both ends finite, but
  # the offsets as given (all below 709) can be used.
  wide <- ifelse(seq_len(d$n) %% 2 == 0, 650, -850) + d$small
  cases <- list("800 on every row" = 800 + d$small,
                "800 and -900 by stratum" = ifelse(d$strata == 1, 800, -900) + d$small,
                "-1000 on every row" = -1000 + d$small)
  for (ties in c("efron", "breslow")) {
    m <- if (ties == "efron") 1 else 0
    base <- null(d$small, ties)
    for (case in names(cases)) {
      label <- paste(case, ties)
      v <- null(cases[[case]], ties)
      expect_true(is.finite(v), label = label)
      expect_lt(abs(v - base), 1e-10 * abs(base), label = label)
      # It is the log partial likelihood at zero coefficients of every fit.
      for (alg in c("two_orders", "single_order")) {
        fit <- ag_fit(start, d$time, d$event, d$x, d$strata, offset = cases[[case]],
                      ties = ties, algorithm = alg, max_iter = 0L)
        expect_lt(abs(fit$loglik[1] - v), 1e-10 * abs(v), label = paste(label, alg))
      }
    }
    v <- null(wide, ties)
    want <- null_oracle(start, d$time, d$event, d$strata, rep(1, d$n), wide, m)
    expect_true(is.finite(v), label = ties)
    expect_lt(abs(v - want), 1e-12 * abs(want), label = ties)
  }
})

test_that("every fit stops with a message when no weight or no event weight is positive", {
  d <- degenerate_data()
  start <- rep(0, d$n)
  fits <- list(
    cox_efron = function(w) cox_fit(d$time, d$event, d$x, weights = w),
    cox_breslow = function(w) cox_fit(d$time, d$event, d$x, weights = w, ties = "breslow"),
    cox_exact = function(w) cox_fit(d$time, d$event, d$x, weights = w, ties = "exact"),
    ag_two = function(w) ag_fit(start, d$time, d$event, d$x, weights = w),
    ag_single = function(w) ag_fit(start, d$time, d$event, d$x, weights = w,
                                   algorithm = "single_order"),
    ag_exact = function(w) ag_fit(start, d$time, d$event, d$x, weights = w, ties = "exact"),
    frailty = function(w) frailty_fit(d$time, d$event, d$x, weights = w,
                                      group = rep(1:6, 10),
                                      frailty_penalty = gaussian_penalty(0.5)))
  weights <- list("every weight 0" = list(rep(0, d$n), "every case weight is zero"),
                  "only censorings weighted" = list(1 - d$event,
                                                    "no events with positive weight"))
  for (f in names(fits)) for (w in names(weights))
    expect_error(fits[[f]](weights[[w]][[1]]), weights[[w]][[2]], label = paste(f, w))
})

test_that("every fit takes a row of weight 0 as absent, and so do its residuals and curves", {
  d <- zero_weight_base()
  n <- length(d$stop)
  cases <- zero_weight_cases(d)
  rel <- function(a, b) max(abs(a - b)) / max(1, abs(b))
  group <- function(v) rep_len(1:5, length(v$stop))
  fits <- list(
    cox_efron = function(v) cox_fit(v$stop, v$event, v$x, v$strata, v$weights, v$offset),
    cox_breslow = function(v) cox_fit(v$stop, v$event, v$x, v$strata, v$weights, v$offset,
                                      ties = "breslow"),
    ag_two_efron = function(v) ag_fit(v$start, v$stop, v$event, v$x, v$strata, v$weights,
                                      v$offset),
    ag_two_breslow = function(v) ag_fit(v$start, v$stop, v$event, v$x, v$strata, v$weights,
                                        v$offset, ties = "breslow"),
    ag_single_efron = function(v) ag_fit(v$start, v$stop, v$event, v$x, v$strata, v$weights,
                                         v$offset, algorithm = "single_order"),
    ag_single_breslow = function(v) ag_fit(v$start, v$stop, v$event, v$x, v$strata,
                                           v$weights, v$offset, ties = "breslow",
                                           algorithm = "single_order"),
    frailty_none = function(v) frailty_fit(v$stop, v$event, v$x, v$strata, v$weights,
                                           v$offset),
    frailty_gaussian = function(v) frailty_fit(v$stop, v$event, v$x, v$strata, v$weights,
                                               v$offset, group = group(v),
                                               frailty_penalty = gaussian_penalty(0.5),
                                               max_iter = 200L))
  for (case in names(cases)) {
    z <- with_zero_rows(d, cases[[case]])
    zero <- seq_len(length(cases[[case]])) + n
    for (f in names(fits)) {
      label <- paste(case, f)
      # The fit without the rows is the reference; frailty groups kept.
      ref <- fits[[f]](d)
      got <- tryCatch(fits[[f]](z), error = function(e) conditionMessage(e))
      if (is.character(got)) {
        fail(paste(label, "stopped:", got))
        next
      }
      for (k in c("coefficients", "var", "loglik"))
        expect_lt(rel(got[[k]], ref[[k]]), 1e-9, label = paste(label, k))
      if (!inherits(got, "quorvan_cox")) next
      # A row of weight 0 whose risk score overflows has no residual (NA,
      # with a warning); every other row's residual is finite.
      overflow <- which(!is.finite(got$linear.predictors - max(got$linear.predictors[-zero])) |
                        got$linear.predictors - max(got$linear.predictors[-zero]) > 700)
      for (type in c("martingale", "score")) {
        if (length(overflow)) {
          expect_warning(r <- residuals(got, type = type), "of weight 0 is out of range",
                         label = paste(label, type))
          expect_true(all(is.na(as.matrix(r)[overflow, ])), label = paste(label, type))
          expect_true(all(is.finite(as.matrix(r)[-overflow, ])), label = paste(label, type))
        } else {
          r <- residuals(got, type = type)
          expect_true(all(is.finite(r)), label = paste(label, type))
        }
        expect_lt(rel(if (type == "score") r[-zero, ] else r[-zero],
                      residuals(ref, type = type)), 1e-8, label = paste(label, type))
      }
      expect_lt(rel(residuals(got, type = "schoenfeld"), residuals(ref, type = "schoenfeld")),
                1e-8, label = paste(label, "schoenfeld"))
    }
    # Curves of a fit with weights 0 and 1.
    zw <- replace(z$weights, seq_len(n), 1)
    for (ties in c("efron", "breslow")) {
      label <- paste(case, ties, "curves")
      fz <- tryCatch(ag_fit(z$start, z$stop, z$event, z$x, z$strata, zw, z$offset,
                            ties = ties), error = function(e) conditionMessage(e))
      if (is.character(fz)) {
        fail(paste(label, "stopped:", fz))
        next
      }
      fd <- ag_fit(d$start, d$stop, d$event, d$x, d$strata, offset = d$offset, ties = ties)
      newx <- rbind(c(0, 0), c(1, -0.5))
      expect_lt(rel(survival_curves(fz, newx)$surv, survival_curves(fd, newx)$surv), 1e-9,
                label = label)
    }
  }
})
