#' Predicted survival curves from a Cox fit (entry points agsurv2 and agsurv1).
#'
#' survival_curves(fit, newx, newoffset, type, variance): one curve per new
#' covariate set (a row of newx; default: the fit's means, a mean subject),
#' restarting at every stratum of the fit. path_survival(fit, path_start,
#' path_stop, path_x, path_strata, path_offset, ties): one curve along a
#' covariate path of consecutive intervals. Both return a "quorvan_curves"
#' object (see the Rd page). The curves apply no case weights: a fit with
#' weights other than 0 and 1 stops with an error; rows of weight 0 are left
#' out, as absent from the fit.

# The rows of a fit that take part in its curves: all, or those of weight 1
# when the others have weight 0 (absent). Other weights stop.
curve_rows <- function(fit) {
  w <- fit$weights
  if (any(w != 1 & w != 0))
    stop(paste("the fit has case weights other than 1, and the predicted curves apply no",
               "case weights: refit without weights (or with weights 0 and 1)"), call. = FALSE)
  which(w == 1)
}

# The fit's data sorted as the curve entry points read them, with the
# covariates centred on the fit's means (the scale of its risk scores).
curve_fit_data <- function(fit) {
  if (!inherits(fit, "quorvan_cox"))
    stop("'fit' must be a fit of cox_fit() or ag_fit() (class \"quorvan_cox\")", call. = FALSE)
  rows <- curve_rows(fit)
  iv <- fit_intervals(fit)
  stop_ <- iv$stop[rows]
  start <- iv$start[rows]
  strata <- if (!is.null(fit$strata)) fit$strata[rows]
  n <- length(stop_)
  codes <- stratum_codes(strata, n)
  labels <- if (is.null(strata)) 1L else unique(strata)
  event <- fit$event[rows]
  ord <- single_order(codes, stop_, event)
  x <- sweep(fit$x[rows, , drop = FALSE], 2L, fit$means)[ord, , drop = FALSE]
  # The mean subject: the column means of the rows that take part.
  centre <- if (n < length(fit$weights)) colMeans(fit$x[rows, , drop = FALSE]) else fit$means
  list(n = n, p = ncol(fit$x), start = start[ord], stop = stop_[ord], event = event[ord],
       risk = fit$risk[rows][ord], x = x, codes = codes[ord], labels = labels,
       last = last_of_stratum(codes[ord]), mean_subject = centre)
}

# The distinct event times of each stratum, in block order (the curve rows).
curve_event_times <- function(s) {
  ev <- which(s$event == 1L)
  k <- length(ev)
  # in the sorted order an event row starts a new time unless the event row
  # before it has the same stratum and stop
  first <- ev[c(TRUE, s$codes[ev[-1L]] != s$codes[ev[-k]] | s$stop[ev[-1L]] != s$stop[ev[-k]])[
    seq_len(k)]]
  list(code = s$codes[first], time = s$stop[first])
}

# New covariate sets as a matrix with the fit's columns (as predict() takes them).
curve_newx <- function(fit, newx) {
  p <- length(fit$coefficients)
  if (is.vector(newx) && !is.list(newx) && p != 1L)
    newx <- matrix(newx, 1L, p, dimnames = list(NULL, names(fit$coefficients)))
  m <- if (is.data.frame(newx)) nrow(newx) else NROW(newx)
  check_covariates(newx, m, names(fit$coefficients)[1L])
}

new_curves <- function(time, strata, n_risk, n_event, surv, varhaz, extra) {
  structure(c(list(time = time, strata = strata, n_risk = n_risk, n_event = n_event,
                   surv = surv, varhaz = varhaz, std_err = sqrt(varhaz)), extra),
            class = "quorvan_curves")
}

survival_curves <- function(fit, newx = NULL, newoffset = NULL, type = NULL, variance = NULL) {
  s <- curve_fit_data(fit)
  efron_fit <- fit$ties != "breslow"
  type <- if (is.null(type)) (if (efron_fit) "efron" else "breslow")
          else check_choice(type, c("kalbfleisch-prentice", "breslow", "efron"), "type")
  variance <- if (is.null(variance)) (if (efron_fit) "efron" else "breslow")
              else check_choice(variance, c("greenwood", "breslow", "efron"), "variance")
  if (is.null(newx)) {
    if (!is.null(newoffset)) stop("'newoffset' needs 'newx'", call. = FALSE)
    newx <- matrix(s$mean_subject, 1L, s$p, dimnames = list(NULL, names(fit$coefficients)))
  }
  new_risk <- stats::predict(fit, type = "risk", newx = newx, newoffset = newoffset)
  z <- curve_newx(fit, newx)
  nc <- nrow(z)
  if (nc < 1L) stop("'newx' has no rows: give at least one covariate set", call. = FALSE)
  new_covar <- sweep(z, 2L, fit$means)
  key <- curve_event_times(s)
  N <- length(key$time)
  n <- s$n
  # surv and varhaz sized for the N rows each curve has (the routine writes
  # n_curve x N values)
  r <- .C("agsurv2", n_obs = as.integer(n), n_var = as.integer(s$p),
          response = c(s$start, s$stop, as.double(s$event)), risk = s$risk,
          strata = s$last, surv = double(nc * N), varhaz = double(nc * N),
          covar = s$x, variance = as.double(fit$var),
          curve_type = c(match(type, c("kalbfleisch-prentice", "breslow", "efron")),
                         match(variance, c("greenwood", "breslow", "efron"))),
          work = double(3L * s$p), n_curve = as.integer(nc), new_covar = new_covar,
          new_risk = as.double(new_risk), NAOK = FALSE, PACKAGE = "quorvan")
  if (r$curve_type[1L] != N) stop("internal error: curve rows miscounted", call. = FALSE)
  k <- seq_len(N)
  cols <- list(NULL, if (!is.null(rownames(z))) rownames(z) else as.character(seq_len(nc)))
  new_curves(time = r$response[k], strata = s$labels[key$code], n_risk = r$response[n + k],
             n_event = r$response[2L * n + k],
             surv = matrix(r$surv, N, nc, dimnames = cols),
             varhaz = matrix(r$varhaz, N, nc, dimnames = cols),
             extra = list(type = type, variance = variance, newx = z,
                          new_risk = as.double(new_risk), call = match.call()))
}

