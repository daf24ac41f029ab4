# Counting-process Cox fits: agfit3 (two orders), agfit2 (one order), agexact
# (exact partial likelihood) and agfit_null, against an independent
# evaluation and against each other.

rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))

ag_at <- function(d, beta, ties, algorithm = "two_orders", weights = d$weights,
                  offset = d$offset, strata = d$strata)
  ag_fit(d$start, d$stop, d$event, d$x, strata = strata, weights = weights, offset = offset,
         ties = ties, algorithm = algorithm, init = beta, max_iter = 0L)

test_that("score, information and log-likelihood equal the formulas at given coefficients", {
  d <- small_ag_data()
  beta <- c(0.4, -0.3)
  for (ties in c("breslow", "efron")) for (algorithm in c("two_orders", "single_order")) {
    label <- paste(ties, algorithm)
    method <- if (ties == "efron") 1 else 0
    oracle <- function(b) ag_oracle(d$start, d$stop, d$event, d$x, b, d$strata, d$weights,
                                    d$offset, method)
    fit <- ag_at(d, beta, ties, algorithm)
    o <- oracle(beta)
    expect_lt(rel_err(fit$loglik, rep(o$loglik, 2)), 1e-12, label = label)
    expect_lt(rel_err(fit$score, o$score), 1e-12, label = label)
    expect_lt(rel_err(fit$score, fd_gradient(function(b) oracle(b)$loglik, beta)), 1e-7,
              label = label)
    expect_lt(rel_err(solve(fit$var), o$info), 1e-10, label = label)
    expect_lt(rel_err(solve(fit$var), -fd_hessian(function(b) oracle(b)$loglik, beta)), 1e-5,
              label = label)
    expect_lt(rel_err(fit$score_test, sum(o$score * solve(o$info, o$score))), 1e-10,
              label = label)
    expect_identical(fit$flag, 2L, label = label)
    expect_identical(unname(fit$coefficients), beta, label = label)
  }
})

test_that("the two layouts give the same fit", {
  for (seed in 1:3) {
    d <- small_ag_data(n_subjects = 40, p = 3, n_strata = 3, seed = seed)
    for (ties in c("breslow", "efron")) {
      two <- ag_fit(d$start, d$stop, d$event, d$x, d$strata, d$weights, d$offset, ties = ties)
      one <- ag_fit(d$start, d$stop, d$event, d$x, d$strata, d$weights, d$offset, ties = ties,
                    algorithm = "single_order")
      for (el in c("coefficients", "loglik", "score", "var", "means", "score_test"))
        expect_lt(rel_err(two[[el]], one[[el]]), 1e-9, label = paste(seed, ties, el))
      expect_identical(two$flag, one$flag)
      expect_identical(two$iter, one$iter)
      o <- ag_oracle(d$start, d$stop, d$event, d$x, two$coefficients, d$strata, d$weights,
                     d$offset, if (ties == "efron") 1 else 0)
      expect_lt(max(abs(o$score)), 1e-7, label = paste(seed, ties))
      expect_lt(rel_err(two$loglik[2], o$loglik), 1e-12)
    }
  }
})

test_that("right-censored data written as (start, stop] fit as the right-censored fit", {
  d <- small_cox_data(seed = 3)
  for (ties in c("breslow", "efron")) {
    cox <- cox_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset, ties = ties)
    ag <- ag_fit(rep(-1, length(d$time)), d$time, d$event, d$x, d$strata, d$weights, d$offset,
                 ties = ties)
    for (el in c("coefficients", "loglik", "score", "var", "score_test"))
      expect_lt(rel_err(ag[[el]], cox[[el]]), 1e-9, label = paste(ties, el))
    expect_identical(ag$iter, cox$iter)
  }
})

