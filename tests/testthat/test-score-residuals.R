# Score residuals: coxscore (right-censored) and agscore ((start, stop]),
# through the binding and directly through .C, against the score of the fits,
# against each other and against a per-observation evaluation written from
# the definitions.
#
# Tolerances: 1e-12 relative (to max(1, largest reference value)) against the
# per-observation formulas and between the two routines; 1e-11 relative
# against the fits' scores (the same sums in another order); 1e-14 absolute on
# hand-sized cases; identical where both sides run the same operations.

rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))

# The residuals of observation k, covariate j, from the definitions: over the
# event times t of k's stratum at which k is at risk (start < t <= stop;
# start = -Inf for right-censored data), with R, A_j, E, EA_j, W, d of t:
#   Breslow: one mean m = A / R and increment h = W / R:
#            (x - m) [k has an event at t] - (x - m) risk_k h;
#   Efron:   per tied event e with f = e / d, De = R - f E, h_e = wbar / De,
#            m_e = (A - f EA) / De: (x - m_e) / d - (x - m_e) risk_k h_e (1 - f)
#            for the events at t, - (x - m_e) risk_k h_e for the others.
# Rows of weight 0 are none of the events at t (d, E, W, EA): the event of
# such a row takes the events' event part, (x - m) or the sum of (x - m_e) / d
# (x - A / R when no event at t has weight), and the others' hazard part; a
# time without weight at risk adds nothing.
# Rows may come in any order.
score_oracle <- function(stop, event, x, risk, weights, strata, method,
                         start = rep(-Inf, length(stop))) {
  x <- as.matrix(x)
  rw <- risk * weights
  res <- matrix(0, nrow(x), ncol(x))
  for (s in unique(strata)) for (t in unique(stop[strata == s & event == 1])) {
    at_risk <- strata == s & start < t & stop >= t
    ev <- at_risk & stop == t & event == 1 & weights != 0
    obs <- at_risk & stop == t & event == 1 & weights == 0
    rest <- at_risk & !ev & !obs
    d <- sum(ev)
    R <- sum(rw[at_risk]); E <- sum(rw[ev]); W <- sum(weights[ev])
    if (R == 0) next
    A <- colSums(x[at_risk, , drop = FALSE] * rw[at_risk])
    EA <- colSums(x[ev, , drop = FALSE] * rw[ev])
    if (method == 0 || d == 0) {
      u <- sweep(x, 2L, A / R)
      h <- W / R
      res[ev, ] <- res[ev, ] + u[ev, , drop = FALSE] * (1 - risk[ev] * h)
      res[obs, ] <- res[obs, ] + u[obs, , drop = FALSE] * (1 - risk[obs] * h)
      res[rest, ] <- res[rest, ] - u[rest, , drop = FALSE] * (risk[rest] * h)
    } else {
      for (e in seq_len(d) - 1) {
        f <- e / d
        De <- R - f * E
        h <- W / d / De
        u <- sweep(x, 2L, (A - f * EA) / De)
        res[ev, ] <- res[ev, ] + u[ev, , drop = FALSE] / d -
          u[ev, , drop = FALSE] * (risk[ev] * h * (1 - f))
        res[obs, ] <- res[obs, ] + u[obs, , drop = FALSE] / d -
          u[obs, , drop = FALSE] * (risk[obs] * h)
        res[rest, ] <- res[rest, ] - u[rest, , drop = FALSE] * (risk[rest] * h)
      }
    }
  }
  res
}

# Direct calls on data already in each routine's order; strata holds codes.
coxscore_direct <- function(time, event, x, risk, weights = rep(1, length(time)),
                            strata = rep(1L, length(time)), method = 1L,
                            resid = double(length(x))) {
  n <- length(time); x <- as.matrix(x); p <- ncol(x)
  .C("coxscore", n_obs = as.integer(n), n_var = as.integer(p),
     response = as.double(c(time, event)), covar = as.double(x),
     strata = as.integer(c(strata[-1L] != strata[-n], TRUE)), risk = as.double(risk),
     weights = as.double(weights), method = as.integer(method), resid = as.double(resid),
     work = double(2L * p), PACKAGE = "quorvan")
}

