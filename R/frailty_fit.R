#' Penalized Cox fit of right-censored data with frailty terms (entry points
#' coxfit5_a, coxfit5_b, coxfit5_c, reached through .Call because they take
#' R penalty functions and an environment).
#'
#' time, event, x, strata, weights, offset: as for cox_fit(). group: the
#' frailty group of each observation (any labels; the groups are the sorted
#' distinct values, one frailty coefficient each, added to the linear
#' predictor of the group's observations). frailty_penalty, dense_penalty:
#' penalty functions of the frailty and of the covariate coefficients, each
#' called with the coefficient vector and answering a list with "coef"
#' (possibly changed coefficients), "first" and "second" (derivatives added to
#' the score and to the information), "flag" (1 holds a term fixed; for the
#' frailty penalty the first value holds them all) and "penalty" (added to the
#' log-likelihood). dense_full: the dense "second" is a p x p matrix rather
#' than p diagonal values. init, frailty_init: start values.
#'
#' The iterations start from the reference log-likelihood 0, so the first
#' evaluation never counts as converged. The fit state of the compiled code is
#' released on every exit, also when a penalty function raises an error.
frailty_fit <- function(time, event, x = NULL, strata = NULL, weights = NULL, offset = NULL,
                        group = NULL, frailty_penalty = NULL, dense_penalty = NULL,
                        dense_full = isTRUE(attr(dense_penalty, "full")),
                        ties = c("efron", "breslow"), init = NULL, frailty_init = NULL,
                        max_iter = 20L, eps = 1e-9, chol_tol = 1e-9) {
  call <- match.call()
  label <- covariate_label(substitute(x))
  tt <- check_times(time)
  time <- tt$time
  f <- penalized_inputs(tt$n, event, x, strata, weights, offset, group, frailty_penalty,
                        dense_penalty, dense_full, ties, init, frailty_init, max_iter, eps,
                        chol_tol, label)
  # Stratum by stratum, decreasing time, censored before events at equal
  # times; the data stay in the caller's order (the entry points index them
  # through this order), so the expected counts come back in that order.
  ord <- order(f$codes, -time, f$a$event, method = "radix")
  penalized_triple(f, coxfit5_entries, c(time, as.double(f$a$event)), as.integer(ord - 1L),
                   call)
}

#' The same penalized fit of counting-process (start, stop] data (entry
#' points agfit5_a, agfit5_b, agfit5_c): an observation is at risk at t when
#' start < t <= stop. The other arguments and the result are those of
#' frailty_fit(); the expected counts are over each observation's interval.
ag_frailty_fit <- function(start, stop, event, x = NULL, strata = NULL, weights = NULL,
                           offset = NULL, group = NULL, frailty_penalty = NULL,
                           dense_penalty = NULL,
                           dense_full = isTRUE(attr(dense_penalty, "full")),
                           ties = c("efron", "breslow"), init = NULL, frailty_init = NULL,
                           max_iter = 20L, eps = 1e-9, chol_tol = 1e-9) {
  call <- match.call()
  label <- covariate_label(substitute(x))
  iv <- check_intervals(start, stop)
  f <- penalized_inputs(length(iv$start), event, x, strata, weights, offset, group,
                        frailty_penalty, dense_penalty, dense_full, ties, init, frailty_init,
                        max_iter, eps, chol_tol, label)
  # Two index orders, stratum by stratum: by decreasing stop (censored before
  # events at equal stop, so that a censoring at an event time has the whole
  # hazard of that time) and by decreasing start. The data stay in the
  # caller's order.
  sort_stop <- order(f$codes, -iv$stop, f$a$event, method = "radix") - 1L
  sort_start <- order(f$codes, -iv$start, method = "radix") - 1L
  penalized_triple(f, agfit5_entries, c(iv$start, iv$stop, as.double(f$a$event)),
                   c(sort_stop, sort_start), call)
}

# The checks of the penalized fits after their follow-up times, in one list:
# the checked fit inputs (a), stratum codes, the frailty groups (their codes,
# count and names), the penalties with their type code (1 frailty, 2 dense,
# 3 both), dense_full, the frailty start values and the tie method code.
penalized_inputs <- function(n, event, x, strata, weights, offset, group, frailty_penalty,
                             dense_penalty, dense_full, ties, init, frailty_init, max_iter,
                             eps, chol_tol, label) {
  a <- fit_inputs(n, event, x, weights, offset, init, max_iter, eps, chol_tol, label)
  ties <- check_choice(ties, c("efron", "breslow"), "ties")
  codes <- stratum_codes(strata, n)
  check_fit_data(a)
  groups <- frailty_groups(group, n)
  for (nm in c("frailty_penalty", "dense_penalty")) {
    f <- get(nm)
    if (!is.null(f) && !is.function(f))
      stop(sprintf("'%s' must be a function (or NULL)", nm), call. = FALSE)
  }
  if (!is.null(frailty_penalty) && groups$n_frail == 0L)
    stop("a frailty penalty needs frailty groups ('group')", call. = FALSE)
  if (!is.null(dense_penalty) && a$p == 0L)
    stop("a dense penalty needs covariates ('x')", call. = FALSE)
  if (!is.logical(dense_full) || length(dense_full) != 1L || is.na(dense_full))
    stop("'dense_full' must be TRUE or FALSE", call. = FALSE)
  c(list(a = a, codes = codes, strata_end = as.integer(cumsum(tabulate(codes))),
         frailty_penalty = frailty_penalty, dense_penalty = dense_penalty,
         pen_type = as.integer((!is.null(frailty_penalty)) + 2L * (!is.null(dense_penalty))),
         dense_full = as.integer(dense_full),
         frailty_init = if (is.null(frailty_init)) rep(0, groups$n_frail)
                        else check_numeric(frailty_init, "frailty_init", groups$n_frail),
         method = if (ties == "efron") 1L else 0L, ties = ties),
    groups)
}

