#' Wald statistics b' V^- b (entry point coxph_wtest).
#'
#' variance: a symmetric variance matrix V (its lower triangle is read);
#' beta: one coefficient vector, or a matrix with one vector per column;
#' chol_tol: pivot tolerance. V^- is the generalized inverse: directions whose
#' pivots are dropped contribute nothing. Returns the statistics, the rank of
#' V and the solutions V^- b (one column per vector).
wald_test <- function(variance, beta, chol_tol = 1e-9) {
  if (!is.matrix(variance) || !is.numeric(variance) || nrow(variance) != ncol(variance))
    stop("'variance' must be a square numeric matrix", call. = FALSE)
  p <- nrow(variance)
  if (p < 1L) stop("'variance' must have at least one row", call. = FALSE)
  if (anyNA(variance) || any(!is.finite(variance)))
    stop("'variance' must be finite, without NA", call. = FALSE)
  if (is.null(dim(beta))) beta <- matrix(beta, ncol = 1L)
  if (!is.numeric(beta) || nrow(beta) != p)
    stop(sprintf("'beta' must have %d rows (one per variable)", p), call. = FALSE)
  if (anyNA(beta) || any(!is.finite(beta))) stop("'beta' must be finite, without NA", call. = FALSE)
  chol_tol <- check_scalar(chol_tol, "chol_tol", 0)
  n_test <- ncol(beta)

  res <- .C("coxph_wtest",
            n_var = as.integer(p),
            n_test = as.integer(n_test),
            variance = as.double(variance),
            beta = as.double(beta),
            solution = double(p * n_test),
            chol_tol = chol_tol,
            NAOK = FALSE, PACKAGE = "quorvan")
  list(statistic = res$beta[seq_len(n_test)],
       rank = res$n_var,
       solution = matrix(res$solution, p, n_test))
}