agscore_direct <- function(start, stop, event, x, risk, weights = rep(1, length(stop)),
                           strata = rep(1L, length(stop)), method = 1L,
                           resid = double(length(x))) {
  n <- length(stop); x <- as.matrix(x); p <- ncol(x)
  .C("agscore", n_obs = as.integer(n), n_var = as.integer(p),
     response = as.double(c(start, stop, event)), covar = as.double(x),
     strata = as.integer(c(strata[-1L] != strata[-n], TRUE)), risk = as.double(risk),
     weights = as.double(weights), method = as.integer(method), resid = as.double(resid),
     work = double(6L * p), PACKAGE = "quorvan")
}

resid_matrix <- function(res) matrix(res$resid, res$n_obs, res$n_var)

# small_ag_data in agscore's order: by stratum, ascending stop, events first.
sorted_ag_data <- function(...) {
  d <- small_ag_data(...)
  o <- order(d$strata, d$stop, -d$event)
  list(start = d$start[o], stop = d$stop[o], event = d$event[o], x = d$x[o, , drop = FALSE],
       strata = d$strata[o], weights = d$weights[o], offset = d$offset[o])
}

# Score residuals of either layout: start NULL for right-censored data.
score_res <- function(time, event, x, risk, strata = NULL, weights = NULL, ties = "efron",
                      start = NULL) {
  if (is.null(start)) score_residuals(time, event, x, risk, strata, weights, ties)
  else ag_score_residuals(start, time, event, x, risk, strata, weights, ties)
}

# The fit at beta (no iteration), the risk scores of its linear predictor
# (covariates centred on the fit's means) and the residuals of the binding.
fitted_residuals <- function(layout, d, beta, ties, weights = d$weights) {
  if (layout == "right-censored") {
    fit <- cox_fit(d$time, d$event, d$x, d$strata, weights, d$offset, ties = ties,
                   init = beta, max_iter = 0L)
  } else {
    fit <- ag_fit(d$start, d$stop, d$event, d$x, d$strata, weights, d$offset, ties = ties,
                  init = beta, max_iter = 0L)
  }
  risk <- exp(drop(sweep(d$x, 2L, fit$means) %*% beta) + d$offset)
  time <- if (layout == "right-censored") d$time else d$stop
  res <- score_res(time, d$event, d$x, risk, d$strata, weights, ties, start = d$start)
  list(fit = fit, risk = risk, resid = res)
}

layouts <- list(
  "right-censored" = function(seed, n_strata) small_cox_data(n = 60, p = 3, n_strata, seed),
  "counting" = function(seed, n_strata) small_ag_data(n_subjects = 35, p = 3, n_strata, seed))

test_that("weighted column sums equal the score of the fit at the same coefficients", {
  cases <- expand.grid(layout = names(layouts), ties = c("breslow", "efron"),
                       n_strata = c(1, 3), seed = 1:2, weighted = c(TRUE, FALSE),
                       stringsAsFactors = FALSE)
  beta <- c(0.4, -0.3, 0.2)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- paste(cs, collapse = " ")
    d <- layouts[[cs$layout]](cs$seed, cs$n_strata)
    w <- if (cs$weighted) d$weights else rep(1, length(d$event))
    r <- fitted_residuals(cs$layout, d, beta, cs$ties, w)
    expect_lt(rel_err(colSums(w * r$resid), unname(r$fit$score)), 1e-11, label = label)
    expect_identical(colnames(r$resid), c("x1", "x2", "x3"), label = label)
    expect_identical(dim(r$resid), dim(d$x), label = label)
  }
})

