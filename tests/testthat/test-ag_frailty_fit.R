# The penalized fit with frailty terms of (start, stop] data, ag_frailty_fit():
# against an independent penalized log partial likelihood of (start, stop]
# data (its maximiser by a Newton on the full information, its gradient by
# finite differences), the identities with frailty_fit() and ag_fit(), split
# intervals, expected counts written out, edge cases, input errors and the
# lifecycle of the compiled state.

ag_release <- function() .C("agfit5_reset", released = integer(1L), PACKAGE = "quorvan")$released

# The fit of data set d (start, stop, event, x, strata, weights, offset,
# group) with the options in ...
ag_frailty_of <- function(d, ...)
  ag_frailty_fit(d$start, d$stop, d$event, d$x, d$strata, d$weights, d$offset,
                 group = d$group, ...)

# The penalty cases: the binding's penalty functions and their oracle forms.
k_full <- matrix(c(2, 0.6, 0.6, 1), 2)
penalty_cases <- list(
  gaussian = list(frailty = gaussian_penalty(0.4), dense = NULL,
                  pen_f = gaussian_oracle(0.4), pen_b = NULL),
  ridge_diagonal = list(frailty = NULL, dense = ridge_penalty(c(0.5, 2)),
                        pen_f = NULL, pen_b = ridge_oracle(diag(c(0.5, 2)))),
  ridge_full = list(frailty = NULL, dense = ridge_penalty(k_full),
                    pen_f = NULL, pen_b = ridge_oracle(k_full)),
  both = list(frailty = gaussian_penalty(0.4), dense = ridge_penalty(k_full),
              pen_f = gaussian_oracle(0.4), pen_b = ridge_oracle(k_full)))

# A case's data: without frailty groups when it has no frailty penalty.
case_data <- function(d, cs) {
  if (is.null(cs$frailty)) d$group <- NULL
  d
}

test_that("the fit maximises an independent penalized log partial likelihood of (start, stop] data", {
  for (seed in 1:2) for (name in names(penalty_cases)) for (ties in c("efron", "breslow")) {
    cs <- penalty_cases[[name]]
    d <- case_data(ag_frailty_data(n_subjects = 45, seed = seed), cs)
    m <- if (ties == "efron") 1 else 0
    label <- paste(name, ties, seed)
    # The frailty block is kept diagonal: convergence is linear, so a tight eps.
    fit <- ag_frailty_of(d, frailty_penalty = cs$frailty, dense_penalty = cs$dense,
                         ties = ties, max_iter = 2000L, eps = 1e-15)
    expect_true(fit$converged, label = label)
    theta <- unname(c(fit$frailties, fit$coefficients))
    pen_loglik <- function(th) ag_penalized_loglik(d, th, m, cs$pen_f, cs$pen_b)
    # The penalized log-likelihood it reports.
    expect_equal(fit$loglik[["penalized"]], pen_loglik(theta), tolerance = 1e-12,
                 label = label)
    # The maximiser of the Newton on the full information (group indicators
    # as covariates), to the precision the fit reached: its penalized score,
    # measured by the inverse information, bounds the distance.
    best <- penalized_maximiser(d, m, cs$pen_f, cs$pen_b)
    o <- penalized_oracle(d, theta, m, cs$pen_f, cs$pen_b)
    reached <- max(abs(solve(o$info, o$score)))
    expect_lt(reached, 1e-6)
    expect_equal(theta, best$theta, tolerance = max(10 * reached, 1e-10), label = label)
    # The fixed point of the compiled iterations is the maximiser, with a
    # finite-difference gradient of 0 at the rounding level.
    fp <- agfit5_fixed_point(d, m, cs$frailty, cs$dense,
                             as.integer(isTRUE(attr(cs$dense, "full"))))
    expect_equal(fp$theta, best$theta, tolerance = 1e-11, label = label)
    expect_lt(max(abs(fd_gradient(pen_loglik, fp$theta))), 1e-8)
    expect_gt(max(abs(fd_gradient(pen_loglik, fp$theta + 1e-3))), 1e-3)
    expect_equal(fit$loglik[["penalized"]], best$loglik, tolerance = 1e-13, label = label)
    expect_lt(max(abs(fit$score - o$score)), 1e-11)
    # The start: covariates at init (0), no frailty terms, plus the dense penalty.
    d0 <- d
    d0$group <- NULL
    expect_equal(fit$loglik[["start"]],
                 ag_penalized_loglik(d0, c(0, 0), m, pen_b = cs$pen_b), tolerance = 1e-13,
                 label = label)
    # Without frailty terms the variance is the inverse penalized information.
    if (is.null(cs$frailty))
      expect_equal(unname(fit$var), solve(o$info), tolerance = 1e-8, label = label)
  }
})

