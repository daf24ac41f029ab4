# Predicted survival curves: agsurv2 (sets of covariate patterns) and agsurv1
# (a covariate path), called by name and through their bindings.

# Per distinct event time of each stratum (strata in block order, times
# ascending), computed from the data directly: S0 and S1 over the rows at
# risk (start < t <= stop), E0 and ES1 over the event rows, D, the count.
time_summary <- function(d) {
  key <- unique(data.frame(s = d$stratum[d$event == 1], t = d$stop[d$event == 1]))
  out <- lapply(seq_len(nrow(key)), function(i) {
    at <- d$stratum == key$s[i] & d$start < key$t[i] & d$stop >= key$t[i]
    ev <- at & d$stop == key$t[i] & d$event == 1
    list(S0 = sum(d$risk[at]), E0 = sum(d$risk[ev]), D = sum(ev), n = sum(at),
         S1 = colSums(d$x[at, , drop = FALSE] * d$risk[at]),
         ES1 = colSums(d$x[ev, , drop = FALSE] * d$risk[ev]), ev_risk = d$risk[ev])
  })
  list(s = key$s, t = key$t, S0 = sapply(out, `[[`, "S0"), E0 = sapply(out, `[[`, "E0"),
       D = sapply(out, `[[`, "D"), n = sapply(out, `[[`, "n"),
       S1 = do.call(rbind, lapply(out, `[[`, "S1")),
       ES1 = do.call(rbind, lapply(out, `[[`, "ES1")), ev_risk = lapply(out, `[[`, "ev_risk"))
}

# Cumulative sums restarting at every stratum (rows or matrix rows).
cumsum_by <- function(v, s) {
  if (is.matrix(v)) return(apply(v, 2L, cumsum_by, s = s))
  ave(v, s, FUN = cumsum)
}

# The increments of one subject (covariates z, risk nr) at every time, from
# the summary: hazard, first variance term and derivative vector per type.
subject_increments <- function(ts, z, nr, efron_hazard, var_type) {
  k <- seq_along(ts$t)
  efron_terms <- function(i, g) {
    f <- (seq_len(ts$D[i]) - 1) / ts$D[i]
    g(ts$S0[i] - f * ts$E0[i], rep(1, ts$D[i]) %o% ts$S1[i, ] - f %o% ts$ES1[i, ])
  }
  h <- if (efron_hazard) sapply(k, function(i) efron_terms(i, function(C, S) sum(nr / C)))
       else nr * ts$D / ts$S0
  xbar <- ts$S1 / ts$S0
  dinc <- if (var_type == 3)
    t(sapply(k, function(i) efron_terms(i, function(C, S) colSums(nr * (S / C - rep(z, each = length(C))) / C))))
  else nr * ts$D * sweep(xbar, 2L, z) / ts$S0
  v1 <- switch(as.character(var_type),
               "1" = ifelse(ts$n == ts$D, ts$D, nr^2 * ts$D / ((ts$S0 - ts$E0) * ts$S0)),
               "2" = nr^2 * ts$D / ts$S0^2,
               "3" = sapply(k, function(i) efron_terms(i, function(C, S) sum(nr^2 / C^2))),
               rep(0, length(k)))
  list(h = h, v1 = v1, d = matrix(dinc, length(k)))
}

