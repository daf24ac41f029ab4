# Per-event-time details (coxdetail): against the quantities written from
# their definitions, against the counting-process fit (agfit3) whose score and
# information they break down, and on the edges of the calling contract.
# Tolerances, relative to max(1, largest expected value): 1e-12 against the
# definitions; 1e-10 between routines (the fit sums in another order, and its
# information comes back inverted); 1e-14 on hand-sized closed forms; exact
# identity where the same arithmetic runs (the per-time scalars without
# covariates, larger and smaller T) and where nothing may be written.

det_rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))

# The details from their definitions, for data in any row order; times by
# stratum (first appearance), ascending within a stratum. At event time t of
# stratum s: the risk set is the rows of s with start < t <= stop, v = risk *
# weight, R the sum of v over it; the D event rows of s at t have v-total E
# and mean weight wbar; f_e = m e / D and B_e = R - f_e E for e = 0 .. D - 1.
# hazard = sum wbar / B_e; variance = sum wbar^2 / B_e^2; means = the average
# over e of (A - f_e EA) / B_e on the caller's covariates; with covariates
# centred on their column means, score = sum of w x over the event rows minus
# wbar sum_e (A - f_e EA) / B_e, info = wbar sum_e ((C - f_e EC) / B_e -
# a_e a_e' / B_e^2) with a_e = A - f_e EA.
det_oracle <- function(start, stop, event, x, risk, weights = rep(1, length(stop)),
                       strata = rep(1L, length(stop)), m = 1) {
  x <- as.matrix(x)
  p <- ncol(x)
  xc <- sweep(x, 2L, colMeans(x))
  v <- risk * weights
  out <- list()
  for (s in unique(strata)) {
    for (t in sort(unique(stop[strata == s & event == 1]))) {
      at <- strata == s & start < t & stop >= t
      ev <- strata == s & stop == t & event == 1
      D <- sum(ev)
      R <- sum(v[at]); E <- sum(v[ev]); wbar <- sum(weights[ev]) / D
      f <- m * (seq_len(D) - 1) / D
      B <- R - f * E
      sums <- function(z) list(A = colSums(z[at, , drop = FALSE] * v[at]),
                               EA = colSums(z[ev, , drop = FALSE] * v[ev]))
      raw <- sums(x); cen <- sums(xc)
      C <- crossprod(xc[at, , drop = FALSE], xc[at, , drop = FALSE] * v[at])
      EC <- crossprod(xc[ev, , drop = FALSE], xc[ev, , drop = FALSE] * v[ev])
      means <- numeric(p); xbar_sum <- numeric(p); info <- matrix(0, p, p)
      for (e in seq_len(D)) {
        means <- means + (raw$A - f[e] * raw$EA) / B[e] / D
        a <- cen$A - f[e] * cen$EA
        xbar_sum <- xbar_sum + a / B[e]
        info <- info + wbar * ((C - f[e] * EC) / B[e] - tcrossprod(a) / B[e]^2)
      }
      out[[length(out) + 1L]] <- list(
        time = t, stratum = s, n_event = D, n_risk = sum(at),
        hazard = sum(wbar / B), var_hazard = sum(wbar^2 / B^2), means = means,
        score = colSums(xc[ev, , drop = FALSE] * weights[ev]) - wbar * xbar_sum, info = info)
    }
  }
  n_t <- length(out)
  get <- function(el) vapply(out, function(o) o[[el]], numeric(1))
  list(time = get("time"), stratum = get("stratum"), n_event = get("n_event"),
       n_risk = get("n_risk"), hazard = get("hazard"), var_hazard = get("var_hazard"),
       means = matrix(unlist(lapply(out, `[[`, "means")), n_t, p, byrow = TRUE),
       score = matrix(unlist(lapply(out, `[[`, "score")), n_t, p, byrow = TRUE),
       info = array(unlist(lapply(out, `[[`, "info")), c(p, p, n_t)))
}

# coxdetail called by name on rows already in its order; last is 1 on the
# last row of each stratum. T rows of per-time blocks, followed by `tail`
# extra elements; the blocks are filled with `fill` (element 0 of time_means
# holds the tie method m). Returns every argument as .C gives it back.
det_c <- function(start, stop, event, x, risk, weights = rep(1, length(stop)),
                  last = c(rep(0L, length(stop) - 1L), 1L), m = 1, T, tail = 0L, fill = 0,
                  n_obs = length(stop), n_var = ncol(x)) {
  x <- as.matrix(x)
  storage.mode(x) <- "double"
  p <- ncol(x)
  means <- rep(fill, max(1L, T * p + tail))
  means[1L] <- m
  .C("coxdetail", n_obs = as.integer(n_obs), n_var = as.integer(n_var),
     n_event_times = as.integer(T), response = as.double(c(start, stop, event)),
     covar = x, strata = as.integer(last), risk = as.double(risk),
     weights = as.double(weights), time_means = means,
     time_score = rep(fill, T * p + tail), time_info = rep(fill, T * p * p + tail),
     work = double(2L * p * p + 3L * p), PACKAGE = "quorvan")
}

