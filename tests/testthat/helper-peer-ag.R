# Shared builders for the comparisons of the counting-process fits with the
# peer fixtures in tests/fixtures (made by tests/fixtures/make_agfit.py with
# statsmodels' PHReg). peer_fixture() and peer_rel_diff() come from
# helper-peer.R.

# One data set: subject id, start, stop, event, covariate matrix x (columns
# x1..xp), and the stratum labels and offsets when the file has them (NULL
# otherwise). Rows stand in the file's (shuffled) order.
peer_ag_read_data <- function(case) {
  d <- utils::read.csv(peer_fixture(sprintf("ag_%s_data.csv", case)))
  xcols <- grep("^x[0-9]+$", names(d), value = TRUE)
  xcols <- xcols[order(as.integer(sub("^x", "", xcols)))]
  list(id = as.integer(d$id),
       start = as.double(d$start),
       stop = as.double(d$stop),
       event = as.integer(d$event),
       x = as.matrix(d[xcols]),
       stratum = if ("stratum" %in% names(d)) as.character(d$stratum) else NULL,
       offset = if ("offset" %in% names(d)) as.double(d$offset) else NULL)
}

# The peer's fit of one data set with one tie method.
peer_ag_read_results <- function(case, ties) {
  r <- utils::read.csv(peer_fixture(sprintf("ag_%s_%s.csv", case, ties)))
  get <- function(q) r[r$quantity == q, , drop = FALSE]
  coef <- get("coef")
  coef <- coef$value[order(coef$row)]
  p <- length(coef)
  v <- get("var")
  var <- matrix(NA_real_, p, p)
  var[cbind(v$row, v$col)] <- v$value
  list(coef = coef, var = var,
       loglik_zero = get("loglik_zero")$value,
       loglik_est = get("loglik_est")$value,
       entry_shift = get("entry_shift")$value)
}

# Log partial likelihood of (start, stop] data written directly from its
# definition, for any row order: for every stratum and every distinct event
# time t with d events of risk total E, the risk set being the rows of the
# stratum with start < t <= stop and R its risk total, the events add their
# linear predictors and subtract log(R) d times (Breslow) or
# log(R - (j / d) * E) for j = 0, ..., d - 1 (Efron). With
# start_at_risk = TRUE a row whose start equals t counts as at risk too
# (start <= t <= stop), the other convention, for contrast only.
peer_ag_direct_loglik <- function(beta, start, stop, event, x, stratum = NULL, offset = NULL,
                                  ties = c("breslow", "efron"), start_at_risk = FALSE) {
  ties <- match.arg(ties)
  n <- length(stop)
  eta <- drop(x %*% beta) + if (is.null(offset)) 0 else offset
  risk <- exp(eta)
  if (is.null(stratum)) stratum <- rep(1L, n)
  total <- 0
  for (s in unique(stratum)) {
    in_s <- stratum == s
    for (t in unique(stop[in_s & event == 1])) {
      ev <- in_s & event == 1 & stop == t
      entered <- if (start_at_risk) start <= t else start < t
      d <- sum(ev)
      r_tot <- sum(risk[in_s & entered & stop >= t])
      e_tot <- sum(risk[ev])
      frac <- if (ties == "efron") (seq_len(d) - 1) / d else rep(0, d)
      total <- total + sum(eta[ev]) - sum(log(r_tot - frac * e_tot))
    }
  }
  total
}

# Number of rows whose start equals an event time of their stratum: the rows
# where the two risk-set conventions part.
peer_ag_starts_on_event_times <- function(start, stop, event, stratum = NULL) {
  if (is.null(stratum)) stratum <- rep(1L, length(stop))
  n <- 0L
  for (s in unique(stratum)) {
    in_s <- stratum == s
    n <- n + sum(start[in_s] %in% stop[in_s & event == 1])
  }
  n
}

# agfit3 called by name with index orders the caller built: sort_stop and
# sort_start hold 0-based row indices grouped stratum by stratum (by
# non-increasing stop and start within each), strata_end the position one
# past each stratum's last entry.
peer_ag_call3 <- function(start, stop, event, x, strata_end, sort_stop, sort_start,
                          offset = NULL, ties = c("breslow", "efron"), init = NULL,
                          max_iter = 20L, eps = 1e-9, chol_tol = 1e-9) {
  ties <- match.arg(ties)
  n <- length(stop)
  p <- ncol(x)
  storage.mode(x) <- "double"
  .C("agfit3",
     max_iter = as.integer(max_iter),
     n_obs = as.integer(n),
     n_var = as.integer(p),
     start = as.double(start),
     stop = as.double(stop),
     event = as.integer(event),
     covar = x,
     offset = if (is.null(offset)) double(n) else as.double(offset),
     weights = rep(1, n),
     spare = 0L,
     strata_end = as.integer(strata_end),
     sort_stop = as.integer(sort_stop),
     sort_start = as.integer(sort_start),
     means = double(p),
     beta = if (is.null(init)) double(p) else as.double(init),
     score = double(p),
     variance = double(p * p),
     loglik = double(2L),
     flag = integer(1L),
     work = double(2L * p * p + 3L * p + n),
     eps = as.double(eps),
     chol_tol = as.double(chol_tol),
     score_test = if (ties == "efron") 1 else 0,
     NAOK = FALSE, PACKAGE = "quorvan")
}

# agfit2 called by name on rows the caller has put in the single order
# (stratum by stratum, ascending stop, events before censorings at equal
# stop); marker is 1 on the last row of each stratum.
peer_ag_call2 <- function(start, stop, event, x, marker, offset = NULL,
                          ties = c("breslow", "efron"), init = NULL,
                          max_iter = 20L, eps = 1e-9, chol_tol = 1e-9) {
  ties <- match.arg(ties)
  n <- length(stop)
  p <- ncol(x)
  storage.mode(x) <- "double"
  .C("agfit2",
     max_iter = as.integer(max_iter),
     n_obs = as.integer(n),
     n_var = as.integer(p),
     start = as.double(start),
     stop = as.double(stop),
     event = as.integer(event),
     covar = x,
     offset = if (is.null(offset)) double(n) else as.double(offset),
     weights = rep(1, n),
     strata = as.integer(marker),
     means = double(p),
     beta = if (is.null(init)) double(p) else as.double(init),
     score = double(p),
     variance = double(p * p),
     loglik = double(2L),
     flag = integer(1L),
     work = double(2L * p * p + 3L * p + n),
     iwork = integer(n),
     eps = as.double(eps),
     chol_tol = as.double(chol_tol),
     score_test = if (ties == "efron") 1 else 0,
     NAOK = FALSE, PACKAGE = "quorvan")
}
