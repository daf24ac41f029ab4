# Every binding takes its arguments in one order: the data (start, stop,
# event or time, event), the covariates, the fitted risk score, then strata,
# weights, offset, then options; a positional call means what the named one
# does.

test_that("the data, covariate, risk, strata, weight and offset arguments come in one order", {
  order_of <- c("start", "stop", "time", "event", "x", "risk", "strata", "weights", "offset")
  data_first <- c("start", "stop", "time", "event")
  for (name in getNamespaceExports("quorvan")) {
    f <- getExportedValue("quorvan", name)
    if (!is.function(f)) next
    # parse_dates takes date strings, not survival data: its x is no covariate.
    if (name == "parse_dates") next
    args <- names(formals(f))
    known <- args[args %in% order_of]
    if (!length(known)) next
    expect_identical(known, order_of[order_of %in% known], label = name)
    # The known arguments lead, with nothing in between.
    expect_identical(args[seq_along(known)], known, label = name)
    if ("start" %in% args) expect_identical(args[[1L]], "start", label = name)
    expect_true(args[[1L]] %in% data_first, label = name)
  }
})

test_that("positional calls of every binding equal the named calls", {
  d <- small_ag_data(n_subjects = 30, p = 2, n_strata = 2, seed = 21)
  n <- length(d$stop)
  risk <- exp(drop(d$x %*% c(0.3, -0.2)) + d$offset)
  v <- matrix(c(2, 0.3, 0.3, 1), 2)
  calls <- list(
    cox_fit = list(time = d$stop, event = d$event, x = d$x, strata = d$strata,
                   weights = d$weights, offset = d$offset),
    ag_fit = list(start = d$start, stop = d$stop, event = d$event, x = d$x, strata = d$strata,
                  weights = d$weights, offset = d$offset),
    ag_null = list(start = d$start, stop = d$stop, event = d$event, strata = d$strata,
                   weights = d$weights, offset = d$offset),
    martingale_residuals = list(time = d$stop, event = d$event, risk = risk,
                                strata = d$strata, weights = d$weights),
    ag_martingale_residuals = list(start = d$start, stop = d$stop, event = d$event,
                                   risk = risk, strata = d$strata, weights = d$weights),
    score_residuals = list(time = d$stop, event = d$event, x = d$x, risk = risk,
                           strata = d$strata, weights = d$weights),
    ag_score_residuals = list(start = d$start, stop = d$stop, event = d$event, x = d$x,
                              risk = risk, strata = d$strata, weights = d$weights),
    schoenfeld_residuals = list(start = d$start, stop = d$stop, event = d$event, x = d$x,
                                risk = risk, strata = d$strata),
    cox_detail = list(start = d$start, stop = d$stop, event = d$event, x = d$x, risk = risk,
                      strata = d$strata, weights = d$weights),
    wald_test = list(variance = v, beta = c(1, -2)),
    parse_dates = list(x = c("03/04/05", "4 Mar 5", NA), order = "dmy"),
    frailty_fit = list(time = d$stop, event = d$event, x = d$x, strata = d$strata,
                       weights = d$weights, offset = d$offset),
    ag_frailty_fit = list(start = d$start, stop = d$stop, event = d$event, x = d$x,
                          strata = d$strata, weights = d$weights, offset = d$offset))
  # These take a fit object or a set of curves, or build penalty functions.
  takes_fit_or_curves <- c("survival_curves", "path_survival", "expected_survival",
                           "curve_index", "curve_at", "gaussian_penalty", "ridge_penalty")
  expect_setequal(names(calls), setdiff(getNamespaceExports("quorvan"), takes_fit_or_curves))
  drop_call <- function(r) if (is.list(r)) r[setdiff(names(r), "call")] else r
  for (name in names(calls)) {
    f <- getExportedValue("quorvan", name)
    named <- drop_call(do.call(f, calls[[name]]))
    positional <- drop_call(do.call(f, unname(calls[[name]])))
    expect_identical(positional, named, label = name)
    # The strata and weights matter: leaving them out changes the result.
    if (all(c("strata", "weights") %in% names(calls[[name]]))) {
      without <- drop_call(do.call(f, calls[[name]][setdiff(names(calls[[name]]),
                                                            c("strata", "weights"))]))
      expect_false(isTRUE(all.equal(without, named)), label = name)
    }
  }
})

test_that("a stratum vector in the sixth place of cox_detail is taken as the strata", {
  d <- small_ag_data(n_subjects = 30, p = 2, n_strata = 2, seed = 22)
  risk <- exp(drop(d$x %*% c(0.3, -0.2)))
  g <- d$strata
  positional <- cox_detail(d$start, d$stop, d$event, d$x, risk, g)
  expect_identical(positional, cox_detail(d$start, d$stop, d$event, d$x, risk, strata = g))
  expect_false(isTRUE(all.equal(positional,
                                cox_detail(d$start, d$stop, d$event, d$x, risk, weights = g))))
  # Labels that are not numbers cannot pass for weights.
  labels <- c("a", "b")[g]
  for (f in list(function(w) cox_detail(d$start, d$stop, d$event, d$x, risk, weights = w),
                 function(w) cox_fit(d$stop, d$event, d$x, weights = w),
                 function(w) martingale_residuals(d$stop, d$event, risk, weights = w)))
    expect_error(f(labels), "'weights' must be a numeric vector")
})
