#' Schoenfeld residuals of a fitted Cox model for (start, stop] data (entry
#' point coxscho).
#'
#' start, stop: interval ends; an observation is at risk at t when
#' start < t <= stop. event: 1 event at stop, 0 censored. x: the covariate
#' matrix (one row per observation). risk: the risk score exp(linear
#' predictor) of each observation at the fitted coefficients, finite and
#' positive (fit$risk, or exp(drop(sweep(x, 2, means) %*% coefficients) +
#' offset)); it is the only weight in the risk-set means (there are no case
#' weights). strata: optional stratum labels. ties: "efron" or "breslow".
#'
#' Each event's residual is its covariate vector minus the risk-weighted mean
#' covariate vector of its risk set; tied events share the average of their
#' Efron-corrected means (Breslow: the plain mean). Returns a list:
#' residuals, a matrix with one row per event and one column per covariate,
#' the events in the caller's row order; time, the event time of each row;
#' row, the caller's row index of each event. The caller's data are not
#' modified.
schoenfeld_residuals <- function(start, stop, event, x, risk, strata = NULL,
                                 ties = c("efron", "breslow")) {
  a <- fitted_interval_inputs(start, stop, event, x, risk, strata,
                              covariate_label(substitute(x)))
  n <- a$n
  p <- ncol(a$x)
  method <- tie_code(ties)

  res <- .C("coxscho", n_obs = as.integer(n), n_var = as.integer(p),
            response = c(a$start, a$stop, as.double(a$event)), covar = a$x, risk = a$risk,
            strata = a$last, method = method, work = double(3L * p),
            NAOK = FALSE, PACKAGE = "quorvan")

  rows <- which(a$event_given == 1L)
  back <- matrix(0, n, p)
  back[a$ord, ] <- res$covar
  residuals <- back[rows, , drop = FALSE]
  dimnames(residuals) <- list(NULL, coef_names(a$x))
  list(residuals = residuals, time = a$stop_given[rows], row = rows)
}