test_that("right-censored data written as (start, stop] give the frailty_fit() result", {
  same <- c("coefficients", "frailties", "loglik", "var", "frailty_var", "fdiag", "means",
            "expected")
  for (name in names(penalty_cases)) for (ties in c("efron", "breslow")) {
    cs <- penalty_cases[[name]]
    d <- case_data(frailty_data(n = 90, seed = 21), cs)
    start <- rep(min(d$time) - 1, length(d$time))
    rc <- frailty_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset, group = d$group,
                      frailty_penalty = cs$frailty, dense_penalty = cs$dense, ties = ties,
                      max_iter = 500L, eps = 1e-12)
    cp <- ag_frailty_fit(start, d$time, d$event, d$x, d$strata, d$weights, d$offset,
                         group = d$group, frailty_penalty = cs$frailty,
                         dense_penalty = cs$dense, ties = ties, max_iter = 500L, eps = 1e-12)
    for (el in same) expect_equal(cp[[el]], rc[[el]], tolerance = 1e-10,
                                  label = paste(name, ties, el))
    # The score is near 0 at convergence: compared in absolute terms.
    expect_lt(max(abs(cp$score - rc$score)), 1e-12, label = paste(name, ties))
    expect_identical(cp[c("iter", "flag", "n", "n_event", "n_frail", "ties")],
                     rc[c("iter", "flag", "n", "n_event", "n_frail", "ties")])
  }
})

test_that("without penalties and frailty terms the fit is ag_fit()'s", {
  d <- ag_frailty_data(n_subjects = 50, seed = 5)
  for (ties in c("efron", "breslow")) {
    plain <- ag_fit(d$start, d$stop, d$event, d$x, d$strata, d$weights, d$offset, ties = ties,
                    eps = 1e-12)
    fit <- ag_frailty_fit(d$start, d$stop, d$event, d$x, d$strata, d$weights, d$offset,
                          ties = ties, eps = 1e-12)
    expect_equal(fit$coefficients, plain$coefficients, tolerance = 1e-10)
    expect_equal(unname(fit$loglik), plain$loglik, tolerance = 1e-13)
    expect_equal(fit$var, plain$var, tolerance = 1e-9)
    expect_equal(fit$means, plain$means, tolerance = 1e-15)
    # The expected counts are the observed events less the martingale residuals.
    mart <- ag_martingale_residuals(d$start, d$stop, d$event, plain$risk, d$strata,
                                    d$weights, ties = ties)
    expect_equal(fit$expected, d$event - mart, tolerance = 1e-10)
  }
})

