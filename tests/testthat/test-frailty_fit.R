# The penalized fit with frailty terms: the triple against an independent
# penalized log partial likelihood (frailty terms as group indicators), its
# iteration rules, the expected counts, the lifecycle of its state, and the
# binding frailty_fit().

test_that("the set-up gives the start values' log partial likelihood, score and means", {
  d <- frailty_data(seed = 2)
  b <- c(0.3, -0.2)
  for (method in 0:1) {
    a <- coxfit5_setup(d, beta = b, method = method)
    o <- cox_oracle(d$time, d$event, d$x, b, strata = d$strata, weights = d$weights,
                    offset = d$offset, method = method)
    expect_equal(a$loglik, o$loglik, tolerance = 1e-12)
    expect_equal(a$score, o$score, tolerance = 1e-12)
    expect_equal(a$means, colMeans(d$x), tolerance = 1e-14)
    expect_identical(a$beta, b)
    # With a dense penalty its value is added and its coef replaces beta.
    env <- penalty_env()
    a2 <- coxfit5_setup(d, beta = b, method = method, pen_type = 2L, env = env,
                        dense_fn = function(x) list(coef = x * 2, first = -x, second = c(1, 1),
                                                    flag = c(0L, 0L), penalty = -1.5))
    expect_equal(a2$loglik, o$loglik - 1.5, tolerance = 1e-12)
    expect_identical(a2$beta, 2 * b)
    expect_identical(a2$score, a$score)
    expect_identical(env$coxlist2$penalty, -1.5)
  }
  # Every block of that state: three views (data and pointers), the doubles,
  # the ints, the penalty buffers, the flags and the frailty groups.
  expect_identical(coxfit5_release(), 11L)
})

test_that("one evaluation gives the penalized score and the frailty-block information", {
  # Unit weights: the frailty diagonal then equals the indicator information.
  for (method in 0:1) {
    d <- frailty_data(seed = 3, unit_weights = TRUE)
    G <- max(d$group); p <- ncol(d$x)
    f0 <- seq(-0.2, 0.2, length.out = G); b0 <- c(0.25, -0.1)
    k <- matrix(c(2, 0.5, 0.5, 1), 2)
    coxfit5_setup(d, beta = b0, method = method, pen_type = 3L, pen_full = 1L,
                  dense_fn = ridge_penalty(k))
    fit <- coxfit5_iterate(d, beta = b0, frail = f0, max_iter = 0L, method = method,
                           frail_fn = gaussian_penalty(0.7), dense_fn = ridge_penalty(k))
    coxfit5_release()
    o <- penalized_oracle(d, c(f0, b0), method, gaussian_oracle(0.7), ridge_oracle(k))
    expect_identical(fit$flag, 1000L)  # the reference 0 is not met
    expect_identical(fit$max_iter, 0L)
    expect_identical(fit$beta, b0)
    expect_identical(fit$frail_coef, f0)
    expect_equal(fit$loglik, o$loglik, tolerance = 1e-12)
    expect_equal(fit$score, o$score, tolerance = 1e-10)
    m <- frailty_block_matrices(fit, G, p)
    want <- o$info
    want[1:G, 1:G] <- diag(diag(o$info[1:G, 1:G]))  # the frailty block kept diagonal
    expect_equal(m$a, want, tolerance = 1e-10)
    expect_equal(m$l %*% m$linv, diag(G + p), tolerance = 1e-12)
    expect_equal(m$inverse, solve(want), tolerance = 1e-10)
  }
  # Case weights: the frailty diagonal takes no weight, the rest does.
  d <- frailty_data(seed = 4)
  G <- max(d$group)
  coxfit5_setup(d, pen_type = 1L)
  fit <- coxfit5_iterate(d, max_iter = 0L, frail_fn = gaussian_penalty(1))
  coxfit5_release()
  o <- penalized_oracle(d, rep(0, G + 2), 1, gaussian_oracle(1))
  m <- frailty_block_matrices(fit, G, 2)
  expect_equal(m$a[-(1:G), ], o$info[-(1:G), ], tolerance = 1e-10)
  expect_false(isTRUE(all.equal(diag(m$a)[1:G], diag(o$info)[1:G])))
})