# Frailty groups: the sorted distinct labels, coded 1 ... n_frail.
frailty_groups <- function(group, n) {
  if (is.null(group))
    return(list(n_frail = 0L, frail_group = integer(0), group_names = character(0)))
  if (length(group) != n)
    stop(sprintf("'group' must have length %d, not %d", n, length(group)), call. = FALSE)
  if (anyNA(group)) stop("'group' contains NA", call. = FALSE)
  g <- factor(group)
  list(n_frail = nlevels(g), frail_group = as.integer(g), group_names = levels(g))
}

# The compiled triples: set-up (a), iterations (b), finish (c), and the .C
# entry that releases the state (reset).
coxfit5_entries <- list(
  a = function(...) .Call("coxfit5_a", ..., PACKAGE = "quorvan"),
  b = function(...) .Call("coxfit5_b", ..., PACKAGE = "quorvan"),
  c = function(...) .Call("coxfit5_c", ..., PACKAGE = "quorvan"),
  reset = function() .C("coxfit5_reset", released = integer(1L), PACKAGE = "quorvan"))
agfit5_entries <- list(
  a = function(...) .Call("agfit5_a", ..., PACKAGE = "quorvan"),
  b = function(...) .Call("agfit5_b", ..., PACKAGE = "quorvan"),
  c = function(...) .Call("agfit5_c", ..., PACKAGE = "quorvan"),
  reset = function() .C("agfit5_reset", released = integer(1L), PACKAGE = "quorvan"))

# Runs a penalized triple (coxfit5_entries or agfit5_entries, whose reset
# releases the state on every exit) on the checked inputs f, the response
# block and the index order(s) of the family, and assembles the
# "quorvan_frailty" result.
penalized_triple <- function(f, entries, response, orders, call) {
  a <- f$a
  n <- length(a$event)
  p <- a$p
  n_frail <- f$n_frail
  n_coef <- n_frail + p
  # The penalty answers land in this environment's coxlist1 and coxlist2.
  env <- new.env(parent = baseenv())
  env$coxlist1 <- NULL
  env$coxlist2 <- NULL

  on.exit(entries$reset(), add = TRUE)
  # Argument 11 is the set-up's dense score (right-censored) or not read
  # (counting process).
  set_up <- entries$a(as.integer(n), as.integer(p), response, as.double(a$x), a$offset,
                      a$weights, f$strata_end, orders, double(p), a$init, double(p),
                      double(1L), f$method, f$pen_type, f$dense_full, n_frail, f$frail_group,
                      f$frailty_penalty, f$dense_penalty, env)
  fit <- entries$b(a$max_iter, as.integer(n), as.integer(p), f$strata_end, set_up$beta,
                   double(n_coef), double(n_coef * p), double(n_coef * p), 0, 0L, a$eps,
                   a$chol_tol, f$method, n_frail, f$frailty_init, double(n_coef),
                   f$frailty_penalty, f$dense_penalty, env)
  finish <- entries$c(as.integer(n), as.integer(p), f$strata_end, f$method, double(n))
  frailty_result(f, set_up, fit, finish$expect, env, call)
}

# The "quorvan_frailty" object from the answers of the set-up and of the
# iterations, the expected counts and the penalty environment; warns when
# the fit did not converge.
frailty_result <- function(f, set_up, fit, expected, env, call) {
  a <- f$a
  p <- a$p
  n_frail <- f$n_frail
  n_coef <- n_frail + p
  group_names <- f$group_names
  nm <- coef_names(a$x)
  term_names <- c(group_names, nm)
  factor_l <- matrix(fit$info_factor, n_coef, p, dimnames = list(term_names, nm))
  inverse_l <- matrix(fit$info, n_coef, p, dimnames = list(term_names, nm))
  v <- penalized_variance(inverse_l, fit$fdiag, n_frail, p)
  converged <- fit$flag != 1000L
  if (!converged)
    warning(sprintf(paste0("the fit reached the iteration limit (%d) or converged only ",
                           "right after a step halving (flag 1000)"), a$max_iter),
            call. = FALSE)
  structure(list(
    coefficients = stats::setNames(fit$beta, nm),
    frailties = stats::setNames(fit$frail_coef, group_names),
    loglik = c(start = set_up$loglik, penalized = fit$loglik),
    score = stats::setNames(fit$score, term_names),
    var = matrix(v$dense, p, p, dimnames = list(nm, nm)),
    frailty_var = stats::setNames(v$frailty, group_names),
    fdiag = stats::setNames(fit$fdiag, term_names),
    info_factor = factor_l, info_inverse = inverse_l,
    means = stats::setNames(set_up$means, nm),
    iter = fit$max_iter, flag = fit$flag, converged = converged,
    expected = expected,
    n = length(a$event), n_event = sum(a$event), n_frail = n_frail, ties = f$ties,
    penalty_answers = list(frailty = env$coxlist1, dense = env$coxlist2),
    call = call), class = "quorvan_frailty")
}