# small_ag_data in the routine's order, with risk scores at beta.
det_sorted <- function(d, beta) {
  ord <- order(d$strata, d$stop, -d$event)
  list(start = d$start[ord], stop = d$stop[ord], event = d$event[ord],
       x = d$x[ord, , drop = FALSE], weights = d$weights[ord], strata = d$strata[ord],
       risk = exp(drop(d$x[ord, , drop = FALSE] %*% beta) + d$offset[ord]),
       last = as.integer(c(diff(d$strata[ord]) != 0, TRUE)))
}

test_that("every per-time quantity equals its definition", {
  cases <- expand.grid(seed = 1:3, ties = c("breslow", "efron"), weighted = c(FALSE, TRUE),
                       n_strata = c(1, 3), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- small_ag_data(n_subjects = 40, p = 3, n_strata = cs$n_strata, seed = cs$seed)
    w <- if (cs$weighted) d$weights else rep(1, length(d$stop))
    risk <- exp(drop(d$x %*% c(0.3, -0.5, 0.2)) + d$offset)
    label <- paste(cs$seed, cs$ties, cs$weighted, cs$n_strata)
    got <- cox_detail(d$start, d$stop, d$event, d$x, risk, weights = w, strata = d$strata,
                      ties = cs$ties)
    o <- det_oracle(d$start, d$stop, d$event, d$x, risk, w, d$strata,
                    if (cs$ties == "efron") 1 else 0)
    expect_identical(got$time, o$time, label = label)
    expect_identical(as.double(got$stratum), o$stratum, label = label)
    expect_identical(got$n_event, o$n_event, label = label)
    expect_identical(got$n_risk, o$n_risk, label = label)
    for (el in c("hazard", "var_hazard", "means", "score", "info"))
      expect_lt(det_rel_err(unname(got[[el]]), o[[el]]), 1e-12, label = paste(label, el))
  }
})

test_that("summed over the times, score and information are those of the fit", {
  cases <- expand.grid(seed = 1:3, ties = c("breslow", "efron"), weighted = c(FALSE, TRUE),
                       stratified = c(FALSE, TRUE), stringsAsFactors = FALSE)
  beta <- c(0.4, -0.3, 0.25)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- small_ag_data(n_subjects = 40, p = 3, n_strata = 3, seed = cs$seed)
    w <- if (cs$weighted) d$weights else NULL
    strata <- if (cs$stratified) d$strata else NULL
    label <- paste(cs$seed, cs$ties, cs$weighted, cs$stratified)
    fit <- ag_fit(d$start, d$stop, d$event, d$x, strata = strata, weights = w,
                  offset = d$offset, ties = cs$ties, init = beta, max_iter = 0L)
    # The risk scores as the fit forms them: centred covariates, offsets.
    risk <- exp(drop(sweep(d$x, 2L, fit$means) %*% beta) + d$offset)
    got <- cox_detail(d$start, d$stop, d$event, d$x, risk, weights = w, strata = strata,
                      ties = cs$ties)
    info <- apply(got$info, c(1L, 2L), sum)
    expect_lt(det_rel_err(colSums(got$score), unname(fit$score)), 1e-10, label = label)
    expect_lt(det_rel_err(info, unname(solve(fit$var))), 1e-10, label = label)
    o <- ag_oracle(d$start, d$stop, d$event, d$x, beta,
                   if (cs$stratified) d$strata else rep(1L, length(d$stop)),
                   if (cs$weighted) d$weights else rep(1, length(d$stop)), d$offset,
                   if (cs$ties == "efron") 1 else 0)
    expect_lt(det_rel_err(info, o$info), 1e-10, label = label)
    for (i in seq_along(got$time))
      expect_identical(got$info[, , i], t(got$info[, , i]), label = paste(label, i))
  }
})

