# Shared builders and checks for the comparisons with the peer fixtures in
# tests/fixtures (made by tests/fixtures/make_coxfit.py and make_agfit.py with
# statsmodels' PHReg). Each fixture family has a file prefix ("coxfit" for the
# right-censored fits, "ag" for the counting-process fits); the pieces only
# the counting-process tests use are in helper-peer-ag.R.

peer_fixture <- function(name) {
  path <- test_path("..", "fixtures", name)
  if (!file.exists(path)) stop("fixture file not found: ", path, call. = FALSE)
  path
}

# The data sets and tie methods both families have a fixture for.
peer_cases <- data.frame(
  case = rep(c("plain", "strata", "offset", "ties", "ties_strata_offset"), each = 2),
  ties = rep(c("breslow", "efron"), times = 5),
  stringsAsFactors = FALSE
)

# Tolerances against the peer (reasons in the test files' headers): each the
# largest absolute difference divided by the largest absolute reference value.
peer_tol <- 1e-6
peer_tol_loglik <- 1e-9

# One data set of a family: the columns named in cols, each converted by its
# function, the covariate matrix x (columns x1..xp), and the stratum labels
# and offsets when the file has them (NULL otherwise). Rows stand in the
# file's order.
peer_read_data <- function(prefix, case, cols) {
  d <- utils::read.csv(peer_fixture(sprintf("%s_%s_data.csv", prefix, case)))
  xcols <- grep("^x[0-9]+$", names(d), value = TRUE)
  xcols <- xcols[order(as.integer(sub("^x", "", xcols)))]
  c(Map(function(name, convert) convert(d[[name]]), names(cols), cols),
    list(x = as.matrix(d[xcols]),
         stratum = if ("stratum" %in% names(d)) as.character(d$stratum) else NULL,
         offset = if ("offset" %in% names(d)) as.double(d$offset) else NULL))
}

# Right-censored data: time, status, x, stratum, offset.
peer_cox_data <- function(case)
  peer_read_data("coxfit", case, list(time = as.double, status = as.integer))

# The peer's fit of one data set with one tie method: coef, var, and each
# scalar quantity of the file by its name (loglik_zero, loglik_est, ...).
peer_read_results <- function(prefix, case, ties) {
  r <- utils::read.csv(peer_fixture(sprintf("%s_%s_%s.csv", prefix, case, ties)))
  get <- function(q) r[r$quantity == q, , drop = FALSE]
  coef <- get("coef")
  coef <- coef$value[order(coef$row)]
  p <- length(coef)
  v <- get("var")
  var <- matrix(NA_real_, p, p)
  var[cbind(v$row, v$col)] <- v$value
  scalars <- setdiff(unique(r$quantity), c("coef", "var"))
  c(list(coef = coef, var = var),
    stats::setNames(lapply(scalars, function(q) get(q)$value), scalars))
}

# Log partial likelihood written directly from its definition, for any row
# order: for every stratum and every distinct event time t with d events of
# risk total E, the risk set being the rows of the stratum with stop >= t
# (and, given start, start < t) and R its risk total, the events add their
# linear predictors and subtract log(R) d times (Breslow) or
# log(R - (j / d) * E) for j = 0, ..., d - 1 (Efron). With
# start_at_risk = TRUE a row whose start equals t counts as at risk too
# (start <= t <= stop), the other convention, for contrast only.
peer_direct_loglik <- function(beta, stop, event, x, stratum = NULL, offset = NULL,
                               ties = c("breslow", "efron"), start = NULL,
                               start_at_risk = FALSE) {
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
      entered <- if (is.null(start)) TRUE else if (start_at_risk) start <= t else start < t
      d <- sum(ev)
      r_tot <- sum(risk[in_s & entered & stop >= t])
      e_tot <- sum(risk[ev])
      frac <- if (ties == "efron") (seq_len(d) - 1) / d else rep(0, d)
      total <- total + sum(eta[ev]) - sum(log(r_tot - frac * e_tot))
    }
  }
  total
}

# Calls a fitting entry point by name. All of them take the same arguments
# around their own: data holds those between n_var and the covariates, layout
# those between the weights and the means; the double work array has
# 2 p^2 + 3 p + work_rows * n entries, and with iwork an integer work array of
# n entries follows it.
peer_dot_c <- function(routine, x, data, layout, work_rows, iwork = FALSE, offset = NULL,
                       ties = c("breslow", "efron"), init = NULL,
                       max_iter = 20L, eps = 1e-9, chol_tol = 1e-9) {
  ties <- match.arg(ties)
  n <- nrow(x)
  p <- ncol(x)
  storage.mode(x) <- "double"
  args <- c(list(routine,
                 max_iter = as.integer(max_iter),
                 n_obs = as.integer(n),
                 n_var = as.integer(p)),
            data,
            list(covar = x,
                 offset = if (is.null(offset)) double(n) else as.double(offset),
                 weights = rep(1, n)),
            layout,
            list(means = double(p),
                 beta = if (is.null(init)) double(p) else as.double(init),
                 score = double(p),
                 variance = double(p * p),
                 loglik = double(2L),
                 flag = integer(1L),
                 work = double(2L * p * p + 3L * p + work_rows * n)),
            if (iwork) list(iwork = integer(n)),
            list(eps = as.double(eps),
                 chol_tol = as.double(chol_tol),
                 score_test = if (ties == "efron") 1 else 0,
                 NAOK = FALSE, PACKAGE = "quorvan"))
  do.call(.C, args)
}

