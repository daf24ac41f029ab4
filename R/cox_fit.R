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
#' rank (NA when flag is 1000). Rows are sorted by stratum and time internally; the
#' caller's data are not modified.
cox_fit <- function(time, event, x = NULL, strata = NULL, weights = NULL, offset = NULL,
                    term_value = NULL, multiplier = 0, ties = c("efron", "breslow"),
                    init = NULL, max_iter = 20L, eps = 1e-9, chol_tol = 1e-9) {
  time <- check_numeric(time, "time")
  n <- length(time)
  if (n < 1L) stop("at least one observation is needed", call. = FALSE)
  event <- check_event(event, n)
  x <- check_covariates(x, n)
  p <- ncol(x)
  weights <- if (is.null(weights)) rep(1, n) else check_numeric(weights, "weights", n)
  if (any(weights < 0)) stop("'weights' must be non-negative", call. = FALSE)
  offset <- if (is.null(offset)) rep(0, n) else check_numeric(offset, "offset", n)
  term_value <- if (is.null(term_value)) rep(0, n) else check_numeric(term_value, "term_value", n)
  multiplier <- check_scalar(multiplier, "multiplier")
  method <- check_ties(ties)
  init <- if (is.null(init)) rep(0, p) else check_numeric(init, "init", p)
  max_iter <- check_count(max_iter, "max_iter")
  eps <- check_scalar(eps, "eps", 0)
  chol_tol <- check_scalar(chol_tol, "chol_tol", 0)
  codes <- stratum_codes(strata, n)

  # Grouped by stratum, ascending time within a stratum; ties keep row order.
  ord <- order(codes, time)
  fit <- .C("coxfitQV",
            max_iter = max_iter,
            n_obs = as.integer(n),
            n_var = as.integer(p),
            time = time[ord],
            term_value = term_value[ord],
            multiplier = multiplier,
            event = event[ord],
            covar = x[ord, , drop = FALSE],
            offset = offset[ord],
            weights = weights[ord],
            strata = last_of_stratum(codes[ord]),
            means = double(p),
            beta = init,
            score = double(p),
            variance = double(p * p),
            loglik = double(2L),
            flag = integer(1L),
            work = double(2L * p * p + 3L * p + 2L * n),
            eps = eps,
            chol_tol = chol_tol,
            score_test = method,
            NAOK = FALSE, PACKAGE = "quorvan")

  nm <- coef_names(x)
  list(coefficients = stats::setNames(fit$beta, nm),
       var = matrix(fit$variance, p, p, dimnames = list(nm, nm)),
       loglik = fit$loglik,
       score = stats::setNames(fit$score, nm),
       score_test = fit$score_test,
       term_sum = fit$multiplier,
       means = stats::setNames(fit$means, nm),
       iter = fit$max_iter,
       flag = fit$flag,
       rank = if (fit$flag == 1000L) NA_integer_ else fit$flag,
       ties = if (method == 1) "efron" else "breslow")
}
