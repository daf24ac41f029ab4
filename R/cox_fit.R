#' Cox proportional-hazards fit of right-censored data (entry point coxfitQV).
#'
#' time, event: follow-up times and event indicators (1 event, 0 censored).
#' x: numeric covariate matrix (or vector), one row per observation.
#' strata: optional stratum labels; weights: case weights (non-negative);
#' offset: fixed part of the linear predictor; term_value, multiplier: the
#' extra denominator term n * multiplier * term_value of the score and
#' information; ties: "efron" or "breslow"; init: start values.
#'
#' Returns a list with coefficients, var (inverse information), loglik
#' (start, end), score, score_test, term_sum, means, iter, flag and the
#' rank (NA when flag is 1000). Rows are sorted by stratum and time
#' internally; the caller's data are not modified.
cox_fit <- function(time, event, x = NULL, strata = NULL, weights = NULL, offset = NULL,
                    term_value = NULL, multiplier = 0, ties = c("efron", "breslow"),
                    init = NULL, max_iter = 20L, eps = 1e-9, chol_tol = 1e-9) {
  time <- check_numeric(time, "time")
  n <- length(time)
  if (n < 1L) stop("at least one observation is needed", call. = FALSE)
  a <- fit_inputs(n, event, x, weights, offset, init, max_iter, eps, chol_tol)
  term_value <- if (is.null(term_value)) rep(0, n) else check_numeric(term_value, "term_value", n)
  multiplier <- check_scalar(multiplier, "multiplier")
  ties <- match.arg(ties)
  codes <- stratum_codes(strata, n)
  p <- a$p

  # Grouped by stratum, ascending time within a stratum; ties keep row order.
  ord <- order(codes, time, method = "radix")
  fit <- .C("coxfitQV",
            max_iter = a$max_iter, n_obs = as.integer(n), n_var = as.integer(p),
            time = time[ord], term_value = term_value[ord], multiplier = multiplier,
            event = a$event[ord], covar = a$x[ord, , drop = FALSE], offset = a$offset[ord],
            weights = a$weights[ord], strata = last_of_stratum(codes[ord]),
            means = double(p), beta = a$init, score = double(p), variance = double(p * p),
            loglik = double(2L), flag = integer(1L),
            work = double(2L * p * p + 3L * p + 2L * n),
            eps = a$eps, chol_tol = a$chol_tol, score_test = if (ties == "efron") 1 else 0,
            NAOK = FALSE, PACKAGE = "quorvan")
  c(fit_result(fit, a$x, ties), list(term_sum = fit$multiplier))
}
