# Martingale residuals: coxmart (right-censored), agmart (one order) and
# agmart2 (two orders), against residuals written from their definition,
# against each other, and through the identities they satisfy with a fit.
# Tolerances, relative to max(1, largest value): 1e-12 against the definition
# and between routines; 1e-14 or 1e-15 on hand-sized closed forms; 1e-10 for
# the score identity (the fit accumulates its score in another order); exact
# identity where the arithmetic is the same (Breslow and Efron without ties,
# method values, zero-event strata).

rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))

# The residuals from the definition. At every event time t of a stratum: R the
# risk-times-weight total of those at risk (start < t <= stop), d the events at
# t, W their weight total, E their risk-times-weight total, wbar = W / d,
# f_e = m e / d (e = 0 .. d - 1); h = sum wbar / (R - f_e E) and
# h_d = sum (1 - f_e) wbar / (R - f_e E). Residual = event - risk * (sum of h_d
# at one's own event time and of h at the other event times one is at risk).
# start = -Inf gives right-censored data (at risk while time >= t).
mart_oracle <- function(stop, event, risk, weights = rep(1, length(stop)),
                        strata = rep(1L, length(stop)), m = 1,
                        start = rep(-Inf, length(stop))) {
  n <- length(stop)
  times <- unique(data.frame(s = strata, t = stop)[event == 1, ])
  same <- outer(strata, times$s, "==")
  at_risk <- same & outer(start, times$t, "<") & outer(stop, times$t, ">=")
  # An event of weight 0 is none of its time's events (d, W, E) and takes
  # the full increment h, as a censoring there.
  own <- same & outer(stop, times$t, "==") & event == 1 & weights != 0
  R <- colSums(at_risk * (risk * weights))
  d <- colSums(own)
  W <- colSums(own * weights)
  E <- colSums(own * (risk * weights))
  inc <- vapply(seq_len(nrow(times)), function(j) {
    f <- m * (seq_len(d[j]) - 1) / d[j]
    terms <- (W[j] / d[j]) / (R[j] - f * E[j])
    c(sum(terms), sum((1 - f) * terms))
  }, numeric(2))
  n_t <- nrow(times)
  incr <- ifelse(own, matrix(inc[2, ], n, n_t, byrow = TRUE),
                 matrix(inc[1, ], n, n_t, byrow = TRUE))
  event - risk * rowSums(at_risk * incr)
}

# Direct calls on data already in each routine's order.
coxmart_c <- function(time, event, risk, weights, codes, method)
  .C("coxmart", n_obs = length(time), method = as.integer(method), time = as.double(time),
     event = as.integer(event), strata = last_of_codes(codes), risk = as.double(risk),
     weights = as.double(weights), resid = double(length(time)), PACKAGE = "quorvan")$resid

agmart_c <- function(start, stop, event, risk, weights, codes, method)
  .C("agmart", n_obs = length(stop), method = as.integer(method), start = as.double(start),
     stop = as.double(stop), event = as.integer(event), risk = as.double(risk),
     weights = as.double(weights), strata = last_of_codes(codes),
     resid = double(length(stop)), PACKAGE = "quorvan")$resid

# agmart2 takes the data in any row order; codes must be 1..k.
agmart2_c <- function(start, stop, event, risk, weights, codes, method,
                      sort_stop = order(codes, -stop, event) - 1L,
                      sort_start = order(codes, -start) - 1L)
  .C("agmart2", n_obs = length(stop), method = as.integer(method), start = as.double(start),
     stop = as.double(stop), event = as.integer(event), spare = 0L,
     strata_end = as.integer(cumsum(tabulate(codes))), sort_stop = as.integer(sort_stop),
     sort_start = as.integer(sort_start), risk = as.double(risk), weights = as.double(weights),
     resid = double(length(stop)), work = double(2 * sum(event)), PACKAGE = "quorvan")$resid

last_of_codes <- function(codes) as.integer(c(codes[-1L] != codes[-length(codes)], TRUE))

# Right-censored data (sorted by stratum and time) and counting-process data
# (rows in subject order) with risk scores at fixed coefficients.
cox_case <- function(seed, n_strata = 2) {
  d <- small_cox_data(n = 60, p = 2, n_strata = n_strata, seed = seed)
  d$risk <- exp(drop(d$x %*% c(0.5, -0.4)) + d$offset)
  d$start <- rep(-Inf, length(d$time))
  d$stop <- d$time
  d
}
ag_case <- function(seed, n_strata = 2) {
  d <- small_ag_data(n_subjects = 40, p = 2, n_strata = n_strata, seed = seed)
  d$risk <- exp(drop(d$x %*% c(0.3, 0.6)) + d$offset)
  d
}