# Pieces of the inverse penalized information (L^-1)' diag(D^-1) L^-1 from
# the inverted factor (stored part of L^-1, n_coef x p) and D^-1: the
# dense-by-dense block and the diagonal of the frailty block.
penalized_variance <- function(inverse_l, dinv, n_frail, p) {
  n_coef <- n_frail + p
  dense <- seq_len(p) + n_frail
  l2 <- diag(p)  # L^-1 between dense terms: row c', column c
  for (j in seq_len(p)) l2[j, seq_len(j - 1L)] <- inverse_l[n_frail + seq_len(j - 1L), j]
  dense_var <- crossprod(l2, dinv[dense] * l2)
  frailty_var <- dinv[seq_len(n_frail)]
  if (p > 0L && n_frail > 0L)
    frailty_var <- frailty_var +
      drop(inverse_l[seq_len(n_frail), , drop = FALSE]^2 %*% dinv[dense])
  list(dense = dense_var, frailty = frailty_var)
}

#' A Gaussian penalty of frailty terms with variance theta: the penalty
#' -sum(f^2) / (2 theta), first derivatives -f / theta, second 1 / theta.
gaussian_penalty <- function(theta) {
  theta <- check_scalar(theta, "theta")
  if (theta <= 0) stop("'theta' must be positive", call. = FALSE)
  function(coef) list(coef = coef, first = -coef / theta,
                      second = rep(1 / theta, length(coef)), flag = FALSE,
                      penalty = -sum(coef^2) / (2 * theta))
}

#' A ridge penalty -b' K b / 2 of the covariate coefficients: K = diag(lambda)
#' for a number or vector lambda (diagonal second derivatives), or the matrix
#' lambda itself (full second derivatives: the function carries the attribute
#' full = TRUE, which frailty_fit() and ag_frailty_fit() read). fixed: indices
#' of coefficients held at their start values.
ridge_penalty <- function(lambda, fixed = integer(0)) {
  full <- is.matrix(lambda)
  if (full) {
    if (!is.numeric(lambda) || nrow(lambda) != ncol(lambda) || anyNA(lambda))
      stop("'lambda' must be a square numeric matrix", call. = FALSE)
    storage.mode(lambda) <- "double"
  } else {
    lambda <- check_numeric(lambda, "lambda")
  }
  fixed <- as.integer(fixed)
  f <- function(coef) {
    k <- if (full) lambda else diag(rep_len(lambda, length(coef)), length(coef))
    kb <- drop(k %*% coef)
    flag <- rep(FALSE, length(coef))
    flag[fixed] <- TRUE
    list(coef = coef, first = -kb, second = if (full) as.double(k) else diag(k),
         flag = flag, penalty = -sum(coef * kb) / 2)
  }
  if (full) attr(f, "full") <- TRUE
  f
}

print.quorvan_frailty <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_no_dots("print", ...)
  cat("Penalized Cox fit with", x$n_frail, "frailty terms:", x$n, "observations,",
      x$n_event, "events,", x$ties, "ties\n")
  if (length(x$coefficients)) {
    se <- sqrt(diag(x$var))
    tab <- cbind(coef = x$coefficients, `exp(coef)` = exp(x$coefficients), `se(coef)` = se,
                 z = x$coefficients / se)
    print(tab, digits = digits)
  }
  if (x$n_frail > 0L)
    cat("Frailty terms: range", format(range(x$frailties), digits = digits),
        " sd", format(stats::sd(x$frailties), digits = digits), "\n")
  cat("Penalized log-likelihood", format(x$loglik[["penalized"]], digits = digits),
      "(at the start", format(x$loglik[["start"]], digits = digits), ")\n")
  cat("Iterations:", x$iter, " flag:", x$flag,
      if (x$converged) "(converged)" else "(not converged)", "\n")
  invisible(x)
}

coef.quorvan_frailty <- function(object, ...) {
  check_no_dots("coef", ...)
  object$coefficients
}

vcov.quorvan_frailty <- function(object, ...) {
  check_no_dots("vcov", ...)
  object$var
}

nobs.quorvan_frailty <- function(object, ...) {
  check_no_dots("nobs", ...)
  object$n
}