test_that("a start equal to an event time is not at risk there; a stop equal to it is", {
  # a: (0, 2] event; b: (2, 5] event; c: (1, 2] censored; x = 1, 0, 3.
  # At t = 2 the risk set is {a, c}: b starts at 2. At t = 5 it is {b}.
  start <- c(0, 2, 1); stop <- c(2, 5, 2); event <- c(1, 1, 0); x <- c(1, 0, 3)
  b <- 0.3
  xc <- x - mean(x)
  expected <- b * xc[1] - log(exp(b * xc[1]) + exp(b * xc[3])) + b * xc[2] - b * xc[2]
  for (algorithm in c("two_orders", "single_order")) {
    fit <- ag_fit(start, stop, event, cbind(x), init = b, max_iter = 0L, algorithm = algorithm)
    expect_equal(fit$loglik[1], expected, tolerance = 1e-14, label = algorithm)
  }
  null <- ag_null(start, stop, event, offset = b * xc)
  expect_equal(null, expected, tolerance = 1e-14)
  exact <- ag_fit(start, stop, event, cbind(x), ties = "exact", init = b, max_iter = 0L)
  expect_equal(exact$loglik[1], b * x[1] - log(exp(b * x[1]) + exp(b * x[3])), tolerance = 1e-14)
})

test_that("strata never share a risk set", {
  d <- small_ag_data(n_subjects = 40, n_strata = 2, seed = 4)
  beta <- c(0.2, 0.5)
  for (algorithm in c("two_orders", "single_order")) {
    both <- ag_at(d, beta, "efron", algorithm)
    parts <- lapply(1:2, function(s) {
      k <- d$strata == s
      ag_fit(d$start[k], d$stop[k], d$event[k], d$x[k, ], weights = d$weights[k],
             offset = d$offset[k], init = beta, max_iter = 0L, algorithm = algorithm)
    })
    # Centring differs between the calls; the log-likelihood does not see it.
    expect_lt(rel_err(both$loglik[1], parts[[1]]$loglik[1] + parts[[2]]$loglik[1]), 1e-12)
    expect_lt(rel_err(both$score, parts[[1]]$score + parts[[2]]$score), 1e-12)
  }
})

test_that("degenerate fits: no covariates, no events, a halved step", {
  d <- small_ag_data(seed = 5)
  for (algorithm in c("two_orders", "single_order")) {
    none <- ag_fit(d$start, d$stop, d$event, NULL, d$strata, d$weights, d$offset,
                   algorithm = algorithm)
    expect_identical(none$score_test, 0)
    expect_identical(none$iter, 1L)
    expect_identical(none$flag, 0L)
    expect_equal(none$loglik[1], ag_null(d$start, d$stop, d$event, d$strata, d$weights, d$offset),
                 tolerance = 1e-12)
    # Without events the binding stops; the entry points, called by name,
    # run to their limit with a log-likelihood of 0.
    expect_error(ag_fit(d$start, d$stop, 0 * d$event, d$x, d$strata, max_iter = 4L,
                        algorithm = algorithm), "no events with positive weight")
    o <- order(d$stop)
    quiet <- if (algorithm == "two_orders")
      peer_ag_call3(d$start, d$stop, 0 * d$event, d$x, length(d$stop),
                    order(-d$stop) - 1L, order(-d$start) - 1L, max_iter = 4L)
    else
      peer_ag_call2(d$start[o], d$stop[o], 0 * d$event, d$x[o, ],
                    replace(integer(length(o)), length(o), 1L), max_iter = 4L)
    expect_identical(quiet$loglik, c(0, 0))
    expect_identical(quiet$flag, 1000L)
    expect_identical(quiet$max_iter, 4L)
  }
  # The halving case of the right-censored fit, written as (0, t].
  x <- cbind(c(0.4, 0.6, 0.6, 1.6, 0.1, 1.9, 1.6, -1.6, 0.7, -0.2, -0.1, 0))
  event <- c(1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1)
  cox <- cox_fit(1:12, event, x, ties = "breslow", init = 3, max_iter = 30L, eps = 0.01)
  for (algorithm in c("two_orders", "single_order")) {
    ag <- ag_fit(rep(0, 12), 1:12, event, x, ties = "breslow", init = 3, max_iter = 30L,
                 eps = 0.01, algorithm = algorithm)
    expect_identical(ag$flag, 1000L)
    expect_identical(ag$iter, cox$iter)
    expect_lt(ag$iter, 30L)
    expect_lt(rel_err(ag$coefficients, cox$coefficients), 1e-12)
  }
})