test_that("a dense ridge penalty converges to the maximiser of the penalized likelihood", {
  d <- frailty_data(seed = 5, p = 3)
  d$group <- NULL
  cases <- list(diagonal = list(fn = ridge_penalty(c(0.5, 2, 1)), k = diag(c(0.5, 2, 1))),
                full = list(fn = ridge_penalty(matrix(c(2, .6, .2, .6, 1, .3, .2, .3, 1.5), 3)),
                            k = matrix(c(2, .6, .2, .6, 1, .3, .2, .3, 1.5), 3)))
  for (name in names(cases)) for (ties in c("efron", "breslow")) {
    cs <- cases[[name]]
    fit <- frailty_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset,
                       dense_penalty = cs$fn, ties = ties, max_iter = 50L, eps = 1e-14)
    best <- penalized_maximiser(d, if (ties == "efron") 1 else 0, pen_b = ridge_oracle(cs$k))
    expect_true(fit$converged, label = name)
    expect_equal(unname(fit$coefficients), best$theta, tolerance = 1e-9, label = name)
    expect_equal(fit$loglik[["penalized"]], best$loglik, tolerance = 1e-13, label = name)
    # The variance is the inverse penalized information there.
    o <- penalized_oracle(d, best$theta, if (ties == "efron") 1 else 0,
                          pen_b = ridge_oracle(cs$k))
    expect_equal(unname(fit$var), solve(o$info), tolerance = 1e-8, label = name)
  }
  # pen_full adds the whole matrix: leaving out its off-diagonal changes the fit.
  k <- cases$full$k
  diag_only <- frailty_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset,
                           dense_penalty = ridge_penalty(diag(k)), eps = 1e-14, max_iter = 50L)
  full <- frailty_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset,
                      dense_penalty = ridge_penalty(k), eps = 1e-14, max_iter = 50L)
  expect_gt(max(abs(full$coefficients - diag_only$coefficients)), 1e-3)
})

test_that("frailty terms with a Gaussian penalty converge to the maximiser with group indicators", {
  for (seed in 6:7) for (ties in c("efron", "breslow")) {
    d <- frailty_data(n = 120, seed = seed, n_groups = 6)
    m <- if (ties == "efron") 1 else 0
    theta <- 0.4
    # The frailty block is diagonal: convergence is linear, so a tight eps.
    fit <- suppressWarnings(
      frailty_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset, group = d$group,
                  frailty_penalty = gaussian_penalty(theta), ties = ties, max_iter = 2000L,
                  eps = 1e-15))
    best <- penalized_maximiser(d, m, pen_f = gaussian_oracle(theta))
    # The precision the fit reached: its penalized score, measured by the
    # inverse information, bounds the distance to the maximiser.
    o <- penalized_oracle(d, c(fit$frailties, fit$coefficients), m, gaussian_oracle(theta))
    reached <- max(abs(solve(o$info, o$score)))
    expect_lt(reached, 1e-6)
    expect_equal(unname(c(fit$frailties, fit$coefficients)), best$theta,
                 tolerance = 10 * reached)
    expect_equal(fit$loglik[["penalized"]], best$loglik, tolerance = 1e-13)
    # Its fixed point is the maximiser: one Newton step per call of the
    # iteration (max_iter = 1), 400 calls, goes to the rounding level.
    coxfit5_setup(d, method = m, pen_type = 1L)
    b <- c(0, 0); f <- rep(0, max(d$group))
    for (i in 1:400) {
      step <- coxfit5_iterate(d, beta = b, frail = f, max_iter = 1L, method = m,
                              frail_fn = gaussian_penalty(theta))
      b <- step$beta; f <- step$frail_coef
    }
    coxfit5_release()
    expect_equal(c(f, b), best$theta, tolerance = 1e-12)
    # With a dense ridge as well.
    k <- diag(c(1, 3))
    fit2 <- suppressWarnings(
      frailty_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset, group = d$group,
                  frailty_penalty = gaussian_penalty(theta), dense_penalty = ridge_penalty(k),
                  ties = ties, max_iter = 2000L, eps = 1e-15))
    best2 <- penalized_maximiser(d, m, gaussian_oracle(theta), ridge_oracle(k))
    o2 <- penalized_oracle(d, c(fit2$frailties, fit2$coefficients), m, gaussian_oracle(theta),
                           ridge_oracle(k))
    reached2 <- max(abs(solve(o2$info, o2$score)))
    expect_lt(reached2, 1e-6)
    expect_equal(unname(c(fit2$frailties, fit2$coefficients)), best2$theta,
                 tolerance = max(10 * reached2, 1e-10))
  }
})

