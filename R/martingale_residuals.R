#' Martingale residuals of a fitted Cox model for right-censored data (entry
#' point coxmart).
#'
#' time: follow-up times. event: 1 event, 0 censored. risk: the risk score
#' exp(linear predictor) of each observation at the fitted coefficients,
#' finite and positive: fit$risk, predict(fit, type = "risk"), or from the
#' coefficients exp(drop(sweep(x, 2, means) %*% coefficients) + offset).
#' Within a stratum the residuals do not change when every risk score is
#' multiplied by the same constant. strata: optional stratum labels.
#' weights: case weights (non-negative; they enter the risk totals and hazard
#' increments, not the observation's own residual). ties: "efron" or
#' "breslow".
#'
#' Returns the residuals, one per observation, in the caller's row order; the
#' caller's data are not modified.
martingale_residuals <- function(time, event, risk, strata = NULL, weights = NULL,
                                 ties = c("efron", "breslow")) {
  tt <- check_times(time)
  time <- tt$time; n <- tt$n
  event <- check_event(event, n)
  risk <- check_risk(risk, n)
  codes <- stratum_codes(strata, n)
  weights <- check_weights(weights, n)
  method <- tie_code(ties)

  # Grouped by stratum, ascending time within a stratum.
  ord <- order(codes, time, method = "radix")
  res <- .C("coxmart", n_obs = as.integer(n), method = method, time = time[ord],
            event = event[ord], strata = last_of_stratum(codes[ord]), risk = risk[ord],
            weights = weights[ord], resid = double(n), NAOK = FALSE, PACKAGE = "quorvan")
  replace(double(n), ord, res$resid)
}

#' Martingale residuals of a fitted Cox model for counting-process (start,
#' stop] data (entry points agmart2 and agmart).
#'
#' start, stop: interval ends; an observation is at risk at t when
#' start < t <= stop. event, risk, strata, weights, ties as in
#' martingale_residuals(). algorithm: "two_orders" (agmart2, from two index
#' orders over the data as given) or "single_order" (agmart).
#'
#' Returns the residuals, one per observation, in the caller's row order.
ag_martingale_residuals <- function(start, stop, event, risk, strata = NULL, weights = NULL,
                                    ties = c("efron", "breslow"),
                                    algorithm = c("two_orders", "single_order")) {
  iv <- check_intervals(start, stop)
  start <- iv$start; time <- iv$stop; n <- length(start)
  event <- check_event(event, n)
  risk <- check_risk(risk, n)
  codes <- stratum_codes(strata, n)
  weights <- check_weights(weights, n)
  method <- tie_code(ties)
  algorithm <- check_choice(algorithm, c("two_orders", "single_order"), "algorithm")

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
