# Fitted Cox models: the "quorvan_cox" object both fits return, the checks
# of how a fit ended, and the methods R users reach for.

#' Builds the "quorvan_cox" object of a fit.
#'
#' run(init, max_iter): calls the entry point on the checked, prepared data
#' and returns the named list of fit_result(); a: the checked inputs of
#' fit_inputs(); ties; call: the matched call of the fit; layout:
#' "right_censored" or "counting_process"; data: time (right-censored) or
#' start and stop, the strata as given and, for counting-process data, the
#' algorithm.
#'
#' Returns the fit's results (coefficients, var, loglik, score, score_test,
#' means, iter, flag, rank, ties, term_sum for cox_fit) with iterations,
#' converged, n, n_event, nobs, infinite (the coefficients found running off
#' towards infinity), layout, the data in the caller's row order (event, x,
#' weights, offset and the elements of `data`), linear.predictors (centred on
#' the means, plus the offset), risk = exp(linear.predictors) and call. Warns
#' when the iteration limit was reached, when the risk scores overflowed and
#' when coefficients run off; stops when the start values give no finite log
#' partial likelihood.
new_cox_fit <- function(run, a, ties, call, layout, data) {
  fit <- run(a$init, a$max_iter)
  broke_at <- NA_integer_
  if (!finite_fit(fit)) {
    last <- last_finite_iteration(run, a)
    broke_at <- last + 1L
    fit <- run(a$init, last)
  }
  fit$iterations <- fit$iter
  fit$init <- stats::setNames(a$init, names(fit$coefficients))
  fit$converged <- is.na(broke_at) && fit_converged(fit, run, a)
  fit$n <- length(a$event)
  # Rows of weight 0 do not count; usually there are none.
  all_positive <- a$positive_weights
  fit$n_event <- if (all_positive) sum(a$event) else sum(a$event[a$weights > 0])
  fit$nobs <- if (all_positive) fit$n else sum(a$weights > 0)
  fit$infinite <- diverging_coefficients(fit, a)
  fit$layout <- layout
  fit <- c(fit, data[c(setdiff(names(data), "strata"))])
  fit$event <- a$event
  fit$x <- a$x
  fit$strata <- data$strata
  fit$weights <- a$weights
  fit$offset <- a$offset
  lp <- fit_linear_predictors(fit, a)
  fit$centred <- NULL
  fit$linear.predictors <- lp
  fit$risk <- exp(lp)
  fit$call <- call
  class(fit) <- "quorvan_cox"

  flat <- !fit$converged && a$max_iter > 0L && all(fit$loglik == 0)
  if (!is.na(broke_at))
    warning(sprintf(paste("the risk-set sums overflowed at iteration %d (its results are",
                          "not finite): the coefficients returned are those of iteration",
                          "%d; rescale the covariates, or see whether some coefficient runs",
                          "off to infinity"), broke_at, broke_at - 1L),
            call. = FALSE)
  else if (flat)
    warning(paste("the log partial likelihood is 0 at every coefficient tried: every event",
                  "is alone in its risk set, so the data carry no information on the",
                  "coefficients"), call. = FALSE)
  else if (!fit$converged && a$max_iter > 0L)
    warning(sprintf(paste("iteration limit reached (max_iter = %d) before the log partial",
                          "likelihood converged: the coefficients are those of the last",
                          "iteration"), a$max_iter), call. = FALSE)
  if (length(fit$infinite))
    warning(sprintf(paste("the log partial likelihood keeps increasing as %s %s grow%s in",
                          "size (monotone likelihood): %s may be infinite, for example",
                          "because a covariate separates events from censorings"),
                    if (length(fit$infinite) > 1L) "coefficients" else "coefficient",
                    paste0("'", fit$infinite, "'", collapse = ", "),
                    if (length(fit$infinite) > 1L) "" else "s",
                    if (length(fit$infinite) > 1L) "their estimates" else "its estimate"),
            call. = FALSE)
  fit
}

