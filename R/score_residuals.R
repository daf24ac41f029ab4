#' Score residuals of a fitted Cox model for right-censored data (entry point
#' coxscore).
#'
#' time: follow-up times. event: 1 event, 0 censored. x: the numeric
#' covariate matrix (or vector) of the fit, one row per observation. risk:
#' the risk score exp(linear predictor) of each observation at the fitted
#' coefficients, finite and positive: fit$risk, or from the coefficients
#' exp(drop(sweep(x, 2, means) %*% coefficients) + offset). The residuals
#' depend on the covariates only through differences from risk-weighted
#' means, so a shift of a covariate column changes nothing, and they do not
#' change when every risk score of a stratum is multiplied by the same
#' constant: centred or uncentred linear predictors give the same residuals
#' up to rounding. strata: optional stratum labels. weights: case weights
#' (non-negative; they enter the risk-set sums, not the observation's own
#' residual). ties: "efron" or "breslow".
#'
#' Returns an n x p matrix, one row per observation in the caller's row order
#' and one column per covariate, named as the columns of x; the weighted
#' column sums are the score of the fit at the coefficients that gave risk.
#' The caller's data are not modified.
score_residuals <- function(time, event, x, risk, strata = NULL, weights = NULL,
                            ties = c("efron", "breslow")) {
  tt <- check_times(time)
  score_residuals_of(NULL, tt$time, event, x, risk, strata, weights, ties,
                     covariate_label(substitute(x)))
}

#' Score residuals of a fitted Cox model for counting-process (start, stop]
#' data (entry point agscore).
#'
#' start, stop: interval ends; an observation is at risk at t when
#' start < t <= stop. event, x, risk, strata, weights, ties as in
#' score_residuals(); rows never at risk at an event time get zeros. Returns
#' the n x p matrix of score_residuals().
ag_score_residuals <- function(start, stop, event, x, risk, strata = NULL, weights = NULL,
                               ties = c("efron", "breslow")) {
  iv <- check_intervals(start, stop)
  score_residuals_of(iv$start, iv$stop, event, x, risk, strata, weights, ties,
                     covariate_label(substitute(x)))
}

# Both layouts once the times are checked: start NULL for right-censored data.
score_residuals_of <- function(start, time, event, x, risk, strata, weights, ties, label) {
  n <- length(time)
  event <- check_event(event, n)
  x <- check_covariates(x, n, label)
  p <- ncol(x)
  risk <- check_risk(risk, n)
  codes <- stratum_codes(strata, n)
  weights <- check_weights(weights, n)
  method <- tie_code(ties)

  if (is.null(start)) {
    # Grouped by stratum, ascending time within a stratum.
    ord <- order(codes, time, method = "radix")
    res <- .C("coxscore", n_obs = as.integer(n), n_var = as.integer(p),
              response = c(time[ord], as.double(event[ord])),
              covar = x[ord, , drop = FALSE], strata = last_of_stratum(codes[ord]),
              risk = risk[ord], weights = weights[ord], method = method,
              resid = double(n * p), work = double(2L * p), NAOK = FALSE, PACKAGE = "quorvan")
  } else {
    # By stratum, ascending stop, events before censorings at equal stop;
    # resid starts from zeros, which rows never at risk keep.
    ord <- single_order(codes, time, event)
    res <- .C("agscore", n_obs = as.integer(n), n_var = as.integer(p),
              response = c(start[ord], time[ord], as.double(event[ord])),
              covar = x[ord, , drop = FALSE], strata = last_of_stratum(codes[ord]),
              risk = risk[ord], weights = weights[ord], method = method,
              resid = double(n * p), work = double(6L * p), NAOK = FALSE, PACKAGE = "quorvan")
  }
  out <- matrix(0, n, p, dimnames = list(NULL, coef_names(x)))
  out[ord, ] <- res$resid
  out
}
