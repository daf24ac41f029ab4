#' Cox proportional-hazards fit of counting-process (start, stop] data
#' (entry points agfit3, agfit2 and agexact).
#'
#' start, stop: interval ends; an observation is at risk at t when
#' start < t <= stop. event: 1 event at stop, 0 censored. x, strata, weights,
#' offset, init, max_iter, eps, chol_tol as in cox_fit().
#' ties: "efron" or "breslow" (agfit3, or agfit2 with
#' algorithm = "single_order"), or "exact" for the exact partial likelihood
#' (agexact; no case weights). Returns a "quorvan_cox" object as cox_fit()
#' does, without the term sum; every fit centres the covariates on their
#' means.
ag_fit <- function(start, stop, event, x = NULL, strata = NULL, weights = NULL, offset = NULL,
                   ties = c("efron", "breslow", "exact"),
                   algorithm = c("two_orders", "single_order"),
                   init = NULL, max_iter = 20L, eps = 1e-9, chol_tol = 1e-9) {
  call <- match.call()
  label <- covariate_label(substitute(x))
  iv <- check_intervals(start, stop)
  n <- length(iv$start)
  a <- fit_inputs(n, event, x, weights, offset, init, max_iter, eps, chol_tol, label)
  ties <- check_choice(ties, c("efron", "breslow", "exact"), "ties")
  algorithm <- check_choice(algorithm, c("two_orders", "single_order"), "algorithm")
  if (ties == "exact") check_unit_weights(a$weights)
  codes <- stratum_codes(strata, n)
  check_fit_data(a)
  p <- a$p
  method <- if (ties == "efron") 1 else 0

  if (ties == "exact") check_exact_work(iv$start, iv$stop, a$event, codes, a$weights)
  run <- if (ties == "exact") {
    function(init, max_iter) exact_fit(iv$start, iv$stop, codes, a, init, max_iter)
  } else if (algorithm == "two_orders") {
    # The data as given, with two index orders stratum by stratum; rows
    # already in an order need no sort for it.
    index_order <- function(v) if (sorted_by_stratum(codes, -v)) seq_len(n) - 1L
                               else stratum_order(codes, v, decreasing = TRUE) - 1L
    sort_stop <- index_order(iv$stop)
    sort_start <- index_order(iv$start)
    strata_end <- as.integer(cumsum(tabulate(codes)))
    function(init, max_iter) {
      fit <- .C("agfit3",
                max_iter = max_iter, n_obs = as.integer(n), n_var = as.integer(p),
                start = iv$start, stop = iv$stop, event = a$event, covar = a$x,
                offset = a$offset, weights = a$weights, spare = 0L,
                strata_end = strata_end, sort_stop = sort_stop, sort_start = sort_start,
                means = double(p), beta = init, score = double(p),
                variance = double(p * p), loglik = double(2L), flag = integer(1L),
                work = double(2L * p * p + 3L * p + n), eps = a$eps, chol_tol = a$chol_tol,
                score_test = method, NAOK = TRUE, PACKAGE = "quorvan")  # all checked above
      fit_result(fit, a$x, ties, list(x = fit$covar, order = NULL))
    }
  } else {
    # One order: by stratum, ascending stop, events before censorings.
    ord <- single_order(codes, iv$stop, a$event)
    function(init, max_iter) {
      fit <- .C("agfit2",
                max_iter = max_iter, n_obs = as.integer(n), n_var = as.integer(p),
                start = iv$start[ord], stop = iv$stop[ord], event = a$event[ord],
                covar = a$x[ord, , drop = FALSE], offset = a$offset[ord],
                weights = a$weights[ord], strata = last_of_stratum(codes[ord]),
                means = double(p), beta = init, score = double(p), variance = double(p * p),
                loglik = double(2L), flag = integer(1L),
                work = double(2L * p * p + 3L * p + n), iwork = integer(n),
                eps = a$eps, chol_tol = a$chol_tol, score_test = method,
                NAOK = FALSE, PACKAGE = "quorvan")
      fit_result(fit, a$x, ties, list(x = fit$covar, order = ord))
    }
  }
  new_cox_fit(run, a, ties, call, layout = "counting_process",
              data = list(start = iv$start, stop = iv$stop, strata = strata,
                          algorithm = algorithm))
}