#' The linear predictors at a fit's coefficients, on the covariates centred
#' on the means, plus the offsets. The entry points that centre the
#' covariates in place return them (fit$centred: the matrix in the row order
#' they were passed in, and that order, NULL for the caller's), with the very
#' values sweep(x, 2, means) makes; they are used without a further copy of
#' the covariate matrix. The result is named by the row names of the
#' covariates, in the caller's order.
fit_linear_predictors <- function(fit, a) {
  b <- fit$coefficients
  cx <- fit$centred
  if (is.null(cx) || !length(b))
    return(drop((a$x - rep(fit$means, each = nrow(a$x))) %*% b) + a$offset)
  lp <- cx$x %*% b
  dim(lp) <- NULL  # a plain vector, in place
  if (!is.null(cx$order)) lp[cx$order] <- lp
  names(lp) <- rownames(a$x)
  lp + a$offset
}

#' Whether every number a fit returned is finite.
finite_fit <- function(fit)
  all(is.finite(c(fit$coefficients, fit$loglik, fit$score, fit$var, fit$score_test)))

#' The last iteration whose results are all finite, when the full fit's are
#' not. The entry points halve every trial step whose log-likelihood, score
#' or information is not finite, so this is a last resort, for results that
#' break after the last pass (the inverse of an information whose pivots
#' are all tiny, say).
#' Once an iteration is not finite the ones after it are not either (the
#' Newton step and the halving of a NaN are NaN), so a bisection over the
#' iteration limit finds it; each probe reruns the same iterations. Stops
#' when the start values themselves give no finite result.
last_finite_iteration <- function(run, a) {
  if (!finite_fit(run(a$init, 0L)))
    stop(paste("the log partial likelihood is not finite at the start values: the risk",
               "scores overflow; rescale the covariates or choose other 'init'"), call. = FALSE)
  lo <- 0L                # finite
  hi <- a$max_iter        # not finite
  while (hi - lo > 1L) {
    mid <- (lo + hi) %/% 2L
    if (finite_fit(run(a$init, mid))) lo <- mid else hi <- mid
  }
  lo
}

#' Whether the fit met its convergence test. The entry points report 1000 in
#' flag both when the limit was reached and when the fit converged right after
#' a step halving; the iteration count tells them apart except when the
#' halving came at the last allowed iteration. Then one more allowed iteration
#' settles it: the same iterations run again, and a converged fit stops at the
#' same count while one at its limit goes on.
fit_converged <- function(fit, run, a) {
  if (a$max_iter == 0L) return(FALSE)
  if (fit$flag != 1000L || fit$iter < a$max_iter) return(TRUE)
  if (a$max_iter == .Machine$integer.max) return(FALSE)
  run(a$init, a$max_iter + 1L)$iter == a$max_iter
}

