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
  n <- tt$n
  a <- fit_inputs(n, event, x, weights, offset, init, max_iter, eps, chol_tol, label)
  ties <- check_choice(ties, c("efron", "breslow"), "ties")
  codes <- stratum_codes(strata, n)
  check_fit_data(a)
  p <- a$p

  if (is.null(group)) {
    n_frail <- 0L
    frail_group <- integer(0)
    group_names <- character(0)
  } else {
    if (length(group) != n)
      stop(sprintf("'group' must have length %d, not %d", n, length(group)), call. = FALSE)
    if (anyNA(group)) stop("'group' contains NA", call. = FALSE)
    g <- factor(group)
    frail_group <- as.integer(g)
    n_frail <- nlevels(g)
    group_names <- levels(g)
  }
  for (nm in c("frailty_penalty", "dense_penalty")) {
    f <- get(nm)
    if (!is.null(f) && !is.function(f))
      stop(sprintf("'%s' must be a function (or NULL)", nm), call. = FALSE)
  }
  if (!is.null(frailty_penalty) && n_frail == 0L)
    stop("a frailty penalty needs frailty groups ('group')", call. = FALSE)
  if (!is.null(dense_penalty) && p == 0L)
    stop("a dense penalty needs covariates ('x')", call. = FALSE)
  if (!is.logical(dense_full) || length(dense_full) != 1L || is.na(dense_full))
    stop("'dense_full' must be TRUE or FALSE", call. = FALSE)
  pen_type <- as.integer((!is.null(frailty_penalty)) + 2L * (!is.null(dense_penalty)))
  frailty_init <- if (is.null(frailty_init)) rep(0, n_frail)
                  else check_numeric(frailty_init, "frailty_init", n_frail)
  method <- if (ties == "efron") 1L else 0L

  # Stratum by stratum, decreasing time, censored before events at equal
  # times; the data stay in the caller's order (the entry points index them
  # through this order), so the expected counts come back in that order.
  ord <- order(codes, -time, a$event, method = "radix")
  strata_end <- as.integer(cumsum(tabulate(codes)))
  n_coef <- n_frail + p
  # The penalty answers land in this environment's coxlist1 and coxlist2.
  env <- new.env(parent = baseenv())
  env$coxlist1 <- NULL
  env$coxlist2 <- NULL

  on.exit(.C("coxfit5_reset", released = integer(1L), PACKAGE = "quorvan"), add = TRUE)
  set_up <- .Call("coxfit5_a", as.integer(n), as.integer(p), c(time, as.double(a$event)),
                  as.double(a$x), a$offset, a$weights, strata_end, as.integer(ord - 1L),
                  double(p), a$init, double(p), double(1L), method, pen_type,
                  as.integer(dense_full), n_frail, frail_group, frailty_penalty,
                  dense_penalty, env, PACKAGE = "quorvan")
  fit <- .Call("coxfit5_b", a$max_iter, as.integer(n), as.integer(p), strata_end,
               set_up$beta, double(n_coef), double(n_coef * p), double(n_coef * p), 0,
               0L, a$eps, a$chol_tol, method, n_frail, frailty_init, double(n_coef),
               frailty_penalty, dense_penalty, env, PACKAGE = "quorvan")
  finish <- .Call("coxfit5_c", as.integer(n), as.integer(p), strata_end, method, double(n),
                  PACKAGE = "quorvan")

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
    expected = finish$expect,
    n = n, n_event = sum(a$event), n_frail = n_frail, ties = ties,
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
#' full = TRUE, which frailty_fit() reads). fixed: indices of coefficients
#' held at their start values.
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
