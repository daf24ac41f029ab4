# The "quorvan_cox" object of cox_fit() and ag_fit(): the risk scores it
# keeps, its methods, and how a fit reports inputs it cannot fit and fits that
# did not end well.

rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))

# Either layout with three covariates, strata, weights and offsets.
fit_layout <- function(layout, ties, weighted, ...) {
  if (layout == "right") {
    d <- small_cox_data(n = 60, p = 3, n_strata = 2, seed = 31)
    w <- if (weighted) d$weights else rep(1, length(d$time))
    fit <- cox_fit(d$time, d$event, d$x, d$strata, w, d$offset, ties = ties, ...)
  } else {
    d <- small_ag_data(n_subjects = 35, p = 3, n_strata = 2, seed = 31)
    w <- if (weighted) d$weights else rep(1, length(d$stop))
    fit <- ag_fit(d$start, d$stop, d$event, d$x, d$strata, w, d$offset, ties = ties, ...)
  }
  d$weights <- w
  list(d = d, fit = fit)
}

leukemia <- function() {
  leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                   comment.char = "#")
  leuk$trt <- as.numeric(leuk$group == "6-MP")
  leuk
}

test_that("residuals of a fit use its risk scores: score sums, martingale sums, Schoenfeld sums", {
  cases <- expand.grid(layout = c("right", "counting"), ties = c("efron", "breslow"),
                       weighted = c(TRUE, FALSE), at = c("converged", "start"),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- paste(cs, collapse = " ")
    extra <- if (cs$at == "start") list(init = c(0.4, -0.3, 0.2), max_iter = 0L) else list()
    r <- do.call(fit_layout, c(list(cs$layout, cs$ties, cs$weighted), extra))
    d <- r$d; fit <- r$fit; w <- d$weights
    # The risk score from the raw linear predictor, written independently.
    b <- fit$coefficients
    expect_lt(rel_err(fit$linear.predictors,
                      drop(d$x %*% b) - sum(fit$means * b) + d$offset), 1e-12, label = label)
    # Exactly the documented formula, whatever the rows' order.
    expect_identical(fit$linear.predictors, drop(sweep(d$x, 2, fit$means) %*% b) + d$offset,
                     label = label)
    expect_identical(fit$risk, exp(fit$linear.predictors), label = label)
    expect_identical(predict(fit), fit$linear.predictors, label = label)
    expect_identical(predict(fit, type = "risk"), fit$risk, label = label)

    score <- residuals(fit, "score")
    expect_identical(dim(score), dim(d$x), label = label)
    expect_lt(max(abs(colSums(w * score) - fit$score)), 1e-9, label = label)
    if (cs$at == "converged") expect_lt(max(abs(colSums(w * score))), 1e-6, label = label)
    else expect_gt(max(abs(fit$score)), 0.1, label = label)

    mart <- residuals(fit, "martingale")
    expect_identical(mart, residuals(fit), label = label)
    sums <- tapply(w * mart, d$strata, sum)
    expect_lt(max(abs(sums)), 1e-12 * sum(w * d$event), label = label)
    expect_lt(rel_err(colSums(d$x * (w * mart)), unname(fit$score)), 1e-9, label = label)

    # Weighted Schoenfeld residuals of the events add up to the score too.
    sch <- residuals(fit, "schoenfeld")
    rows <- attr(sch, "row")
    expect_identical(rows, which(d$event == 1 & w > 0), label = label)
    stop_time <- if (cs$layout == "right") d$time else d$stop
    expect_identical(attr(sch, "time"), as.double(stop_time[rows]), label = label)
    expect_lt(max(abs(colSums(w[rows] * sch) - fit$score)), 1e-9, label = label)
  }
})

test_that("residuals of a fit equal the residual bindings at the raw linear predictor", {
  # Within a stratum a common factor of the risk scores changes nothing, so
  # exp(x b + offset) must give the fit's residuals.
  for (layout in c("right", "counting")) for (ties in c("efron", "breslow")) {
    r <- fit_layout(layout, ties, TRUE)
    d <- r$d; fit <- r$fit
    raw <- exp(drop(d$x %*% fit$coefficients) + d$offset)
    label <- paste(layout, ties)
    if (layout == "right") {
      mart <- martingale_residuals(d$time, d$event, raw, d$strata, d$weights, ties)
      score <- score_residuals(d$time, d$event, d$x, raw, d$strata, d$weights, ties)
    } else {
      mart <- ag_martingale_residuals(d$start, d$stop, d$event, raw, d$strata, d$weights, ties)
      score <- ag_score_residuals(d$start, d$stop, d$event, d$x, raw, d$strata, d$weights, ties)
    }
    expect_lt(rel_err(residuals(fit, "martingale"), mart), 1e-10, label = label)
    expect_lt(rel_err(residuals(fit, "score"), score), 1e-10, label = label)
  }
})