test_that("agsurv2 equals the literal walk on hard data, for every survival and variance type", {
  cases <- expand.grid(seed = 1:3, shift = c(0, 1000), spread = c(0.5, 3, 8),
                       counting = c(TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- curve_data(n = 70, p = 3, n_strata = 3, shift = cs$shift, spread = cs$spread,
                    seed = cs$seed, counting = cs$counting)
    V <- curve_variance(3, seed = cs$seed)
    set.seed(cs$seed + 100)
    newx <- matrix(rnorm(12), 4, 3) + cs$shift
    nr <- exp(rnorm(4, sd = 2))
    for (st in c(1, 2, 3, 7)) for (vt in c(0, 1, 2, 3)) {
      a <- literal_agsurv2(d, V, st, vt, newx, nr)
      b <- call_agsurv2(d, V, st, vt, newx, nr)
      lab <- sprintf("case %d, survival type %d, variance type %d", i, st, vt)
      expect_identical(b$N, nrow(a$surv), label = lab)
      expect_identical(b$time, as.double(a$time), label = lab)
      expect_identical(b$n_risk, as.double(a$n_risk), label = lab)
      expect_identical(b$n_event, as.double(a$n_event), label = lab)
      expect_identical(b$strata[seq_len(1 + length(a$counts))],
                       c(length(a$counts), a$counts), label = lab)
      # The Kalbfleisch-Prentice closed form (1 - risk_q / total)^(nr / risk_q)
      # is ill-conditioned where one event row holds nearly all the risk of its
      # set: with risks spanning 20 orders of magnitude (spread 8) a rounding
      # of the total moves it by ~1e-7 in both walks alike.
      tol <- if (st == 1 && cs$spread == 8) 1e-6 else 1e-10
      expect_lt(rel_diff(a$surv, b$surv), tol, label = lab)
      expect_lt(rel_diff(a$varhaz, b$varhaz), 1e-10, label = lab)
    }
  }
})

test_that("agsurv1 equals the literal walk on hard data, both tie methods", {
  cases <- expand.grid(seed = 1:3, shift = c(0, 1000), spread = c(0.5, 3, 8), method = 0:1)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- curve_data(n = 70, p = 3, n_strata = 3, shift = cs$shift, spread = cs$spread,
                    seed = cs$seed)
    V <- curve_variance(3, seed = cs$seed)
    set.seed(cs$seed + 200)
    # contiguous intervals over strata 1..3, a repeat of stratum 1, one beyond
    path <- list(start = c(0, 4, 9, 15, 3, 0), stop = c(4, 9, 15, 30, 12, 30),
                 x = matrix(rnorm(18), 6, 3) + cs$shift, risk = exp(rnorm(6, sd = 2)),
                 strata = c(1, 1, 2, 3, 1, 4))
    a <- literal_agsurv1(d, V, cs$method, path)
    b <- call_agsurv1(d, V, cs$method, path)
    lab <- sprintf("case %d", i)
    expect_identical(b$rows, length(a$surv), label = lab)
    expect_identical(b$time, a$time, label = lab)
    expect_identical(b$n_risk, a$n_risk, label = lab)
    expect_identical(b$n_event, a$n_event, label = lab)
    expect_lt(rel_diff(a$surv, b$surv), 1e-10, label = lab)
    expect_lt(rel_diff(a$varhaz, b$varhaz), 1e-10, label = lab)
  }
})

test_that("exp(-H) of agsurv2 is the Breslow and the Efron survival of the new subject", {
  d <- curve_data(n = 90, p = 2, n_strata = 2, seed = 5)
  d$stratum <- cumsum(c(1, d$marker[-length(d$marker)]))
  ts <- time_summary(d)
  V <- curve_variance(2)
  newx <- rbind(c(0.3, -1), c(-2, 0.5))
  nr <- exp(drop(newx %*% c(0.4, -0.7)))
  for (st in 2:3) {
    b <- call_agsurv2(d, V, st, 2, newx, nr)
    for (c in 1:2) {
      inc <- subject_increments(ts, newx[c, ], nr[c], st == 3, 2)
      expect_equal(b$surv[, c], exp(-cumsum_by(inc$h, ts$s)), tolerance = 1e-12)
    }
  }
  # with tied events the two differ
  expect_gt(max(abs(call_agsurv2(d, V, 2, 2, newx, nr)$surv -
                    call_agsurv2(d, V, 3, 2, newx, nr)$surv)), 1e-4)
})

test_that("the variance is V1 + d' V d for each variance type, computed independently", {
  d <- curve_data(n = 90, p = 3, n_strata = 2, seed = 6)
  d$stratum <- cumsum(c(1, d$marker[-length(d$marker)]))
  ts <- time_summary(d)
  V <- curve_variance(3)
  newx <- rbind(c(0.3, -1, 0.2), c(-2, 0.5, 1))
  nr <- exp(drop(newx %*% c(0.4, -0.7, 0.1)))
  for (vt in 0:3) {
    b <- call_agsurv2(d, V, 2, vt, newx, nr)
    for (c in 1:2) {
      inc <- subject_increments(ts, newx[c, ], nr[c], FALSE, vt)
      dv <- cumsum_by(inc$d, ts$s)
      expect_equal(b$varhaz[, c], cumsum_by(inc$v1, ts$s) + rowSums((dv %*% V) * dv),
                   tolerance = 1e-12, label = sprintf("variance type %d", vt))
    }
  }
})