test_that("intervals split at non-event and at event times leave the fit unchanged", {
  # cut = 0.5 falls between the integer times; cut = 1 lands on times that are
  # other rows' event times, so a piece then starts at an event time.
  d <- ag_frailty_data(n_subjects = 40, seed = 7)
  for (cut in c(0.5, 1)) for (name in c("gaussian", "both")) for (ties in c("efron", "breslow")) {
    cs <- penalty_cases[[name]]
    ds <- split_intervals(d, cut)
    expect_gt(length(ds$stop), length(d$stop))
    label <- paste(cut, name, ties)
    whole <- ag_frailty_of(d, frailty_penalty = cs$frailty, dense_penalty = cs$dense,
                           ties = ties, max_iter = 2000L, eps = 1e-13)
    split <- ag_frailty_of(ds, frailty_penalty = cs$frailty, dense_penalty = cs$dense,
                           ties = ties, max_iter = 2000L, eps = 1e-13)
    expect_equal(split$coefficients, whole$coefficients, tolerance = 1e-8, label = label)
    expect_equal(split$frailties, whole$frailties, tolerance = 1e-8, label = label)
    expect_equal(split$loglik[["penalized"]], whole$loglik[["penalized"]], tolerance = 1e-12,
                 label = label)
    expect_equal(split$loglik[["start"]], whole$loglik[["start"]], tolerance = 1e-13,
                 label = label)
    expect_lt(max(abs(split$score - whole$score)), 1e-9, label = label)
    # The pieces' expected counts add up to the whole interval's.
    expect_equal(as.vector(rowsum(split$expected, ds$piece_of)), whole$expected,
                 tolerance = 1e-8, label = label)
  }
  # The rows' order does not matter: permuted data give the permuted counts.
  perm <- sample(length(d$stop))
  dp <- lapply(d, function(v) if (is.matrix(v)) v[perm, , drop = FALSE] else v[perm])
  fit <- ag_frailty_of(d, frailty_penalty = gaussian_penalty(0.4), max_iter = 2000L,
                       eps = 1e-13)
  fit_p <- ag_frailty_of(dp, frailty_penalty = gaussian_penalty(0.4), max_iter = 2000L,
                         eps = 1e-13)
  expect_equal(fit_p$coefficients, fit$coefficients, tolerance = 1e-9)
  expect_equal(fit_p$frailties, fit$frailties, tolerance = 1e-9)
  expect_equal(fit_p$expected, fit$expected[perm], tolerance = 1e-9)
})

test_that("expected counts are the risk times the hazard over each interval", {
  for (name in names(penalty_cases)) for (ties in c("efron", "breslow")) {
    cs <- penalty_cases[[name]]
    d <- case_data(ag_frailty_data(n_subjects = 45, n_strata = 3, seed = 9), cs)
    m <- if (ties == "efron") 1 else 0
    fit <- ag_frailty_of(d, frailty_penalty = cs$frailty, dense_penalty = cs$dense,
                         ties = ties, max_iter = 2000L, eps = 1e-13)
    theta <- unname(c(fit$frailties, fit$coefficients))
    expect_equal(fit$expected, ag_expected_oracle(d, theta, m), tolerance = 1e-12,
                 label = paste(name, ties))
    # Weighted by case weight they add up to each stratum's event weight.
    expect_equal(rowsum(d$weights * fit$expected, d$strata),
                 rowsum(d$weights * d$event, d$strata), tolerance = 1e-12)
  }
  # Without tied events Breslow and Efron give the same counts.
  d <- ag_frailty_data(n_subjects = 30, seed = 10)
  first <- !duplicated(paste(d$strata, d$stop)[d$event == 1])
  d$event[d$event == 1][!first] <- 0
  efron <- ag_frailty_of(d, frailty_penalty = gaussian_penalty(0.4), max_iter = 2000L,
                         eps = 1e-13)
  breslow <- ag_frailty_of(d, frailty_penalty = gaussian_penalty(0.4), ties = "breslow",
                           max_iter = 2000L, eps = 1e-13)
  expect_equal(breslow$expected, efron$expected, tolerance = 1e-12)
  expect_equal(breslow$coefficients, efron$coefficients, tolerance = 1e-12)
})

