#' Wald statistics b' V^- b (entry point coxph_wtest).
#'
#' variance: a symmetric variance matrix V (its lower triangle is read);
#' beta: one coefficient vector, or a matrix with one vector per column;
#' chol_tol: pivot tolerance. V^- is the generalized inverse: directions whose
#' pivots are dropped contribute nothing. Returns the statistics, the rank of
#' V, the degrees of freedom df (the rank), the p-values (upper chi-square
#' tail on df degrees of freedom; 1 when df is 0, where every statistic is 0)
#' and the solutions V^- b (one column per vector).
wald_test <- function(variance, beta, chol_tol = 1e-9) {
  if (!is.matrix(variance) || !is.numeric(variance) || nrow(variance) != ncol(variance))
    stop("'variance' must be a square numeric matrix", call. = FALSE)
  p <- nrow(variance)
  if (p < 1L) stop("'variance' must have at least one row", call. = FALSE)
  if (anyNA(variance) || any(!is.finite(variance)))
    stop("'variance' must be finite, without NA", call. = FALSE)
  if (!is.numeric(beta)) stop("'beta' must be numeric", call. = FALSE)
  if (is.null(dim(beta))) beta <- matrix(beta, ncol = 1L)
  if (!is.numeric(beta) || nrow(beta) != p)
    stop(sprintf("'beta' must have %d rows (one per variable)", p), call. = FALSE)
  if (anyNA(beta) || any(!is.finite(beta))) stop("'beta' must be finite, without NA", call. = FALSE)
  chol_tol <- check_scalar(chol_tol, "chol_tol", 0)
  n_test <- ncol(beta)
  check_semidefinite(variance, chol_tol)

  res <- .C("coxph_wtest",
            n_var = as.integer(p),
            n_test = as.integer(n_test),
            variance = as.double(variance),
            beta = as.double(beta),
            solution = double(p * n_test),
            chol_tol = chol_tol,
            NAOK = FALSE, PACKAGE = "quorvan")
  statistic <- res$beta[seq_len(n_test)]
  solution <- matrix(res$solution, p, n_test)
  df <- res$n_var
  # Without a positive pivot every direction is dropped: V^- is 0.
  if (df == 0L) {
    statistic <- rep(0, n_test)
    solution[] <- 0
  }
  list(statistic = statistic,
       rank = df,
       df = df,
       p.value = if (df > 0L) stats::pchisq(statistic, df, lower.tail = FALSE)
                 else rep(1, n_test),
       solution = solution)
}

# Warns when the symmetric matrix whose lower triangle is `variance` has an
# eigenvalue clearly below 0: below -8 chol_tol times its largest diagonal
# element (the decomposition's own rule for a clearly negative pivot), and
# beyond rounding. Its statistics are then no Wald statistics.
check_semidefinite <- function(variance, chol_tol) {
  v <- variance
  v[upper.tri(v)] <- t(v)[upper.tri(v)]
  values <- eigen(v, symmetric = TRUE, only.values = TRUE)$values
  low <- min(values)
  limit <- max(8 * chol_tol * max(0, diag(v)), 1e3 * .Machine$double.eps * max(abs(values)))
  if (low < -limit)
    warning(sprintf(paste("'variance' is not positive semi-definite (its smallest eigenvalue",
                          "is %s): the statistics are not Wald statistics"),
                    format(low, digits = 3)), call. = FALSE)
  invisible(low)
}