test_that("frailty terms alone (no covariates) reach the same maximiser", {
  d <- frailty_data(n = 90, seed = 16, n_groups = 4, unit_weights = TRUE)
  d$x <- matrix(0, length(d$time), 0)
  best <- penalized_maximiser(d, 1, pen_f = gaussian_oracle(0.3))
  coxfit5_setup(d, pen_type = 1L)
  f <- rep(0, 4)
  for (i in 1:300) {
    step <- coxfit5_iterate(d, frail = f, max_iter = 1L, frail_fn = gaussian_penalty(0.3))
    f <- step$frail_coef
  }
  e <- coxfit5_finish(d)
  expect_equal(f, best$theta, tolerance = 1e-12)
  expect_identical(step$info, double(0))
  # D^-1 of the diagonal: with unit weights, 1 / (the indicator information's
  # diagonal + 1 / theta).
  expect_equal(1 / step$fdiag - 1 / 0.3, diag(penalized_oracle(d, f, 1)$info), tolerance = 1e-12)
  expect_length(e, 90)
})

test_that("flags hold terms fixed", {
  d <- frailty_data(seed = 8)
  d0 <- d; d0$group <- NULL
  # A flagged dense term keeps its start value; the other maximises with it fixed.
  fit <- frailty_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset,
                     dense_penalty = ridge_penalty(0, fixed = 2L), init = c(0, 0.4),
                     eps = 1e-14, max_iter = 50L)
  expect_identical(fit$coefficients[[2]], 0.4)
  prof <- function(b1) cox_oracle(d$time, d$event, d$x, c(b1, 0.4), strata = d$strata,
                                  weights = d$weights, offset = d$offset)
  b1 <- 0
  for (i in 1:30) {
    o <- prof(b1)
    b1 <- b1 + o$score[1] / o$info[1, 1]
  }
  expect_equal(fit$coefficients[[1]], b1, tolerance = 1e-9)
  # Frailty flag 1: every frailty term stays at its start, no penalty value.
  G <- max(d$group)
  f0 <- seq(-0.3, 0.3, length.out = G)
  held <- function(f) list(coef = f, first = rep(5, length(f)), second = rep(9, length(f)),
                           flag = TRUE, penalty = -100)
  fit2 <- frailty_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset, group = d$group,
                      frailty_penalty = held, frailty_init = f0, eps = 1e-14, max_iter = 50L)
  expect_identical(unname(fit2$frailties), f0)
  expect_identical(unname(fit2$fdiag[1:G]), rep(1, G))  # unit pivots, inverted
  expect_identical(unname(fit2$score[1:G]), rep(0, G))
  plain <- frailty_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset + f0[d$group],
                       eps = 1e-14, max_iter = 50L)
  expect_equal(fit2$coefficients, plain$coefficients, tolerance = 1e-10)
  expect_equal(fit2$loglik[["penalized"]], plain$loglik[["penalized"]], tolerance = 1e-13)
  expect_identical(unname(fit2$info_inverse[1:G, ]), matrix(0, G, 2))
})