path_survival <- function(fit, path_start, path_stop, path_x, path_strata = NULL,
                          path_offset = NULL, ties = NULL) {
  s <- curve_fit_data(fit)
  path_start <- check_numeric(path_start, "path_start")
  np <- length(path_start)
  if (np < 1L) stop("the path needs at least one interval", call. = FALSE)
  path_stop <- check_numeric(path_stop, "path_stop", np)
  if (any(path_start >= path_stop))
    stop("every path interval needs path_start < path_stop (an interval runs backwards or is empty)",
         call. = FALSE)
  if (np > 1L && any(path_start[-1L] < path_stop[-np]))
    stop("the path intervals overlap: each must start at or after the end of the one before",
         call. = FALSE)
  p <- s$p
  if (is.vector(path_x) && !is.list(path_x)) {
    # one value per covariate (the same in every interval), or per interval
    # for a one-covariate fit
    if (length(path_x) != p && !(p == 1L && length(path_x) == np))
      stop(sprintf(paste("a vector 'path_x' holds the %d covariates of every interval (or,",
                         "with one covariate, one value per interval): length %d, not %d"),
                   p, p, length(path_x)), call. = FALSE)
    path_x <- matrix(path_x, np, p, byrow = length(path_x) == p,
                     dimnames = list(NULL, names(fit$coefficients)))
  }
  z <- check_covariates(path_x, np, names(fit$coefficients)[1L])
  if (ncol(z) != p)
    stop(sprintf("'path_x' must have %d columns, not %d", p, ncol(z)), call. = FALSE)
  offset <- if (is.null(path_offset)) rep(0, np)
            else check_numeric(path_offset, "path_offset", np)
  if (is.null(path_strata)) {
    if (!is.null(fit$strata))
      stop("the fit has strata: give 'path_strata', the stratum of each path interval",
           call. = FALSE)
    path_codes <- rep(1L, np)
  } else {
    if (length(path_strata) != np)
      stop(sprintf("'path_strata' must have length %d, not %d", np, length(path_strata)),
           call. = FALSE)
    path_codes <- match(path_strata, s$labels)
    if (anyNA(path_codes))
      stop("'path_strata' holds a stratum the fit does not have: ",
           paste(unique(path_strata[is.na(path_codes)]), collapse = ", "), call. = FALSE)
  }
  method <- if (is.null(ties)) (if (fit$ties == "breslow") 0L else 1L) else tie_code(ties)
  zc <- sweep(z, 2L, fit$means)
  path_risk <- exp(drop(zc %*% fit$coefficients) + offset)
  n <- s$n
  nn <- n * np
  r <- .C("agsurv1", n_obs = as.integer(n), n_var = as.integer(p),
          response = c(s$start, s$stop, as.double(s$event)), risk = s$risk,
          strata = s$last, surv = double(nn), varhaz = double(nn), method = method,
          covar = s$x, work = double(3L * p), variance = as.double(fit$var),
          curve_table = double(3L * nn), n_path = as.integer(np),
          path_time = c(path_start, path_stop), path_covar = zc, path_risk = path_risk,
          path_strata = as.integer(path_codes), NAOK = FALSE, PACKAGE = "quorvan")
  # The rows of each interval: the event times of its stratum inside it.
  key <- curve_event_times(s)
  per <- vapply(seq_len(np), function(j)
    sum(key$code == path_codes[j] & key$time > path_start[j] & key$time <= path_stop[j]),
    integer(1))
  N <- r$method
  if (N != sum(per)) stop("internal error: curve rows miscounted", call. = FALSE)
  k <- seq_len(N)
  interval <- rep(seq_len(np), per)
  new_curves(time = r$curve_table[k], strata = s$labels[path_codes[interval]],
             n_risk = r$curve_table[nn + k], n_event = r$curve_table[2L * nn + k],
             surv = matrix(r$surv[k], N, 1L), varhaz = matrix(r$varhaz[k], N, 1L),
             extra = list(interval = interval, ties = if (method == 1L) "efron" else "breslow",
                          path_risk = path_risk, call = match.call()))
}

print.quorvan_curves <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_no_dots("print", ...)
  nc <- ncol(x$surv)
  cat(sprintf("Predicted survival: %d curve%s, %d row%s each\n", nc, if (nc == 1L) "" else "s",
              length(x$time), if (length(x$time) == 1L) "" else "s"))
  if (!is.null(x$type))
    cat(sprintf("survival: %s; variance: %s\n", x$type, x$variance))
  tab <- data.frame(time = x$time, strata = x$strata, n_risk = x$n_risk, n_event = x$n_event)
  for (j in seq_len(min(nc, 4L))) tab[[paste0("surv", if (nc > 1L) j else "")]] <- x$surv[, j]
  shown <- tab[seq_len(min(10L, nrow(tab))), , drop = FALSE]
  print(shown, digits = digits, row.names = FALSE)
  if (nrow(tab) > nrow(shown)) cat(sprintf("... %d more rows\n", nrow(tab) - nrow(shown)))
  invisible(x)
}