test_that("the residuals see covariates only through differences and risk up to a stratum factor", {
  # Score residuals use x - (risk-weighted mean): shifting a covariate column
  # cancels. Scaling every risk of a stratum by c scales R, A, E, EA by c and
  # the increments by 1 / c, so risk * increment and every mean are
  # unchanged. The fits' centring multiplies every risk by exp(-means . beta),
  # one constant: risk from the raw or the centred linear predictor, or from
  # any per-stratum rescaling, gives the same residuals up to rounding. The
  # linear predictor itself must be the fit's up to such constants.
  beta <- c(0.4, -0.3, 0.2)
  for (layout in names(layouts)) for (ties in c("breslow", "efron")) {
    label <- paste(layout, ties)
    d <- layouts[[layout]](3, 2)
    r <- fitted_residuals(layout, d, beta, ties)
    time <- if (layout == "right-censored") d$time else d$stop
    raw_risk <- exp(drop(d$x %*% beta) + d$offset)
    scaled_risk <- r$risk * c(0.25, 8)[d$strata]
    shifted_x <- sweep(d$x, 2L, c(3, -2, 10), "+")
    variants <- list(raw = list(d$x, raw_risk), scaled = list(d$x, scaled_risk),
                     shifted = list(shifted_x, r$risk))
    for (v in names(variants)) {
      other <- score_res(time, d$event, variants[[v]][[1]], variants[[v]][[2]],
                         d$strata, d$weights, ties, start = d$start)
      expect_lt(rel_err(other, r$resid), 1e-12, label = paste(label, v))
    }
    # A linear predictor off by a different constant per observation is not
    # the fit's: the residuals change.
    other <- score_res(time, d$event, d$x, r$risk * seq_along(time), d$strata,
                       d$weights, ties, start = d$start)
    expect_gt(max(abs(other - r$resid)), 1e-3, label = label)
  }
})

test_that("the residuals equal the per-observation formulas", {
  cases <- expand.grid(layout = names(layouts), method = c(0, 1), n_strata = c(1, 3),
                       seed = 1:3, stringsAsFactors = FALSE)
  beta <- c(0.5, 0.2, -0.4)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- paste(cs, collapse = " ")
    d <- layouts[[cs$layout]](cs$seed, cs$n_strata)
    risk <- exp(drop(d$x %*% beta) + d$offset)
    ties <- c("breslow", "efron")[cs$method + 1]
    if (cs$layout == "right-censored") {
      got <- score_residuals(d$time, d$event, d$x, risk, d$strata, d$weights, ties)
      want <- score_oracle(d$time, d$event, d$x, risk, d$weights, d$strata, cs$method)
    } else {
      got <- ag_score_residuals(d$start, d$stop, d$event, d$x, risk, d$strata, d$weights,
                                ties)
      want <- score_oracle(d$stop, d$event, d$x, risk, d$weights, d$strata, cs$method,
                           d$start)
    }
    expect_lt(rel_err(unname(got), want), 1e-12, label = label)
    expect_gt(max(abs(want)), 0.1, label = label)
  }
})

test_that("coxscore and agscore agree on right-censored data written as (start, stop]", {
  cases <- expand.grid(method = c(0L, 1L), n_strata = c(1, 2, 4), seed = 4:5)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- paste(cs, collapse = " ")
    d <- small_cox_data(n = 80, p = 2, n_strata = cs$n_strata, seed = cs$seed)
    risk <- exp(drop(d$x %*% c(0.3, -0.6)) + d$offset)
    # small_cox_data is sorted by stratum and time; events before censorings
    # at equal times for agscore.
    o <- order(d$strata, d$time, -d$event)
    cox <- coxscore_direct(d$time[o], d$event[o], d$x[o, ], risk[o], d$weights[o],
                           d$strata[o], cs$method)
    ag <- agscore_direct(rep(min(d$time) - 1, length(o)), d$time[o], d$event[o], d$x[o, ],
                         risk[o], d$weights[o], d$strata[o], cs$method)
    expect_lt(rel_err(resid_matrix(ag), resid_matrix(cox)), 1e-12, label = label)
  }
})