# The iteration rules written out, driven by a penalized evaluation
# eval(theta) -> list(loglik, score, info); counts the halvings.
penalized_control_oracle <- function(eval, theta, loglik, max_iter, eps) {
  halving <- FALSE
  halvings <- 0
  prev <- theta
  it <- 0
  repeat {
    ev <- eval(theta)
    if (abs(1 - loglik / ev$loglik) <= eps)
      return(list(theta = theta, loglik = ev$loglik, iter = it, limit = halving,
                  halvings = halvings))
    if (it == max_iter)
      return(list(theta = theta, loglik = ev$loglik, iter = NA, limit = TRUE,
                  halvings = halvings))
    if (it > 0 && ev$loglik < loglik) {
      theta <- (prev + theta) / 2
      halving <- TRUE
      halvings <- halvings + 1
    } else {
      loglik <- ev$loglik
      prev <- theta
      theta <- theta + solve(ev$info, ev$score)
      halving <- FALSE
    }
    it <- it + 1
  }
}

test_that("a step that lowers the penalized likelihood is halved, as the rules say", {
  d <- frailty_data(seed = 9)
  d$group <- NULL
  # A quartic penalty whose reported curvature is too small: the steps overshoot.
  quartic <- function(b) list(coef = b, first = -12 * b^3, second = rep(0.01, length(b)),
                              flag = c(0L, 0L), penalty = -3 * sum(b^4))
  eval <- function(b) {
    o <- cox_oracle(d$time, d$event, d$x, b, strata = d$strata, weights = d$weights,
                    offset = d$offset)
    list(loglik = o$loglik - 3 * sum(b^4), score = o$score - 12 * b^3,
         info = o$info + diag(0.01, 2))
  }
  init <- c(1.2, -1)
  for (max_iter in c(3L, 60L)) {
    want <- penalized_control_oracle(eval, init, 0, max_iter, 1e-10)
    expect_gt(want$halvings, 0)
    fit <- suppressWarnings(
      frailty_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset,
                  dense_penalty = quartic, init = init, max_iter = max_iter, eps = 1e-10))
    expect_equal(unname(fit$coefficients), want$theta, tolerance = 1e-10)
    expect_equal(fit$loglik[["penalized"]], want$loglik, tolerance = 1e-12)
    expect_identical(fit$flag == 1000L, want$limit)
    if (!is.na(want$iter)) expect_identical(fit$iter, as.integer(want$iter))
  }
})

test_that("max_iter = 0 evaluates once and tests once", {
  d <- frailty_data(seed = 10)
  G <- max(d$group)
  env <- penalty_env()
  a <- coxfit5_setup(d, pen_type = 1L, env = env)
  # Against the reference 0: not met.
  fit <- coxfit5_iterate(d, max_iter = 0L, frail_fn = gaussian_penalty(1), env = env)
  expect_identical(fit$flag, 1000L)
  expect_identical(fit$max_iter, 0L)
  expect_equal(fit$loglik, a$loglik, tolerance = 1e-13)  # frailties 0: penalty 0
  # Against the set-up's own value: met at once, flag = rank, 0 iterations.
  fit2 <- coxfit5_iterate(d, max_iter = 0L, loglik = a$loglik, frail_fn = gaussian_penalty(1),
                          env = env)
  expect_identical(fit2$flag, G + 2L)
  expect_identical(fit2$max_iter, 0L)
  expect_identical(env$coxlist1$penalty, 0)
  # A second iteration call on the same state continues from where it is told.
  fit3 <- coxfit5_iterate(d, max_iter = 500L, eps = 1e-13, frail_fn = gaussian_penalty(1),
                          env = env)
  expect_lt(fit3$max_iter, 500L)
  expect_gt(fit3$loglik, a$loglik)
  expect_length(coxfit5_finish(d), length(d$time))
  expect_identical(coxfit5_release(), 0L)  # the finish released everything
})

