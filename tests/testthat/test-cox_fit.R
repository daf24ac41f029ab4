# Right-censored Cox fit (coxfitQV): the returned quantities against an
# independent evaluation of the log partial likelihood and its derivatives.

rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))

test_that("score, information, log-likelihood and term sum equal the formulas", {
  d <- small_cox_data()
  beta <- c(0.3, -0.2, 0.15)
  cases <- expand.grid(method = c(0, 1), multiplier = c(0, 0.04), weighted = c(FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    w <- if (cs$weighted) d$weights else rep(1, length(d$time))
    label <- sprintf("method %g, multiplier %g, weighted %s", cs$method, cs$multiplier, cs$weighted)
    at <- function(b) coxfit_direct(d$time, d$event, d$x, d$strata, w, d$offset, d$term_value,
                                    cs$multiplier, cs$method, beta = b, max_iter = 0L)
    oracle <- function(b) cox_oracle(d$time, d$event, d$x, b, d$strata, w, d$offset,
                                     d$term_value, cs$multiplier, cs$method)
    fit <- at(beta)
    o <- oracle(beta)
    info <- solve(matrix(fit$variance, 3, 3))

    # The log-likelihood has plain denominators; score and information belong
    # to the augmented ones.
    expect_lt(rel_err(fit$loglik, rep(o$loglik, 2)), 1e-12, label = label)
    expect_lt(rel_err(fit$score, fd_gradient(function(b) oracle(b)$loglik_aug, beta)), 1e-7,
              label = label)
    expect_lt(rel_err(fit$score, o$score), 1e-12, label = label)
    expect_lt(rel_err(info, -fd_jacobian(function(b) at(b)$score, beta)), 1e-7, label = label)
    expect_lt(rel_err(info, o$info), 1e-10, label = label)
    expect_lt(rel_err(fit$multiplier, o$term_sum), 1e-12, label = label)
    expect_lt(rel_err(fit$score_test, sum(fit$score * solve(info, fit$score))), 1e-10,
              label = label)
    # Start values are returned untouched, with the rank as flag.
    expect_identical(fit$beta, beta, label = label)
    expect_identical(fit$max_iter, 0L, label = label)
    expect_identical(fit$flag, 3L, label = label)
  }
  # The term changes the score when the multiplier is non-zero.
  plain <- coxfit_direct(d$time, d$event, d$x, d$strata, term_value = d$term_value,
                         beta = beta, max_iter = 0L)
  augmented <- coxfit_direct(d$time, d$event, d$x, d$strata, term_value = d$term_value,
                             multiplier = 0.04, beta = beta, max_iter = 0L)
  expect_identical(plain$loglik, augmented$loglik)
  expect_gt(max(abs(plain$score - augmented$score)), 1e-3)
})

test_that("the iteration follows Newton-Raphson with step halving to the maximum", {
  d <- small_cox_data(seed = 2)
  for (method in c(0, 1)) {
    fit <- cox_fit(d$time, d$event, d$x, strata = d$strata, weights = d$weights,
                   offset = d$offset, ties = c("breslow", "efron")[method + 1], eps = 1e-12)
    o <- cox_oracle(d$time, d$event, d$x, fit$coefficients, d$strata, d$weights, d$offset,
                    method = method)
    expect_lt(max(abs(fit$score)), 1e-8)
    expect_lt(max(abs(o$score)), 1e-8)
    expect_lt(rel_err(fit$loglik[2], o$loglik), 1e-12)
    expect_lt(rel_err(fit$var, solve(o$info)), 1e-9)
    expect_identical(fit$flag, 3L)
    trace <- newton_oracle(function(b) cox_oracle(d$time, d$event, d$x, b, d$strata, d$weights,
                                                  d$offset, method = method),
                           rep(0, 3), 20L, 1e-12)
    expect_identical(fit$iter, as.integer(trace$iter))
    expect_lt(rel_err(fit$coefficients, trace$beta), 1e-9)
  }
})

test_that("a halved step that then meets the test converges with flag 1000", {
  x <- matrix(c(0.4, 0.6, 0.6, 1.6, 0.1, 1.9, 1.6, -1.6, 0.7, -0.2, -0.1, 0))
  event <- c(1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1)
  time <- 1:12
  fit <- coxfit_direct(time, event, x, method = 0, beta = 3, max_iter = 30L, eps = 0.01)
  trace <- newton_oracle(function(b) cox_oracle(time, event, x, b, method = 0), 3, 30L, 0.01)
  expect_true(trace$halved)
  expect_false(trace$limit)
  expect_identical(fit$flag, 1000L)
  expect_identical(fit$max_iter, as.integer(trace$iter))
  expect_lt(fit$max_iter, 30L)
  expect_lt(rel_err(fit$beta, trace$beta), 1e-12)
  expect_lt(rel_err(fit$loglik, trace$loglik), 1e-12)
})

test_that("the iteration limit returns the last trial point with flag 1000", {
  d <- small_cox_data(seed = 4)
  for (limit in 1:3) {
    fit <- coxfit_direct(d$time, d$event, d$x, d$strata, max_iter = limit, eps = 0)
    trace <- newton_oracle(function(b) cox_oracle(d$time, d$event, d$x, b, d$strata),
                           rep(0, 3), limit, 0)
    expect_true(trace$limit)
    expect_identical(fit$flag, 1000L)
    expect_identical(fit$max_iter, limit)
    expect_lt(rel_err(fit$beta, trace$beta), 1e-10)
    expect_lt(rel_err(fit$loglik, trace$loglik), 1e-12)
  }
})

test_that("the term sum takes a tied group's value from its lowest-index member", {
  # Times 1, 1, 2; the group at time 1 starts with a censored observation.
  # At beta = 0 every risk is 1: the group at 1 has R = 3, the event at 2 R = 1.
  v <- c(5, 0.2, 0.7)
  mu <- 0.1
  fit <- coxfit_direct(c(1, 1, 2), c(0, 1, 1), matrix(c(0.5, -1, 2)), term_value = v,
                       multiplier = mu, method = 1, beta = 0, max_iter = 0L)
  n <- 3
  expect_equal(fit$multiplier, v[1] / (n * mu * v[1] + 3) + v[3] / (n * mu * v[3] + 1),
               tolerance = 1e-14)
  expect_equal(fit$loglik[1], -log(3) - log(1), tolerance = 1e-14)
  # Two tied events under Efron: the second sees R - E / 2; one summand each.
  fit2 <- coxfit_direct(c(1, 1, 2), c(1, 1, 0), matrix(c(0.5, -1, 2)), term_value = v,
                        multiplier = mu, method = 1, beta = 0, max_iter = 0L)
  expect_equal(fit2$multiplier, v[1] / (n * mu * v[1] + 3) + v[1] / (n * mu * v[1] + 2),
               tolerance = 1e-14)
  expect_equal(fit2$loglik[1], -log(3) - log(2), tolerance = 1e-14)
})

test_that("equal times in different strata never form one group", {
  d <- small_cox_data(n = 50, n_strata = 2, seed = 5)
  beta <- c(0.2, 0.1, -0.3)
  both <- coxfit_direct(d$time, d$event, d$x, d$strata, d$weights, d$offset, beta = beta,
                        max_iter = 0L)
  parts <- lapply(1:2, function(s) {
    k <- d$strata == s
    coxfit_direct(d$time[k], d$event[k], d$x[k, , drop = FALSE], weights = d$weights[k],
                  offset = d$offset[k], beta = beta, max_iter = 0L)
  })
  expect_lt(rel_err(both$loglik[1], parts[[1]]$loglik[1] + parts[[2]]$loglik[1]), 1e-12)
  expect_lt(rel_err(both$score, parts[[1]]$score + parts[[2]]$score), 1e-12)
  info <- function(f) solve(matrix(f$variance, 3, 3))
  expect_lt(rel_err(info(both), info(parts[[1]]) + info(parts[[2]])), 1e-10)
  # Read as one stratum, the same rows give a different likelihood.
  pooled <- cox_fit(d$time, d$event, d$x, weights = d$weights, offset = d$offset,
                    init = beta, max_iter = 0L)
  expect_gt(abs(pooled$loglik[1] - both$loglik[1]), 1e-3)
})

test_that("degenerate fits: no covariates, no events, start values only", {
  d <- small_cox_data(seed = 6)
  none <- coxfit_direct(d$time, d$event, d$x[, 0, drop = FALSE], d$strata, d$weights)
  o <- cox_oracle(d$time, d$event, d$x[, 0, drop = FALSE], numeric(0), d$strata, d$weights)
  expect_identical(none$score_test, 0)
  expect_identical(none$max_iter, 1L)
  expect_identical(none$flag, 0L)
  expect_equal(none$loglik, rep(o$loglik, 2), tolerance = 1e-12)

  quiet <- coxfit_direct(d$time, 0 * d$event, d$x, d$strata, max_iter = 5L)
  expect_identical(quiet$loglik, c(0, 0))
  expect_identical(quiet$flag, 1000L)
  expect_identical(quiet$max_iter, 5L)

  start <- coxfit_direct(d$time, d$event, d$x, d$strata, beta = c(1, 2, 3), max_iter = 0L)
  expect_identical(start$beta, c(1, 2, 3))
  expect_identical(start$loglik[1], start$loglik[2])
})

test_that("centring is unweighted: a zero-weight row moves the means only", {
  d <- small_cox_data(seed = 7)
  w <- d$weights
  w[5] <- 0
  with_zero <- cox_fit(d$time, d$event, d$x, strata = d$strata, weights = w, ties = "breslow")
  dropped <- cox_fit(d$time[-5], d$event[-5], d$x[-5, ], strata = d$strata[-5],
                     weights = w[-5], ties = "breslow")
  expect_equal(unname(with_zero$means), colMeans(d$x), tolerance = 1e-14)
  expect_gt(max(abs(with_zero$means - dropped$means)), 1e-4)
  expect_lt(rel_err(with_zero$coefficients, dropped$coefficients), 1e-9)
  expect_lt(rel_err(with_zero$loglik, dropped$loglik), 1e-12)
})

test_that("the binding sorts any row order and leaves the caller's data alone", {
  d <- small_cox_data(seed = 8)
  sorted <- cox_fit(d$time, d$event, d$x, strata = d$strata, weights = d$weights,
                    offset = d$offset)
  direct <- coxfit_direct(d$time, d$event, d$x, d$strata, d$weights, d$offset)
  set.seed(9)
  shuffle <- sample(length(d$time))
  x <- d$x[shuffle, ]
  x_copy <- x + 0
  shuffled <- cox_fit(d$time[shuffle], d$event[shuffle], x,
                      strata = c("a", "b")[d$strata[shuffle]],
                      weights = d$weights[shuffle], offset = d$offset[shuffle])
  expect_identical(x, x_copy)
  expect_equal(unname(sorted$coefficients), direct$beta, tolerance = 1e-14)
  expect_lt(rel_err(shuffled$coefficients, sorted$coefficients), 1e-9)
  expect_lt(rel_err(shuffled$loglik, sorted$loglik), 1e-12)
  expect_lt(rel_err(shuffled$var, sorted$var), 1e-9)
})

test_that("the ordering helpers give the orders of their general rules", {
  # stratum_order() against order() itself, on keys with and without ties.
  set.seed(44)
  keys <- list(grid = round(rexp(5000), 2), continuous = rexp(5000), equal = rep(2.5, 3000),
               signed_zero = sample(c(-0, 0, 1, -1), 4000, replace = TRUE),
               wide = sample(c(-1e300, -1e-300, 0, 1e-300, 1e300), 2000, replace = TRUE),
               one = 3, two = c(2, 1), short = c(1, 1, 0, 2, 1),
               # Tied keys that the bins of one stratum do not tell apart: in
               # any row order, in row order, and ranges of no finite width.
               close = sample(c(0, 1e-9, 2e-9, 1, 5), 3000, replace = TRUE),
               close_in_order = sort(sample(c(0, 1e-9, 2e-9, 1, 5), 3000, replace = TRUE)),
               overflowing = sample(c(-1e308, 0, 1e308), 3000, replace = TRUE),
               subnormal = sample(c(0, 5e-324), 3000, replace = TRUE))
  for (nm in names(keys)) for (k in c(1L, 3L)) for (decreasing in c(FALSE, TRUE)) {
    key <- keys[[nm]]
    codes <- if (k == 1L) rep(1L, length(key)) else sample(seq_len(k), length(key), TRUE)
    ord <- order(codes, if (decreasing) -key else key, method = "radix")
    label <- paste(nm, k, decreasing)
    expect_identical(quorvan:::stratum_order(codes, key, decreasing), ord, label = label)
    expect_identical(quorvan:::stratum_sort(codes, key, decreasing),
                     list(order = ord, key = key[ord]), label = label)
  }
  # The bins give the order where they can and leave the rest to the ranks.
  for (nm in c("grid", "signed_zero", "close_in_order"))
    expect_false(is.null(quorvan:::binned_sort(keys[[nm]])), label = nm)
  for (nm in c("close", "equal", "overflowing", "subnormal"))
    expect_null(quorvan:::binned_sort(keys[[nm]]), label = nm)
  # last_of_stratum() and sorted_by_stratum() against their rules written
  # out, one stratum included.
  for (codes in list(1L, c(1L, 1L), rep(1L, 7), c(1L, 1L, 2L, 3L, 3L), c(1L, 2L))) {
    n <- length(codes)
    expect_identical(quorvan:::last_of_stratum(codes),
                     as.integer(c(codes[-1L] != codes[-n], TRUE)), label = toString(codes))
    for (time in list(seq_len(n), rev(seq_len(n)), rep(1, n))) {
      rule <- !is.unsorted(codes) && all(time[-1L] >= time[-n] | codes[-1L] != codes[-n])
      expect_identical(quorvan:::sorted_by_stratum(codes, time), rule,
                       label = paste(toString(codes), "/", toString(time)))
    }
  }
})

test_that("bad input stops in the binding with a clear message", {
  t <- c(1, 2, 3); e <- c(1, 0, 1); x <- cbind(a = c(1, 2, 4))
  cases <- list(
    list(quote(cox_fit(c(1, NA, 3), e, x)), "'time' contains NA"),
    list(quote(cox_fit(t, c(1, 2, 0), x)), "'event' must be 0"),
    list(quote(cox_fit(t, e[1:2], x)), "'event' must have length 3"),
    list(quote(cox_fit(t, e, x[1:2, , drop = FALSE])), "'x' must have 3 rows"),
    list(quote(cox_fit(t, e, x, weights = c(1, -1, 1))), "'weights' must be non-negative"),
    list(quote(cox_fit(t, e, x, strata = c(1, NA, 2))), "'strata' contains NA"),
    list(quote(cox_fit(t, e, x, ties = "exactly")), "should be one of"),
    list(quote(cox_fit(t, e, x, max_iter = -1)), "'max_iter' must be at least 0"),
    list(quote(cox_fit(t, e, x, init = c(0, 0))), "'init' must have length 1"),
    list(quote(cox_fit(numeric(0), integer(0))), "at least one observation"),
    list(quote(cox_fit(t, e, cbind(c(1, Inf, 2)))), "'x' must be finite"),
    # Event codes of every type: integer, logical and double.
    list(quote(cox_fit(t, c(1L, 2L, 0L), x)), "'event' must be 0"),
    list(quote(cox_fit(t, c(1L, -1L, 0L), x)), "'event' must be 0"),
    list(quote(cox_fit(t, c(1L, NA, 0L), x)), "'event' contains NA"),
    list(quote(cox_fit(t, c(TRUE, NA, FALSE), x)), "'event' contains NA"),
    list(quote(cox_fit(t, c(1, 0.5, 0), x)), "'event' must be 0"),
    list(quote(cox_fit(t, c(1, Inf, 0), x)), "'event' must be finite"),
    list(quote(cox_fit(t, 1:2, x)), "'event' must have length 3"),
    list(quote(cox_fit(t, factor(c(1, 0, 1)), x)), "'event' must be a numeric vector")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})

test_that("covariates are checked for values that are not finite under every matrix product", {
  # The check reads a matrix product whose propagation of NaN and Inf depends
  # on options(matprod): each bad value, in any row and column, still stops
  # the fit, and finite values whose sums overflow do not.
  set.seed(45)
  x <- matrix(rnorm(60), 20, 3)
  old <- options(matprod = "default")
  on.exit(options(old), add = TRUE)
  for (matprod in c("default", "internal", "blas", "default.simd")) {
    options(matprod = matprod)
    for (bad in c(NA, NaN, Inf, -Inf)) for (at in c(1L, 27L, 60L)) {
      y <- x
      y[at] <- bad
      expect_false(quorvan:::all_finite(y), label = paste(matprod, bad, at))
      expect_error(quorvan:::check_covariates(y, 20L), "'x' must be finite, without NA",
                   label = paste(matprod, bad, at))
    }
    y <- x
    y[c(2, 22, 42)] <- c(1.7e308, 1.7e308, -1.7e308)
    y[3, ] <- -1.7e308
    expect_true(quorvan:::all_finite(y), label = matprod)
    expect_identical(quorvan:::check_covariates(y, 20L), y, label = matprod)
    for (shape in list(matrix(0, 4, 0), matrix(0, 0, 2), matrix(1, 1, 5)))
      expect_true(quorvan:::all_finite(shape), label = paste(matprod, toString(dim(shape))))
  }
})

test_that("covariates come back as the double matrix they are, or converted from integers", {
  # A double matrix is used as given (no conversion); integer and logical
  # matrices become double ones with their dimensions and names.
  x <- matrix(c(2, -1, 0.5, 3, 1, 4), 3, 2, dimnames = list(c("r1", "r2", "r3"), c("a", "b")))
  expect_identical(quorvan:::check_covariates(x, 3L), x)
  xi <- matrix(c(2L, -1L, 0L, 3L, 1L, 4L), 3, 2, dimnames = dimnames(x))
  expect_identical(quorvan:::check_covariates(xi, 3L), `storage.mode<-`(xi, "double"))
  xl <- xi > 0
  expect_identical(quorvan:::check_covariates(xl, 3L), `storage.mode<-`(xl, "double"))
  t <- c(5, 1, 4, 2, 8, 3, 7, 6); e <- c(1, 1, 0, 1, 1, 0, 1, 1)
  xi <- cbind(a = c(3L, 1L, 0L, 2L, 1L, 4L, 0L, 2L), b = c(0L, 1L, 1L, 0L, 1L, 0L, 0L, 1L))
  fi <- cox_fit(t, e, xi)
  expect_true(fi$converged)
  expect_identical(fi$x, `storage.mode<-`(xi, "double"))
  expect_identical(unclass(fi)[names(fi) != "call"],
                   unclass(cox_fit(t, e, `storage.mode<-`(xi, "double")))[names(fi) != "call"])
})

test_that("calls outside the contract write nothing", {
  guard <- function(len) rep(-7, len)
  for (n in c(0L, -3L)) {
    res <- .C("coxfitQV", max_iter = 5L, n_obs = n, n_var = 1L, time = guard(2),
              term_value = guard(2), multiplier = 0, event = c(1L, 1L), covar = guard(2),
              offset = guard(2), weights = guard(2), strata = c(0L, 0L), means = guard(1),
              beta = guard(1), score = guard(1), variance = guard(1), loglik = guard(2),
              flag = -7L, work = guard(10), eps = 1e-9, chol_tol = 1e-9, score_test = 1,
              PACKAGE = "quorvan")
    expect_identical(res$means, guard(1))
    expect_identical(res$strata, c(0L, 0L))
    expect_identical(res$flag, -7L)
    expect_identical(res$loglik, guard(2))
  }
})
