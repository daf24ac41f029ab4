#' Martingale residuals of a fitted Cox model (entry points coxmart, agmart
#' and agmart2).
#'
#' time: follow-up times, or the interval ends (stop) when start is given.
#' event: 1 event, 0 censored. risk: the risk score exp(linear predictor) of
#' each observation at the fitted coefficients, computed the way the fit
#' computed it (the fits centre covariates on their means: use
#' exp((x - means) %*% coefficients + offset)); finite and positive. Within a
#' stratum the residuals do not change when every risk score is multiplied by
#' the same constant. weights: case weights (non-negative; they enter the risk
#' totals and hazard increments, not the observation's own residual).
#' strata: optional stratum labels. ties: "efron" or "breslow".
#' start: NULL for right-censored data (coxmart); the interval starts of
#' (start, stop] data otherwise, computed from two index orders (agmart2,
#' algorithm = "two_orders") or from one (agmart, "single_order").
#'
#' Returns the residuals, one per observation, in the caller's row order; the
#' caller's data are not modified.
martingale_residuals <- function(time, event, risk, weights = NULL, strata = NULL,
                                 ties = c("efron", "breslow"), start = NULL,
                                 algorithm = c("two_orders", "single_order")) {
  tt <- check_times(time, start)
  time <- tt$time; start <- tt$start; n <- tt$n
  event <- check_event(event, n)
  risk <- check_risk(risk, n)
  weights <- check_weights(weights, n)
  codes <- stratum_codes(strata, n)
  method <- tie_code(ties)
  algorithm <- match.arg(algorithm)

  if (is.null(start)) {
    # Grouped by stratum, ascending time within a stratum.
    ord <- order(codes, time, method = "radix")
    res <- .C("coxmart", n_obs = as.integer(n), method = method, time = time[ord],
              event = event[ord], strata = last_of_stratum(codes[ord]), risk = risk[ord],
              weights = weights[ord], resid = double(n), NAOK = FALSE, PACKAGE = "quorvan")
    return(replace(double(n), ord, res$resid))
  }

  if (algorithm == "single_order") {
    ord <- single_order(codes, time, event)
    res <- .C("agmart", n_obs = as.integer(n), method = method, start = start[ord],
              stop = time[ord], event = event[ord], risk = risk[ord], weights = weights[ord],
              strata = last_of_stratum(codes[ord]), resid = double(n),
              NAOK = FALSE, PACKAGE = "quorvan")
    return(replace(double(n), ord, res$resid))
  }

  # Two orders over the data as given; the residuals come back indexed by
  # observation. Stop order: non-increasing stop, censorings before events at
  # equal stop; start order: non-increasing start; both stratum by stratum.
  .C("agmart2", n_obs = as.integer(n), method = method, start = start, stop = time,
     event = event, spare = 0L, strata_end = as.integer(cumsum(tabulate(codes))),
     sort_stop = order(codes, -time, event, method = "radix") - 1L,
     sort_start = order(codes, -start, method = "radix") - 1L,
     risk = risk, weights = weights, resid = double(n), work = double(2L * sum(event)),
     NAOK = FALSE, PACKAGE = "quorvan")$resid
}