test_that("expected counts are risk times the Breslow cumulative hazard of the stratum", {
  for (seed in 11:12) {
    d <- frailty_data(n = 70, seed = seed, ties = FALSE, n_strata = 2)
    d$group <- NULL
    fit <- frailty_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset, eps = 1e-13,
                       max_iter = 50L)
    xc <- sweep(d$x, 2, colMeans(d$x))
    risk <- exp(d$offset + drop(xc %*% fit$coefficients))
    want <- numeric(length(d$time))
    for (s in unique(d$strata)) {
      in_s <- d$strata == s
      ev <- which(in_s & d$event == 1)
      dh <- vapply(ev, function(k) d$weights[k] /
                     sum((risk * d$weights)[in_s & d$time >= d$time[k]]), numeric(1))
      for (k in which(in_s)) want[k] <- risk[k] * sum(dh[d$time[ev] <= d$time[k]])
      # Weighted by case weight, they sum to the stratum's event weight.
      expect_equal(sum((d$weights * fit$expected)[in_s]), sum(d$weights[ev]), tolerance = 1e-12)
    }
    expect_equal(fit$expected, want, tolerance = 1e-12)
    breslow <- frailty_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset,
                           ties = "breslow", eps = 1e-13, max_iter = 50L)
    expect_equal(breslow$expected, fit$expected, tolerance = 1e-12)
  }
  # Tied events, Efron: a censoring tied with a run gets the whole run's hazard,
  # the run's events their own share (1 - f) per event term.
  d <- list(time = c(5, 5, 5, 3, 1), event = c(1, 1, 0, 1, 1), x = matrix(0, 5, 0),
            strata = rep(1, 5), weights = c(1, 2, 1, 1, 1), offset = rep(0, 5))
  coxfit5_setup(d)
  coxfit5_iterate(d, max_iter = 0L)
  e <- coxfit5_finish(d)
  r5 <- 4; wbar <- 1.5; E <- 3  # risk at time 5: all weight 4; events' weighted risk 3
  h1 <- wbar / r5 + wbar / (r5 - 0.5 * E)
  h2 <- wbar / r5 + 0.5 * wbar / (r5 - 0.5 * E)
  h3 <- 1 / 5; h_1 <- 1 / 6
  expect_equal(e, c(h_1 + h3 + h2, h_1 + h3 + h2, h_1 + h3 + h1, h_1 + h3, h_1),
               tolerance = 1e-14)
})

test_that("the triple refuses calls without a set-up and releases an abandoned state", {
  d <- frailty_data(seed = 13)
  coxfit5_release()
  expect_error(coxfit5_iterate(d), "coxfit5_b: no penalized fit is set up")
  expect_error(coxfit5_finish(d), "coxfit5_c: no penalized fit is set up")
  # An R error inside a penalty function abandons the fit; a fresh set-up then
  # releases that state and the next fit is the same as a first one.
  first <- frailty_fit(d$time, d$event, d$x, group = d$group,
                       frailty_penalty = gaussian_penalty(0.5), max_iter = 300L, eps = 1e-13)
  coxfit5_setup(d, pen_type = 1L)
  expect_error(coxfit5_iterate(d, frail_fn = function(f) stop("penalty failed")),
               "penalty failed")
  expect_error(coxfit5_iterate(d, frail_fn = function(f) list(coef = "a")),
               "coef:invalid type")
  again <- frailty_fit(d$time, d$event, d$x, group = d$group,
                       frailty_penalty = gaussian_penalty(0.5), max_iter = 300L, eps = 1e-13)
  expect_identical(again[names(again) != "call"], first[names(first) != "call"])
  # The binding cleans up after an error in a penalty function.
  expect_error(frailty_fit(d$time, d$event, d$x, group = d$group,
                           frailty_penalty = function(f) stop("in the penalty")),
               "in the penalty")
  expect_identical(coxfit5_release(), 0L)
  # Sizes other than the set-up's are refused.
  coxfit5_setup(d)
  d2 <- d; d2$x <- d$x[, 1, drop = FALSE]
  expect_error(coxfit5_iterate(d2), "differ from the set-up")
  expect_error(coxfit5_finish(d2), "differ from the set-up")
  expect_gt(coxfit5_release(), 0L)
})