test_that("hand-sized data: starts at event times, tied events, a stratum without events", {
  # Stratum 1: rows a ... f; b and a tie at 5, c is censored at 5, d starts at
  # 3 (an event time, so it is not at risk then), f starts at 5. Stratum 2
  # (g, h) has no event.
  start <- c(0, 0, 2, 3, 0, 5, 0, 1)
  stop <- c(5, 5, 5, 8, 3, 9, 4, 6)
  event <- c(1, 1, 0, 1, 1, 0, 0, 0)
  strata <- c(1, 1, 1, 1, 1, 1, 2, 2)
  weights <- c(1, 2, 1, 1, 1, 1.5, 1, 1)
  offset <- c(0, 0.2, -0.1, 0.3, 0, 0.1, 0.5, 0)
  r <- exp(offset) * weights
  names(r) <- letters[1:8]
  R3 <- sum(r[c("a", "b", "c", "e")])
  R5 <- sum(r[c("a", "b", "c", "d")])
  E5 <- sum(r[c("a", "b")])
  R8 <- sum(r[c("d", "f")])
  h3 <- 1 / R3
  h8 <- 1 / R8
  wbar <- 1.5
  efron <- list(h1 = wbar / R5 + wbar / (R5 - E5 / 2),
                h2 = wbar / R5 + 0.5 * wbar / (R5 - E5 / 2))
  breslow <- list(h1 = 3 / R5, h2 = 3 / R5)
  for (ties in c("efron", "breslow")) {
    h <- if (ties == "efron") efron else breslow
    want <- exp(offset) * c(h3 + h$h2, h3 + h$h2, h3 + h$h1, h$h1 + h8, h3, h8, 0, 0)
    fit <- ag_frailty_fit(start, stop, event, strata = strata, weights = weights,
                          offset = offset, ties = ties)
    expect_equal(fit$expected, want, tolerance = 1e-14, label = ties)
    expect_identical(fit$expected[7:8], c(0, 0))
    # No coefficient: the log-likelihood is the one at the offsets.
    ll <- sum((weights * offset)[event == 1]) - log(R3) - log(R8) -
      (if (ties == "efron") wbar * (log(R5) + log(R5 - E5 / 2)) else 3 * log(R5))
    expect_equal(unname(fit$loglik), c(ll, ll), tolerance = 1e-14, label = ties)
    expect_length(fit$coefficients, 0L)
    expect_true(fit$converged)
  }
})

test_that("frailty terms without covariates, and frailty terms beside unpenalized covariates", {
  d <- ag_frailty_data(n_subjects = 45, seed = 11)
  for (ties in c("efron", "breslow")) {
    m <- if (ties == "efron") 1 else 0
    d0 <- d
    d0$x <- matrix(0, length(d$stop), 0)
    fit <- ag_frailty_fit(d$start, d$stop, d$event, NULL, d$strata, d$weights, d$offset,
                          group = d$group, frailty_penalty = gaussian_penalty(0.3),
                          ties = ties, max_iter = 2000L, eps = 1e-15)
    expect_true(fit$converged)
    best <- penalized_maximiser(d0, m, pen_f = gaussian_oracle(0.3))
    o <- penalized_oracle(d0, unname(fit$frailties), m, gaussian_oracle(0.3))
    reached <- max(abs(solve(o$info, o$score)))
    expect_lt(reached, 1e-6)
    expect_equal(unname(fit$frailties), best$theta, tolerance = 10 * reached)
    expect_equal(fit$loglik[["penalized"]], best$loglik, tolerance = 1e-13)
    expect_equal(fit$expected, ag_expected_oracle(d0, unname(fit$frailties), m),
                 tolerance = 1e-12)
    expect_identical(dim(fit$var), c(0L, 0L))
    fp <- agfit5_fixed_point(d0, m, gaussian_penalty(0.3))
    expect_equal(fp$theta, best$theta, tolerance = 1e-11)
    expect_equal(fp$expect, ag_expected_oracle(d0, best$theta, m), tolerance = 1e-11)
  }
  # Group labels of any kind: the groups are their sorted distinct values.
  labels <- c("e", "d", "c", "b", "a")[d$group]
  by_label <- ag_frailty_of(replace(d, "group", list(labels)),
                            frailty_penalty = gaussian_penalty(1), max_iter = 2000L,
                            eps = 1e-13)
  by_code <- ag_frailty_of(replace(d, "group", list(6L - d$group)),
                           frailty_penalty = gaussian_penalty(1), max_iter = 2000L,
                           eps = 1e-13)
  expect_identical(names(by_label$frailties), c("a", "b", "c", "d", "e"))
  expect_equal(unname(by_label$frailties), unname(by_code$frailties), tolerance = 1e-14)
})