#' Coefficients running off towards infinity (monotone likelihood). When some
#' direction of the coefficients increases the log partial likelihood without
#' bound, as when a covariate separates events from censorings at every event
#' time, the likelihood approaches its supremum like L - C exp(-g b) and the
#' Newton iteration walks along that direction by a nearly constant step
#' (1 / g) per iteration while the log-likelihood barely changes, until the
#' relative test is met. What is left at the returned coefficients is cheap
#' to read from the fit itself: the information along the direction has
#' collapsed (its variance is enormous, or its Cholesky pivot fell below the
#' tolerance and was dropped, although the coefficient had moved), and the
#' next Newton step var %*% score is still of the size of the steps before
#' and points outwards, away from 0 (with a dropped pivot: the score does).
#' At a finite maximum the next step is of the order of the square of the
#' last one, and the variance is of the order of 1 / (events x spread^2).
#' On the scale of the covariate (its standard deviation s over the rows with
#' positive weight) a coefficient is reported when |b| s > 3 (a hazard ratio
#' above e^3 per standard deviation) and either its pivot was dropped while b
#' left its start value and the score has the sign of b, or se(b) s > 10 and
#' the next step has the sign of b and exceeds 0.001 / s.
#' fit holds n and nobs (the rows with positive weight). Returns the names of
#' the coefficients reported (character(0) for none).
diverging_coefficients <- function(fit, a) {
  b <- fit$coefficients
  if (!length(b)) return(character(0))
  v <- diag(fit$var)
  step <- drop(fit$var %*% fit$score)
  dropped <- v <= 0
  se <- sqrt(pmax(v, 0))
  outward <- function(d) is.finite(d) & sign(d) == sign(b)
  # The test at standard deviations s. It can only turn from FALSE to TRUE as
  # s grows, so a column needs its sd() (a pass over it) only where the test
  # is not FALSE at a bound above every standard deviation: first at s = Inf,
  # then at sqrt(sum(x^2) / (m - 1)) over all the covariates, with a margin
  # for rounding. That rules out the usual coefficient.
  reported <- function(s)
    is.finite(b) & abs(b) * s > 3 &
      ((dropped & b != a$init & outward(fit$score)) |
       (!dropped & se * s > 10 & outward(step) & abs(step) * s > 1e-3))
  possible <- function(s) !(reported(s) %in% FALSE)
  s <- rep(Inf, length(b))
  if (!any(possible(s))) return(character(0))
  m <- fit$nobs
  if (m < 2L) return(character(0))
  s[] <- 1.001 * norm(a$x, "F") / sqrt(m - 1)
  # Column by column: apply() would copy the whole covariate matrix first.
  column <- if (m == fit$n) function(j) a$x[, j] else function(j) a$x[a$weights > 0, j]
  for (j in which(possible(s))) s[j] <- stats::sd(column(j))
  names(b)[reported(s)]
}

#' Coefficients whose variance is positive (logical, one per coefficient):
#' the others were dropped by the Cholesky decomposition (collinear or
#' without information).
kept_coefficients <- function(object) diag(object$var) > 0

#' The coefficient table of a fit: coef, exp(coef), se(coef), z and the
#' two-sided normal p-value; NA for dropped coefficients.
coef_table <- function(object) {
  b <- object$coefficients
  se <- ifelse(kept_coefficients(object), sqrt(pmax(diag(object$var), 0)), NA_real_)
  z <- b / se
  cbind(coef = b, "exp(coef)" = exp(b), "se(coef)" = se, z = z,
        p = 2 * stats::pnorm(-abs(z)))
}

#' The likelihood-ratio, score and Wald tests of a fit against the model with
#' every coefficient at its start value: a matrix with rows "Likelihood ratio",
#' "Score (log-rank)" and "Wald", columns statistic, df and p. The df are the
#' number of non-dropped coefficients (the rank of the variance for Wald).
fit_tests <- function(object) {
  df <- sum(kept_coefficients(object))
  lr <- 2 * (object$loglik[2L] - object$loglik[1L])
  b <- object$coefficients
  # Against the start values, as the other two tests.
  b0 <- if (is.null(object$init)) 0 else object$init
  wald <- if (length(b)) wald_test(object$var, b - b0)
          else list(statistic = 0, df = 0L, p.value = 1)
  stat <- c(lr, object$score_test, wald$statistic)
  dfs <- c(df, df, wald$df)
  p <- ifelse(dfs > 0, stats::pchisq(stat, dfs, lower.tail = FALSE), 1)
  matrix(c(stat, dfs, p), 3L, 3L,
         dimnames = list(c("Likelihood ratio", "Score (log-rank)", "Wald"),
                         c("statistic", "df", "p")))
}

#' Prints the rows of fit_tests(): statistic, df and p-value of each test.
print_tests <- function(tests, digits) {
  for (i in seq_len(nrow(tests)))
    cat(sprintf("%-22s = %s on %d df, p = %s\n", paste(rownames(tests)[i], "test"),
                format(tests[i, "statistic"], digits = digits), as.integer(tests[i, "df"]),
                format.pval(tests[i, "p"], digits = digits)))
}

#' "1 iteration", "4 iterations".
n_iterations <- function(k) sprintf("%d iteration%s", k, if (k == 1L) "" else "s")