test_that("edge cases of the tie method: one event per time, method values", {
  # Distinct event times (censorings may tie with them): every event time has
  # d = 1 and takes the Breslow path, whatever the method value.
  set.seed(11)
  n <- 30
  time <- sort(sample(1:20, n, replace = TRUE))
  event <- as.integer(!duplicated(time) & runif(n) < 0.8)
  x <- matrix(round(rnorm(2 * n), 2), n, 2)
  risk <- exp(drop(x %*% c(0.4, -0.2)))
  w <- round(runif(n, 0.5, 2), 2)
  # Tied events for the method values.
  tied_event <- rbinom(n, 1, 0.7)
  stopifnot(any(duplicated(time[tied_event == 1])))
  cases <- list(
    list(name = "one event per time", event = event, methods = c(0L, 1L, 2L, -3L),
         same_as = 0L),
    list(name = "method 2 and -3 as Efron", event = tied_event, methods = c(1L, 2L, -3L),
         same_as = 1L))
  for (cs in cases) {
    o <- order(time, -cs$event)
    for (m in cs$methods) {
      cox <- coxscore_direct(time, cs$event, x, risk, w, method = m)$resid
      ref <- coxscore_direct(time, cs$event, x, risk, w, method = cs$same_as)$resid
      expect_identical(cox, ref, label = paste(cs$name, "coxscore", m))
      ag <- agscore_direct(rep(0, n), time[o], cs$event[o], x[o, ], risk[o], w[o],
                           method = m)$resid
      ref <- agscore_direct(rep(0, n), time[o], cs$event[o], x[o, ], risk[o], w[o],
                            method = cs$same_as)$resid
      expect_identical(ag, ref, label = paste(cs$name, "agscore", m))
    }
  }
  # With tied events the methods differ, so the cases above are not vacuous.
  expect_gt(max(abs(coxscore_direct(time, tied_event, x, risk, w, method = 0L)$resid -
                    coxscore_direct(time, tied_event, x, risk, w, method = 1L)$resid)), 1e-3)
})

test_that("a censoring tied with events: no event part, the full hazard part", {
  # Times 1, 1, 1, 2; events 1, 1, 0, 1; one covariate; weights 1. At t = 1:
  # R = 5, E = 3, A = 1, EA = -1.5. Breslow: m = 0.2, h = 2 / 5. Efron:
  # e = 0: De = 5, h = 0.2, m = 0.2; e = 1: De = 3.5, h = 1 / 3.5, m = 0.5.
  # The last observation is at risk at t = 1 as well; at t = 2 it is alone,
  # and its difference from its own mean is 0.
  time <- c(1, 1, 1, 2); event <- c(1, 1, 0, 1)
  x <- c(0.5, -1, 2, 1); risk <- c(1, 2, 0.5, 1.5)
  expected <- list(
    "0" = c((0.5 - 0.2) * (1 - 1 * 0.4), (-1 - 0.2) * (1 - 2 * 0.4), -(2 - 0.2) * 0.5 * 0.4,
            -(1 - 0.2) * 1.5 * 0.4),
    "1" = c((0.5 - 0.2) / 2 + (0.5 - 0.5) / 2 - (0.5 - 0.2) * 1 * 0.2 -
              (0.5 - 0.5) * 1 / 3.5 * 0.5,
            (-1 - 0.2) / 2 + (-1 - 0.5) / 2 - (-1 - 0.2) * 2 * 0.2 - (-1 - 0.5) * 2 / 3.5 * 0.5,
            -(2 - 0.2) * 0.5 * 0.2 - (2 - 0.5) * 0.5 / 3.5,
            -(1 - 0.2) * 1.5 * 0.2 - (1 - 0.5) * 1.5 / 3.5))
  for (m in c(0L, 1L)) {
    label <- paste("method", m)
    want <- expected[[as.character(m)]]
    expect_equal(coxscore_direct(time, event, x, risk, method = m)$resid, want,
                 tolerance = 1e-14, label = paste(label, "coxscore"))
    expect_equal(agscore_direct(rep(0, 4), time, event, x, risk, method = m)$resid, want,
                 tolerance = 1e-14, label = paste(label, "agscore"))
  }
})