test_that("a row of weight 0 changes nothing for the others", {
  d <- ag_frailty_data(n_subjects = 40, seed = 12)
  # A tied event, an event alone at its time (which then has no event of
  # positive weight) and a censoring, each of a group that keeps other rows.
  key <- ifelse(d$event == 1, paste(d$strata, d$stop), NA)
  tied <- duplicated(key) | duplicated(key, fromLast = TRUE)
  shared <- d$group %in% d$group[duplicated(d$group)]
  k <- c(which(d$event == 1 & tied & shared)[1], which(d$event == 1 & !tied & shared)[1],
         which(d$event == 0 & shared)[1])
  expect_false(anyNA(k))
  expect_true(all(d$group[k] %in% d$group[-k]))
  dz <- d
  dz$weights[k] <- 0
  keep <- setdiff(seq_along(d$stop), k)
  dk <- lapply(d, function(v) if (is.matrix(v)) v[keep, , drop = FALSE] else v[keep])
  for (ties in c("efron", "breslow")) {
    zero <- ag_frailty_of(dz, frailty_penalty = gaussian_penalty(0.4),
                          dense_penalty = ridge_penalty(1), ties = ties, max_iter = 2000L,
                          eps = 1e-13)
    without <- ag_frailty_of(dk, frailty_penalty = gaussian_penalty(0.4),
                             dense_penalty = ridge_penalty(1), ties = ties, max_iter = 2000L,
                             eps = 1e-13)
    expect_equal(zero$coefficients, without$coefficients, tolerance = 1e-9, label = ties)
    expect_equal(zero$frailties, without$frailties, tolerance = 1e-9, label = ties)
    expect_equal(zero$loglik, without$loglik, tolerance = 1e-12, label = ties)
    expect_equal(zero$expected[keep], without$expected, tolerance = 1e-9, label = ties)
  }
})

test_that("ag_frailty_fit checks its inputs", {
  d <- ag_frailty_data(n_subjects = 20, seed = 13)
  n <- length(d$stop)
  f <- function(start = d$start, stop = d$stop, ...) ag_frailty_fit(start, stop, d$event, d$x, ...)
  cases <- list(
    list(call = function() f(start = replace(d$start, 2, d$stop[2])), msg = "start < stop"),
    list(call = function() f(start = replace(d$start, 3, d$stop[3] + 1)), msg = "start < stop"),
    list(call = function() f(start = replace(d$start, 1, NA)), msg = "'start' contains NA"),
    list(call = function() f(stop = d$stop[-1]), msg = "'stop' must have length"),
    list(call = function() f(start = numeric(0), stop = numeric(0)),
         msg = "at least one observation"),
    list(call = function() f(group = d$group[-1]), msg = "'group' must have length"),
    list(call = function() f(group = replace(d$group, 2, NA)), msg = "'group' contains NA"),
    list(call = function() f(group = d$group, frailty_penalty = "gauss"),
         msg = "'frailty_penalty' must be a function"),
    list(call = function() f(dense_penalty = list()), msg = "'dense_penalty' must be a function"),
    list(call = function() f(frailty_penalty = gaussian_penalty(1)), msg = "needs frailty groups"),
    list(call = function() ag_frailty_fit(d$start, d$stop, d$event,
                                          dense_penalty = ridge_penalty(1)),
         msg = "needs covariates"),
    list(call = function() f(dense_full = NA), msg = "'dense_full' must be TRUE or FALSE"),
    list(call = function() f(group = d$group, frailty_init = 1:2),
         msg = "'frailty_init' must have length 5"),
    list(call = function() f(ties = "exact"), msg = "'ties' should be one of"),
    list(call = function() f(weights = rep(0, n)), msg = "every case weight is zero"),
    list(call = function() ag_frailty_fit(d$start, d$stop, rep(2, n)), msg = "'event' must be"))
  for (cs in cases) expect_error(cs$call(), cs$msg, fixed = TRUE)
  expect_identical(ag_release(), 0L)  # nothing reached the compiled state
})