#' Prints a note when a fit (or its summary) did not converge or has
#' coefficients that may be infinite.
print_fit_status <- function(x) {
  if (!x$converged)
    cat(sprintf("The fit did not converge (flag %d after %s).\n", x$flag,
                n_iterations(x$iterations)))
  if (length(x$infinite))
    cat("Coefficients that may be infinite (monotone likelihood):",
        paste(x$infinite, collapse = ", "), "\n")
}

#' Prints the call, the coefficient table, the three tests, n and events.
print.quorvan_cox <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\n")
  if (length(x$coefficients)) {
    stats::printCoefmat(coef_table(x), digits = digits, P.values = TRUE, has.Pvalue = TRUE,
                        signif.stars = FALSE, na.print = "NA")
    cat("\n")
    print_tests(fit_tests(x), digits)
  } else {
    cat(sprintf("No covariates: log partial likelihood %s\n",
                format(x$loglik[2L], digits = digits)))
  }
  cat(sprintf("n = %d, number of events = %d\n", x$n, x$n_event))
  print_fit_status(x)
  invisible(x)
}

#' Summary of a fit: the coefficient table, the confidence intervals of
#' exp(coef) at level conf.int, the three tests, n, events, iterations and
#' convergence. Returns a "summary.quorvan_cox" object.
summary.quorvan_cox <- function(object, conf.int = 0.95, ...) {
  conf.int <- check_scalar(conf.int, "conf.int", 0)
  if (conf.int >= 1) stop("'conf.int' must be below 1", call. = FALSE)
  tab <- coef_table(object)
  colnames(tab)[5L] <- "Pr(>|z|)"
  q <- stats::qnorm((1 + conf.int) / 2)
  b <- tab[, "coef"]
  se <- tab[, "se(coef)"]
  lev <- format(conf.int, digits = 3)
  ci <- cbind(exp(b), exp(-b), exp(b - q * se), exp(b + q * se))
  dimnames(ci) <- list(rownames(tab),
                       c("exp(coef)", "exp(-coef)", paste0("lower .", substring(lev, 3L)),
                         paste0("upper .", substring(lev, 3L))))
  structure(list(call = object$call, coefficients = tab, conf.int = ci,
                 tests = fit_tests(object), n = object$n, n_event = object$n_event,
                 nobs = object$nobs, iterations = object$iterations,
                 converged = object$converged, flag = object$flag, ties = object$ties,
                 loglik = object$loglik, level = conf.int, infinite = object$infinite),
            class = "summary.quorvan_cox")
}

#' Prints a "summary.quorvan_cox": n, events, ties, convergence, the
#' coefficient table, the confidence intervals, the tests and the log partial
#' likelihoods. Returns x invisibly.
print.summary.quorvan_cox <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat(sprintf("\n  n = %d (%d with positive weight), number of events = %d\n", x$n, x$nobs,
              x$n_event))
  cat(sprintf("  ties: %s; %s after %s (flag %d)\n\n", x$ties,
              if (x$converged) "converged" else "not converged", n_iterations(x$iterations),
              x$flag))
  if (nrow(x$coefficients)) {
    stats::printCoefmat(x$coefficients, digits = digits, P.values = TRUE, has.Pvalue = TRUE,
                        signif.stars = FALSE, na.print = "NA")
    cat("\n")
    print(signif(x$conf.int, digits))
    cat("\n")
    print_tests(x$tests, digits)
  }
  cat(sprintf("Log partial likelihood: %s at the start values, %s at the fit\n",
              format(x$loglik[1L], digits = digits), format(x$loglik[2L], digits = digits)))
  print_fit_status(x)
  invisible(x)
}

#' The named coefficients of a fit.
coef.quorvan_cox <- function(object, ...) object$coefficients

#' The variance matrix of the coefficients (inverse information, with zero
#' rows and columns for dropped coefficients).
vcov.quorvan_cox <- function(object, ...) object$var