test_that("a start equal to an event time is not at risk there; a stop equal to it is", {
  # a: (0, 2] event, b: (2, 5] event, c: (1, 2] censored. At t = 2 the risk set
  # is {a, c}: R = 1.5, m = 2.5 / 1.5, h = 1 / 1.5. At t = 5 it is {b} alone,
  # whose difference from its own mean is 0.
  start <- c(0, 1, 2); stop <- c(2, 2, 5); event <- c(1, 0, 1)
  x <- c(1, 3, 0.5); risk <- c(1, 0.5, 2)
  m <- 2.5 / 1.5; h <- 1 / 1.5
  want <- c((1 - m) * (1 - 1 * h), -(3 - m) * 0.5 * h, 0)
  for (m_ in c(0L, 1L))
    expect_equal(agscore_direct(start, stop, event, x, risk, method = m_)$resid, want,
                 tolerance = 1e-14, label = paste("method", m_))
  got <- ag_score_residuals(start, stop, event, x, risk)
  expect_equal(unname(drop(got)), want, tolerance = 1e-14)
})

test_that("agscore adds to resid and leaves rows never at risk untouched", {
  # Stratum 1, by stop: (0, 1] event; (1.5, 2] censored, no event time inside;
  # (0, 3] event; (3, 4] censored, starts at the last event time. Stratum 2:
  # no events. Rows 2, 4, 5 and 6 are never at risk at an event time.
  start <- c(0, 1.5, 0, 3, 1, 0); stop <- c(1, 2, 3, 4, 2, 3)
  event <- c(1, 0, 1, 0, 0, 0); strata <- c(1, 1, 1, 1, 2, 2)
  x <- cbind(c(0.3, -1, 2, 0.7, 1.1, -0.4), c(1, 2, -1, 0.5, 0, 3))
  risk <- c(1.2, 0.8, 2, 1, 0.6, 1.5); w <- c(1, 2, 0.5, 1, 1, 1)
  never <- c(2, 4, 5, 6)
  seeded <- matrix(100 + seq_len(12), 6, 2)
  for (m in c(0L, 1L)) {
    from_zero <- resid_matrix(agscore_direct(start, stop, event, x, risk, w, strata, m))
    from_seed <- resid_matrix(agscore_direct(start, stop, event, x, risk, w, strata, m,
                                             resid = seeded))
    expect_identical(from_seed[never, ], seeded[never, ], label = paste("method", m))
    expect_identical(from_zero[never, ], matrix(0, 4, 2), label = paste("method", m))
    expect_equal(from_seed[-never, ], seeded[-never, ] + from_zero[-never, ],
                 tolerance = 1e-12, label = paste("method", m))
    expect_equal(from_zero, score_oracle(stop, event, x, risk, w, strata, m, start),
                 tolerance = 1e-14, label = paste("method", m))
  }
})

test_that("coxscore zeroes every residual and sets the last stratum marker", {
  d <- small_cox_data(n = 40, p = 2, n_strata = 2, seed = 6)
  risk <- exp(drop(d$x %*% c(0.2, 0.3)))
  for (m in c(0L, 1L)) {
    clean <- coxscore_direct(d$time, d$event, d$x, risk, d$weights, d$strata, m)
    dirty <- coxscore_direct(d$time, d$event, d$x, risk, d$weights, d$strata, m,
                             resid = seq_len(80) + 0.5)
    expect_identical(dirty$resid, clean$resid, label = paste("method", m))
    # Without the last marker the routine sets it and computes the same.
    unmarked <- .C("coxscore", n_obs = 40L, n_var = 2L,
                   response = as.double(c(d$time, d$event)), covar = as.double(d$x),
                   strata = as.integer(c(d$strata[-1L] != d$strata[-40L], FALSE)),
                   risk = risk, weights = d$weights, method = m, resid = double(80),
                   work = double(4), PACKAGE = "quorvan")
    expect_identical(unmarked$strata[40], 1L)
    expect_identical(unmarked$resid, clean$resid)
  }
})

