# Randomized stress test, seeded and small: random data sets with tied
# times, strata, late entries, case weights (some 0) and now and then a
# covariate that separates the events, through every fit and residual
# binding. Every result is finite, any warning is one the fits document, and
# the routines agree where the mathematics says they must:
#   - the two-order and single-order fits, and the right-censored fit with
#     the counting-process fits of the same data, at the same coefficients;
#   - the null model and every fit's log-likelihood at zero coefficients;
#   - the weighted sums of the score residuals, of the per-event-time
#     scores and of the Schoenfeld residuals, and the fit's score;
#   - the two martingale residual routines, whose weighted sums vanish in
#     every stratum.

stress_warnings <- paste(c("iteration limit reached", "monotone likelihood",
                           "every event is alone in its risk set",
                           "risk-set sums overflowed", "the fit reached the iteration limit"),
                         collapse = "|")

# One random data set. zero_events: rows of weight 0 may be events too
# (otherwise only censorings get weight 0).
stress_data <- function(seed, zero_events = FALSE) {
  set.seed(seed)
  n <- sample(12:45, 1)
  n_strata <- sample(1:3, 1)
  stop <- as.double(sample(1:8, n, TRUE))
  late <- runif(n) < 0.35
  start <- ifelse(late, stop - sample(1:3, n, TRUE), 0)
  start <- pmin(start, stop - 1)
  start[!late] <- -1  # below every time: the right-censored risk sets
  event <- rbinom(n, 1, 0.65)
  strata <- sample(seq_len(n_strata), n, TRUE)
  x <- cbind(a = round(rnorm(n), 1), b = rbinom(n, 1, 0.4))
  if (runif(1) < 0.3) x[, "b"] <- event  # separates the events: a monotone likelihood
  weights <- sample(c(1, 1, 0.5, 2.5, 0), n, TRUE)
  if (!zero_events) weights[event == 1 & weights == 0] <- 1
  # At least one event of positive weight in every data set.
  first <- which(event == 1)[1L]
  if (is.na(first)) { first <- 1L; event[1L] <- 1L }
  weights[first] <- 1
  list(n = n, start = start, stop = stop, event = event, strata = strata, x = x,
       weights = weights, offset = round(rnorm(n, sd = 0.3), 2), seed = seed)
}

# The checks of one data set and tie method, collected: each failed check
# adds its label to the problems returned (none when all hold). Warnings of
# the fits must be documented ones, and no call may stop; both are collected
# too.
stress_one <- function(d, ties) {
  tryCatch(stress_checks(d, ties), error = function(e)
    sprintf("seed %d %s: stopped: %s", d$seed, ties, conditionMessage(e)))
}

