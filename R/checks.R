# Input checks shared by the bindings. Each stops with a clear message before
# anything reaches the compiled code, which checks nothing.

# A plain numeric vector (of length len when given) as double: no NA and,
# with finite = TRUE, no infinite value.
check_numeric <- function(x, name, len = NULL, finite = TRUE) {
  if (!is.numeric(x) || is.object(x))
    stop(sprintf("'%s' must be a numeric vector", name), call. = FALSE)
  if (!is.null(len) && length(x) != len)
    stop(sprintf("'%s' must have length %d, not %d", name, len, length(x)), call. = FALSE)
  x <- as.double(x)
  # A finite sum proves every value finite without a pass that allocates.
  if (!(finite && is.finite(sum(x)))) {
    if (anyNA(x)) stop(sprintf("'%s' contains NA", name), call. = FALSE)
    if (finite && any(!is.finite(x)))
      stop(sprintf("'%s' must be finite", name), call. = FALSE)
  }
  x
}

# One finite number, at least min.
check_scalar <- function(x, name, min = -Inf) {
  x <- check_numeric(x, name, 1L)
  if (x < min) stop(sprintf("'%s' must be at least %s", name, format(min)), call. = FALSE)
  x
}

# One whole number, at least min, as integer.
check_count <- function(x, name, min = 0L) {
  x <- check_scalar(x, name, min)
  if (x != round(x))
    stop(sprintf("'%s' must be a whole number", name), call. = FALSE)
  if (x > .Machine$integer.max)
    stop(sprintf("'%s' must be at most %d, not %s", name, .Machine$integer.max,
                 format(x, digits = 15)), call. = FALSE)
  as.integer(x)
}

# Event indicators of length n: 0 or 1 (or FALSE/TRUE), as integer.
check_event <- function(event, n) {
  if (is.logical(event)) event <- as.integer(event)
  if (is.integer(event) && !is.object(event) && length(event) == n) {
    # Integer codes, the usual form: in range when their smallest and largest
    # are, with no conversion to double and back.
    if (anyNA(event)) stop("'event' contains NA", call. = FALSE)
    in_range <- n == 0L || (min(event) >= 0L && max(event) <= 1L)
  } else {
    event <- check_numeric(event, "event", n)
    in_range <- !any(event != 0 & event != 1)
  }
  if (!in_range) stop("'event' must be 0 (censored) or 1 (event)", call. = FALSE)
  as.integer(event)
}

# Covariates as a double matrix with n rows. A data frame must hold numeric
# columns only (factors and characters need model.matrix() first); a single
# unnamed vector is named `label`, the caller's expression for it.
check_covariates <- function(x, n, label = "x") {
  if (is.null(x)) return(matrix(0, n, 0L))
  if (is.data.frame(x)) {
    bad <- !vapply(x, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (any(bad))
      stop(sprintf("'x' has a %s column '%s': expand it with model.matrix() first",
                   if (is.factor(x[[which(bad)[1L]]])) "factor" else "non-numeric",
                   names(x)[which(bad)[1L]]), call. = FALSE)
    x <- as.matrix(x)
    storage.mode(x) <- "double"
  }
  if (is.factor(x) || is.character(x))
    stop("'x' must be numeric: expand factors and characters with model.matrix() first",
         call. = FALSE)
  # Logical covariates count as 0/1, as logical data-frame columns do.
  if (is.logical(x) && (is.vector(x) || is.matrix(x))) storage.mode(x) <- "double"
  if (is.vector(x) && is.numeric(x)) {
    nm <- if (length(label) == 1L && nzchar(label)) label else "x"
    x <- matrix(x, ncol = 1L, dimnames = list(NULL, nm))
  }
  if (!is.matrix(x) || !is.numeric(x))
    stop("'x' must be a numeric matrix", call. = FALSE)
  if (nrow(x) != n)
    stop(sprintf("'x' must have %d rows, not %d", n, nrow(x)), call. = FALSE)
  # Only integers need converting. On the caller's double matrix the
  # replacement would return an ALTREP wrapper of it, whose every later
  # element access (the row sort) is slower and whose first write access
  # (LAPACK, matrix products) copies it.
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!all_finite(x)) stop("'x' must be finite, without NA", call. = FALSE)
  x
}

# Whether every value of the double matrix x is finite (no NA, NaN or
# infinite value). The matrix products of options(matprod = "default") and
# ("internal") propagate NaN and Inf, as R documents, so x %*% 0 holds a NaN
# in each row with a value that is not finite (Inf * 0 and NaN * 0 are NaN)
# and 0 in every other row: one pass that reads x faster than the
# long-double sum() does. With other matrix products, which need not
# propagate them, a finite sum proves every value finite.
all_finite <- function(x) {
  if (getOption("matprod", "default") %in% c("default", "internal"))
    return(!anyNA(x %*% double(ncol(x))))
  is.finite(sum(x)) || !(anyNA(x) || any(!is.finite(x)))
}