test_that("the single order counts a censored stop at an event time only after its first event", {
  # Positions: 0 (0, 3] censored, 1 (0, 3] event, 2 (0, 4] event. The censored
  # row stands before the first event of t = 3, so the scan from that event
  # leaves it out; written after the event it is in.
  run <- function(order) {
    start <- c(0, 0, 0)[order]; stop <- c(3, 3, 4)[order]; event <- c(0L, 1L, 1L)[order]
    x <- c(1, -1, 2)[order]
    .C("agfit2", max_iter = 0L, n_obs = 3L, n_var = 1L, start = start, stop = stop,
       event = event, covar = x, offset = double(3), weights = rep(1, 3),
       strata = c(0L, 0L, 1L), means = 0, beta = 0.5, score = 0, variance = 0,
       loglik = double(2), flag = 0L, work = double(2 + 3 + 3), iwork = integer(3),
       eps = 1e-9, chol_tol = 1e-9, score_test = 0, PACKAGE = "quorvan")$loglik[1]
  }
  xc <- c(1, -1, 2) - 2 / 3
  eta <- 0.5 * xc
  with_censored <- eta[2] - log(sum(exp(eta))) + eta[3] - eta[3]
  without <- eta[2] - log(exp(eta[2]) + exp(eta[3]))
  expect_equal(run(c(2, 1, 3)), with_censored, tolerance = 1e-14)
  expect_equal(run(c(1, 2, 3)), without, tolerance = 1e-14)
})

test_that("exact ties: the subsets of each risk set", {
  # Without tied event times the exact likelihood is the ordinary one.
  d <- small_cox_data(n = 40, p = 2, n_strata = 1, seed = 6)
  distinct <- !duplicated(d$time)
  t <- d$time[distinct]; e <- d$event[distinct]; x <- d$x[distinct, ]
  exact <- ag_fit(rep(0, length(t)), t, e, x, ties = "exact")
  breslow <- ag_fit(rep(0, length(t)), t, e, x, ties = "breslow")
  expect_lt(rel_err(exact$coefficients, breslow$coefficients), 1e-9)
  expect_lt(rel_err(exact$loglik, breslow$loglik), 1e-12)
  expect_lt(rel_err(exact$var, breslow$var), 1e-9)

  # Two tied events among three at risk: D = r1 r2 + r1 r3 + r2 r3.
  x3 <- c(0.5, -1, 2); b <- 0.7; r <- exp(b * x3)
  fit <- ag_fit(c(0, 0, 0), c(1, 1, 1), c(1, 1, 0), cbind(x3), ties = "exact", init = b,
                max_iter = 0L)
  expect_equal(fit$loglik[1], log(r[1] * r[2]) - log(r[1] * r[2] + r[1] * r[3] + r[2] * r[3]),
               tolerance = 1e-14)
  expect_identical(fit$flag, 0L)
  expect_equal(unname(fit$means), mean(x3))
})

test_that("exact ties on the leukemia trial agree with a brute-force likelihood", {
  leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"), comment.char = "#")
  x <- cbind(sixmp = as.numeric(leuk$group == "6-MP"))
  n <- nrow(leuk)
  fit <- ag_fit(rep(0, n), leuk$weeks, leuk$relapse, x, ties = "exact")
  f <- function(b) exact_loglik(rep(0, n), leuk$weeks, leuk$relapse, x, b)
  b <- unname(fit$coefficients)
  expect_equal(fit$loglik[2], f(b), tolerance = 1e-12)
  expect_equal(fit$loglik[1], f(0), tolerance = 1e-12)
  expect_lt(abs(fd_gradient(f, b)), 1e-6)
  expect_equal(1 / fit$var[1, 1], -fd_hessian(f, b)[1, 1], tolerance = 1e-6)
  expect_equal(b, -1.628, tolerance = 1e-3)  # the classical exact-ties estimate
})