test_that("a stratum without events has zero residuals and leaves the others alone", {
  d <- small_cox_data(n = 50, p = 2, n_strata = 2, seed = 7)
  d$event[d$strata == 2] <- 0
  risk <- exp(drop(d$x %*% c(-0.3, 0.5)))
  one <- d$strata == 1
  for (m in c(0L, 1L)) {
    label <- paste("method", m)
    o <- order(d$strata, d$time, -d$event)
    runs <- list(
      coxscore = function(k) resid_matrix(coxscore_direct(d$time[k], d$event[k],
                                                          d$x[k, , drop = FALSE], risk[k],
                                                          d$weights[k], d$strata[k], m)),
      agscore = function(k) resid_matrix(agscore_direct(rep(0, length(k)), d$time[k],
                                                        d$event[k], d$x[k, , drop = FALSE],
                                                        risk[k], d$weights[k], d$strata[k],
                                                        m)))
    for (r in names(runs)) {
      both <- runs[[r]](o)
      alone <- runs[[r]](o[one[o]])
      expect_identical(both[!one[o], ], matrix(0, sum(!one), 2), label = paste(label, r))
      expect_identical(both[one[o], ], alone, label = paste(label, r))
    }
  }
})

test_that("zero weights: the row keeps its residual and enters no risk-set sum", {
  beta <- c(0.3, -0.5, 0.1)
  for (layout in names(layouts)) {
    d <- layouts[[layout]](8, 2)
    n <- length(d$event)
    time <- if (layout == "right-censored") d$time else d$stop
    start <- if (layout == "right-censored") rep(-Inf, n) else d$start
    zero_censored <- which(d$event == 0)[c(1, 3, 5)]
    zero_event <- which(d$event == 1)[c(2, 4)]
    w <- d$weights
    w[c(zero_censored, zero_event)] <- 0
    risk <- exp(drop(d$x %*% beta) + d$offset)
    # Dropping the rows of weight 0 changes nothing for the others: an event
    # of weight 0 is none of its time's d events.
    cases <- list(list(ties = "breslow", drop = c(zero_censored, zero_event)),
                  list(ties = "efron", drop = c(zero_censored, zero_event)))
    for (cs in cases) {
      label <- paste(layout, cs$ties)
      method <- if (cs$ties == "efron") 1 else 0
      st <- if (layout == "right-censored") NULL else d$start
      got <- score_res(time, d$event, d$x, risk, d$strata, w, cs$ties, start = st)
      expect_lt(rel_err(unname(got), score_oracle(time, d$event, d$x, risk, w, d$strata,
                                                  method, start)), 1e-12, label = label)
      expect_gt(max(abs(got[c(zero_censored, zero_event), ])), 0.01, label = label)
      k <- -cs$drop
      fewer <- score_res(time[k], d$event[k], d$x[k, ], risk[k], d$strata[k], w[k],
                         cs$ties, start = st[k])
      expect_lt(rel_err(got[k, ], fewer), 1e-12, label = label)
      # The weighted sums are the score of the fit without those rows.
      rows <- seq_len(n)[k]
      d_kept <- lapply(d, function(v) if (is.matrix(v)) v[rows, , drop = FALSE]
                                      else if (length(v) == n) v[rows] else v)
      r <- fitted_residuals(layout, d_kept, beta, cs$ties, w[rows])
      expect_lt(rel_err(colSums(w * got), unname(r$fit$score)), 1e-11, label = label)
      # And the score of the fit of all the rows, those of weight 0 absent.
      r <- fitted_residuals(layout, d, beta, cs$ties, w)
      expect_lt(rel_err(colSums(w * r$resid), unname(r$fit$score)), 1e-11,
                label = paste(label, "fit with the rows of weight 0"))
    }
  }
})