test_that("the .Call adapters refuse arguments that do not fit the contract", {
  d <- frailty_data(seed = 14)
  o <- visiting_order(d)
  bad <- list(
    list(o = list(order = rev(o$order)[-1], strata_end = o$strata_end), msg = "'sort_order' must have"),
    list(o = list(order = replace(o$order, 1, o$order[2]), strata_end = o$strata_end),
         msg = "every index 0 ... n_obs-1 once"),
    list(o = list(order = o$order, strata_end = c(o$strata_end[2], o$strata_end[1])),
         msg = "'strata_end' must be strictly increasing"),
    list(o = list(order = o$order, strata_end = o$strata_end[1]),
         msg = "'strata_end' must be strictly increasing"))
  for (b in bad) expect_error(coxfit5_setup(d, order = b$o), b$msg, fixed = TRUE)
  d3 <- d; d3$group[3] <- 0L
  expect_error(.Call("coxfit5_a", length(d$time), 2L, as.double(c(d$time, d$event)), as.double(d$x),
                     d$offset, d$weights, o$strata_end, o$order, double(2), double(2),
                     double(2), 0, 1L, 1L, 0L, 5L, as.integer(d3$group), NULL, NULL, new.env(),
                     PACKAGE = "quorvan"), "'frail_group' must lie in 1 ... n_frail")
  expect_error(coxfit5_setup(d, env = list()), "'env' must be an environment")
  expect_error(coxfit5_setup(d, dense_fn = 3), "'dense_fn' must be a function or NULL")
  expect_error(.Call("coxfit5_c", length(d$time), 2L, o$strata_end, 1L, double(3),
                     PACKAGE = "quorvan"), "'expect' must have")
  expect_error(.C("coxfit5_a", 1L, PACKAGE = "quorvan"), "not available")
  expect_identical(coxfit5_release(), 0L)  # nothing was set up by a refused call
})

test_that("frailty_fit checks its inputs and returns a classed result", {
  d <- frailty_data(seed = 15)
  f <- function(...) frailty_fit(d$time, d$event, d$x, ...)
  expect_error(f(group = d$group[-1]), "'group' must have length")
  expect_error(f(group = replace(d$group, 2, NA)), "'group' contains NA")
  expect_error(f(group = d$group, frailty_penalty = "gauss"), "must be a function")
  expect_error(f(dense_penalty = list()), "'dense_penalty' must be a function")
  expect_error(f(frailty_penalty = gaussian_penalty(1)), "needs frailty groups")
  expect_error(gaussian_penalty(0), "positive")
  # Group labels of any kind: the groups are their sorted distinct values.
  labels <- c("e", "d", "c", "b", "a")[d$group]
  by_label <- f(group = labels, frailty_penalty = gaussian_penalty(1), eps = 1e-12,
                max_iter = 300L)
  by_code <- f(group = 6L - d$group, frailty_penalty = gaussian_penalty(1), eps = 1e-12,
               max_iter = 300L)
  expect_s3_class(by_label, "quorvan_frailty")
  expect_identical(names(by_label$frailties), c("a", "b", "c", "d", "e"))
  expect_equal(unname(by_label$frailties), unname(by_code$frailties), tolerance = 1e-14)
  expect_identical(by_label$penalty_answers$frailty$coef, unname(by_label$frailties))
  expect_output(print(by_label), "Penalized Cox fit with 5 frailty terms")
  expect_identical(coef(by_label), by_label$coefficients)
  expect_identical(vcov(by_label), by_label$var)
  expect_identical(nobs(by_label), length(d$time))
  expect_error(coef(by_label, "x"), "takes no further argument")
  expect_warning(f(max_iter = 0L), "iteration limit")
})