#' Number of observations with positive weight.
nobs.quorvan_cox <- function(object, ...) object$nobs

#' The log partial likelihood at the coefficients, with df the number of
#' non-dropped coefficients.
logLik.quorvan_cox <- function(object, ...) {
  structure(object$loglik[2L], df = sum(kept_coefficients(object)), nobs = object$nobs,
            class = "logLik")
}

#' Wald confidence intervals coef -/+ qnorm((1 + level) / 2) se(coef) for the
#' coefficients parm (names or indices, default all); NA for dropped ones.
confint.quorvan_cox <- function(object, parm, level = 0.95, ...) {
  level <- check_scalar(level, "level", 0)
  if (level >= 1) stop("'level' must be below 1", call. = FALSE)
  tab <- coef_table(object)
  if (missing(parm)) parm <- rownames(tab)
  else if (is.numeric(parm)) parm <- rownames(tab)[parm]
  if (anyNA(parm) || !all(parm %in% rownames(tab)))
    stop("'parm' must name or index coefficients of the fit", call. = FALSE)
  a <- (1 - level) / 2
  q <- stats::qnorm(1 - a)
  b <- tab[parm, "coef"]
  se <- tab[parm, "se(coef)"]
  matrix(c(b - q * se, b + q * se), length(parm), 2L,
         dimnames = list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE,
                                            scientific = FALSE, digits = 3), "%")))
}

#' Linear predictors (type "lp") or risk scores exp(lp) (type "risk"). lp is
#' centred on the fit's means, plus the offset: (x - means) b + offset. For
#' the fitted data by default; newx: covariates of new observations, a matrix
#' or data frame with the fit's columns (in its order; names, when given,
#' must match), or a vector (one value per observation for a one-covariate
#' fit, otherwise one observation); newoffset: their offsets (default 0).
predict.quorvan_cox <- function(object, type = c("lp", "risk"), newx = NULL, newoffset = NULL,
                                ...) {
  check_no_dots("predict", ...)
  type <- check_choice(type, c("lp", "risk"), "type")
  if (is.null(newx)) {
    if (!is.null(newoffset)) stop("'newoffset' needs 'newx'", call. = FALSE)
    lp <- object$linear.predictors
  } else {
    newx <- new_covariates(object, newx)
    m <- nrow(newx)
    offset <- if (is.null(newoffset)) rep(0, m) else check_numeric(newoffset, "newoffset", m)
    lp <- drop(sweep(newx, 2L, object$means) %*% object$coefficients) + offset
  }
  if (type == "lp") lp else exp(lp)
}

#' The covariates of new observations for a fit: a matrix or data frame with
#' the fit's columns (in its order; names, when given, must match), or a
#' vector (one value per observation for a one-covariate fit, otherwise one
#' observation). Returns the checked double matrix.
new_covariates <- function(object, newx) {
  nm <- names(object$coefficients)
  p <- length(nm)
  if (is.vector(newx) && p != 1L) {
    if (length(newx) != p)
      stop(sprintf(paste("a vector 'newx' is one observation of the %d covariates: it",
                         "must have length %d, not %d (use a matrix for several)"),
                   p, p, length(newx)), call. = FALSE)
    newx <- matrix(newx, 1L, p, dimnames = list(NULL, nm))
  }
  m <- if (is.data.frame(newx)) nrow(newx) else NROW(newx)
  newx <- check_covariates(newx, m, if (p) nm[1L] else "x")
  if (ncol(newx) != p)
    stop(sprintf("'newx' must have %d columns, not %d", p, ncol(newx)), call. = FALSE)
  if (!is.null(colnames(newx)) && !all(coef_names(newx) == nm))
    stop("the columns of 'newx' must be those of the fit: ", paste(nm, collapse = ", "),
         call. = FALSE)
  newx
}