# Residuals of one data set through every routine that takes it, by name.
all_routines <- function(d, ties) {
  out <- list()
  if (!is.null(d$time))
    out$coxmart <- martingale_residuals(d$time, d$event, d$risk, d$strata, d$weights, ties)
  start <- if (is.null(d$time)) d$start else rep(min(d$stop) - 1, length(d$stop))
  for (alg in c("two_orders", "single_order"))
    out[[if (alg == "two_orders") "agmart2" else "agmart"]] <-
      ag_martingale_residuals(start, d$stop, d$event, d$risk, d$strata, d$weights, ties,
                              algorithm = alg)
  out
}

test_that("every routine equals the residuals from the definition", {
  cases <- expand.grid(seed = 1:3, ties = c("breslow", "efron"), layout = c("right", "counting"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- if (cs$layout == "right") cox_case(cs$seed) else ag_case(cs$seed)
    m <- if (cs$ties == "efron") 1 else 0
    expected <- mart_oracle(d$stop, d$event, d$risk, d$weights, d$strata, m, d$start)
    got <- all_routines(d, cs$ties)
    expect_length(got, if (cs$layout == "right") 3L else 2L)
    for (r in names(got))
      expect_lt(rel_err(got[[r]], expected), 1e-12,
                label = paste(cs$layout, cs$seed, cs$ties, r))
  }
})

test_that("coxmart, agmart and agmart2 agree on the same data", {
  for (seed in 4:6) for (ties in c("breslow", "efron")) {
    d <- cox_case(seed, n_strata = 3)
    got <- all_routines(d, ties)
    expect_lt(rel_err(got$agmart, got$coxmart), 1e-12, label = paste(seed, ties))
    expect_lt(rel_err(got$agmart2, got$coxmart), 1e-12, label = paste(seed, ties))
    a <- ag_case(seed, n_strata = 3)
    got <- all_routines(a, ties)
    expect_lt(rel_err(got$agmart2, got$agmart), 1e-12, label = paste(seed, ties))
  }
})

test_that("residuals of a fitted model: the definition, zero sums and the score", {
  # The fits centre the covariates on their means, so the risk scores of the
  # fit are exp(drop(sweep(x, 2, means) %*% coefficients) + offset).
  # Residuals sum to zero with the case weights in every stratum, and their
  # weighted products with the covariates sum to the score of the fit at the
  # same coefficients.
  fit_cases <- expand.grid(layout = c("right", "counting"), ties = c("breslow", "efron"),
                           at = c("start values", "converged"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(fit_cases))) {
    cs <- fit_cases[i, ]
    label <- paste(cs$layout, cs$ties, cs$at)
    max_iter <- if (cs$at == "converged") 20L else 0L
    init <- c(0.7, -0.5)
    if (cs$layout == "right") {
      d <- cox_case(7)
      fit <- cox_fit(d$time, d$event, d$x, d$strata, d$weights, d$offset, ties = cs$ties,
                     init = init, max_iter = max_iter)
    } else {
      d <- ag_case(7)
      fit <- ag_fit(d$start, d$stop, d$event, d$x, d$strata, d$weights, d$offset,
                    ties = cs$ties, init = init, max_iter = max_iter)
    }
    xc <- sweep(d$x, 2L, fit$means)
    risk <- exp(drop(xc %*% fit$coefficients) + d$offset)
    mart <- function(risk) if (cs$layout == "right")
      martingale_residuals(d$stop, d$event, risk, d$strata, d$weights, cs$ties)
    else ag_martingale_residuals(d$start, d$stop, d$event, risk, d$strata, d$weights, cs$ties)
    res <- mart(risk)
    expected <- mart_oracle(d$stop, d$event, risk, d$weights, d$strata,
                            if (cs$ties == "efron") 1 else 0, d$start)
    expect_lt(rel_err(res, expected), 1e-12, label = label)
    sums <- tapply(d$weights * res, d$strata, sum)
    expect_lt(max(abs(sums)), 1e-12 * sum(d$weights * d$event), label = label)
    moment <- colSums(d$x * (d$weights * res))
    expect_lt(rel_err(moment, unname(fit$score)), 1e-10, label = label)
    if (cs$at == "converged") expect_lt(max(abs(moment)), 1e-6, label = label)

    # Raw covariates with the same coefficients scale every risk score by one
    # constant: within a stratum the residuals do not see it.
    raw <- exp(drop(d$x %*% fit$coefficients) + d$offset)
    expect_lt(rel_err(mart(raw), res), 1e-12, label = label)
  }
})

test_that("weighted sums are zero per stratum at any risk scores, for any tie fraction", {
  # At each event time (R - E) h + E h_d = W, whatever the fraction f_e, as
  # long as no denominator R - f_e E is zero. The doubled fraction (m = 2)
  # reaches zero where the events make up the whole risk set; seed 8 has no
  # such time.
  cases <- rbind(expand.grid(seed = 1:3, m = 0:1), data.frame(seed = 8, m = 2))
  for (i in seq_len(nrow(cases))) {
    seed <- cases$seed[i]; m <- cases$m[i]
    d <- ag_case(seed, n_strata = 3)
    ord <- order(d$strata, d$stop, -d$event)
    one <- agmart_c(d$start[ord], d$stop[ord], d$event[ord], d$risk[ord], d$weights[ord],
                    d$strata[ord], m)
    two <- agmart2_c(d$start, d$stop, d$event, d$risk, d$weights, d$strata, m)
    expect_true(all(is.finite(c(one, two))))
    scale <- sum(d$weights * d$event)
    expect_lt(max(abs(tapply(d$weights[ord] * one, d$strata[ord], sum))), 1e-12 * scale)
    expect_lt(max(abs(tapply(d$weights * two, d$strata, sum))), 1e-12 * scale)
    rc <- cox_case(seed, n_strata = 3)
    res <- coxmart_c(rc$time, rc$event, rc$risk, rc$weights, rc$strata, m)
    expect_lt(max(abs(tapply(rc$weights * res, rc$strata, sum))),
              1e-12 * sum(rc$weights * rc$event))
  }
})

test_that("coxmart treats any nonzero method as Efron; agmart and agmart2 scale the fraction", {
  d <- cox_case(8)
  efron <- coxmart_c(d$time, d$event, d$risk, d$weights, d$strata, 1L)
  for (method in c(2L, -1L, 5L))
    expect_identical(coxmart_c(d$time, d$event, d$risk, d$weights, d$strata, method), efron)
  expect_lt(rel_err(efron, mart_oracle(d$time, d$event, d$risk, d$weights, d$strata, 1)), 1e-12)

  a <- ag_case(8)
  ord <- order(a$strata, a$stop, -a$event)
  for (m in 0:2) {
    expected <- mart_oracle(a$stop, a$event, a$risk, a$weights, a$strata, m, a$start)
    one <- agmart_c(a$start[ord], a$stop[ord], a$event[ord], a$risk[ord], a$weights[ord],
                    a$strata[ord], m)
    expect_lt(rel_err(replace(one, ord, one), expected), 1e-12, label = paste("agmart", m))
    two <- agmart2_c(a$start, a$stop, a$event, a$risk, a$weights, a$strata, m)
    expect_lt(rel_err(two, expected), 1e-12, label = paste("agmart2", m))
  }
  # The doubled fraction differs from Efron on tied data.
  expect_gt(max(abs(mart_oracle(a$stop, a$event, a$risk, a$weights, a$strata, 2, a$start) -
                    mart_oracle(a$stop, a$event, a$risk, a$weights, a$strata, 1, a$start))),
            1e-3)
})

test_that("tied groups: censored members get h, events h_d; one event takes the Breslow path", {
  # Times 1, 1, 1, 2; events 1, 1, 0, 1; risks 1, 2, 3, 4; unit weights. At
  # t = 1: R = 10, E = 3, d = 2, wbar = 1. At t = 2: R = 4, h = 1 / 4.
  risk <- c(1, 2, 3, 4)
  h <- c(breslow = 2 / 10, efron = 1 / 10 + 1 / 8.5)
  hd <- c(breslow = 2 / 10, efron = 1 / 10 + 0.5 / 8.5)
  for (ties in names(h)) {
    expected <- c(1 - risk[1:2] * hd[[ties]], -risk[3] * h[[ties]],
                  1 - risk[4] * (h[[ties]] + 1 / 4))
    got <- all_routines(list(time = c(1, 1, 1, 2), stop = c(1, 1, 1, 2), event = c(1, 1, 0, 1),
                             risk = risk, weights = NULL, strata = NULL), ties)
    for (r in names(got))
      expect_lt(rel_err(got[[r]], expected), 1e-14, label = paste(ties, r))
  }
  # One event tied with a censoring: both get W / R under either method.
  for (ties in names(h)) {
    got <- martingale_residuals(c(1, 1, 2), c(1, 0, 1), c(1, 3, 4), ties = ties)
    expect_equal(got, c(1 - 1 / 8, -3 / 8, 1 - 4 * (1 / 8 + 1 / 4)), tolerance = 1e-15)
  }
})

test_that("a start equal to an event time is not at risk there; a stop equal to it is", {
  # a (0, 2] event, b (2, 5] event, c (1, 2] censored: at t = 2 the risk set
  # is {a, c}, at t = 5 it is {b}.
  start <- c(0, 2, 1); stop <- c(2, 5, 2); event <- c(1, 1, 0); risk <- c(1.5, 0.7, 2)
  expected <- c(1 - 1.5 / 3.5, 0, -2 / 3.5)
  for (ties in c("breslow", "efron")) for (alg in c("two_orders", "single_order"))
    expect_equal(ag_martingale_residuals(start, stop, event, risk, ties = ties,
                                         algorithm = alg),
                 expected, tolerance = 1e-15, label = paste(ties, alg))
})

test_that("agmart2 gives h_d to a censoring standing after the first event of its time", {
  # Two events and one censoring at t = 2, one event at 4; Efron at t = 2:
  # R = 1 + 2 + 3 + 4, E = 3.
  start <- c(0, 0, 0, 0); stop <- c(2, 2, 2, 4); event <- c(1, 1, 0, 1); risk <- c(1, 2, 3, 4)
  h <- 1 / 10 + 1 / 8.5; hd <- 1 / 10 + 0.5 / 8.5
  codes <- rep(1L, 4)
  before <- agmart2_c(start, stop, event, risk, rep(1, 4), codes, 1L,
                      sort_stop = c(3L, 2L, 0L, 1L))
  after <- agmart2_c(start, stop, event, risk, rep(1, 4), codes, 1L,
                     sort_stop = c(3L, 0L, 2L, 1L))
  expect_equal(before[3], -3 * h, tolerance = 1e-15)
  expect_equal(after[3], -3 * hd, tolerance = 1e-15)
  expect_identical(after[-3], before[-3])
})

test_that("strata without events give zero residuals, wherever they stand", {
  d <- cox_case(9, n_strata = 3)
  for (quiet in 1:3) {
    rows <- d$strata == quiet
    q <- within(d, event[rows] <- 0L)
    got <- all_routines(q, "efron")
    for (r in names(got))
      expect_identical(got[[r]][rows], rep(0, sum(rows)), label = paste(quiet, r))
    got <- all_routines(within(q, { time <- NULL; start <- stop - 1 }), "breslow")
    for (r in names(got))
      expect_identical(got[[r]][rows], rep(0, sum(rows)), label = paste(quiet, r))
  }
})

test_that("a stratum without events and without weight adds nothing", {
  # Stratum 1 has zero risk totals and no event time: no hazard, no 0 / 0.
  start <- c(0, 0, 0, 0); stop <- c(1, 2, 1, 2); event <- c(0L, 0L, 1L, 0L)
  w <- c(0, 0, 1, 1); codes <- c(1L, 1L, 2L, 2L); expected <- c(0, 0, 1 - 1 / 2, -1 / 2)
  for (m in 0:1) {
    expect_identical(coxmart_c(stop, event, rep(1, 4), w, codes, m), expected)
    expect_identical(agmart_c(start, stop, event, rep(1, 4), w, codes, m), expected)
    expect_identical(agmart2_c(start, stop, event, rep(1, 4), w, codes, m), expected)
  }
})

test_that("one event at each time: Breslow and Efron give the same residuals", {
  d <- cox_case(10)
  keep <- !duplicated(data.frame(d$strata, d$time)[d$event == 1, ])
  # Censorings may still tie with the single event of a time.
  ev <- which(d$event == 1)
  d$event[ev[!keep]] <- 0L
  stopifnot(!anyDuplicated(data.frame(d$strata, d$time)[d$event == 1, ]))
  a <- ag_case(10)
  a_ev <- which(a$event == 1)
  a$event[a_ev[duplicated(data.frame(a$strata, a$stop)[a_ev, ])]] <- 0
  for (data in list(d, a)) {
    breslow <- all_routines(data, "breslow")
    efron <- all_routines(data, "efron")
    for (r in names(breslow)) expect_identical(efron[[r]], breslow[[r]], label = r)
  }
})

test_that("zero weights: no part in any risk total, yet a residual of its own", {
  d <- ag_case(11)
  cases <- expand.grid(row = c(which(d$event == 0)[3], which(d$event == 1)[5]),
                       ties = c("breslow", "efron"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    j <- cases$row[i]; ties <- cases$ties[i]
    label <- paste(if (d$event[j] == 1) "event" else "censored", ties)
    w <- replace(d$weights, j, 0)
    zero <- all_routines(within(d, weights <- w), ties)
    expected <- mart_oracle(d$stop, d$event, d$risk, w, d$strata,
                            if (ties == "efron") 1 else 0, d$start)
    for (r in names(zero)) expect_lt(rel_err(zero[[r]], expected), 1e-12, label = label)
    expect_gt(d$event[j] - zero$agmart[j], 0, label = label)  # at risk: a hazard is taken off
    # Leaving the row out changes nothing else: an event of weight 0 is none
    # of its time's d events.
    without <- all_routines(list(start = d$start[-j], stop = d$stop[-j],
                                 event = d$event[-j], risk = d$risk[-j],
                                 weights = d$weights[-j], strata = d$strata[-j]), ties)
    for (r in names(zero))
      expect_lt(rel_err(zero[[r]][-j], without[[r]]), 1e-12, label = paste(label, r))
  }
})

test_that("the residuals of one stratum do not depend on another", {
  d <- ag_case(12, n_strata = 3)
  for (ties in c("breslow", "efron")) for (s in 1:3) {
    rows <- d$strata == s
    alone <- all_routines(list(start = d$start[rows], stop = d$stop[rows],
                               event = d$event[rows], risk = d$risk[rows],
                               weights = d$weights[rows], strata = NULL), ties)
    other <- d$strata != s
    changed <- within(d, {
      risk[other] <- risk[other] * 3.7
      weights[other] <- rev(weights[other])
      event[other] <- 1 - event[other]
    })
    for (data in list(d, changed)) {
      full <- all_routines(data, ties)
      for (r in names(full))
        expect_lt(rel_err(full[[r]][rows], alone[[r]]), 1e-14, label = paste(ties, s, r))
    }
  }
  # Right-censored data through coxmart.
  rc <- cox_case(12, n_strata = 3)
  for (ties in c("breslow", "efron")) for (s in 1:3) {
    rows <- rc$strata == s
    full <- martingale_residuals(rc$time, rc$event, rc$risk, rc$strata, rc$weights, ties)
    alone <- martingale_residuals(rc$time[rows], rc$event[rows], rc$risk[rows],
                                  weights = rc$weights[rows], ties = ties)
    expect_lt(rel_err(full[rows], alone), 1e-14, label = paste(ties, s))
  }
})

test_that("a tied group with a zero risk total keeps coxmart's previous denominator", {
  # Stratum 2 holds one event of weight 0: its parked total is 0, so the
  # group divides its W = 0 by stratum 1's last denominator and adds nothing.
  res <- coxmart_c(c(1, 2, 1), c(1L, 0L, 1L), c(1, 1, 2), c(1, 1, 0), c(1L, 1L, 2L), 0L)
  expect_identical(res, c(1 - 1 / 2, -1 / 2, 1))
})

test_that("residuals come back in the caller's row order", {
  d <- ag_case(13)
  set.seed(13)
  perm <- sample(length(d$stop))
  for (ties in c("breslow", "efron")) {
    base <- all_routines(d, ties)
    shuffled <- all_routines(list(start = d$start[perm], stop = d$stop[perm],
                                  event = d$event[perm], risk = d$risk[perm],
                                  weights = d$weights[perm], strata = d$strata[perm]), ties)
    for (r in names(base)) expect_lt(rel_err(shuffled[[r]], base[[r]][perm]), 1e-12, label = r)
    rc <- cox_case(13)
    p2 <- sample(length(rc$time))
    expect_lt(rel_err(martingale_residuals(rc$time[p2], rc$event[p2], rc$risk[p2],
                                           rc$strata[p2], rc$weights[p2], ties),
                      martingale_residuals(rc$time, rc$event, rc$risk, rc$strata, rc$weights,
                                           ties)[p2]), 1e-12)
  }
  # Stratum labels of any kind, interleaved.
  lab <- c("b", "a")[d$strata]
  expect_identical(ag_martingale_residuals(d$start, d$stop, d$event, d$risk, lab, d$weights),
                   ag_martingale_residuals(d$start, d$stop, d$event, d$risk, d$strata,
                                           d$weights))
})

test_that("one observation; n_obs below 1 writes nothing", {
  for (ties in c("breslow", "efron")) {
    # 1 - 2.5 * 2 / (2 * 2.5): zero up to the last bit, which a build that
    # fuses the multiply-add keeps
    expect_equal(martingale_residuals(3, 1, 2.5, weights = 2, ties = ties), 0, tolerance = 1e-15)
    expect_identical(martingale_residuals(3, 0, 2.5, ties = ties), 0)
    for (alg in c("two_orders", "single_order"))
      expect_equal(ag_martingale_residuals(1, 3, 1, 2.5, ties = ties, algorithm = alg), 0,
                   tolerance = 1e-15)
  }
  for (n in c(0L, -1L)) {
    cm <- .C("coxmart", n_obs = n, method = 1L, time = 1, event = 1L, strata = 0L, risk = 1,
             weights = 1, resid = 99, PACKAGE = "quorvan")
    expect_identical(cm$strata, 0L)
    expect_identical(cm$resid, 99)
    am <- .C("agmart", n_obs = n, method = 1L, start = 0, stop = 1, event = 1L, risk = 1,
             weights = 1, strata = 0L, resid = 99, PACKAGE = "quorvan")
    expect_identical(am$strata, 0L)
    expect_identical(am$resid, 99)
    a2 <- .C("agmart2", n_obs = n, method = 1L, start = 0, stop = 1, event = 1L, spare = 0L,
             strata_end = 1L, sort_stop = 0L, sort_start = 0L, risk = 1, weights = 1,
             resid = 99, work = c(98, 97), PACKAGE = "quorvan")
    expect_identical(a2$resid, 99)
    expect_identical(a2$work, c(98, 97))
  }
  # The last marker is set on return.
  cm <- .C("coxmart", n_obs = 2L, method = 0L, time = c(1, 2), event = c(1L, 1L),
           strata = c(0L, 0L), risk = c(1, 1), weights = c(1, 1), resid = double(2),
           PACKAGE = "quorvan")
  expect_identical(cm$strata, c(0L, 1L))
  expect_identical(cm$resid, c(1 - 1 / 2, 1 - 1 / 2 - 1))
})

test_that("the binding rejects bad input before the compiled code", {
  t <- c(1, 2, 3); e <- c(1, 0, 1); r <- c(1, 2, 3)
  bad <- list(
    list(quote(martingale_residuals(t, e, c(1, 0, 3))), "'risk' must be positive"),
    list(quote(martingale_residuals(t, e, c(1, -2, 3))), "'risk' must be positive"),
    list(quote(martingale_residuals(t, e, c(1, Inf, 3))), "'risk' must be finite"),
    list(quote(martingale_residuals(t, e, c(1, NA, 3))), "'risk' contains NA"),
    list(quote(martingale_residuals(t, e, r[1:2])), "'risk' must have length 3"),
    list(quote(martingale_residuals(t, c(1, 2, 0), r)), "'event' must be 0"),
    list(quote(martingale_residuals(t, e, r, weights = c(1, -1, 1))),
         "'weights' must be non-negative"),
    list(quote(martingale_residuals(c(1, NA, 3), e, r)), "'time' contains NA"),
    list(quote(martingale_residuals(numeric(0), integer(0), numeric(0))),
         "at least one observation"),
    list(quote(ag_martingale_residuals(c(0, 2, 1), t, e, r)), "start < stop"),
    list(quote(ag_martingale_residuals(c(0, 1), t, e, r)), "'stop' must have length 2"),
    list(quote(ag_martingale_residuals(c(0, 0, 0), t, e, r, weights = c(1, -1, 1))),
         "'weights' must be non-negative"),
    list(quote(ag_martingale_residuals(c(0, 0, 0), t, e, r, weights = c(1, 1))),
         "'weights' must have length 3"),
    list(quote(martingale_residuals(t, e, r, weights = factor(c(1, 2, 1)))),
         "'weights' must be a numeric vector"),
    list(quote(martingale_residuals(t, e, r, strata = c(1, NA, 2))), "'strata' contains NA"),
    list(quote(martingale_residuals(t, e, r, ties = "exact")), "should be one of"),
    list(quote(ag_martingale_residuals(c(0, 0, 0), t, e, r, algorithm = "x")),
         "should be one of"))
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], fixed = TRUE, label = deparse(b[[1]]))
})