test_that("Breslow with equal weights: D w / R, D w^2 / R^2, means A / R on the caller's scale", {
  # t = 2: rows 1-5 at risk (row 5 from 1), events rows 1-3 (D = 3); t = 6:
  # row 5 alone at risk, its own event. Equal weights 1.5.
  start <- c(0, 0, 0, 0, 1); stop <- c(2, 2, 2, 4, 6); event <- c(1, 1, 1, 0, 1)
  x <- cbind(c(1, -2, 4, 0.5, 3), c(10, 20, 30, 40, 50))
  risk <- c(0.5, 1, 2, 4, 8); w <- 1.5
  res <- det_c(start, stop, event, x, risk, rep(w, 5), m = 0, T = 2L)
  R <- c(sum(risk) * w, risk[5] * w)
  D <- c(3, 1)
  expect_identical(res$n_event_times, 2L)
  expect_identical(res$response[1:2], D)
  expect_identical(res$response[6:7], c(5, 1))
  expect_lt(det_rel_err(res$response[11:12], D * w / R), 1e-14)
  expect_lt(det_rel_err(res$weights[1:2], D * w^2 / R^2), 1e-14)
  means <- rbind(colSums(x * risk) / sum(risk), x[5, ])
  expect_lt(det_rel_err(matrix(res$time_means, 2), means), 1e-14)
  expect_identical(res$risk[1:2], c(3, 5))
  # covar comes back centred on the column means.
  expect_lt(det_rel_err(res$covar, sweep(x, 2L, colMeans(x))), 1e-15)
})

test_that("Efron: the e-th of D tied events sees R - (e / D) E in every term", {
  start <- c(0, 0, 0, 0); stop <- c(3, 3, 3, 5); event <- c(1, 1, 1, 1)
  x <- cbind(c(1, 2, 3, 4))
  risk <- c(1, 2, 3, 4); w <- c(1, 2, 3, 1)
  res <- det_c(start, stop, event, x, risk, w, m = 1, T = 2L)
  v <- risk * w
  R <- sum(v); E <- sum(v[1:3]); wbar <- 2
  B <- R - (0:2) / 3 * E
  expect_lt(det_rel_err(res$response[9], sum(wbar / B)), 1e-14)
  expect_lt(det_rel_err(res$weights[1], sum(wbar^2 / B^2)), 1e-14)
  A <- sum(x * v); EA <- sum(x[1:3] * v[1:3])
  expect_lt(det_rel_err(res$time_means[1], mean((A - (0:2) / 3 * EA) / B)), 1e-14)
  xc <- x - mean(x)
  Ac <- sum(xc * v); EAc <- sum(xc[1:3] * v[1:3])
  expect_lt(det_rel_err(res$time_score[1],
                        sum(w[1:3] * xc[1:3]) - wbar * sum((Ac - (0:2) / 3 * EAc) / B)), 1e-14)
  # The last event is alone in its risk set: nothing to learn, all of the hazard.
  expect_identical(res$response[c(2, 10)], c(1, 1 / (risk[4] * w[4])))
  expect_lt(abs(res$time_score[2]), 1e-15)
  expect_lt(abs(res$time_info[2]), 1e-15)
})

test_that("censorings tied with an event time stand after its events, at risk and walked", {
  # t = 2: events rows 1, 2, censorings rows 3, 4 at the same stop; t = 3.
  start <- c(0, 0, 0, 0, 0); stop <- c(2, 2, 2, 2, 3); event <- c(1, 1, 0, 0, 1)
  x <- cbind(c(1, 2, 3, 4, 5), c(0, 1, 0, 1, 0))
  risk <- c(1, 2, 1, 3, 2); w <- c(1, 1, 2, 1, 1)
  for (m in 0:1) {
    res <- det_c(start, stop, event, x, risk, w, m = m, T = 2L)
    o <- det_oracle(start, stop, event, x, risk, w, m = m)
    expect_identical(res$n_event_times, 2L)
    expect_identical(res$response[c(1, 2, 6, 7)], c(2, 1, 5, 1))
    expect_identical(res$risk[1:2], c(4, 5))  # the walk of t = 2 ends after row 4
    expect_lt(det_rel_err(res$response[11:12], o$hazard), 1e-14)
    expect_lt(det_rel_err(matrix(res$time_score, 2), o$score), 1e-14)
    expect_lt(det_rel_err(array(res$time_info, c(2, 2, 2)), o$info), 1e-14)
  }
})