# The exact partial likelihood fit (agexact) of checked inputs `a` with
# stratum codes: one order, by stratum, ascending stop, events first.
exact_fit <- function(start, stop, codes, a, init, max_iter) {
  p <- a$p
  # Rows of weight 0 are absent: left out of the enumeration.
  ord <- single_order(codes, stop, a$event)
  ord <- ord[a$weights[ord] != 0]
  n <- length(ord)
  fit <- .C("agexact",
            max_iter = max_iter, n_obs = as.integer(n), n_var = as.integer(p),
            start = start[ord], stop = stop[ord], event = a$event[ord],
            covar = a$x[ord, , drop = FALSE], offset = a$offset[ord],
            strata = last_of_stratum(codes[ord]), means = double(p), beta = init,
            score = double(p), variance = double(p * p), loglik = double(2L),
            flag = integer(1L), work = double(p * p + 3L * p + n),
            iwork = integer(2L * n), eps = a$eps, chol_tol = a$chol_tol,
            score_test = 0, NAOK = FALSE, PACKAGE = "quorvan")
  # The reported means are those of every row, as the other fits report them
  # (the likelihood does not depend on the centring).
  if (n < length(stop)) fit$means <- colMeans(a$x)
  fit_result(fit, a$x, "exact")
}

# The number of subsets one pass of the exact partial likelihood enumerates,
# on the log scale: the log of the sum over the event times of
# choose(at risk, events), the at-risk count of time t in its stratum being
# #(stop >= t) - #(start >= t) (start < stop in every row).
exact_log_subsets <- function(start, stop, event, codes) {
  ev <- event == 1L
  terms <- numeric(0)
  for (s in unique(codes[ev])) {
    in_s <- codes == s
    t_ev <- stop[in_s & ev]
    times <- sort(unique(t_ev))
    d <- tabulate(match(t_ev, times), length(times))
    stops <- sort(stop[in_s])
    starts <- sort(start[in_s])
    at_risk <- findInterval(times, starts, left.open = TRUE) -
               findInterval(times, stops, left.open = TRUE)
    terms <- c(terms, lchoose(at_risk, d))
  }
  top <- max(terms)
  if (!is.finite(top)) return(top)
  top + log(sum(exp(terms - top)))
}

# Stops before an exact partial likelihood whose pass would enumerate more
# subsets than getOption("quorvan.exact_max_subsets", 1e7).
check_exact_work <- function(start, stop, event, codes, weights = NULL) {
  if (!is.null(weights)) {  # rows of weight 0 are left out
    keep <- weights != 0
    start <- start[keep]; stop <- stop[keep]; event <- event[keep]; codes <- codes[keep]
  }
  limit <- getOption("quorvan.exact_max_subsets", 1e7)
  if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit < 0)
    stop("option 'quorvan.exact_max_subsets' must be one non-negative number", call. = FALSE)
  work <- exact_log_subsets(start, stop, event, codes)
  if (work > log(limit))
    stop(sprintf(paste("exact ties would enumerate about %s subsets of tied events per",
                       "iteration (the sum over event times of choose(at risk, events)),",
                       "above the limit of %s: use ties = \"efron\", the usual",
                       "approximation, or raise the limit with",
                       "options(quorvan.exact_max_subsets = )"),
                 if (work < 600) format(signif(exp(work), 3))
                 else sprintf("10^%.0f", work / log(10)), format(limit)), call. = FALSE)
  invisible(work)
}

#' Log partial likelihood of the model without covariates for (start, stop]
#' data (entry point agfit_null): the offsets are the linear predictors.
ag_null <- function(start, stop, event, strata = NULL, weights = NULL, offset = NULL,
                    ties = c("efron", "breslow")) {
  iv <- check_intervals(start, stop)
  n <- length(iv$start)
  a <- fit_inputs(n, event, NULL, weights, offset, NULL, 0L, 0, 0)
  method <- tie_code(ties)
  codes <- stratum_codes(strata, n)
  ord <- single_order(codes, iv$stop, a$event)
  .C("agfit_null", n_obs = as.integer(n), method = method,
     start = iv$start[ord], stop = iv$stop[ord], event = a$event[ord],
     offset = a$offset[ord], weights = a$weights[ord],
     strata = last_of_stratum(codes[ord]), loglik = double(1L),
     NAOK = FALSE, PACKAGE = "quorvan")$loglik
}
