#' Survival curves read at chosen times (entry points survindex2 and
#' survindex3).
#'
#' curves: a "quorvan_curves" object, or a list or data frame of curve rows
#' with `time` and optional `strata` (curve_index), plus `n_risk`, `n_event`,
#' `surv` and optional `std_err` (or `varhaz`), `n_censor`, `lower`, `upper`
#' (curve_at). The rows of a stratum stand together, times increasing within
#' it. times: the look-up times, in any order (results come back in it).
#'
#' curve_index() returns, per stratum and look-up time, the curve row that
#' holds the curve's value there (right-continuous: the last row whose time is
#' at most the look-up time), NA after the stratum's last row. curve_at()
#' returns the survival and its companions there, the number at risk and the
#' cumulative counts.

# The curve rows: time, stratum codes 1..k in row order and their labels.
# Rows of a stratum must stand together, with increasing times.
curve_rows_checked <- function(curves) {
  if (!is.list(curves))
    stop("'curves' must be a \"quorvan_curves\" object or a list of curve columns",
         call. = FALSE)
  if (is.null(curves$time)) stop("'curves' has no 'time' column", call. = FALSE)
  time <- check_numeric(curves$time, "curves$time")
  n <- length(time)
  if (n < 1L) stop("'curves' has no rows", call. = FALSE)
  labels <- if (is.null(curves$strata)) rep(1L, n) else curves$strata
  if (!is.atomic(labels) || length(labels) != n)
    stop(sprintf("'curves$strata' must be an atomic vector of length %d", n), call. = FALSE)
  if (anyNA(labels)) stop("'curves$strata' contains NA", call. = FALSE)
  codes <- match(labels, unique(labels))
  if (is.unsorted(codes))
    stop("the rows of each stratum of 'curves' must stand together", call. = FALSE)
  same <- codes[-1L] == codes[-n]
  if (any(same & time[-1L] <= time[-n]))
    stop("the curve times must increase within each stratum of 'curves'", call. = FALSE)
  list(time = time, codes = codes, labels = labels[!duplicated(codes)], n = n,
       n_strata = codes[n])
}

# Look-up times: finite, no NA; the ascending order and its inverse.
look_times_checked <- function(times) {
  times <- check_numeric(times, "times")
  ord <- order(times, method = "radix")
  list(times = times, ord = ord, rank = order(ord), n = length(times))
}

# A per-row count column of the curves: whole numbers, no NA.
curve_count <- function(curves, name, n, required = TRUE) {
  x <- curves[[name]]
  if (is.null(x)) {
    if (required) stop(sprintf("'curves' has no '%s' column", name), call. = FALSE)
    return(NULL)
  }
  x <- check_numeric(x, paste0("curves$", name), n)
  if (any(x != round(x)) || any(x < 0) || any(x > .Machine$integer.max))
    stop(sprintf("'curves$%s' must hold non-negative whole numbers (counts)", name),
         call. = FALSE)
  if (sum(x) > .Machine$integer.max)
    stop(sprintf("the counts in 'curves$%s' are too large to sum", name), call. = FALSE)
  as.integer(x)
}

# A per-row value column of the curves as an n x n_curve matrix.
curve_values <- function(curves, name, n, n_curve = NULL) {
  x <- curves[[name]]
  if (is.null(x)) return(NULL)
  if (!is.matrix(x)) x <- matrix(x, ncol = 1L)
  if (!is.numeric(x)) stop(sprintf("'curves$%s' must be numeric", name), call. = FALSE)
  if (nrow(x) != n)
    stop(sprintf("'curves$%s' must have %d rows, not %d", name, n, nrow(x)), call. = FALSE)
  if (!is.null(n_curve) && ncol(x) != n_curve)
    stop(sprintf("'curves$%s' must have %d columns, as 'curves$surv', not %d", name,
                 n_curve, ncol(x)), call. = FALSE)
  storage.mode(x) <- "double"
  if (anyNA(x) || any(is.infinite(x)))
    stop(sprintf("'curves$%s' must be finite, without NA", name), call. = FALSE)
  x
}

curve_index <- function(curves, times) {
  cv <- curve_rows_checked(curves)
  lt <- look_times_checked(times)
  k <- cv$n_strata; nt <- lt$n
  # The look-up is ordinal: curve and look-up times are replaced by their
  # ranks among all of them (exact ties kept), all positive, so a time
  # between two rows always goes to the earlier row.
  grid <- sort(unique(c(cv$time, lt$times)))
  res <- .C("survindex2", n_rows = cv$n, curve_time = as.double(match(cv$time, grid)),
            curve_strata = cv$codes, n_time = nt,
            look_time = as.double(match(lt$times[lt$ord], grid)), n_strata = k,
            row_index = integer(k * nt), match_flag = integer(k * nt),
            NAOK = FALSE, PACKAGE = "quorvan")
  # Block s, position p holds the p-th smallest time: back to the caller's order.
  at <- rep((seq_len(k) - 1L) * nt, each = nt) + rep(lt$rank, k)
  row <- res$row_index[at]
  flag <- res$match_flag[at]
  data.frame(strata = rep(cv$labels, each = nt), time = rep(lt$times, k),
             row = ifelse(row < 0L, NA_integer_, row), exact = flag == 2L,
             before_first = flag == 1L, row.names = NULL)
}