# coxfitQV called by name on data the caller has already sorted by stratum and
# ascending time; marker is 1 on the last row of each stratum. The further
# arguments (offset, ties, init, max_iter, eps, chol_tol) go to peer_dot_c.
peer_coxfit_call <- function(time, event, x, marker, ...) {
  n <- length(time)
  peer_dot_c("coxfitQV", x,
             list(time = as.double(time), term_value = double(n), multiplier = 0,
                  event = as.integer(event)),
             list(strata = as.integer(marker)), work_rows = 2L, ...)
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

# Runs the tests of a family over peer_cases: first that the table names every
# fixture file of the family and no file is left out of it (table_title), then
# for each case and tie method check(case, ties, d, peer), d the data as
# read_data gives them and peer the peer's fit, under the title made by
# sprintf(title, case, ties).
peer_case_tests <- function(prefix, read_data, table_title, title, check) {
  test_that(table_title, {
    files <- list.files(test_path("..", "fixtures"), pattern = sprintf("^%s_.*\\.csv$", prefix))
    expected <- c(sprintf("%s_%s_data.csv", prefix, unique(peer_cases$case)),
                  sprintf("%s_%s_%s.csv", prefix, peer_cases$case, peer_cases$ties))
    expect_setequal(files, expected)
  })
  for (k in seq_len(nrow(peer_cases))) {
    case <- peer_cases$case[k]
    ties <- peer_cases$ties[k]
    test_that(sprintf(title, case, ties), {
      check(case, ties, read_data(case), peer_read_results(prefix, case, ties))
    })
  }
}

# Checks one fit (a list with coefficients, var, loglik) against the peer.
expect_matches_peer <- function(fit, peer, label) {
  expect_lte(peer_rel_diff(fit$coefficients, peer$coef), peer_tol,
             label = paste(label, "coefficients"))
  expect_lte(peer_rel_diff(fit$var, peer$var), peer_tol, label = paste(label, "var"))
  expect_lte(peer_rel_diff(fit$loglik[1], peer$loglik_zero), peer_tol_loglik,
             label = paste(label, "loglik at zero"))
  expect_lte(peer_rel_diff(fit$loglik[2], peer$loglik_est), peer_tol_loglik,
             label = paste(label, "loglik at the estimate"))
}

# Checks a binding's fit of a fixture: converged, of full rank, with the tie
# method asked for, and matching the peer.
expect_peer_fit <- function(fit, peer, ties, label) {
  expect_lt(fit$iter, 20L, label = paste(label, "iterations"))
  expect_identical(fit$flag, length(peer$coef), label = paste(label, "flag"))
  expect_identical(fit$ties, ties)
  expect_matches_peer(fit, peer, label)
}

# Checks that the log partial likelihood written directly (loglik_at, a
# function of the coefficients) gives the fit's values at its coefficients
# and at zero.
expect_direct_loglik <- function(loglik_at, fit, tol) {
  zero <- double(length(fit$coefficients))
  expect_lte(peer_rel_diff(loglik_at(unname(fit$coefficients)), fit$loglik[2]), tol)
  expect_lte(peer_rel_diff(loglik_at(zero), fit$loglik[1]), tol)
}

# Checks that a direct call handed the covariates back centred on the means.
expect_covar_centred <- function(direct) {
  expect_equal(colMeans(matrix(direct$covar, direct$n_obs, direct$n_var)),
               rep(0, direct$n_var), tolerance = 1e-12)
}

# Runs one test for each entry of a table of direct calls of an entry point
# on the fixtures of a family (prefix; data read by read_data, fitted by the
# binding as fit_by(d, entry)). Each entry has a title, the data set (case) and
# tie method, call(d, ties, fit), the entry point called by name (with the
# checks only its layout has), and exact: TRUE when the call must give the
# binding's results bit for bit, FALSE when only the order in which sums are
# added differs (agreement to 1e-12). Every call is also checked against the
# peer.
peer_direct_tests <- function(direct_cases, prefix, read_data, fit_by) {
  for (dc in direct_cases) {
    test_that(dc$title, {
      d <- read_data(dc$case)
      fit <- fit_by(d, dc)
      direct <- dc$call(d, dc$ties, fit)
      p <- ncol(d$x)
      if (dc$exact) {
        expect_identical(direct$beta, unname(fit$coefficients))
        expect_identical(matrix(direct$variance, p, p), unname(fit$var))
        expect_identical(direct$loglik, fit$loglik)
        expect_identical(direct$score, unname(fit$score))
        expect_identical(direct$score_test, fit$score_test)
        expect_identical(direct$means, unname(fit$means))
        expect_identical(direct$max_iter, fit$iter)
      } else {
        expect_lte(peer_rel_diff(direct$beta, fit$coefficients), 1e-12)
        expect_lte(peer_rel_diff(direct$variance, fit$var), 1e-12)
        expect_lte(peer_rel_diff(direct$loglik, fit$loglik), 1e-12)
      }
      expect_identical(direct$flag, fit$flag)
      expect_matches_peer(list(coefficients = direct$beta, var = matrix(direct$variance, p, p),
                               loglik = direct$loglik),
                          peer_read_results(prefix, dc$case, dc$ties),
                          sprintf("direct %s/%s", dc$case, dc$ties))
    })
  }
}