test_that("a failing penalty function leaves no state behind and the next fit unchanged", {
  d <- ag_frailty_data(n_subjects = 30, seed = 14)
  fit <- function(...) ag_frailty_of(d, max_iter = 2000L, eps = 1e-13, ...)
  first <- fit(frailty_penalty = gaussian_penalty(0.5), dense_penalty = ridge_penalty(1))
  failing <- list(
    iterations = list(frailty_penalty = function(f) stop("in the frailty penalty"),
                      msg = "in the frailty penalty"),
    set_up = list(dense_penalty = function(b) stop("in the dense penalty"),
                  msg = "in the dense penalty"),
    wrong_type = list(frailty_penalty = function(f) list(coef = "a"), msg = "coef:invalid type"))
  for (name in names(failing)) {
    cs <- failing[[name]]
    expect_error(do.call(fit, cs[names(cs) != "msg"]), cs$msg, label = name)
    expect_identical(ag_release(), 0L, label = name)
    again <- fit(frailty_penalty = gaussian_penalty(0.5), dense_penalty = ridge_penalty(1))
    expect_identical(again[names(again) != "call"], first[names(first) != "call"],
                     label = name)
  }
})

test_that("a right-censored and a counting-process fit in progress leave each other alone", {
  rc_d <- frailty_data(n = 80, seed = 15)
  ag_d <- ag_frailty_data(n_subjects = 35, seed = 15)
  rc <- function(pen = gaussian_penalty(0.5))
    frailty_fit(rc_d$time, rc_d$event, rc_d$x, rc_d$strata, rc_d$weights, rc_d$offset,
                group = rc_d$group, frailty_penalty = pen, max_iter = 2000L, eps = 1e-13)
  ag <- function(pen = gaussian_penalty(0.5))
    ag_frailty_of(ag_d, frailty_penalty = pen, max_iter = 2000L, eps = 1e-13)
  drop_call <- function(r) r[names(r) != "call"]
  rc_alone <- drop_call(rc())
  ag_alone <- drop_call(ag())
  # Alternating calls.
  for (i in 1:2) {
    expect_identical(drop_call(ag()), ag_alone)
    expect_identical(drop_call(rc()), rc_alone)
  }
  # A whole fit of the other family inside every penalty evaluation: the outer
  # fit sees the Gaussian penalty's answers, its state untouched.
  inner <- list()
  nesting <- function(other) {
    g <- gaussian_penalty(0.5)
    function(f) {
      inner[[length(inner) + 1L]] <<- drop_call(other())
      g(f)
    }
  }
  ag_outer <- drop_call(ag(nesting(rc)))
  rc_inner <- inner
  inner <- list()
  rc_outer <- drop_call(rc(nesting(ag)))
  ag_inner <- inner
  expect_identical(ag_outer, ag_alone)
  expect_identical(rc_outer, rc_alone)
  expect_gt(length(rc_inner), 1L)
  expect_gt(length(ag_inner), 1L)
  for (r in rc_inner) expect_identical(r, rc_alone)
  for (r in ag_inner) expect_identical(r, ag_alone)
})

test_that("ag_frailty_fit returns the classed result of frailty_fit", {
  d <- ag_frailty_data(n_subjects = 25, seed = 16)
  fit <- ag_frailty_of(d, frailty_penalty = gaussian_penalty(1), max_iter = 2000L, eps = 1e-12)
  rc <- frailty_fit(d$stop, d$event, d$x, group = d$group, frailty_penalty = gaussian_penalty(1),
                    max_iter = 2000L, eps = 1e-12)
  expect_s3_class(fit, "quorvan_frailty")
  expect_identical(names(fit), names(rc))
  expect_identical(names(fit$score), c(as.character(1:5), "x1", "x2"))
  expect_output(print(fit), "Penalized Cox fit with 5 frailty terms")
  expect_identical(coef(fit), fit$coefficients)
  expect_identical(vcov(fit), fit$var)
  expect_identical(nobs(fit), length(d$stop))
  expect_identical(fit$n_event, as.integer(sum(d$event)))
  expect_identical(fit$penalty_answers$frailty$coef, unname(fit$frailties))
  expect_warning(ag_frailty_of(d, max_iter = 0L), "iteration limit")
  expect_identical(ag_release(), 0L)
})