test_that("Kalbfleisch-Prentice: the closed-form product for single events, the defining equation for ties", {
  set.seed(8)
  n <- 60
  d <- curve_data(n = n, p = 2, n_strata = 2, seed = 8)
  # distinct stop times: single events only
  d$stop <- as.double(sample(n) + 1)
  d$start <- rep(-1, n)
  ord <- order(d$stratum, d$stop, -d$event)
  d[c("start", "stop", "event", "stratum", "risk")] <-
    lapply(d[c("start", "stop", "event", "stratum", "risk")], `[`, ord)
  d$x <- d$x[ord, ]
  d$marker <- as.integer(c(d$stratum[-1] != d$stratum[-n], TRUE))
  d$event[d$marker == 1] <- 1
  ts <- time_summary(d)
  newx <- rbind(c(0.5, 0.5))
  nr <- 1.7
  b <- call_agsurv2(d, curve_variance(2), 1, 2, newx, nr)
  er <- unlist(ts$ev_risk)
  alpha <- ifelse(ts$n == 1, 0, (1 - er / ts$S0)^(nr / er))
  expect_equal(b$surv[, 1], ave(alpha, ts$s, FUN = cumprod), tolerance = 1e-12)
  # the last row of each stratum is alone at risk: the curve ends at 0
  expect_identical(sum(b$surv == 0), 2L)

  # ties: the factor of each time solves sum K / (1 - alpha^K) = R
  d <- curve_data(n = 80, p = 2, n_strata = 1, seed = 9)
  d$stratum <- rep(1, 80)
  ts <- time_summary(d)
  b <- call_agsurv2(d, curve_variance(2), 1, 2, newx, nr)
  fac <- b$surv[, 1] / c(1, head(b$surv[, 1], -1))
  tied <- which(ts$D > 1 & ts$n > ts$D)
  expect_gt(length(tied), 3)
  for (i in tied) {
    K <- ts$ev_risk[[i]] / nr
    root <- uniroot(function(a) sum(K / (1 - a^K)) - ts$S0[i] / nr, c(1e-12, 1 - 1e-12),
                    tol = 1e-15)$root
    expect_lt(abs(fac[i] - root), 1e-9)
  }
})

test_that("the Kalbfleisch-Prentice factor is 0 where every row at risk is an event row", {
  # one event row alone at risk at t = 5 (the closed form would take a power
  # of the rounding residue of 1 - risk / total)
  d <- list(start = c(0, 0, 0, 2), stop = c(2, 3, 4, 5), event = c(1, 0, 1, 1),
            risk = c(0.7, 1.3, 2.9, 0.37), marker = c(0L, 0L, 0L, 1L),
            x = matrix(c(0.1, 0.4, -0.3, 0.77), 4))
  for (nr in c(0.3, 1, 3.3)) {
    b <- call_agsurv2(d, matrix(0.2), 1, 1, matrix(0.25), nr)
    expect_identical(b$surv[3, 1], 0)
    expect_equal(b$surv[1:2, 1], cumprod(c((1 - 0.7 / 4.9)^(nr / 0.7),
                                           (1 - 2.9 / 3.27)^(nr / 2.9))), tolerance = 1e-14)
    # Greenwood-type term: D where all rows at risk are events (no d' V d
    # with a zero variance matrix)
    g <- call_agsurv2(d, matrix(0), 1, 1, matrix(0.25), nr)$varhaz[, 1]
    expect_equal(diff(g), c(nr^2 / ((3.27 - 2.9) * 3.27), 1), tolerance = 1e-14)
  }
  # many random one-row-at-risk endings: never NaN, always 0 at the end
  for (seed in 1:30) {
    set.seed(seed)
    r <- exp(rnorm(5, sd = 2))
    d <- list(start = rep(0, 5), stop = as.double(1:5), event = rep(1, 5), risk = r,
              marker = c(0L, 0L, 0L, 0L, 1L), x = matrix(rnorm(5)))
    b <- call_agsurv2(d, matrix(1), 1, 2, matrix(0), exp(rnorm(1)))
    expect_false(anyNA(b$surv))
    expect_identical(b$surv[5, 1], 0)
  }
})

