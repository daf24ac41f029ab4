#' Score residuals of a fitted Cox model (entry points coxscore and agscore).
#'
#' time: follow-up times, or the interval ends (stop) when start is given.
#' event: 1 event, 0 censored. x: the numeric covariate matrix (or vector) of
#' the fit, one row per observation. risk: the risk score exp(linear
#' predictor) of each observation at the fitted coefficients; finite and
#' positive. The residuals depend on the covariates only through differences
#' from risk-weighted means, so a shift of a covariate column changes nothing,
#' and they do not change when every risk score of a stratum is multiplied by
#' the same constant: exp((x - means) %*% coefficients + offset) as the fits
#' centre, or exp(x %*% coefficients + offset), give the same residuals up to
#' rounding. weights: case weights (non-negative; they enter the risk-set sums,
#' not the observation's own residual). strata: optional stratum labels.
#' ties: "efron" or "breslow". start: NULL for right-censored data (coxscore),
#' the interval starts of (start, stop] data otherwise (agscore).
#'
#' Returns an n x p matrix, one row per observation in the caller's row order
#' and one column per covariate, named as the columns of x; the weighted
#' column sums are the score of the fit at the coefficients that gave risk.
#' The caller's data are not modified.
score_residuals <- function(time, event, x, risk, weights = NULL, strata = NULL,
                            ties = c("efron", "breslow"), start = NULL) {
  tt <- check_times(time, start)
  time <- tt$time; start <- tt$start; n <- tt$n
  event <- check_event(event, n)
  x <- check_covariates(x, n)
  p <- ncol(x)
  risk <- check_risk(risk, n)
  weights <- check_weights(weights, n)
  codes <- stratum_codes(strata, n)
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