stress_checks <- function(d, ties) {
  problems <- character(0)
  label <- sprintf("seed %d %s", d$seed, ties)
  check <- function(ok, what) {
    if (!isTRUE(ok)) problems <<- c(problems, paste(label, what))
  }
  quiet <- function(expr) withCallingHandlers(expr, warning = function(w) {
    check(grepl(stress_warnings, conditionMessage(w)),
          paste("undocumented warning:", conditionMessage(w)))
    invokeRestart("muffleWarning")
  })
  finite <- function(f, what)
    for (k in c("coefficients", "var", "loglik", "score", "score_test", "risk"))
      check(all(is.finite(f[[k]])), paste(what, k, "not finite"))
  rel <- function(a, b) max(abs(a - b)) / max(1, abs(b))
  close <- function(a, b, tol, what) check(rel(a, b) < tol, sprintf("%s: %.3g", what, rel(a, b)))

  fits <- list(
    cox = quiet(cox_fit(d$stop, d$event, d$x, d$strata, d$weights, d$offset, ties = ties)),
    two = quiet(ag_fit(d$start, d$stop, d$event, d$x, d$strata, d$weights, d$offset,
                       ties = ties)),
    single = quiet(ag_fit(d$start, d$stop, d$event, d$x, d$strata, d$weights, d$offset,
                          ties = ties, algorithm = "single_order")))
  for (f in names(fits)) finite(fits[[f]], f)

  # At one set of coefficients every layout and algorithm agrees; the
  # inverse information to within its condition number.
  b <- fits$two$coefficients
  at_b <- function(start, algorithm)
    quiet(ag_fit(start, d$stop, d$event, d$x, d$strata, d$weights, d$offset, ties = ties,
                 algorithm = algorithm, init = b, max_iter = 0L))
  two <- at_b(d$start, "two_orders")
  right <- at_b(rep(-1, d$n), "two_orders")
  cox <- quiet(cox_fit(d$stop, d$event, d$x, d$strata, d$weights, d$offset, ties = ties,
                       init = b, max_iter = 0L))
  pairs <- list("single order" = list(at_b(d$start, "single_order"), two),
                "right-censored" = list(cox, right))
  for (pr in names(pairs)) {
    a <- pairs[[pr]][[1]]; z <- pairs[[pr]][[2]]
    close(a$loglik, z$loglik, 1e-10, paste(pr, "loglik"))
    close(a$score, z$score, 1e-9, paste(pr, "score"))
    cond <- if (all(z$var == 0)) 1 else kappa(z$var, exact = TRUE)
    close(a$var, z$var, 1e-12 * max(1e3, cond), paste(pr, "var"))
  }

  # The penalized fit without penalties is the right-censored fit at the
  # same coefficients; with a Gaussian frailty its results are finite.
  plain <- quiet(frailty_fit(d$stop, d$event, d$x, d$strata, d$weights, d$offset,
                             ties = ties, init = b, max_iter = 0L))
  close(plain$loglik, cox$loglik, 1e-10, "frailty_fit without penalties, loglik")
  cond <- if (all(cox$var == 0)) 1 else kappa(cox$var, exact = TRUE)
  close(plain$var, cox$var, 1e-12 * max(1e3, cond), "frailty_fit without penalties, var")
  frail <- quiet(frailty_fit(d$stop, d$event, d$x, d$strata, d$weights, d$offset,
                             group = rep_len(1:4, d$n),
                             frailty_penalty = gaussian_penalty(0.5), ties = ties))
  for (k in c("coefficients", "var", "loglik"))
    check(all(is.finite(frail[[k]])), paste("frailty_fit", k, "not finite"))

  # The null model is every fit at zero coefficients.
  null <- ag_null(d$start, d$stop, d$event, d$strata, d$weights, d$offset, ties = ties)
  check(is.finite(null), "null model not finite")
  close(fits$two$loglik[1], null, 1e-10, "null model, two orders")
  close(fits$single$loglik[1], null, 1e-10, "null model, single order")
  close(fits$cox$loglik[1], ag_null(rep(-1, d$n), d$stop, d$event, d$strata, d$weights,
                                    d$offset, ties = ties), 1e-10, "null model, right-censored")

  # Residuals and details at b; their weighted sums are the score at b, the
  # martingale residuals' vanish in every stratum.
  w <- d$weights
  mart <- list(
    agmart2 = ag_martingale_residuals(d$start, d$stop, d$event, two$risk, d$strata, w, ties),
    agmart = ag_martingale_residuals(d$start, d$stop, d$event, two$risk, d$strata, w, ties,
                                     "single_order"),
    coxmart = martingale_residuals(d$stop, d$event, cox$risk, d$strata, w, ties))
  for (r in names(mart)) {
    check(all(is.finite(mart[[r]])), paste(r, "not finite"))
    check(max(abs(tapply(w * mart[[r]], d$strata, sum))) < 1e-10 * max(1, sum(w)),
          paste(r, "sums"))
  }
  close(mart$agmart, mart$agmart2, 1e-10, "agmart and agmart2")
  score <- list(
    agscore = list(ag_score_residuals(d$start, d$stop, d$event, d$x, two$risk, d$strata, w,
                                      ties), two$score),
    coxscore = list(score_residuals(d$stop, d$event, d$x, cox$risk, d$strata, w, ties),
                    cox$score))
  for (r in names(score)) {
    check(all(is.finite(score[[r]][[1]])), paste(r, "not finite"))
    close(colSums(w * score[[r]][[1]]), score[[r]][[2]], 1e-9, paste(r, "sums"))
  }
  det <- cox_detail(d$start, d$stop, d$event, d$x, two$risk, d$strata, w, ties)
  for (k in c("hazard", "var_hazard", "means", "score", "info"))
    check(all(is.finite(det[[k]])), paste("detail", k, "not finite"))
  close(colSums(det$score), two$score, 1e-9, "detail score")
  sch <- residuals(two, type = "schoenfeld")
  check(all(is.finite(sch)), "schoenfeld not finite")
  close(colSums(w[attr(sch, "row")] * sch), two$score, 1e-9, "schoenfeld sums")
  for (type in c("martingale", "score"))
    check(all(is.finite(residuals(fits$cox, type = type))), paste(type, "of the fit"))
  problems
}

test_that("random small data sets give finite results and agreeing routines", {
  started <- proc.time()[["elapsed"]]
  problems <- character(0)
  for (seed in 1:40) for (ties in c("efron", "breslow"))
    problems <- c(problems, stress_one(stress_data(seed), ties))
  expect_identical(problems, character(0))
  expect_lt(proc.time()[["elapsed"]] - started, 30)  # a few seconds on a quiet machine
})

test_that("random small data sets with events of weight 0 too", {
  problems <- character(0)
  for (seed in 1:40) for (ties in c("efron", "breslow"))
    problems <- c(problems, stress_one(stress_data(seed, zero_events = TRUE), ties))
  expect_identical(problems, character(0))
})