# The name of a single covariate vector: the caller's expression for it
# (cox_fit(t, e, age) names it "age"), or "x" when there is none to show, as
# when do.call() passes the values themselves.
covariate_label <- function(expr) {
  if (!(is.name(expr) || is.call(expr))) return("x")
  label <- paste(deparse(expr, width.cutoff = 500L), collapse = " ")
  if (nchar(label) > 60L) "x" else label
}

# One value of an option, matched (partially) against the allowed values; the
# default is the first. The error lists what is allowed.
check_choice <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[[1L]])
  hit <- if (is.character(value) && length(value) == 1L && !is.na(value))
    pmatch(value, choices) else NA_integer_
  if (is.na(hit)) {
    got <- if (is.character(value) && length(value) <= 5L)
             paste0("\"", value, "\"", collapse = ", ")
           else if (is.atomic(value) && length(value) == 1L) format(value)
           else sprintf("a %s of length %d", class(value)[1L], length(value))
    stop(sprintf("'%s' should be one of %s; got %s", name,
                 paste0("\"", choices, "\"", collapse = ", "), got), call. = FALSE)
  }
  choices[[hit]]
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
  # Grouped codes with equal ends are one stratum.
  if (codes_sorted[1L] == codes_sorted[n]) {
    last <- integer(n)
    last[n] <- 1L
    return(last)
  }
  as.integer(c(codes_sorted[-1L] != codes_sorted[-n], TRUE))
}

# The stable order of the rows by stratum code (from stratum_codes()) and
# ascending key (finite values), or descending with decreasing = TRUE: the
# order of order(codes, key) or order(codes, -key) with method = "radix".
stratum_order <- function(codes, key, decreasing = FALSE)
  stratum_sort(codes, key, decreasing, keys = FALSE)$order

# stratum_order() and, with keys = TRUE, the keys in that order: a list of
# order and key (key[order]; NULL with keys = FALSE unless it came for free).
# Keys with many ties (times on a grid) are sorted as integers, an integer
# sort being faster than one of doubles; whether they have many ties is
# judged on an evenly spaced sample of the rows. With one stratum the
# integers are first the keys' bins (binned_sort()), then, when those do not
# give the order, and with several strata, the ranks of the keys among the
# distinct values.
stratum_sort <- function(codes, key, decreasing = FALSE, keys = TRUE) {
  n <- length(key)
  one <- max(codes) == 1L
  given <- key
  probe <- key[seq.int(1L, n, length.out = min(n, 1000L))]
  if (length(unique(probe)) < length(probe) / 2) {
    if (one) {
      binned <- binned_sort(key, decreasing)
      if (!is.null(binned)) return(binned)
    }
    key <- match(key, sort(unique(key)))
  }
  if (decreasing) key <- -key
  ord <- if (one) order(key, method = "radix") else order(codes, key, method = "radix")
  list(order = ord, key = if (keys) given[ord])
}

# The stable order of finite keys (ascending, or descending with
# decreasing = TRUE) from 10^5 equal bins over their range, a counting sort,
# with the keys in that order: list(order, key). Equal keys share a bin (0
# and -0 too), so the stable order of the bins keeps the row order of every
# set of equal keys; when it also leaves the keys in order, it is the stable
# order of the keys themselves, which is unique. Distinct keys that share a
# bin can break that (keys closer than 10^-5 of their range); then, and when
# the range is 0 or not finite, NULL.
binned_sort <- function(key, decreasing = FALSE) {
  lo <- min(key)
  scale <- 99999 / (max(key) - lo)
  if (!(is.finite(scale) && scale > 0)) return(NULL)
  # Between 0 and 99999: within the integer range, a range a counting sort takes.
  bin <- as.integer((key - lo) * scale)
  ord <- order(if (decreasing) -bin else bin, method = "radix")
  sorted <- key[ord]
  if (is.unsorted(if (decreasing) -sorted else sorted)) return(NULL)
  list(order = ord, key = sorted)
}

# Column names of the covariates; "x<j>" for a column without one.
coef_names <- function(x) {
  nm <- colnames(x)
  if (is.null(nm)) nm <- character(ncol(x))
  blank <- is.na(nm) | !nzchar(nm)
  nm[blank] <- paste0("x", which(blank))
  nm
}

# The checks every Newton-Raphson fit binding makes, with defaults filled in,
# and positive_weights: whether every weight is positive (no pass over the
# default weights).
fit_inputs <- function(n, event, x, weights, offset, init, max_iter, eps, chol_tol,
                       label = "x") {
  x <- check_covariates(x, n, label)
  p <- ncol(x)
  w <- check_weights(weights, n)
  list(event = check_event(event, n), x = x, p = p, weights = w,
       positive_weights = n > 0L && (is.null(weights) || min(w) > 0),
       offset = if (is.null(offset)) double(n) else check_numeric(offset, "offset", n),
       init = if (is.null(init)) rep(0, p) else check_numeric(init, "init", p),
       max_iter = check_count(max_iter, "max_iter"),
       eps = check_scalar(eps, "eps", 0),
       chol_tol = check_scalar(chol_tol, "chol_tol", 0))
}

