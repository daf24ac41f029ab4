#' Expected survival of a cohort under a Cox model fitted without strata
#' (entry point agsurv3).
#'
#' fit: a "quorvan_cox" fit without strata and with unit case weights (the
#' hazard steps of agsurv3 carry no weights: a weighted fit stops; rows of
#' weight 0 are absent and left out). newx: the cohort's covariates (matrix
#' or data frame with the fit's columns, or a vector: one value per subject
#' for a one-covariate fit, otherwise one subject); default the fit's own x
#' (its rows of weight 1). group: group labels of the subjects (any
#' atomic labels, no NA; default one group); the curves come per label, in
#' sorted label order. follow_up: each subject's end of follow-up (no NA; Inf,
#' the default, for unlimited; one value for all). rule: "cohort" or
#' "conditional". method: "efron", "breslow" or "kalbfleisch-prentice"; by
#' default the fit's ties ("exact" gives "kalbfleisch-prentice"). variance:
#' TRUE for the variance of every group's curve.
#'
#' Returns an object of class c("quorvan_expected", "quorvan_curves"): time,
#' strata (1), n_risk, n_event (one per event time of the fit), surv (T x G:
#' each group's curve, the running product of its factors), factor (T x G, the
#' factors), group_size (T x G), groups (the labels, the column names),
#' varhaz (T x G variance of each curve) and std_err (its square root) with
#' variance = TRUE, NULL otherwise; rule, method.
expected_survival <- function(fit, newx = NULL, group = NULL, follow_up = NULL,
                              rule = c("cohort", "conditional"),
                              method = c("efron", "breslow", "kalbfleisch-prentice"),
                              variance = FALSE) {
  if (!inherits(fit, "quorvan_cox"))
    stop("'fit' must be a Cox fit (class \"quorvan_cox\") from cox_fit() or ag_fit()",
         call. = FALSE)
  if (!is.null(fit$strata))
    stop("expected_survival() needs a fit without strata: the expected survival of a ",
         "cohort is defined for a single baseline hazard", call. = FALSE)
  if (any(fit$weights != 1 & fit$weights != 0))
    stop("expected_survival() needs a fit with unit case weights (or weights 0 for rows ",
         "left out): its hazard steps carry no weights", call. = FALSE)
  rows <- which(fit$weights == 1)
  rule <- check_choice(rule, c("cohort", "conditional"), "rule")
  methods <- c("efron", "breslow", "kalbfleisch-prentice")
  method <- if (missing(method))
    switch(fit$ties, breslow = "breslow", exact = "kalbfleisch-prentice", "efron")
  else check_choice(method, methods, "method")
  if (!is.logical(variance) || length(variance) != 1L || is.na(variance))
    stop("'variance' must be TRUE or FALSE", call. = FALSE)

  beta <- fit$coefficients
  p <- length(beta)
  if (!all(is.finite(beta)))
    stop("the fit's coefficients are not all finite", call. = FALSE)
  z <- if (is.null(newx)) unname(fit$x[rows, , drop = FALSE])
       else unname(new_covariates(fit, newx))
  n_subj <- nrow(z)
  if (n_subj < 1L) stop("the cohort needs at least one subject", call. = FALSE)
  if (is.null(group)) group <- rep(1L, n_subj)
  if (!is.atomic(group) || length(group) != n_subj)
    stop(sprintf("'group' must have one label per subject (%d), not %d", n_subj,
                 length(group)), call. = FALSE)
  if (anyNA(group)) stop("'group' contains NA", call. = FALSE)
  if (is.null(follow_up)) follow_up <- Inf
  follow_up <- check_numeric(follow_up, "follow_up", finite = FALSE)
  if (length(follow_up) == 1L) follow_up <- rep(follow_up, n_subj)
  if (length(follow_up) != n_subj)
    stop(sprintf("'follow_up' must have length 1 or %d, not %d", n_subj, length(follow_up)),
         call. = FALSE)

  # The fitted rows by ascending stop, events first at equal stop.
  n <- length(rows)
  iv <- fit_intervals(fit)
  stop_time <- iv$stop[rows]
  start <- iv$start[rows]
  event <- fit$event[rows]
  risk <- fit$risk[rows]
  x <- fit$x[rows, , drop = FALSE]
  ord <- single_order(rep(1L, n), stop_time, event)
  n_times <- length(unique(stop_time[event == 1L]))

  # The subjects in group order.
  labels <- sort(unique(group))
  code <- match(group, labels)
  by_group <- order(code, method = "radix")
  G <- length(labels)
  V <- if (p) unname(fit$var) else double(0)
  estimator_code <- c("kalbfleisch-prentice" = 1L, breslow = 2L, efron = 3L)

  res <- .C("agsurv3", n_subj = as.integer(n_subj), n_var = as.integer(p),
            n_group = as.integer(G), n_event_times = as.integer(n_times),
            want_variance = as.integer(variance), risk = as.double(risk[ord]),
            follow_up = follow_up[by_group],
            subj_data = c(code[by_group] - 1, z[by_group, , drop = FALSE]),
            beta = as.double(beta), variance = as.double(V), means = as.double(fit$means),
            n_obs = as.integer(n), response = c(start[ord], stop_time[ord], as.double(event[ord])),
            covar = as.double(x[ord, , drop = FALSE]),
            surv = double(n_times * G), varhaz = double(n_times * G),
            group_size = double(n_times * G),
            expect_method = 10L * (rule == "conditional") + estimator_code[[method]],
            NAOK = TRUE, PACKAGE = "quorvan")

  k <- seq_len(n_times)
  cols <- list(NULL, as.character(labels))
  factor <- matrix(res$surv, n_times, G, dimnames = cols)
  surv <- apply(factor, 2L, cumprod)
  dim(surv) <- c(n_times, G)
  dimnames(surv) <- cols
  varhaz <- if (variance) matrix(res$varhaz, n_times, G, dimnames = cols)
  out <- list(time = res$response[k], strata = rep(1L, n_times),
              n_risk = res$response[n + k], n_event = res$response[2L * n + k],
              surv = surv, factor = factor,
              group_size = matrix(res$group_size, n_times, G, dimnames = cols),
              groups = labels, varhaz = varhaz, std_err = if (variance) sqrt(varhaz),
              rule = rule, method = method)
  class(out) <- c("quorvan_expected", "quorvan_curves")
  out
}