#' Residuals of a fit at its coefficients: "martingale" (one per observation),
#' "score" (n x p matrix) or "schoenfeld" (one row per event with positive
#' weight, in the caller's row order, with attributes time and row, the
#' caller's row index). They come from the residual bindings with the fit's
#' risk scores, strata, weights and ties; the Schoenfeld residuals of a
#' weighted fit weight the risk sets by risk x weight. A fit with exact ties
#' has residuals when no event times are tied, where every tie handling
#' agrees. Risk scores out of range are taken relative to each stratum; a row
#' of weight 0 whose score is still out of range gets NA, with a warning.
residuals.quorvan_cox <- function(object, type = c("martingale", "score", "schoenfeld"), ...) {
  check_no_dots("residuals", ...)
  type <- check_choice(type, c("martingale", "score", "schoenfeld"), "type")
  o <- object
  ties <- o$ties
  if (ties == "exact") {
    codes <- stratum_codes(o$strata, o$n)
    stop_time <- if (o$layout == "right_censored") o$time else o$stop
    ev <- o$event == 1L
    if (anyDuplicated(data.frame(codes[ev], stop_time[ev])))
      stop("residuals of a fit with exact ties are available only without tied event ",
           "times; refit with ties = \"efron\" or \"breslow\"", call. = FALSE)
    ties <- "breslow"
  }
  right <- o$layout == "right_censored"
  # Risk scores that overflow or underflow (offsets far from 0) are taken
  # relative to the largest linear predictor of the stratum's rows of
  # positive weight, which leaves the residuals unchanged. A row of weight 0
  # takes no part in the fit, so its score may still overflow (an offset far
  # out of the others' range); such a row has no residual, and the others are
  # those of the data without it.
  if (!all(is.finite(o$risk) & o$risk > 0)) o$risk <- stratum_relative_risk(o)
  k <- which(is.finite(o$risk) & o$risk > 0)
  if (length(k) < o$n && type != "schoenfeld") {
    warning(sprintf(paste("the risk score of %d row(s) of weight 0 is out of range (exp of",
                          "the linear predictor overflows or underflows): their residuals",
                          "are NA"),
                    o$n - length(k)), call. = FALSE)
    o$time <- o$time[k]; o$start <- o$start[k]; o$stop <- o$stop[k]; o$event <- o$event[k]
    o$risk <- o$risk[k]; o$weights <- o$weights[k]; o$x <- o$x[k, , drop = FALSE]
    if (!is.null(o$strata)) o$strata <- o$strata[k]
  }
  res <- switch(type,
    martingale = if (right)
      martingale_residuals(o$time, o$event, o$risk, o$strata, o$weights, ties)
    else
      ag_martingale_residuals(o$start, o$stop, o$event, o$risk, o$strata, o$weights, ties,
                              o$algorithm),
    score = if (right)
      score_residuals(o$time, o$event, o$x, o$risk, o$strata, o$weights, ties)
    else
      ag_score_residuals(o$start, o$stop, o$event, o$x, o$risk, o$strata, o$weights, ties),
    schoenfeld = {
      iv <- fit_intervals(o)
      k <- which(o$weights > 0)
      res <- schoenfeld_residuals(iv$start[k], iv$stop[k], o$event[k], o$x[k, , drop = FALSE],
                                  (o$risk * o$weights)[k], o$strata[k], ties)
      structure(res$residuals, time = res$time, row = k[res$row])
    })
  if (type == "schoenfeld" || length(k) == object$n) return(res)
  if (type == "martingale") return(replace(rep(NA_real_, object$n), k, res))
  full <- matrix(NA_real_, object$n, ncol(res), dimnames = list(NULL, colnames(res)))
  full[k, ] <- res
  full
}

# exp(lp - c_s), c_s the largest linear predictor among the rows of positive
# weight of stratum s.
stratum_relative_risk <- function(o) {
  lp <- o$linear.predictors
  codes <- stratum_codes(o$strata, o$n)
  top <- tapply(ifelse(o$weights > 0, lp, -Inf), codes, max)
  # A stratum of rows of weight 0 only: its largest linear predictor.
  top <- ifelse(is.finite(top), top, tapply(lp, codes, max))
  exp(lp - top[codes])
}