test_that("agsurv2 writes time, numbers at risk and events, N and the stratum counts", {
  d <- curve_data(n = 50, p = 2, n_strata = 3, seed = 11)
  d$stratum <- cumsum(c(1, d$marker[-length(d$marker)]))
  ts <- time_summary(d)
  n <- 50
  b <- call_agsurv2(d, curve_variance(2), 2, 2, matrix(0, 2, 2), c(1, 2))
  N <- length(ts$t)
  expect_identical(b$N, N)
  expect_identical(b$time, ts$t)
  expect_identical(b$n_risk, as.double(ts$n))
  expect_identical(b$n_event, as.double(ts$D))
  # later rows keep their input values
  k <- (N + 1):n
  expect_identical(b$response[k], d$start[k])
  expect_identical(b$response[n + k], d$stop[k])
  expect_identical(b$response[2 * n + k], as.double(d$event[k]))
  expect_identical(b$strata[1:4], c(3L, cumsum(tabulate(ts$s, 3))))
  expect_identical(b$strata[-(1:4)], d$marker[-(1:4)])
})

test_that("each curve restarts at every stratum, and a stratum without events adds no rows", {
  d <- list(start = rep(0, 7), stop = c(1, 2, 3, 1, 2, 2, 4), event = c(1, 1, 0, 0, 0, 1, 1),
            risk = c(1, 2, 3, 1, 1, 2, 1), marker = c(0L, 0L, 1L, 0L, 1L, 0L, 1L),
            x = matrix(c(1, 2, 3, 4, 5, 6, 7)))
  b <- call_agsurv2(d, matrix(0.5), 2, 2, matrix(c(0, 1)), c(1, 2))
  expect_identical(b$strata[1:4], c(3L, 2L, 2L, 4L))
  expect_identical(b$time, c(1, 2, 2, 4))
  # first row of stratum 3 (rows 6, 7): only its own increment
  expect_equal(b$surv[3, ], exp(-c(1, 2) / 3), tolerance = 1e-15)
  expect_equal(b$surv[4, ], exp(-c(1, 2) * (1 / 3 + 1)), tolerance = 1e-15)
  # V1 = 1/R^2 (nr)^2, d = nr (x - z) r / R^2 summed
  a3 <- (2 * 6 + 7) - 0 * 3; a3b <- (2 * 6 + 7) - 1 * 3
  expect_equal(b$varhaz[3, ], c(1 / 9 + 0.5 * (a3 / 9)^2, 4 / 9 + 0.5 * (2 * a3b / 9)^2),
               tolerance = 1e-14)
})

test_that("strata is never written past its n_obs elements", {
  old <- options(CBoundsCheck = TRUE)
  on.exit(options(old))
  # every row its own stratum: n_obs + 1 values to report, n_obs places
  d <- list(start = rep(0, 4), stop = c(1, 2, 3, 4), event = c(1, 1, 0, 1),
            risk = c(1, 2, 3, 4), marker = rep(1L, 4), x = matrix(c(1, 2, 3, 4)))
  b <- call_agsurv2(d, matrix(1), 2, 2, matrix(0), 1)
  expect_identical(b$strata, c(4L, 1L, 2L, 2L))
  expect_identical(b$N, 3L)
  # n_obs = 0: nothing to write into, N = 0
  r <- .C("agsurv2", 0L, 1L, double(0), double(0), integer(0), double(0), double(0),
          double(0), 1, curve_type = c(2L, 2L), double(3), 1L, 0, 1, PACKAGE = "quorvan")
  expect_identical(r$curve_type, c(0L, 2L))
  # n_curve = 0: no rows, no strata counted, nothing else written
  r <- .C("agsurv2", 4L, 1L, response = c(d$start, d$stop, d$event), d$risk,
          strata = d$marker, surv = rep(-1, 4), varhaz = rep(-1, 4), d$x, 1,
          curve_type = c(2L, 2L), double(3), 0L, double(0), double(0), PACKAGE = "quorvan")
  expect_identical(r$curve_type, c(0L, 2L))
  expect_identical(r$strata, c(0L, 1L, 1L, 1L))
  expect_identical(r$surv, rep(-1, 4))
  expect_identical(r$response, c(d$start, d$stop, d$event))
})