test_that("an event time that ends a stratum ends its walk there; the next starts afresh", {
  # Stratum 1 ends with an event at 5; stratum 2 starts with an event at 5
  # and a row that spans it.
  start <- c(0, 0, 0, 0); stop <- c(3, 5, 5, 7); event <- c(1, 1, 1, 0)
  x <- cbind(c(1, 2, 3, 4))
  risk <- c(1, 2, 4, 8)
  strata <- c(1, 1, 2, 2)
  for (m in 0:1) {
    res <- det_c(start, stop, event, x, risk, last = c(0L, 1L, 0L, 1L), m = m, T = 3L)
    expect_identical(res$n_event_times, 3L)
    expect_identical(res$risk[1:3], c(1, 2, 3))
    expect_identical(res$response[c(1:3, 5:7)], c(1, 1, 1, 2, 1, 2))
    expect_identical(res$response[9:11], c(1 / 3, 1 / 2, 1 / 12))
    o <- det_oracle(start, stop, event, x, risk, strata = strata, m = m)
    expect_lt(det_rel_err(res$time_means[1:3], drop(o$means)), 1e-14)
  }
})

test_that("without covariates only the per-time scalars are written", {
  d <- det_sorted(small_ag_data(seed = 6), c(0.2, -0.1))
  n <- length(d$stop)
  n_t <- nrow(unique(cbind(d$strata, d$stop)[d$event == 1, ]))
  for (m in 0:1) {
    with_x <- det_c(d$start, d$stop, d$event, d$x, d$risk, d$weights, d$last, m, T = n_t)
    none <- det_c(d$start, d$stop, d$event, matrix(0, n, 0), d$risk, d$weights, d$last, m,
                  T = n_t)
    expect_identical(none$n_event_times, n_t)
    for (el in c("response", "risk", "weights")) {
      expect_identical(none[[el]][seq_len(n_t)], with_x[[el]][seq_len(n_t)],
                       label = paste(m, el))
    }
    expect_identical(none$response, with_x$response)
    expect_identical(none$time_means, as.double(m))
    expect_identical(none$time_score, double(0))
    expect_identical(none$time_info, double(0))
  }
})

test_that("a T larger than needed leaves the rows beyond the event times cleared", {
  d <- det_sorted(small_ag_data(seed = 7), c(0.2, -0.1))
  n_t <- nrow(unique(cbind(d$strata, d$stop)[d$event == 1, ]))
  p <- 2L
  exact <- det_c(d$start, d$stop, d$event, d$x, d$risk, d$weights, d$last, 1, T = n_t)
  big_T <- n_t + 3L
  big <- det_c(d$start, d$stop, d$event, d$x, d$risk, d$weights, d$last, 1, T = big_T,
               fill = 99)
  expect_identical(big$n_event_times, n_t)
  for (el in c("response", "risk", "weights", "covar")) expect_identical(big[[el]], exact[[el]])
  rows <- seq_len(n_t)
  for (el in c("time_means", "time_score")) {
    m_big <- matrix(big[[el]], big_T, p)
    expect_identical(m_big[rows, ], matrix(exact[[el]], n_t, p), label = el)
    expect_identical(m_big[-rows, ], matrix(0, 3, p), label = el)
  }
  a_big <- array(big$time_info, c(p, p, big_T))
  expect_identical(a_big[, , rows], array(exact$time_info, c(p, p, n_t)))
  expect_identical(a_big[, , -rows], array(0, c(p, p, 3)))
})

test_that("a T smaller than the event times found never writes past the blocks", {
  # Hardened behaviour: the blocks receive the first T event times and
  # nothing beyond; the per-time scalars (vectors of n_obs) are all written
  # and n_event_times reports the number found.
  d <- det_sorted(small_ag_data(seed = 8), c(0.2, -0.1))
  n_t <- nrow(unique(cbind(d$strata, d$stop)[d$event == 1, ]))
  p <- 2L
  exact <- det_c(d$start, d$stop, d$event, d$x, d$risk, d$weights, d$last, 1, T = n_t)
  for (small_T in c(n_t - 2L, 1L, 0L)) {
    tail <- 5L
    small <- det_c(d$start, d$stop, d$event, d$x, d$risk, d$weights, d$last, 1,
                   T = small_T, tail = tail, fill = 99)
    label <- paste("T =", small_T)
    expect_identical(small$n_event_times, n_t, label = label)
    for (el in c("response", "risk", "weights", "covar"))
      expect_identical(small[[el]], exact[[el]], label = paste(label, el))
    rows <- seq_len(small_T)
    for (el in c("time_means", "time_score")) {
      body <- small[[el]][seq_len(small_T * p)]
      expect_identical(matrix(body, small_T, p),
                       matrix(exact[[el]], n_t, p)[rows, , drop = FALSE], label = paste(label, el))
    }
    expect_identical(small$time_info[seq_len(small_T * p * p)],
                     exact$time_info[seq_len(small_T * p * p)], label = label)
    # The tails stay as the caller filled them (time_means holds at least one
    # element, the tie multiplier, which T = 0 leaves in place).
    n_means <- length(small$time_means)
    expect_identical(small$time_means[(max(1L, small_T * p) + 1L):n_means],
                     rep(99, n_means - max(1L, small_T * p)), label = label)
    expect_identical(tail(small$time_score, tail), rep(99, tail), label = label)
    expect_identical(tail(small$time_info, tail), rep(99, tail), label = label)
  }
})