test_that("predict takes new covariates and refuses arguments it does not know", {
  r <- fit_layout("right", "efron", TRUE)
  d <- r$d; fit <- r$fit
  b <- fit$coefficients
  expect_equal(predict(fit, newx = d$x, newoffset = d$offset), fit$linear.predictors,
               tolerance = 1e-14)
  newx <- cbind(x1 = c(0, 1), x2 = c(2, -1), x3 = c(0.5, 0.5))
  want <- drop(newx %*% b) - sum(fit$means * b) + c(0.1, 0)
  expect_equal(predict(fit, newx = newx, newoffset = c(0.1, 0)), want, tolerance = 1e-14)
  expect_equal(predict(fit, "risk", newx = as.data.frame(newx)), exp(want - c(0.1, 0)),
               tolerance = 1e-14)
  expect_equal(predict(fit, newx = newx[1, ]), want[1] - 0.1, tolerance = 1e-14)
  one <- cox_fit(d$time, d$event, d$x[, 1])
  expect_equal(predict(one, newx = c(0, 1, 2)), (c(0, 1, 2) - one$means) * coef(one),
               tolerance = 1e-14)
  cases <- list(
    list(quote(predict(fit, newx = newx[, 1:2])), "'newx' must have 3 columns, not 2"),
    list(quote(predict(fit, newx = newx[, c(2, 1, 3)])), "the columns of 'newx' must be"),
    list(quote(predict(fit, newoffset = 1)), "'newoffset' needs 'newx'"),
    # a vector is one observation: not read column by column, not recycled
    list(quote(predict(fit, newx = c(1, 10, 0, 12))), "must have length 3, not 4"),
    list(quote(predict(fit, newx = c(1, 10))), "must have length 3, not 2"),
    list(quote(predict(fit, newx = newx, newoffset = 1)), "'newoffset' must have length 2"),
    list(quote(predict(fit, newdata = newx)), "predict() takes no further argument: got 'newdata'"),
    list(quote(predict(fit, "lp", newx, NULL, 3)), "got (unnamed)"),
    list(quote(residuals(fit, "score", weights = 1)), "residuals() takes no further argument"),
    list(quote(predict(fit, as.data.frame(newx))),
         "'type' should be one of \"lp\", \"risk\"; got a data.frame of length 3"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, label = deparse(cs[[1]]))
})

test_that("print and summary show the coefficient table, the three tests, n and events", {
  r <- fit_layout("right", "efron", TRUE)
  d <- r$d; fit <- r$fit
  b <- unname(fit$coefficients)
  se <- unname(sqrt(diag(fit$var)))
  wald <- sum(b * solve(fit$var, b))
  lr <- 2 * (fit$loglik[2] - fit$loglik[1])
  out <- capture.output(print(fit))
  expect_true(any(grepl("coef +exp\\(coef\\) +se\\(coef\\) +z +p", out)))
  for (nm in c("x1", "x2", "x3")) expect_true(any(grepl(paste0("^", nm, " "), out)), label = nm)
  stat_of <- function(lines, what) {
    line <- grep(what, lines, value = TRUE)
    expect_length(line, 1L)
    expect_match(line, "on 3 df, p = ")
    as.numeric(sub(".*= *([-0-9.e+]+) on.*", "\\1", line))
  }
  expect_equal(stat_of(out, "^Likelihood ratio test"), lr, tolerance = 1e-3)
  expect_equal(stat_of(out, "^Score \\(log-rank\\) test"), fit$score_test, tolerance = 1e-3)
  expect_equal(stat_of(out, "^Wald test"), wald, tolerance = 1e-3)
  expect_true(any(out == sprintf("n = %d, number of events = %d", length(d$time),
                                 sum(d$event))))

  s <- summary(fit)
  expect_s3_class(s, "summary.quorvan_cox")
  z <- b / se
  expect_equal(unname(s$coefficients[, "z"]), z, tolerance = 1e-12)
  expect_equal(unname(s$coefficients[, "Pr(>|z|)"]), 2 * pnorm(-abs(z)), tolerance = 1e-12)
  q <- qnorm(0.975)
  expect_equal(unname(s$conf.int[, c("lower .95", "upper .95")]),
               cbind(exp(b - q * se), exp(b + q * se)), tolerance = 1e-12)
  expect_equal(unname(summary(fit, conf.int = 0.9)$conf.int[, "upper .9"]),
               exp(b + qnorm(0.95) * se), tolerance = 1e-12)
  # Three degrees of freedom: P(chi2_3 > s) = 2 pnorm(-sqrt(s)) + sqrt(2 s / pi) exp(-s / 2).
  p3 <- function(s) 2 * pnorm(-sqrt(s)) + sqrt(2 * s / pi) * exp(-s / 2)
  stats <- c(lr, fit$score_test, wald)
  expect_equal(unname(s$tests[, "statistic"]), stats, tolerance = 1e-10)
  expect_identical(unname(s$tests[, "df"]), c(3, 3, 3))
  expect_equal(unname(s$tests[, "p"]), p3(stats), tolerance = 1e-10)
  expect_identical(c(s$n, s$n_event, s$iterations), c(60L, sum(d$event), fit$iter))
  expect_true(s$converged)
  sout <- capture.output(print(s))
  expect_true(any(grepl("exp\\(coef\\) +exp\\(-coef\\) +lower .95 +upper .95", sout)))
  expect_true(any(grepl("converged after [0-9]+ iterations", sout)))
  expect_true(any(grepl("^Wald test", sout)))
})

test_that("the three tests all test the start values", {
  leuk <- leukemia()
  for (init in c(0, -1.5, 0.7)) {
    fit <- cox_fit(leuk$weeks, leuk$relapse, leuk$trt, init = init)
    tests <- summary(fit)$tests
    b <- coef(fit)
    # Wald against the start value, on the scale of the likelihood-ratio test.
    expect_equal(tests["Wald", "statistic"], unname((b - init)^2 / fit$var[1, 1]),
                 tolerance = 1e-12, label = paste("init", init))
    lr <- 2 * (fit$loglik[2] - fit$loglik[1])
    expect_equal(tests["Likelihood ratio", "statistic"], lr, tolerance = 1e-12)
    # The three agree to first order near the start value, and none is large
    # when the start value is close to the estimate.
    if (init == -1.5) expect_lt(max(tests[, "statistic"]), 1)
  }
})

test_that("coef, vcov, logLik, nobs and confint", {
  r <- fit_layout("counting", "breslow", TRUE)
  d <- r$d; fit <- r$fit
  expect_identical(coef(fit), fit$coefficients)
  expect_identical(vcov(fit), fit$var)
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_identical(as.numeric(ll), fit$loglik[2])
  expect_identical(attr(ll, "df"), 3L)
  expect_identical(attr(ll, "nobs"), length(d$stop))
  expect_equal(AIC(fit), -2 * fit$loglik[2] + 6, tolerance = 1e-14)

  b <- fit$coefficients
  se <- sqrt(diag(fit$var))
  for (level in c(0.95, 0.9)) {
    ci <- confint(fit, level = level)
    q <- qnorm(1 - (1 - level) / 2)
    expect_equal(unname(ci), unname(cbind(b - q * se, b + q * se)), tolerance = 1e-12)
    expect_identical(rownames(ci), names(b))
  }
  expect_identical(colnames(confint(fit)), c("2.5 %", "97.5 %"))
  expect_identical(colnames(confint(fit, level = 0.9)), c("5 %", "95 %"))
  expect_identical(confint(fit, "x2"), confint(fit, 2))
  expect_identical(dim(confint(fit, c("x1", "x3"))), c(2L, 2L))
  expect_error(confint(fit, "age"), "'parm' must name or index")
  expect_error(confint(fit, level = 1.5), "'level' must be below 1")

  # Zero weights: the rows count in n, not in nobs.
  w <- d$weights
  w[c(2, 5, 9)] <- 0
  zero <- ag_fit(d$start, d$stop, d$event, d$x, d$strata, w, d$offset)
  expect_identical(nobs(zero), length(d$stop) - 3L)
  expect_identical(zero$n, length(d$stop))
  expect_identical(attr(logLik(zero), "nobs"), length(d$stop) - 3L)
  expect_identical(zero$n_event, sum(d$event == 1 & w > 0))
})

test_that("a dropped coefficient has no degree of freedom and no standard error", {
  d <- small_cox_data(n = 60, p = 2, n_strata = 1, seed = 32)
  x <- cbind(d$x, both = d$x[, 1] + d$x[, 2])
  fit <- cox_fit(d$time, d$event, x)
  expect_identical(names(coef(fit)), c("x1", "x2", "both"))
  expect_identical(unname(diag(fit$var)[3]), 0)
  expect_identical(attr(logLik(fit), "df"), 2L)
  expect_identical(unname(summary(fit)$tests[, "df"]), c(2, 2, 2))
  expect_true(is.na(confint(fit)["both", 1]))
  expect_false(anyNA(confint(fit)[1:2, ]))
  out <- capture.output(print(fit))
  expect_match(grep("^both ", out, value = TRUE), "NA")
  # The two kept coefficients are those of the fit without the repeated column.
  expect_lt(rel_err(fit$coefficients[1:2], cox_fit(d$time, d$event, d$x)$coefficients), 1e-8)
})

test_that("cox_fit with exact ties maximises the exact partial likelihood", {
  set.seed(33)
  n <- 24
  time <- sample(1:8, n, replace = TRUE)
  event <- rbinom(n, 1, 0.7)
  x <- cbind(a = round(rnorm(n), 2), b = rbinom(n, 1, 0.5))
  strata <- rep(1:2, length.out = n)
  offset <- round(rnorm(n, sd = 0.2), 2)
  fit <- cox_fit(time, event, x, strata, offset = offset, ties = "exact")
  start <- rep(0, n)
  ll <- function(b) exact_loglik(start, time, event, x, b, strata, offset)
  expect_true(fit$converged)
  expect_identical(fit$ties, "exact")
  expect_lt(abs(fit$loglik[2] - ll(fit$coefficients)), 1e-10)
  expect_lt(abs(fit$loglik[1] - ll(c(0, 0))), 1e-10)
  expect_lt(max(abs(fd_gradient(ll, unname(fit$coefficients)))), 1e-6)
  expect_lt(rel_err(solve(fit$var), -fd_hessian(ll, unname(fit$coefficients))), 1e-5)
  ag <- ag_fit(start, time, event, x, strata, offset = offset, ties = "exact")
  expect_lt(rel_err(fit$coefficients, ag$coefficients), 1e-12)
  expect_identical(fit$term_sum, 0)
  # Differs from the approximations, as tied times must make it.
  expect_gt(max(abs(fit$coefficients - cox_fit(time, event, x, strata, offset = offset,
                                                 ties = "breslow")$coefficients)), 1e-3)
  expect_error(cox_fit(time, event, x, weights = rep(2, n), ties = "exact"),
               "case weights are not supported with exact ties")
  expect_error(cox_fit(time, event, x, term_value = rep(1, n), ties = "exact"),
               "not available with exact ties")
  # Residuals need untied event times, where every tie handling agrees.
  expect_error(residuals(fit), "only without tied event times")
  untied <- seq_len(n) + 0.5
  exact <- cox_fit(untied, event, x, ties = "exact")
  breslow <- cox_fit(untied, event, x, ties = "breslow")
  expect_lt(rel_err(exact$coefficients, breslow$coefficients), 1e-8)
  for (type in c("martingale", "score", "schoenfeld"))
    expect_lt(rel_err(residuals(exact, type), residuals(breslow, type)), 1e-7, label = type)
})

test_that("fits that cannot be made stop with a clear message", {
  t <- c(1, 2, 3, 4); e <- c(1, 0, 1, 0); x <- cbind(a = c(1, 2, 4, 3)); s <- c(0, 0, 0, 0)
  cases <- list(
    list(quote(cox_fit(t, c(0, 0, 0, 0), x)), "no events with positive weight"),
    list(quote(cox_fit(t, e, x, weights = c(0, 1, 0, 1))), "no events with positive weight"),
    list(quote(cox_fit(t, e, x, weights = c(0, 0, 0, 0))), "every case weight is zero"),
    list(quote(cox_fit(t, c(0, 0, 0, 0), x, ties = "exact")), "no events with positive weight"),
    list(quote(ag_fit(s, t, c(0, 0, 0, 0), x)), "no events with positive weight"),
    list(quote(ag_fit(s, t, e, x, weights = c(0, 0, 0, 0))), "every case weight is zero"),
    list(quote(ag_fit(s, t, e, x, weights = c(0, 2, 0, 1), algorithm = "single_order")),
         "no events with positive weight"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})

test_that("options that are not allowed are named with the allowed values", {
  t <- c(1, 2, 3, 4); e <- c(1, 0, 1, 1); x <- cbind(a = c(1, 2, 4, 3)); s <- c(0, 0, 0, 0)
  fit <- cox_fit(t, e, x)
  r <- rep(1, 4)
  cases <- list(
    list(quote(cox_fit(t, e, x, ties = "exactly")),
         "'ties' should be one of \"efron\", \"breslow\", \"exact\"; got \"exactly\""),
    list(quote(ag_fit(s, t, e, x, ties = "none")),
         "'ties' should be one of \"efron\", \"breslow\", \"exact\""),
    list(quote(ag_fit(s, t, e, x, algorithm = "fast")),
         "'algorithm' should be one of \"two_orders\", \"single_order\""),
    list(quote(ag_null(s, t, e, ties = "exact")), "'ties' should be one of \"efron\", \"breslow\""),
    list(quote(martingale_residuals(t, e, r, ties = c("efron", "breslow", "x"))),
         "'ties' should be one of \"efron\", \"breslow\""),
    list(quote(schoenfeld_residuals(s, t, e, x, r, ties = 1)),
         "'ties' should be one of \"efron\", \"breslow\"; got 1"),
    list(quote(predict(fit, type = "response")), "'type' should be one of \"lp\", \"risk\""),
    list(quote(residuals(fit, type = "deviance")),
         "'type' should be one of \"martingale\", \"score\", \"schoenfeld\""))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, label = deparse(cs[[1]]))
  # Unambiguous abbreviations still select a value.
  expect_identical(cox_fit(t, e, x, ties = "bres")$ties, "breslow")
})

test_that("logical covariates count as 0/1, as vectors and matrices", {
  leuk <- leukemia()
  treated <- leuk$group == "6-MP"
  by_number <- cox_fit(leuk$weeks, leuk$relapse, as.numeric(treated))
  expect_equal(unname(coef(cox_fit(leuk$weeks, leuk$relapse, treated))),
               unname(coef(by_number)), tolerance = 1e-15)
  expect_identical(names(coef(cox_fit(leuk$weeks, leuk$relapse, treated))), "treated")
  expect_equal(unname(coef(cox_fit(leuk$weeks, leuk$relapse, cbind(trt = treated)))),
               unname(coef(by_number)), tolerance = 1e-15)
})

test_that("covariates: factors point to model.matrix(), names come from the caller", {
  leuk <- leukemia()
  t <- leuk$weeks; e <- leuk$relapse
  expect_error(cox_fit(t, e, data.frame(trt = leuk$trt, g = factor(leuk$group))),
               "'x' has a factor column 'g': expand it with model.matrix() first", fixed = TRUE)
  expect_error(cox_fit(t, e, data.frame(group = leuk$group)),
               "'x' has a non-numeric column 'group': expand it with model.matrix() first",
               fixed = TRUE)
  expect_error(ag_fit(rep(0, 42), t, e, factor(leuk$group)), "model.matrix()", fixed = TRUE)
  expect_error(cox_fit(t, e, leuk$group), "model.matrix()", fixed = TRUE)
  frame <- cox_fit(t, e, data.frame(trt = leuk$trt, wk = t %% 3))
  expect_identical(names(coef(frame)), c("trt", "wk"))
  expect_lt(rel_err(coef(frame), coef(cox_fit(t, e, cbind(leuk$trt, t %% 3)))), 1e-14)

  age <- leuk$trt
  cases <- list(
    list(names(coef(cox_fit(t, e, age))), "age"),
    list(names(coef(ag_fit(rep(0, 42), t, e, age))), "age"),
    list(names(coef(cox_fit(t, e, leuk$trt))), "leuk$trt"),
    list(names(coef(cox_fit(t, e, cbind(age, wk = t %% 3)))), c("age", "wk")),
    list(names(coef(cox_fit(t, e, cbind(leuk$trt, t %% 3)))), c("x1", "x2")),
    list(colnames(score_residuals(t, e, age, rep(1, 42))), "age"),
    list(colnames(ag_score_residuals(rep(0, 42), t, e, age, rep(1, 42))), "age"),
    list(colnames(schoenfeld_residuals(rep(0, 42), t, e, age, rep(1, 42))$residuals), "age"),
    list(colnames(cox_detail(rep(0, 42), t, e, age, rep(1, 42))$means), "age"),
    # Values passed by do.call() carry no expression.
    list(names(coef(do.call(cox_fit, list(t, e, age)))), "x"))
  for (cs in cases) expect_identical(cs[[1]], cs[[2]])
})

test_that("a covariate that separates events from censorings warns that it runs off", {
  set.seed(3)
  n <- 40
  time <- sample(1:20, n, replace = TRUE)
  event <- rbinom(n, 1, 0.6)
  s <- as.numeric(event == 1)  # every event has s = 1, every censoring s = 0
  z <- round(rnorm(n), 2)
  cases <- list(
    list(x = cbind(s = s), infinite = "s"),
    list(x = cbind(s = s, z = z), infinite = "s"),
    # s - 0.3 z separates: both coefficients run off along that direction.
    list(x = cbind(s = s + 0.3 * z, z = z), infinite = c("s", "z")))
  for (cs in cases) {
    label <- paste(colnames(cs$x), collapse = " ")
    pattern <- paste0("monotone likelihood.*", paste0("'", cs$infinite, "'", collapse = ", "))
    expect_warning(fit <- cox_fit(time, event, cs$x),
                   paste0(paste0("'", cs$infinite, "'", collapse = ", "),
                          " grows? in size \\(monotone likelihood\\)"), label = label)
    expect_identical(fit$infinite, cs$infinite, label = label)
    expect_gt(min(abs(fit$coefficients[cs$infinite])), 5, label = label)
    expect_warning(ag <- ag_fit(rep(0, n), time, event, cs$x, ties = "breslow"),
                   "monotone likelihood", label = label)
    expect_identical(ag$infinite, cs$infinite, label = label)
    expect_true(any(grepl("may be infinite", capture.output(print(fit)))), label = label)
  }
})

test_that("steps whose risk scores overflow are halved: the fit stays finite", {
  # Events hold the largest covariate value of every risk set, spread over a
  # wide range: the coefficient runs off, and exp() overflows on the way. The
  # trial points that overflow are halved, so every iteration stays finite.
  set.seed(1)
  n <- 20
  time <- sample(1:30, n, replace = TRUE)
  event <- rbinom(n, 1, 0.5)
  x <- ifelse(event == 1, 100 - time, -round(runif(n), 2))
  for (layout in c("right", "counting")) {
    msgs <- character(0)
    fit <- withCallingHandlers(
      if (layout == "right") cox_fit(time, event, x) else ag_fit(rep(0, n), time, event, x),
      warning = function(w) {
        msgs <<- c(msgs, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_length(msgs, 2L)
    expect_match(msgs[1], "iteration limit reached \\(max_iter = 20\\)")
    expect_match(msgs[2], "coefficient 'x' grows in size \\(monotone likelihood\\)")
    expect_false(fit$converged, label = layout)
    expect_identical(fit$infinite, "x", label = layout)
    expect_true(all(is.finite(c(fit$coefficients, fit$var, fit$loglik, fit$risk))))
    # The supremum: every event time but one has its event alone at the top
    # of the risk set, and the one tie between two events gives log(1/2).
    expect_lt(abs(fit$loglik[2] + log(2)), 1e-3, label = layout)
  }
  # The entry point itself is finite at every iteration limit.
  o <- order(time)
  direct <- function(max_iter) peer_coxfit_call(time[o], event[o], cbind(x[o]),
                                                replace(integer(n), n, 1L), ties = "efron",
                                                max_iter = max_iter)
  for (k in c(1L, 5L, 10L, 40L)) {
    d <- direct(k)
    expect_true(all(is.finite(c(d$beta, d$loglik, d$variance, d$score))), label = k)
  }
  expect_error(cox_fit(time, event, x, init = 1e6),
               "not finite at the start values")
})

test_that("a fit whose results are not finite returns its last finite iteration and says so", {
  # The last resort of the binding, when the entry point returns results that
  # are not finite: here a run that breaks from iteration 3 on.
  time <- c(1, 2, 3, 4, 5, 6)
  event <- c(1, 0, 1, 1, 0, 1)
  x <- c(0.5, -1, 2, 0.3, 1.5, -0.7)
  ref <- cox_fit(time, event, x)
  expect_gt(ref$iterations, 3L)
  a <- quorvan:::fit_inputs(6L, event, x, NULL, NULL, NULL, 20L, 1e-9, 1e-9)
  run <- function(init, max_iter) {
    fit <- unclass(suppressWarnings(cox_fit(time, event, x, init = init,
                                            max_iter = min(max_iter, 2L))))
    if (max_iter > 2L) fit$coefficients[] <- NaN
    fit[c("coefficients", "var", "loglik", "score", "score_test", "means", "iter", "flag",
          "rank", "ties")]
  }
  msgs <- character(0)
  fit <- withCallingHandlers(
    quorvan:::new_cox_fit(run, a, "efron", quote(f()), "right_censored",
                          list(time = time, strata = NULL)),
    warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_length(msgs, 1L)
  expect_match(msgs, "overflowed at iteration 3 .* those of iteration 2")
  expect_false(fit$converged)
  expect_equal(coef(fit), coef(suppressWarnings(cox_fit(time, event, x, max_iter = 2L))),
               tolerance = 1e-15)
  # Not finite at the start values: an error.
  broken <- function(init, max_iter) {
    fit <- run(init, max_iter)
    fit$loglik[] <- NaN
    fit
  }
  expect_error(quorvan:::new_cox_fit(broken, a, "efron", quote(f()), "right_censored",
                                     list(time = time, strata = NULL)),
               "not finite at the start values")
})

test_that("ordinary data, strong finite effects included, fit without a warning", {
  leuk <- leukemia()
  for (ties in c("efron", "breslow", "exact")) {
    expect_no_warning(fit <- cox_fit(leuk$weeks, leuk$relapse, leuk$trt, ties = ties))
    expect_identical(fit$infinite, character(0))
    expect_true(fit$converged)
    expect_no_warning(ag <- ag_fit(rep(0, 42), leuk$weeks, leuk$relapse, leuk$trt,
                                   strata = NULL, ties = ties))
    expect_lt(rel_err(ag$coefficients, fit$coefficients), 1e-10)
  }
  # A hazard ratio of e^4 per standard deviation, with censoring.
  set.seed(34)
  n <- 300
  x <- rnorm(n)
  time <- round(rexp(n, exp(4 * x)) * 1000) + 1
  cens <- round(rexp(n, 0.5) * 1000) + 1
  fit <- expect_no_warning(cox_fit(pmin(time, cens), as.numeric(time <= cens), x))
  expect_gt(abs(fit$coefficients[["x"]]), 3)
  expect_lt(abs(fit$coefficients[["x"]] - 4), 1)
})

test_that("the iteration limit warns, and a halving at the last iteration still converges", {
  leuk <- leukemia()
  expect_warning(short <- cox_fit(leuk$weeks, leuk$relapse, leuk$trt, max_iter = 2L),
                 "iteration limit reached \\(max_iter = 2\\)")
  expect_false(short$converged)
  expect_identical(short$flag, 1000L)
  expect_true(any(grepl("did not converge", capture.output(print(short)))))
  expect_no_warning(at_start <- cox_fit(leuk$weeks, leuk$relapse, leuk$trt, max_iter = 0L))
  expect_false(at_start$converged)
  # One event, last of all: the log partial likelihood is 0 whatever the
  # coefficients, and the relative test can never be met.
  for (x in list(NULL, cbind(a = c(1, 2, 3, 1, 2, 3))))
    expect_warning(alone <- cox_fit(1:6, c(0, 0, 0, 0, 0, 1), x),
                   "every event is alone in its risk set")
  expect_false(alone$converged)
  expect_identical(attr(logLik(alone), "df"), 0L)

  # This fit halves its step and converges on the iteration after, which the
  # entry point reports as flag 1000 like a limit.
  x <- cbind(c(0.4, 0.6, 0.6, 1.6, 0.1, 1.9, 1.6, -1.6, 0.7, -0.2, -0.1, 0))
  event <- c(1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1)
  run <- function(max_iter) cox_fit(1:12, event, x, ties = "breslow", init = 3,
                                    max_iter = max_iter, eps = 0.01)
  free <- run(30L)
  k <- free$iter
  expect_identical(free$flag, 1000L)
  expect_lt(k, 30L)
  expect_true(free$converged)
  expect_no_warning(exact_limit <- run(k))
  expect_true(exact_limit$converged)
  expect_identical(exact_limit$coefficients, free$coefficients)
  expect_warning(one_less <- run(k - 1L), "iteration limit reached")
  expect_false(one_less$converged)
})

test_that("the fit keeps its data in the caller's order, and its layout", {
  r <- fit_layout("counting", "efron", TRUE, algorithm = "single_order")
  d <- r$d; fit <- r$fit
  expect_s3_class(fit, "quorvan_cox")
  expect_identical(fit$layout, "counting_process")
  expect_identical(fit$algorithm, "single_order")
  expect_identical(fit$start, as.double(d$start))
  expect_identical(fit$stop, as.double(d$stop))
  expect_identical(fit$x, d$x)
  expect_identical(fit$strata, d$strata)
  expect_identical(fit$offset, d$offset)
  expect_identical(fit$iterations, fit$iter)
  expect_identical(fit$rank, fit$flag)
  right <- fit_layout("right", "efron", FALSE)$fit
  expect_identical(right$layout, "right_censored")
  expect_null(right$start)
  expect_identical(right$weights, rep(1, 60))
})

test_that("linear predictors and risk scores carry the row names of the caller's rows", {
  # Rows out of time order and named: the sorted fits work in another order,
  # but each value and its name belong to the caller's row.
  set.seed(41)
  n <- 30
  time <- sample(1:10, n, replace = TRUE)
  event <- rbinom(n, 1, 0.7)
  x <- matrix(round(rnorm(2 * n), 2), n, 2, dimnames = list(paste0("r", 1:n), c("a", "b")))
  offset <- round(rnorm(n, sd = 0.2), 2)
  fits <- list(
    right = cox_fit(time, event, x, offset = offset),
    right_strata = cox_fit(time, event, x, strata = rep(1:2, 15), offset = offset),
    two_orders = ag_fit(time - 1, time, event, x, offset = offset),
    single_order = ag_fit(time - 1, time, event, x, offset = offset,
                          algorithm = "single_order"))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    lp <- drop(sweep(x, 2, fit$means) %*% fit$coefficients) + offset
    expect_identical(names(fit$linear.predictors), rownames(x), label = nm)
    expect_identical(names(fit$risk), rownames(x), label = nm)
    expect_equal(fit$linear.predictors, lp, tolerance = 1e-14, label = nm)
    expect_equal(fit$risk, exp(lp), tolerance = 1e-14, label = nm)
  }
  unnamed <- cox_fit(time, event, unname(x), offset = offset)
  expect_null(names(unnamed$linear.predictors))
  expect_identical(unnamed$linear.predictors, unname(fits$right$linear.predictors))
})

test_that("the monotone-likelihood report is the rule applied with every column's sd", {
  # The rule written out: the standard deviation of every covariate over the
  # rows with positive weight, then the two ways a coefficient runs off.
  rule <- function(fit) {
    keep <- fit$weights > 0
    s <- apply(fit$x[keep, , drop = FALSE], 2, stats::sd)
    b <- fit$coefficients
    v <- diag(fit$var)
    step <- drop(fit$var %*% fit$score)
    dropped <- v <= 0
    se <- sqrt(pmax(v, 0))
    outward <- function(d) is.finite(d) & sign(d) == sign(b)
    big <- is.finite(b) & abs(b) * s > 3
    moving <- (dropped & b != fit$init & outward(fit$score)) |
              (!dropped & se * s > 10 & outward(step) & abs(step) * s > 1e-3)
    names(b)[big & moving]
  }
  reported <- 0
  for (seed in 1:8) for (scale in c(1e-6, 1, 1e6)) {
    set.seed(seed)
    n <- 40
    time <- sample(1:20, n, replace = TRUE)
    event <- rbinom(n, 1, 0.6)
    s <- as.numeric(event == 1)
    z <- round(rnorm(n), 2)
    w <- if (seed %% 2) rep(c(0, 1, 2, 1), 10) else NULL
    # Columns on very different scales: one covariate's size must not hide
    # or fake another's.
    for (x in list(cbind(s = s, z = z) * scale, cbind(s = s * scale, z = z),
                   cbind(s = s + 0.3 * z, z = z * scale), cbind(z = z, big = z * 1e4 * scale))) {
      for (max_iter in c(3L, 20L)) {
        fit <- suppressWarnings(cox_fit(time, event, x, weights = w, max_iter = max_iter))
        label <- sprintf("seed %d scale %g %s max_iter %d", seed, scale,
                         paste(colnames(x), collapse = ","), max_iter)
        expect_identical(fit$infinite, rule(fit), label = label)
        reported <- reported + length(fit$infinite)
      }
    }
  }
  expect_gt(reported, 50)  # the cases do run off, not only stay finite
})

test_that("defaults given as values, one stratum named, and event codes of any type fit alike", {
  set.seed(43)
  n <- 50
  time <- round(rexp(n), 1)
  event <- rbinom(n, 1, 0.7)
  x <- cbind(a = round(rnorm(n), 2), b = round(rnorm(n), 2))
  same <- function(f, g, label) {
    drop <- c("call", "strata")
    expect_identical(unclass(f)[setdiff(names(f), drop)], unclass(g)[setdiff(names(g), drop)],
                     label = label)
  }
  plain <- cox_fit(time, event, x)
  same(plain, cox_fit(time, event, x, weights = rep(1, n), offset = rep(0, n),
                      term_value = rep(0, n)), "defaults given")
  same(plain, cox_fit(time, event, x, strata = rep("all", n)), "one stratum")
  same(plain, cox_fit(time, as.double(event), x), "double events")
  same(plain, cox_fit(time, event == 1, x), "logical events")
  same(plain, cox_fit(time, event + 0L, x), "integer events")
  ag <- ag_fit(time - 1, time, event, x)
  same(ag, ag_fit(time - 1, time, event, x, weights = rep(1, n), offset = rep(0, n),
                  strata = rep("all", n)), "counting process")
})
