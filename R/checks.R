# Input checks shared by the bindings. Each stops with a clear message before
# anything reaches the compiled code, which checks nothing.

check_numeric <- function(x, name, len = NULL, finite = TRUE) {
  if (!is.numeric(x) || is.object(x))
    stop(sprintf("'%s' must be a numeric vector", name), call. = FALSE)
  if (!is.null(len) && length(x) != len)
    stop(sprintf("'%s' must have length %d, not %d", name, len, length(x)), call. = FALSE)
  if (anyNA(x)) stop(sprintf("'%s' contains NA", name), call. = FALSE)
  if (finite && any(!is.finite(x)))
    stop(sprintf("'%s' must be finite", name), call. = FALSE)
  as.double(x)
}

check_scalar <- function(x, name, min = -Inf) {
  x <- check_numeric(x, name, 1L)
  if (x < min) stop(sprintf("'%s' must be at least %s", name, format(min)), call. = FALSE)
  x
}

check_count <- function(x, name, min = 0L) {
  x <- check_scalar(x, name, min)
  if (x != round(x) || x > .Machine$integer.max)
    stop(sprintf("'%s' must be a whole number", name), call. = FALSE)
  as.integer(x)
}

check_event <- function(event, n) {
  if (is.logical(event)) event <- as.integer(event)
  event <- check_numeric(event, "event", n)
  if (any(event != 0 & event != 1))
    stop("'event' must be 0 (censored) or 1 (event)", call. = FALSE)
  as.integer(event)
}

check_covariates <- function(x, n) {
  if (is.null(x)) return(matrix(0, n, 0L))
  if (is.data.frame(x)) x <- as.matrix(x)
  if (is.vector(x) && is.numeric(x)) x <- matrix(x, ncol = 1L, dimnames = list(NULL, "x"))
  if (!is.matrix(x) || !is.numeric(x))
    stop("'x' must be a numeric matrix", call. = FALSE)
  if (nrow(x) != n)
    stop(sprintf("'x' must have %d rows, not %d", n, nrow(x)), call. = FALSE)
  if (anyNA(x) || any(!is.finite(x))) stop("'x' must be finite, without NA", call. = FALSE)
  storage.mode(x) <- "double"
  x
}

check_ties <- function(ties) {
  ties <- match.arg(ties, c("efron", "breslow"))
  if (ties == "efron") 1 else 0
}

# Integer stratum codes 1..k in first-appearance order, from any labels.
stratum_codes <- function(strata, n) {
  if (is.null(strata)) return(rep.int(1L, n))
  if (length(strata) != n)
    stop(sprintf("'strata' must have length %d, not %d", n, length(strata)), call. = FALSE)
  if (anyNA(strata)) stop("'strata' contains NA", call. = FALSE)
  match(strata, unique(strata))
}

# 1 on the last row of each stratum in an order grouped by stratum.
last_of_stratum <- function(codes_sorted) {
  n <- length(codes_sorted)
  as.integer(c(codes_sorted[-1L] != codes_sorted[-n], TRUE))
}

coef_names <- function(x) {
  nm <- colnames(x)
  if (is.null(nm)) nm <- paste0("x", seq_len(ncol(x)))
  nm
}