test_that("agsurv1 over one interval covering all follow-up equals agsurv2", {
  d <- curve_data(n = 80, p = 3, n_strata = 1, seed = 12)
  V <- curve_variance(3)
  z <- c(0.2, -0.4, 1)
  nr <- 2.5
  path <- list(start = -1, stop = 100, x = matrix(z, 1), risk = nr, strata = 1)
  for (m in 0:1) {
    a <- call_agsurv1(d, V, m, path)
    b <- call_agsurv2(d, V, if (m == 1) 3 else 2, if (m == 1) 3 else 2, matrix(z, 1), nr)
    expect_identical(a$rows, b$N)
    expect_equal(a$surv, b$surv[, 1], tolerance = 1e-13)
    expect_equal(a$varhaz, b$varhaz[, 1], tolerance = 1e-13)
    expect_identical(a$time, b$time + 1)  # the path clock starts at b = -1
    expect_identical(a$n_risk, b$n_risk)
    expect_identical(a$n_event, b$n_event)
  }
})

test_that("agsurv1 continues H, the variance terms and the time axis over intervals", {
  d <- curve_data(n = 80, p = 2, n_strata = 1, seed = 13)
  d$stratum <- rep(1, 80)
  ts <- time_summary(d)
  V <- curve_variance(2)
  path <- list(start = c(0, 10), stop = c(10, 30), x = rbind(c(0, 1), c(1, -1)),
               risk = c(1.5, 0.5), strata = c(1, 1))
  a <- call_agsurv1(d, V, 0, path)
  j <- ifelse(ts$t <= 10, 1, 2)
  h <- path$risk[j] * ts$D / ts$S0
  xbar <- ts$S1 / ts$S0
  dv <- apply(path$risk[j] * ts$D * (xbar - path$x[j, ]) / ts$S0, 2L, cumsum)
  expect_equal(a$surv, exp(-cumsum(h)), tolerance = 1e-13)
  expect_equal(a$varhaz, cumsum(path$risk[j]^2 * ts$D / ts$S0^2) + rowSums((dv %*% V) * dv),
               tolerance = 1e-12)
  expect_identical(a$time, ts$t)
  # a gap in the path: the clock runs on the lengths of the intervals
  path$start[2] <- 12
  a <- call_agsurv1(d, V, 0, path)
  keep <- ts$t <= 10 | ts$t > 12
  expect_identical(a$time, ifelse(ts$t <= 10, ts$t, ts$t - 12 + 10)[keep])
})

test_that("agsurv1 edge cases: no path, no data, times at the interval ends, strata out of range", {
  d <- list(start = rep(0, 6), stop = c(1, 2, 3, 2, 4, 5), event = c(1, 1, 1, 1, 0, 1),
            risk = c(1, 2, 1, 3, 1, 2), marker = c(0L, 0L, 1L, 0L, 0L, 1L),
            x = matrix(c(1, 0, 1, 0, 1, 1)))
  V <- matrix(0.3)
  one <- function(b, e, s) list(start = b, stop = e, x = matrix(0.5), risk = 1, strata = s)
  # n_path = 0: no rows, method 0, work segment 1 cleared
  r <- call_agsurv1(d, V, 1, list(start = double(0), stop = double(0), x = matrix(0, 0, 1),
                                  risk = double(0), strata = integer(0)))
  expect_identical(r$rows, 0L)
  expect_identical(r$work[1], 0)
  # n_obs = 0
  r <- .C("agsurv1", 0L, 1L, double(0), double(0), integer(0), double(0), double(0),
          method = 1L, double(0), work = 7, 1, double(0), 1L, c(0, 5), 0.5, 1, 1L,
          PACKAGE = "quorvan")
  expect_identical(r$method, 0L)
  # an event time equal to the interval start gives no row, one equal to its end does
  expect_identical(call_agsurv1(d, V, 0, one(1, 2, 1))$time, 1)  # t = 2 only, clock 2 - 1
  expect_identical(call_agsurv1(d, V, 0, one(2, 3, 1))$n_event, 1)
  expect_identical(call_agsurv1(d, V, 0, one(0, 3, 2))$time, 2)  # stratum 2: t = 2
  # stratum beyond the number of strata, or below 1: no rows, the clock still runs
  expect_identical(call_agsurv1(d, V, 0, one(0, 9, 3))$rows, 0L)
  expect_identical(call_agsurv1(d, V, 0, one(0, 9, 0))$rows, 0L)
  two <- list(start = c(0, 0), stop = c(9, 5), x = matrix(c(0.5, 0.5)), risk = c(1, 1),
              strata = c(3, 2))
  expect_identical(call_agsurv1(d, V, 0, two)$time, c(2, 5) + 9)
  # Breslow adds D / R, Efron 1/R + 1/(R - E/2) at the tie of stratum 2
  expect_equal(-log(call_agsurv1(d, V, 0, one(0, 2, 2))$surv), 1 / 6)
  expect_equal(-log(call_agsurv1(d, V, 1, one(0, 2, 2))$surv), 1 / 6)
  d2 <- list(start = rep(0, 5), stop = c(1, 2, 2, 3, 5), event = c(1, 1, 1, 0, 1),
             risk = c(1, 2, 3, 1, 2), marker = c(0L, 0L, 0L, 0L, 1L), x = matrix(1:5 / 5))
  expect_equal(-log(call_agsurv1(d2, V, 0, one(1, 2, 1))$surv), 2 / 8)
  expect_equal(-log(call_agsurv1(d2, V, 1, one(1, 2, 1))$surv), 1 / 8 + 1 / (8 - 5 / 2))
})