test_that("outside the contract nothing is written: n_obs < 1, n_var < 0", {
  cases <- expand.grid(routine = c("coxscore", "agscore"), n_obs = c(0L, -2L, 2L),
                       n_var = c(1L, -1L), stringsAsFactors = FALSE)
  cases <- cases[cases$n_obs < 1L | cases$n_var < 0L, ]
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    args <- list(cs$routine, n_obs = cs$n_obs, n_var = cs$n_var,
                 response = c(1, 2, 1, 1, 1, 1), covar = c(5, 6), strata = c(7L, 0L),
                 risk = c(1, 1), weights = c(1, 1), method = 1L, resid = c(42, 43),
                 work = rep(-1, 6), PACKAGE = "quorvan")
    out <- do.call(.C, args)
    for (el in c("response", "covar", "strata", "resid", "work"))
      expect_identical(out[[el]], args[[el]], label = paste(cs, collapse = " "))
  }
})

test_that("the binding returns rows in the caller's order and checks its inputs", {
  d <- small_ag_data(n_subjects = 25, p = 2, n_strata = 2, seed = 9)
  n <- length(d$stop)
  x <- d$x
  colnames(x) <- c("age", "dose")
  risk <- exp(drop(x %*% c(0.2, -0.4)))
  perm <- sample(n)
  for (st in list(NULL, d$start)) {
    label <- if (is.null(st)) "right-censored" else "counting"
    res <- score_res(d$stop, d$event, x, risk, d$strata, d$weights, start = st)
    shuffled <- score_res(d$stop[perm], d$event[perm], x[perm, ], risk[perm],
                          d$strata[perm], d$weights[perm], start = st[perm])
    expect_identical(colnames(res), c("age", "dose"), label = label)
    expect_lt(rel_err(shuffled, res[perm, ]), 1e-12, label = label)
  }
  no_covariates <- score_residuals(d$stop, d$event, NULL, risk)
  expect_identical(dim(no_covariates), c(n, 0L))

  ok <- list(time = d$stop, event = d$event, x = x, risk = risk, weights = d$weights,
             strata = d$strata, start = d$start)
  bad <- list(
    list(risk = replace(risk, 3, 0), msg = "'risk' must be positive"),
    list(risk = replace(risk, 3, -1), msg = "'risk' must be positive"),
    list(risk = replace(risk, 3, NA), msg = "'risk' contains NA"),
    list(risk = replace(risk, 3, Inf), msg = "'risk' must be finite"),
    list(risk = risk[-1], msg = "'risk' must have length"),
    list(weights = replace(d$weights, 2, -1), msg = "'weights' must be non-negative"),
    list(event = replace(d$event, 2, 2), msg = "'event' must be 0"),
    list(x = x[-1, ], msg = "'x' must have"),
    list(start = replace(d$start, 1, d$stop[1]), msg = "start < stop"),
    list(strata = replace(d$strata, 4, NA), msg = "'strata' contains NA"),
    list(time = numeric(0), start = NULL, msg = "at least one observation"),
    list(time = numeric(0), start = numeric(0), msg = "at least one observation"),
    list(weights = d$weights[-1], msg = "'weights' must have length"),
    list(weights = as.character(d$weights), msg = "'weights' must be a numeric vector"),
    list(ties = "exact", msg = "'ties' should be one of \"efron\", \"breslow\""))
  for (b in bad) {
    args <- utils::modifyList(ok, b[names(b) != "msg"])
    expect_error(do.call(score_res, args), b$msg, fixed = TRUE, label = b$msg)
  }
})