curve_at <- function(curves, times, start_time = NULL, extend = FALSE) {
  cv <- curve_rows_checked(curves)
  lt <- look_times_checked(times)
  n <- cv$n; k <- cv$n_strata; nt <- lt$n
  if (!(isTRUE(extend) || isFALSE(extend)))
    stop("'extend' must be TRUE or FALSE", call. = FALSE)
  cut <- if (is.null(start_time)) -.Machine$double.xmax else check_scalar(start_time, "start_time")
  if (any(lt$times < cut))
    stop("every look-up time must be at or after 'start_time'", call. = FALSE)
  n_risk <- curve_count(curves, "n_risk", n)
  n_event <- curve_count(curves, "n_event", n)
  n_censor <- curve_count(curves, "n_censor", n, required = FALSE)
  if (is.null(curves$surv)) stop("'curves' has no 'surv' column", call. = FALSE)
  surv <- curve_values(curves, "surv", n)
  m <- ncol(surv)
  std_err <- curve_values(curves, "std_err", n, m)
  if (is.null(std_err) && !is.null(curves$varhaz)) {
    varhaz <- curve_values(curves, "varhaz", n, m)
    if (any(varhaz < 0)) stop("'curves$varhaz' must be non-negative", call. = FALSE)
    std_err <- sqrt(varhaz)
  }
  lower <- curve_values(curves, "lower", n, m)
  upper <- curve_values(curves, "upper", n, m)
  zeros <- integer(n)
  ones <- matrix(1, n, m)
  or_else <- function(x, y) if (is.null(x)) y else x

  # One call per curve column; the counts are the same in every call.
  size <- k * nt
  call_columns <- function(j) {
    .C("survindex3", n_rows = n, curve_time = cv$time, curve_strata = cv$codes,
       n_time = nt, look_time = lt$times[lt$ord], spare = 0L, at_risk = n_risk,
       tally1 = n_event, tally2 = or_else(n_censor, zeros), tally3 = zeros,
       col1 = surv[, j], col2 = or_else(std_err, 0 * ones)[, j],
       col3 = or_else(lower, ones)[, j], col4 = or_else(upper, ones)[, j],
       out_at_risk = integer(size), out_tally1 = integer(size),
       out_tally2 = integer(size), out_tally3 = integer(size),
       out_col1 = double(size), out_col2 = double(size), out_col3 = double(size),
       out_col4 = double(size), start_time = cut, extend = as.integer(extend),
       stratum_count = integer(k), out_time = double(size),
       NAOK = FALSE, PACKAGE = "quorvan")
  }
  calls <- lapply(seq_len(m), call_columns)
  first <- calls[[1L]]

  # Entries of stratum s: its first count_s sorted times, then with extend
  # (when it has a row at or after start_time) every later time.
  taken <- cv$time >= cut
  has_rows <- tabulate(cv$codes[taken], k) > 0L
  n_entries <- if (extend) ifelse(has_rows, nt, 0L) else first$stratum_count
  offset <- cumsum(c(0L, n_entries))[seq_len(k)]
  keep_stratum <- rep(seq_len(k), each = nt)
  keep_rank <- rep(lt$rank, k)
  keep <- keep_rank <= n_entries[keep_stratum]
  at <- (offset[keep_stratum] + keep_rank)[keep]
  s <- keep_stratum[keep]
  time <- rep(lt$times, k)[keep]

  # Before a stratum's first row (at or after start_time) the number at risk
  # is that of the first row, as between two rows it is the later row's.
  first_row <- match(seq_len(k), cv$codes[taken])
  first_time <- cv$time[taken][first_row]
  at_risk <- first$out_at_risk[at]
  early <- time < first_time[s]
  at_risk[early] <- n_risk[taken][first_row[s[early]]]

  column <- function(name) {
    v <- vapply(calls, function(r) r[[name]][at], double(length(at)))
    if (m == 1L) as.vector(v) else I(matrix(v, ncol = m, dimnames = list(NULL, colnames(surv))))
  }
  out <- data.frame(strata = cv$labels[s], time = time, n_risk = at_risk,
                    n_event = first$out_tally1[at], row.names = NULL)
  if (!is.null(n_censor)) out$n_censor <- first$out_tally2[at]
  out$surv <- column("out_col1")
  if (!is.null(std_err)) out$std_err <- column("out_col2")
  if (!is.null(lower)) out$lower <- column("out_col3")
  if (!is.null(upper)) out$upper <- column("out_col4")
  out
}
