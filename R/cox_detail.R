#' A fitted Cox model broken down by distinct event time, for (start, stop]
#' data (entry point coxdetail).
#'
#' start, stop: interval ends; an observation is at risk at t when
#' start < t <= stop. event: 1 event at stop, 0 censored. x: the covariate
#' matrix (NULL for none). risk: the risk score exp(linear predictor) of each
#' observation at the fitted coefficients, finite and positive (the fits
#' centre covariates on their unweighted means: use
#' exp(drop(sweep(x, 2, means) %*% coefficients) + offset), or fit$risk).
#' strata: optional stratum labels. weights: case weights (non-negative;
#' default 1).
#' ties: "efron" or "breslow".
#'
#' Returns a list with one entry (row, block) per distinct event time of each
#' stratum, strata in order of first appearance and times ascending within a
#' stratum: time; stratum (the caller's label, 1 without strata); n_event;
#' n_risk; hazard, the hazard increment; var_hazard, its variance term; means
#' (T x p), the mean covariate vector on the caller's scale; score (T x p),
#' the time's contribution to the score; info (p x p x T), its contribution
#' to the information matrix. Summed over the times, score and info give the
#' fit's score and information at the coefficients behind risk.
cox_detail <- function(start, stop, event, x, risk, strata = NULL, weights = NULL,
                       ties = c("efron", "breslow")) {
  a <- fitted_interval_inputs(start, stop, event, x, risk, strata,
                              covariate_label(substitute(x)))
  n <- a$n
  p <- ncol(a$x)
  weights <- check_weights(weights, n)
  method <- tie_code(ties)

  # In the sorted order an event row starts a new event time unless the event
  # row before it has the same stratum and stop. Rows of weight 0 are absent:
  # a time whose events all have weight 0 is no event time.
  ev <- which(a$event == 1L & weights[a$ord] != 0)
  first <- ev[c(TRUE, a$codes[ev[-1L]] != a$codes[ev[-length(ev)]] |
                  a$stop[ev[-1L]] != a$stop[ev[-length(ev)]])[seq_along(ev)]]
  n_times <- length(first)

  res <- .C("coxdetail", n_obs = as.integer(n), n_var = as.integer(p),
            n_event_times = as.integer(n_times),
            response = c(a$start, a$stop, as.double(a$event)), covar = a$x,
            strata = a$last, risk = a$risk, weights = weights[a$ord],
            # element 0 carries the tie method in; at least one element
            time_means = c(method, double(max(1L, n_times * p) - 1L)),
            time_score = double(n_times * p), time_info = double(p * p * n_times),
            work = double(2L * p * p + 3L * p), NAOK = FALSE, PACKAGE = "quorvan")
  if (res$n_event_times != n_times)
    stop("internal error: event times miscounted", call. = FALSE)

  nm <- coef_names(a$x)
  k <- seq_len(n_times)
  list(time = a$stop[first],
       stratum = if (is.null(strata)) rep(1L, n_times) else strata[a$ord][first],
       n_event = res$response[k],
       n_risk = res$response[n + k],
       hazard = res$response[2L * n + k],
       var_hazard = res$weights[k],
       means = matrix(res$time_means[seq_len(n_times * p)], n_times, p,
                      dimnames = list(NULL, nm)),
       score = matrix(res$time_score, n_times, p, dimnames = list(NULL, nm)),
       info = array(res$time_info, c(p, p, n_times), dimnames = list(nm, nm, NULL)))
}