# The named result of a Newton-Raphson fit from the list .C returned.
fit_result <- function(fit, x, ties, centred = NULL) {
  nm <- coef_names(x)
  p <- length(nm)
  list(centred = centred,
       coefficients = stats::setNames(fit$beta, nm),
       var = matrix(fit$variance, p, p, dimnames = list(nm, nm)),
       loglik = fit$loglik,
       score = stats::setNames(fit$score, nm),
       score_test = fit$score_test,
       means = stats::setNames(fit$means, nm),
       iter = fit$max_iter,
       flag = fit$flag,
       rank = if (fit$flag == 1000L) NA_integer_ else fit$flag,
       ties = ties)
}

# (start, stop] intervals: at least one, finite, start < stop in every row.
check_intervals <- function(start, stop) {
  start <- check_numeric(start, "start")
  n <- length(start)
  if (n < 1L) stop("at least one observation is needed", call. = FALSE)
  stop <- check_numeric(stop, "stop", n)
  if (any(start >= stop)) stop("every interval needs start < stop", call. = FALSE)
  list(start = start, stop = stop)
}

# Right-censored times as (start, stop] intervals: every row entering below
# the smallest time (by at least 1, and far enough that the start differs
# from that time however large it is), so the risk sets are unchanged.
entry_before <- function(time) rep(min(time) - max(1, abs(min(time))), length(time))

# A fit's rows as (start, stop] intervals: its own for counting-process data,
# entry_before() for right-censored data.
fit_intervals <- function(fit) {
  if (fit$layout == "counting_process") list(start = fit$start, stop = fit$stop)
  else list(start = entry_before(fit$time), stop = fit$time)
}

# By stratum, ascending stop, events before censorings at equal stop.
single_order <- function(codes, stop, event) order(codes, stop, -event, method = "radix")

# Risk scores of a fitted model: finite and positive.
check_risk <- function(risk, n) {
  risk <- check_numeric(risk, "risk", n)
  if (any(risk <= 0)) stop("'risk' must be positive", call. = FALSE)
  risk
}

# Case weights, 1 by default: finite and non-negative.
check_weights <- function(weights, n) {
  if (is.null(weights)) return(rep(1, n))
  weights <- check_numeric(weights, "weights", n)
  if (any(weights < 0)) stop("'weights' must be non-negative", call. = FALSE)
  weights
}

# Follow-up times of right-censored data.
check_times <- function(time) {
  time <- check_numeric(time, "time")
  n <- length(time)
  if (n < 1L) stop("at least one observation is needed", call. = FALSE)
  list(time = time, n = n)
}

# The tie method code of the residual entry points: 1 Efron, 0 Breslow.
tie_code <- function(ties)
  if (check_choice(ties, c("efron", "breslow"), "ties") == "efron") 1L else 0L

# The checks of the bindings that take a fitted model's risk scores with
# (start, stop] data, and the data put in the one order these entry points
# read: by stratum, ascending stop, events before censorings at equal stop.
# Returns n, the order itself (ord), the sorted columns, covariates, risk
# scores, stratum codes and last-of-stratum markers, and the checked stop and
# event in the caller's order.
fitted_interval_inputs <- function(start, stop, event, x, risk, strata, label = "x") {
  iv <- check_intervals(start, stop)
  n <- length(iv$start)
  event <- check_event(event, n)
  x <- check_covariates(x, n, label)
  risk <- check_risk(risk, n)
  codes <- stratum_codes(strata, n)
  ord <- single_order(codes, iv$stop, event)
  list(n = n, ord = ord, start = iv$start[ord], stop = iv$stop[ord], event = event[ord],
       x = x[ord, , drop = FALSE], risk = risk[ord], codes = codes[ord],
       last = last_of_stratum(codes[ord]), stop_given = iv$stop, event_given = event)
}

# Methods take no further arguments: one given by mistake (newdata, say)
# stops rather than being ignored.
check_no_dots <- function(method, ...) {
  dots <- list(...)
  k <- length(dots)
  if (!k) return(invisible())
  extra <- names(dots)
  if (is.null(extra)) extra <- character(k)
  extra <- ifelse(is.na(extra) | !nzchar(extra), "(unnamed)", paste0("'", extra, "'"))
  stop(sprintf("%s() takes no further argument: got %s", method,
               paste(extra, collapse = ", ")), call. = FALSE)
}

# A fit needs some weight and an event that carries weight; without them the
# log partial likelihood is 0 at every coefficient and nothing is estimable.
check_fit_data <- function(a) {
  # The weights are non-negative: their largest and the events' total are
  # positive exactly when some weight (of an event) is; with every weight
  # positive, one event is enough.
  if (!(a$positive_weights || max(a$weights) > 0))
    stop("every case weight is zero: there is nothing to fit", call. = FALSE)
  event_weight <- if (a$positive_weights) max(a$event) else sum(a$weights * a$event)
  if (!(event_weight > 0))
    stop("no events with positive weight: the model cannot be fitted", call. = FALSE)
}

# The exact partial likelihood has no case weights: all must be 1, or 0 for
# rows that are absent (left out of the fit).
check_unit_weights <- function(weights) {
  if (any(weights != 1 & weights != 0))
    stop("case weights are not supported with exact ties (only weights 1, and 0 for rows ",
         "left out)", call. = FALSE)
}
