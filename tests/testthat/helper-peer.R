# Shared builders for the comparisons with the peer fixtures in tests/fixtures
# (made by tests/fixtures/make_coxfit.py with statsmodels' PHReg).

peer_fixture <- function(name) {
  path <- test_path("..", "fixtures", name)
  if (!file.exists(path)) stop("fixture file not found: ", path, call. = FALSE)
  path
}

# One data set: time, status, covariate matrix x (columns x1..xp), and the
# stratum labels and offsets when the file has them (NULL otherwise).
read_peer_data <- function(case) {
  d <- utils::read.csv(peer_fixture(sprintf("coxfit_%s_data.csv", case)))
  xcols <- grep("^x[0-9]+$", names(d), value = TRUE)
  xcols <- xcols[order(as.integer(sub("^x", "", xcols)))]
  list(time = as.double(d$time),
       status = as.integer(d$status),
       x = as.matrix(d[xcols]),
       stratum = if ("stratum" %in% names(d)) as.character(d$stratum) else NULL,
       offset = if ("offset" %in% names(d)) as.double(d$offset) else NULL)
}

# The peer's fit of one data set with one tie method.
read_peer_results <- function(case, ties) {
  r <- utils::read.csv(peer_fixture(sprintf("coxfit_%s_%s.csv", case, ties)))
  get <- function(q) r[r$quantity == q, , drop = FALSE]
  coef <- get("coef")
  coef <- coef$value[order(coef$row)]
  p <- length(coef)
  v <- get("var")
  var <- matrix(NA_real_, p, p)
  var[cbind(v$row, v$col)] <- v$value
  list(coef = coef, var = var,
       loglik_zero = get("loglik_zero")$value,
       loglik_est = get("loglik_est")$value)
}

# Log partial likelihood written directly from its definition, for any data
# order: for every stratum and every distinct event time t with d events of
# risk total E among the risk set {time >= t} of risk total R, the events add
# their linear predictors and subtract log(R) d times (Breslow) or
# log(R - (j / d) * E) for j = 0, ..., d - 1 (Efron).
peer_direct_loglik <- function(beta, time, status, x, stratum = NULL, offset = NULL,
                          ties = c("breslow", "efron")) {
  ties <- match.arg(ties)
  n <- length(time)
  eta <- drop(x %*% beta) + if (is.null(offset)) 0 else offset
  risk <- exp(eta)
  if (is.null(stratum)) stratum <- rep(1L, n)
  total <- 0
  for (s in unique(stratum)) {
    in_s <- stratum == s
    for (t in unique(time[in_s & status == 1])) {
      ev <- in_s & status == 1 & time == t
      d <- sum(ev)
      r_tot <- sum(risk[in_s & time >= t])
      e_tot <- sum(risk[ev])
      frac <- if (ties == "efron") (seq_len(d) - 1) / d else rep(0, d)
      total <- total + sum(eta[ev]) - sum(log(r_tot - frac * e_tot))
    }
  }
  total
}

# The entry point called by name on data the caller has already sorted by
# stratum and ascending time; marker is 1 on the last row of each stratum.
peer_coxfit_call <- function(time, event, x, marker, offset = NULL,
                          ties = c("breslow", "efron"), init = NULL,
                          max_iter = 20L, eps = 1e-9, chol_tol = 1e-9) {
  ties <- match.arg(ties)
  n <- length(time)
  p <- ncol(x)
  storage.mode(x) <- "double"
  .C("coxfitQV",
     max_iter = as.integer(max_iter),
     n_obs = as.integer(n),
     n_var = as.integer(p),
     time = as.double(time),
     term_value = double(n),
     multiplier = 0,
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
     work = double(2L * p * p + 3L * p + 2L * n),
     eps = as.double(eps),
     chol_tol = as.double(chol_tol),
     score_test = if (ties == "efron") 1 else 0,
     NAOK = FALSE, PACKAGE = "quorvan")
}

# Largest absolute difference relative to the largest absolute expected value
# (a scalar: plain relative difference; a vector or matrix: relative to its
# size in the maximum norm).
peer_rel_diff <- function(actual, expected) {
  actual <- as.double(actual)
  expected <- as.double(expected)
  stopifnot(length(actual) == length(expected))
  max(abs(actual - expected)) / max(abs(expected))
}