test_that("calls outside the contract write nothing", {
  d <- det_sorted(small_ag_data(seed = 9), c(0.2, -0.1))
  n <- length(d$stop)
  for (args in list(list(n_obs = 0L), list(n_obs = -1L), list(n_var = -1L))) {
    before <- list(response = c(d$start, d$stop, d$event), covar = d$x, risk = d$risk,
                   weights = d$weights)
    res <- do.call(det_c, c(list(d$start, d$stop, d$event, d$x, d$risk, d$weights, d$last,
                                 1, T = 4L, fill = 5), args))
    label <- paste(names(args), args[[1]])
    for (el in names(before))
      expect_identical(res[[el]], `storage.mode<-`(before[[el]], "double"), label = label)
    expect_identical(res$n_event_times, 4L, label = label)
    expect_identical(res$time_means, c(1, rep(5, 7)), label = label)
    expect_identical(res$time_score, rep(5, 8), label = label)
    expect_identical(res$time_info, rep(5, 16), label = label)
  }
})

test_that("the binding sorts, labels strata and checks its inputs", {
  d <- small_ag_data(n_subjects = 30, p = 2, n_strata = 2, seed = 10)
  labels <- c("b", "a")[d$strata]
  risk <- exp(d$offset)
  got <- cox_detail(d$start, d$stop, d$event, d$x, risk, labels, d$weights)
  perm <- sample(length(d$stop))
  shuffled <- cox_detail(d$start[perm], d$stop[perm], d$event[perm], d$x[perm, ], risk[perm],
                         labels[perm], d$weights[perm])
  first <- unique(labels)
  expect_identical(got$stratum, rep(first, table(factor(got$stratum, first))))
  expect_identical(unique(got$stratum), first)
  for (s in first) expect_false(is.unsorted(got$time[got$stratum == s], strictly = TRUE))
  key <- function(r) paste(r$stratum, r$time)
  back <- match(key(got), key(shuffled))
  for (el in c("n_event", "n_risk", "hazard", "var_hazard"))
    expect_lt(det_rel_err(shuffled[[el]][back], got[[el]]), 1e-12, label = el)
  expect_lt(det_rel_err(shuffled$score[back, ], got$score), 1e-12)
  expect_identical(colnames(got$means), c("x1", "x2"))
  expect_identical(dim(got$info), c(2L, 2L, length(got$time)))

  none <- cox_detail(d$start, d$stop, d$event, NULL, risk)
  expect_identical(dim(none$means), c(length(none$time), 0L))
  expect_identical(none$hazard, cox_detail(d$start, d$stop, d$event, d$x, risk)$hazard)
  quiet <- cox_detail(d$start, d$stop, 0 * d$event, d$x, risk)
  expect_identical(quiet$time, double(0))
  expect_identical(dim(quiet$info), c(2L, 2L, 0L))

  call <- function(...) do.call(cox_detail, modifyList(
    list(start = c(0, 0), stop = c(1, 2), event = c(1, 1), x = cbind(c(1, 2)),
         risk = c(1, 1)), list(...)))
  expect_error(call(risk = c(1, -1)), "'risk' must be positive")
  expect_error(call(risk = c(NA, 1)), "'risk' contains NA")
  expect_error(call(weights = c(1, -1)), "'weights' must be non-negative")
  expect_error(call(weights = 1), "'weights' must have length 2")
  expect_error(call(event = c(1, 0.5)), "'event' must be 0")
  expect_error(call(start = c(0, 2)), "start < stop")
  expect_error(call(ties = "exact"), "'ties' should be one of \"efron\", \"breslow\"",
               fixed = TRUE)
  # Stratum labels where the weights belong are not numbers: the call stops.
  expect_error(call(weights = c("a", "b")), "'weights' must be a numeric vector")
})