# ------------------------------------------------------------- the bindings

# A right-censored data set with strata labels and tied times, in a shuffled order.
binding_data <- function(seed = 21, n = 80) {
  set.seed(seed)
  list(time = as.double(sample(1:20, n, replace = TRUE)), event = rbinom(n, 1, 0.7),
       x = cbind(age = round(rnorm(n, 60, 8), 1), dose = round(runif(n), 2)),
       group = sample(c("b", "a", "c"), n, replace = TRUE))
}

test_that("survival_curves gives each set's Breslow or Efron curve by stratum", {
  b <- binding_data()
  newx <- rbind(c(age = 55, dose = 0.2), c(age = 70, dose = 0.9))
  for (ties in c("breslow", "efron")) {
    fit <- cox_fit(b$time, b$event, b$x, strata = b$group, ties = ties)
    cv <- survival_curves(fit, newx)
    expect_s3_class(cv, "quorvan_curves")
    expect_identical(c(cv$type, cv$variance), c(ties, ties))
    # independent sums on the caller's data, strata in first-appearance order
    codes <- match(b$group, unique(b$group))
    ord <- order(codes, b$time, -b$event)
    d <- list(start = rep(0, 80)[ord], stop = b$time[ord], event = b$event[ord],
              stratum = codes[ord], x = b$x[ord, ], risk = fit$risk[ord])
    ts <- time_summary(d)
    expect_identical(cv$time, ts$t)
    expect_identical(cv$strata, unique(b$group)[ts$s])
    expect_identical(cv$n_risk, as.double(ts$n))
    expect_identical(cv$n_event, as.double(ts$D))
    nr <- predict(fit, "risk", newx)
    for (c in 1:2) {
      inc <- subject_increments(ts, newx[c, ], nr[c], ties == "efron", if (ties == "efron") 3 else 2)
      dv <- cumsum_by(inc$d, ts$s)
      expect_equal(cv$surv[, c], exp(-cumsum_by(inc$h, ts$s)), tolerance = 1e-12)
      expect_equal(cv$varhaz[, c], cumsum_by(inc$v1, ts$s) + rowSums((dv %*% fit$var) * dv),
                   tolerance = 1e-12)
    }
    expect_identical(cv$std_err, sqrt(cv$varhaz))
  }
  # the default is a mean subject
  fit <- cox_fit(b$time, b$event, b$x, ties = "breslow")
  expect_identical(survival_curves(fit)$surv,
                   survival_curves(fit, rbind(fit$means))$surv)
  kp <- survival_curves(fit, newx, type = "kal", variance = "green")
  expect_identical(c(kp$type, kp$variance), c("kalbfleisch-prentice", "greenwood"))
  expect_true(all(diff(kp$surv[, 1]) <= 0))
})

test_that("survival_curves: strata counted by the binding, every row its own stratum", {
  fit <- cox_fit(c(1, 2, 3, 4), c(1, 1, 0, 1), c(0.5, -1, 2, 0), strata = c("p", "q", "r", "s"),
                 max_iter = 0)
  cv <- survival_curves(fit, 0)
  expect_identical(cv$strata, c("p", "q", "s"))
  expect_identical(cv$n_risk, c(1, 1, 1))
})

