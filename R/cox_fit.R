#' Cox proportional-hazards fit of right-censored data (entry point coxfitQV;
#' agexact for exact ties).
#'
#' time, event: follow-up times and event indicators (1 event, 0 censored).
#' x: numeric covariate matrix, numeric data frame or one vector (named by the
#' caller's expression), one row per observation. strata: optional stratum
#' labels; weights: case weights (non-negative); offset: fixed part of the
#' linear predictor; term_value, multiplier: the extra denominator term
#' n * multiplier * term_value of the score and information; ties: "efron",
#' "breslow" or "exact" (the exact partial likelihood, computed as (start,
#' stop] data with every start below the smallest time; no case weights, no
#' multiplier term); init: start values; max_iter, eps, chol_tol: iteration
#' limit, convergence tolerance on the relative change of the log-likelihood,
#' pivot tolerance.
#'
#' Returns a "quorvan_cox" object (see new_cox_fit()): coefficients, var
#' (inverse information), loglik (start, end), score, score_test, term_sum,
#' means, iter, flag, rank (NA when flag is 1000), n, n_event, converged,
#' the data and the risk scores at the coefficients. Rows are sorted by
#' stratum and time internally; the caller's data are not modified. Stops
#' when there is no event with positive weight; warns when the iteration limit
#' is reached or a coefficient runs off towards infinity.
cox_fit <- function(time, event, x = NULL, strata = NULL, weights = NULL, offset = NULL,
                    term_value = NULL, multiplier = 0, ties = c("efron", "breslow", "exact"),
                    init = NULL, max_iter = 20L, eps = 1e-9, chol_tol = 1e-9) {
  call <- match.call()
  label <- covariate_label(substitute(x))
  tt <- check_times(time)
  time <- tt$time
  n <- tt$n
  a <- fit_inputs(n, event, x, weights, offset, init, max_iter, eps, chol_tol, label)
  ties <- check_choice(ties, c("efron", "breslow", "exact"), "ties")
  codes <- stratum_codes(strata, n)
  check_fit_data(a)
  p <- a$p

  if (ties == "exact") {
    if (!is.null(term_value) || !identical(as.double(multiplier), 0))
      stop("the multiplier term ('term_value', 'multiplier') is not available with exact ties",
           call. = FALSE)
    check_unit_weights(a$weights)
    # Every observation enters at a start below the smallest time, so the
    # (start, stop] risk sets are those of right-censored data.
    start <- entry_before(time)
    check_exact_work(start, time, a$event, codes, a$weights)
    run <- function(init, max_iter) c(exact_fit(start, time, codes, a, init, max_iter),
                                      list(term_sum = 0))
  } else {
    default_term <- is.null(term_value)
    term_value <- if (default_term) double(n)
                  else check_numeric(term_value, "term_value", n)
    multiplier <- check_scalar(multiplier, "multiplier")
    if (multiplier != 0) check_tied_term_values(time, a$event, codes, term_value, strata)
    # Grouped by stratum, ascending time within a stratum; ties keep row order.
    # Rows already in that order are passed as they are, without a copy.
    sorted <- sorted_by_stratum(codes, time)
    by_time <- if (!sorted) stratum_sort(codes, time)
    ord <- by_time$order
    # A column left at its default (weights 1, offsets and term values 0) and
    # the codes of one stratum read the same in every order.
    arranged <- function(v, same_in_every_order = FALSE)
      if (sorted || same_in_every_order) v else v[ord]
    rows <- list(time = if (sorted) time else by_time$key, event = arranged(a$event),
                 covar = if (sorted) a$x else a$x[ord, , drop = FALSE],
                 term_value = arranged(term_value, default_term),
                 offset = arranged(a$offset, is.null(offset)),
                 weights = arranged(a$weights, is.null(weights)),
                 marks = last_of_stratum(arranged(codes, is.null(strata))))
    run <- function(init, max_iter) {
      # Every argument was checked above: no NA, NaN or infinite value.
      fit <- .C("coxfitQV",
                max_iter = max_iter, n_obs = as.integer(n), n_var = as.integer(p),
                time = rows$time, term_value = rows$term_value,
                multiplier = multiplier, event = rows$event, covar = rows$covar,
                offset = rows$offset, weights = rows$weights, strata = rows$marks,
                means = double(p), beta = init, score = double(p), variance = double(p * p),
                loglik = double(2L), flag = integer(1L),
                work = double(2L * p * p + 3L * p + 2L * n),
                eps = a$eps, chol_tol = a$chol_tol, score_test = if (ties == "efron") 1 else 0,
                NAOK = TRUE, PACKAGE = "quorvan")
      c(fit_result(fit, a$x, ties, list(x = fit$covar, order = ord)),
        list(term_sum = fit$multiplier))
    }
  }
  new_cox_fit(run, a, ties, call, layout = "right_censored",
              data = list(time = time, strata = strata))
}

# Whether rows with stratum codes `codes` are grouped by stratum (codes
# non-decreasing) with non-decreasing `time` within each stratum: one pass,
# O(n).
sorted_by_stratum <- function(codes, time) {
  if (is.unsorted(codes)) return(FALSE)
  n <- length(time)
  if (n < 2L || !is.unsorted(time)) return(TRUE)
  # Grouped codes with equal ends are one stratum, where time is unsorted.
  if (codes[1L] == codes[n]) return(FALSE)
  !any(time[-1L] < time[-n] & codes[-1L] == codes[-n])
}

# The multiplier term takes one value per tied time: the compiled fit reads
# the value of the group's first row, which depends on the caller's order of
# tied rows. Stops when the values differ within a tied time with events.
check_tied_term_values <- function(time, event, codes, term_value, strata) {
  n <- length(time)
  o <- order(codes, time, method = "radix")
  cs <- codes[o]
  ts <- time[o]
  first <- c(TRUE, cs[-1L] != cs[-n] | ts[-1L] != ts[-n])
  group <- cumsum(first)
  head_of <- which(first)[group]
  differs <- tabulate(group[term_value[o] != term_value[o][head_of]], max(group)) > 0
  with_event <- tabulate(group[event[o] == 1L], max(group)) > 0
  bad <- which(differs & with_event)
  if (length(bad)) {
    row <- o[which(first)[bad[1L]]]
    where <- if (is.null(strata)) "" else sprintf(" in stratum %s", format(strata[row]))
    stop(sprintf(paste("'term_value' differs between the tied rows at time %s%s: the",
                       "multiplier term takes one value per tied time, so tied rows need",
                       "the same 'term_value'"), format(time[row], digits = 15), where),
         call. = FALSE)
  }
}