test_that("the null model: offsets only, Breslow or Efron", {
  # Two tied events with equal weights w under Efron: the second sees R - E / 2.
  w <- 2; off <- c(0.1, -0.2, 0.3)
  r <- w * exp(off)
  R <- sum(r); E <- r[1] + r[2]
  efron <- ag_null(c(0, 0, 0), c(1, 1, 2), c(1, 1, 0), weights = rep(w, 3), offset = off)
  expect_equal(efron, w * (off[1] + off[2]) - w * (log(R) + log(R - E / 2)), tolerance = 1e-14)
  breslow <- ag_null(c(0, 0, 0), c(1, 1, 2), c(1, 1, 0), weights = rep(w, 3), offset = off,
                     ties = "breslow")
  expect_equal(breslow, w * (off[1] + off[2]) - 2 * w * log(R), tolerance = 1e-14)
  expect_identical(ag_null(c(0, 0), c(1, 2), c(0, 0)), 0)
  # An event code other than 1 counts as censored.
  coded <- .C("agfit_null", n_obs = 3L, method = 1L, start = c(0, 0, 0), stop = c(1, 1, 2),
              event = c(1L, 2L, 0L), offset = off, weights = rep(w, 3), strata = c(0L, 0L, 1L),
              loglik = 0, PACKAGE = "quorvan")$loglik
  expect_equal(coded, w * off[1] - w * log(R), tolerance = 1e-14)
  # It equals the fit without covariates on the same data.
  d <- small_ag_data(seed = 7)
  for (ties in c("breslow", "efron")) {
    fit <- ag_fit(d$start, d$stop, d$event, NULL, d$strata, d$weights, d$offset, ties = ties,
                  max_iter = 0L)
    expect_equal(ag_null(d$start, d$stop, d$event, d$strata, d$weights, d$offset, ties = ties),
                 fit$loglik[1], tolerance = 1e-12)
  }
})

test_that("bad input stops in the binding", {
  expect_error(ag_fit(c(0, 2), c(1, 2), c(1, 0), cbind(c(1, 2))), "start < stop")
  expect_error(ag_fit(c(0, 0), c(1, 2), c(1, 0), cbind(c(1, 2)), weights = c(1, 2),
                      ties = "exact"), "case weights")
  expect_error(ag_fit(c(0, NA), c(1, 2), c(1, 0)), "'start' contains NA")
  expect_error(ag_null(c(0, 0), c(1, 2, 3), c(1, 0)), "'stop' must have length 2")
})

test_that("counting-process calls outside the contract write nothing", {
  guard <- rep(-7, 4)
  common <- list(max_iter = 3L, n_obs = 0L, n_var = 1L, start = guard, stop = guard,
                 event = c(1L, 1L), covar = guard, offset = guard)
  three <- do.call(.C, c("agfit3", common, list(weights = guard, spare = 0L,
                   strata_end = 0L, sort_stop = 0L, sort_start = 0L, means = guard,
                   beta = guard, score = guard, variance = guard, loglik = guard, flag = -7L,
                   work = guard, eps = 1e-9, chol_tol = 1e-9, score_test = 1,
                   PACKAGE = "quorvan")))
  two <- do.call(.C, c("agfit2", common, list(weights = guard, strata = 1L, means = guard,
                 beta = guard, score = guard, variance = guard, loglik = guard, flag = -7L,
                 work = guard, iwork = 0L, eps = 1e-9, chol_tol = 1e-9, score_test = 1,
                 PACKAGE = "quorvan")))
  exact <- do.call(.C, c("agexact", common, list(strata = 1L, means = guard, beta = guard,
                   score = guard, variance = guard, loglik = guard, flag = -7L, work = guard,
                   iwork = 0L, eps = 1e-9, chol_tol = 1e-9, score_test = 1,
                   PACKAGE = "quorvan")))
  for (res in list(three, two, exact)) {
    expect_identical(res$means, guard)
    expect_identical(res$loglik, guard)
    expect_identical(res$flag, -7L)
  }
})