test_that("survival_curves and path_survival refuse what they cannot compute", {
  b <- binding_data()
  fit <- cox_fit(b$time, b$event, b$x, strata = b$group)
  expect_error(survival_curves(fit, type = "kaplan"), "'type' should be one of")
  expect_error(survival_curves(fit, variance = "x"), "'variance' should be one of")
  expect_error(survival_curves(fit, cbind(1, 2, 3)), "3 columns|columns")
  expect_error(survival_curves(fit, newoffset = 1), "'newoffset' needs 'newx'")
  expect_error(survival_curves(fit, b$x[0, ]), "'newx' has no rows")
  expect_error(survival_curves(list()), "quorvan_cox")
  w <- cox_fit(b$time, b$event, b$x, weights = rep(c(1, 2), 40))
  expect_error(survival_curves(w), "case weights other than 1")
  expect_error(path_survival(w, 0, 5, c(60, 0.5)), "case weights other than 1")
  expect_error(path_survival(fit, c(0, 5), c(6, 9), c(60, 0.5), c("a", "a")), "overlap")
  expect_error(path_survival(fit, c(0, 5), c(5, 4), c(60, 0.5), c("a", "a")), "backwards")
  expect_error(path_survival(fit, 0, 5, c(60, 0.5), "z"), "does not have: z")
  expect_error(path_survival(fit, 0, 5, c(60, 0.5)), "give 'path_strata'")
  expect_error(path_survival(fit, 0, 5, c(60, 0.5, 1), "a"), "length 2, not 3")
  expect_error(path_survival(fit, 0, NA_real_, c(60, 0.5), "a"), "NA")
})

test_that("path_survival over one interval equals survival_curves; two intervals continue the curve", {
  d <- small_ag_data(n_subjects = 40, p = 2, n_strata = 2, seed = 31)
  fit <- ag_fit(d$start, d$stop, d$event, d$x, strata = d$strata)
  z <- c(0.3, -0.5)
  cv <- survival_curves(fit, rbind(z))
  g <- d$strata[1]
  one <- path_survival(fit, -1, 100, z, g)
  rows <- cv$strata == g
  expect_equal(one$surv[, 1], cv$surv[rows, 1], tolerance = 1e-13)
  expect_equal(one$varhaz[, 1], cv$varhaz[rows, 1], tolerance = 1e-13)
  expect_identical(one$time, cv$time[rows] + 1)
  expect_identical(one$strata, rep(g, sum(rows)))
  # a change of covariates at t = 9: the second interval carries on
  two <- path_survival(fit, c(0, 9), c(9, 100), rbind(z, z + 1), c(g, g))
  before <- two$interval == 1
  expect_equal(unname(two$surv[before, 1]), unname(cv$surv[rows & cv$time <= 9, 1]), tolerance = 1e-13)
  expect_gt(sum(before), 1)
  h <- -log(two$surv[, 1])
  expect_true(all(diff(h) > 0))
  expect_identical(two$time, cv$time[rows])
  # the path leaves the stratum: interval 2 in the other stratum
  other <- setdiff(unique(d$strata), g)
  sw <- path_survival(fit, c(0, 9), c(9, 100), rbind(z, z), c(g, other))
  expect_identical(sw$strata, c(rep(g, sum(before)), rep(other, sum(sw$interval == 2))))
  expect_identical(sw$time[sw$interval == 2],
                   cv$time[cv$strata == other & cv$time > 9])
})

test_that("a fit without covariates gives the Nelson-Aalen curve", {
  time <- c(2, 2, 3, 5, 5, 5, 8, 9)
  event <- c(1, 1, 0, 1, 1, 0, 1, 0)
  cv <- survival_curves(cox_fit(time, event, ties = "breslow"))
  expect_identical(cv$time, c(2, 5, 8))
  expect_equal(cv$surv[, 1], exp(-cumsum(c(2 / 8, 2 / 5, 1 / 2))), tolerance = 1e-15)
  expect_equal(cv$varhaz[, 1], cumsum(c(2 / 64, 2 / 25, 1 / 4)), tolerance = 1e-15)
})

test_that("print shows the curves", {
  b <- binding_data()
  cv <- survival_curves(cox_fit(b$time, b$event, b$x))
  expect_output(print(cv), "Predicted survival: 1 curve, [0-9]+ rows each")
  expect_error(print(cv, foo = 1), "no further argument")
})
