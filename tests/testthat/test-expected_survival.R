# Expected survival of a cohort (agsurv3): the independent mathematics of the
# hazard steps and rules first, then the literal walk with its pair sums as
# the oracle of the fast variance, then the binding.

estimators <- c(kalbfleisch_prentice = 1L, breslow = 2L, efron = 3L)

# One stratum of hand-sized fitted data: times 1 (3 tied events, 1 censored),
# 2 (one event), 4 (two tied events), 5 (censored).
hand_data <- function() {
  list(start = rep(0, 8), stop = c(1, 1, 1, 1, 2, 4, 4, 5),
       event = c(1, 1, 1, 0, 1, 1, 1, 0),
       risk = c(0.5, 1.2, 2, 0.7, 1.5, 0.8, 3, 1.1))
}

# Per event time of hand-sized data: the risk total, the event rows' risks.
time_sums <- function(d) {
  lapply(sort(unique(d$stop[d$event == 1])), function(t) {
    list(t = t, R = sum(d$risk[d$start < t & d$stop >= t]),
         ev = d$risk[d$stop == t & d$event == 1],
         n_risk = sum(d$start < t & d$stop >= t))
  })
}

# The cumulative hazard of a subject with risk score 1 after each event time.
cumulative_hazard <- function(d, estimator) {
  cumsum(vapply(time_sums(d), function(s) {
    D <- length(s$ev); E <- sum(s$ev)
    if (estimator == "breslow") D / s$R else sum(1 / (s$R - (seq_len(D) - 1) / D * E))
  }, 0))
}

run_hand <- function(d, z, group = rep(0L, NROW(z)), follow_up = rep(Inf, NROW(z)),
                     estimator = 3L, rule = 0L, variance = FALSE, beta = 1, V = diag(1),
                     means = 0) {
  z <- as.matrix(z)
  p <- ncol(z)
  n_times <- length(unique(d$stop[d$event == 1]))
  call_agsurv3(d$start, d$stop, d$event, d$risk, matrix(0, length(d$stop), p), follow_up,
               group, z, beta[seq_len(p)], V[seq_len(p), seq_len(p)], means[seq_len(p)],
               n_times, estimator, rule, variance)
}

test_that("with unlimited follow-up the cohort curve is the average of the individual curves", {
  d <- hand_data()
  z <- c(-1, 0, 0.5, 2, 3)  # risk scores exp(z)
  r <- exp(z)
  for (est in c("breslow", "efron")) {
    H <- cumulative_hazard(d, est)
    res <- run_hand(d, z, estimator = estimators[[est]])
    individual <- exp(-outer(H, r))  # time x subject
    expect_equal(cumprod(res$surv), rowMeans(individual), tolerance = 1e-13, label = est)
  }
  # Kalbfleisch-Prentice without ties: individual curve = product of alpha^r.
  d1 <- list(start = rep(0, 6), stop = c(1, 2, 3, 3, 5, 6), event = c(1, 1, 1, 0, 1, 0),
             risk = c(0.5, 1.2, 2, 0.7, 1.5, 0.8))
  alpha <- vapply(time_sums(d1), function(s) (1 - s$ev / s$R)^(1 / s$ev), 0)
  res <- run_hand(d1, z, estimator = 1L)
  individual <- exp(outer(cumsum(log(alpha)), r))
  expect_equal(cumprod(res$surv), rowMeans(individual), tolerance = 1e-13)
})

test_that("the conditional rule is exp of the mean log factor of the followed subjects", {
  d <- hand_data()
  z <- c(-1, 0.5, 2)
  for (est in c("breslow", "efron")) {
    dH <- diff(c(0, cumulative_hazard(d, est)))
    follow_up <- c(Inf, 1, 2)  # the second leaves after time 1, the third after 2
    res <- run_hand(d, z, follow_up = follow_up, estimator = estimators[[est]], rule = 1L)
    times <- c(1, 2, 4)
    expected <- vapply(seq_along(times), function(j) {
      on <- follow_up >= times[j]
      exp(mean(-dH[j] * exp(z[on])))
    }, 0)
    expect_equal(res$surv, expected, tolerance = 1e-13, label = est)
  }
})

test_that("subjects out of follow-up stop counting but stay in group_size", {
  d <- hand_data()
  z <- c(-0.5, 1, 0.3)
  for (rule in 0:1) for (est in estimators) {
    # Group 0: subjects 1, 2 followed throughout, plus subject 3 followed up
    # to before the first event time (0.5); group 1: subjects 1, 2 alone.
    res <- run_hand(d, c(z, z[1:2]), group = c(0L, 0L, 0L, 1L, 1L),
                    follow_up = c(Inf, Inf, 0.5, Inf, Inf), estimator = est, rule = rule)
    surv <- matrix(res$surv, ncol = 2)
    expect_equal(surv[, 1], surv[, 2], tolerance = 1e-15)
    expect_identical(matrix(res$group_size, ncol = 2), cbind(rep(3, 3), rep(2, 3)))
  }
  # A subject followed up to exactly an event time takes part in it.
  at <- run_hand(d, c(0.2, 0.4), follow_up = c(Inf, 2))
  before <- run_hand(d, c(0.2, 0.4), follow_up = c(Inf, 1.999))
  alone <- run_hand(d, 0.2)
  expect_false(isTRUE(all.equal(at$surv[2], alone$surv[2])))
  expect_equal(before$surv[2:3], alone$surv[2:3], tolerance = 1e-15)
  expect_equal(at$surv[3], alone$surv[3], tolerance = 1e-15)
})

test_that("Breslow takes one step D / R at a tied time, Efron D steps", {
  d <- hand_data()
  R <- sum(d$risk)  # everyone is at risk at time 1
  ev <- d$risk[1:3]
  r <- exp(0.7)
  breslow <- run_hand(d, 0.7, estimator = 2L)
  expect_equal(breslow$surv[1], exp(-r * 3 / R), tolerance = 1e-15)
  efron <- run_hand(d, 0.7, estimator = 3L)
  steps <- 1 / c(R, R - sum(ev) / 3, R - 2 * sum(ev) / 3)
  expect_equal(efron$surv[1], prod(exp(-r * steps)), tolerance = 1e-15)
  # A cohort of two: the factor of the time is the product of the factors of
  # the steps, each the ratio of the summed survivals.
  both <- run_hand(d, c(0.7, -1), estimator = 3L)
  s <- cbind(exp(-exp(0.7) * cumsum(steps)), exp(-exp(-1) * cumsum(steps)))
  expect_equal(both$surv[1], mean(s[3, ]), tolerance = 1e-15)
})

test_that("Kalbfleisch-Prentice: closed form, bisection for ties, 0 when every row at risk dies", {
  d <- hand_data()
  res <- run_hand(d, 0.4, estimator = 1L)
  r <- exp(0.4)
  # Time 2, one event of risk 1.5: the closed form.
  R2 <- sum(d$risk[5:8])
  expect_equal(res$surv[2], ((1 - 1.5 / R2)^(1 / 1.5))^r, tolerance = 1e-14)
  # Times 1 and 4, tied events: alpha solves sum risk / (1 - alpha^risk) = R,
  # to the precision of 35 halvings of the step.
  for (j in c(1, 3)) {
    s <- time_sums(d)[[j]]
    alpha <- res$surv[j]^(1 / r)
    root <- uniroot(function(a) sum(s$ev / (1 - a^s$ev)) - s$R, c(1e-9, 1 - 1e-12),
                    tol = 1e-15)$root
    expect_lt(abs(alpha - root), 2^-35)
  }
  # Every row at risk an event row: the row is 0 for every group, variance 0.
  d0 <- list(start = rep(0, 4), stop = c(1, 2, 3, 3), event = c(1, 0, 1, 1),
             risk = c(1, 2, 0.5, 4))
  for (v in c(FALSE, TRUE)) {
    end <- run_hand(d0, c(0, 1, -1), group = c(0L, 1L, 1L), estimator = 1L, variance = v,
                    V = matrix(0.2))
    surv <- matrix(end$surv, ncol = 2)
    expect_identical(surv[2, ], c(0, 0))
    expect_identical(matrix(end$varhaz, ncol = 2)[2, ], c(0, 0))
    expect_identical(matrix(end$group_size, ncol = 2)[2, ], c(1, 2))
    expect_true(all(surv[1, ] < 1 & surv[1, ] > 0))
  }
})

test_that("without covariates every risk score is 1 and every pair term is b", {
  d <- hand_data()
  for (est in c("breslow", "efron")) {
    res <- run_hand(d, matrix(0, 4, 0), estimator = estimators[[est]], variance = TRUE)
    H <- cumulative_hazard(d, est)
    expect_equal(cumprod(res$surv), exp(-H), tolerance = 1e-14)
    # Every s_k equals exp(-H): varhaz = (sum of b) * exp(-2 H).
    B <- cumsum(vapply(time_sums(d), function(s) {
      D <- length(s$ev); E <- sum(s$ev)
      if (est == "breslow") D / s$R^2 else sum(1 / (s$R - (seq_len(D) - 1) / D * E)^2)
    }, 0))
    expect_equal(res$varhaz, B * exp(-2 * H), tolerance = 1e-14, label = est)
  }
})

test_that("response rows hold the event times, numbers at risk and events", {
  d <- hand_data()
  d$start <- c(0, 0, 0.5, 0, 1, 1, 2, 3)  # rows entering late
  res <- run_hand(d, 0.1)
  resp <- matrix(res$response, ncol = 3)
  expect_identical(resp[1:3, ], cbind(c(1, 2, 4), c(4, 2, 3), c(3, 1, 2)))
  # The rows past the event times keep their values.
  expect_identical(resp[4:8, ], cbind(d$start, d$stop, d$event)[4:8, ])
})

test_that("agsurv3 equals the literal walk with its pair sums", {
  # Every estimator and rule, with and without the variance, ties, several
  # groups, limited follow-up, covariates offset by 1e3 centred by means near
  # the data, risks over several orders of magnitude; also n_var = 0 and 1.
  worst <- 0
  cases <- expand.grid(seed = 1:4, est = 1:3, rule = 0:1, variance = c(FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    a <- expected_case(cs$seed, p = c(2L, 3L, 0L, 1L)[cs$seed], n_subj = 12 + 2 * cs$seed,
                       n_group = 1 + cs$seed)
    args <- a[c("start", "stop", "event", "risk", "x", "follow_up", "group", "z", "beta",
                "V", "means", "n_times")]
    opts <- list(estimator = cs$est, rule = cs$rule, variance = cs$variance)
    lit <- do.call(expected_literal, c(args, opts))
    fast <- do.call(call_agsurv3, c(args, opts))
    label <- paste(names(cs), cs, collapse = " ")
    if (cs$variance) expect_true(all(lit$varhaz > 0), label = label)
    for (item in c("surv", "varhaz", "group_size", "response", "means")) {
      rel <- worst_rel(fast[[item]], lit[[item]])
      worst <- max(worst, rel)
      expect_lt(rel, 1e-10, label = paste(item, label))
    }
    expect_equal(fast$subj_data[-seq_along(a$group)], as.double(lit$z), tolerance = 1e-15)
    # Without the variance the fitted covariates and the means are left alone.
    if (!cs$variance) {
      expect_identical(fast$covar, as.double(a$x))
      expect_identical(fast$means, as.double(a$means))
    }
  }
  expect_lt(worst, 1e-10)
})

test_that("the variance of large groups: 10^5 identical subjects, 80 against the walk", {
  # A group of 10^5 identical subjects (the pair sums would take 40 GB):
  # every pair term is the single subject's own, so the group's variance is
  # that subject's.
  d <- hand_data()
  n <- 1e5
  res <- run_hand(d, rep(0.3, n), variance = TRUE, V = matrix(0.25), means = 0, beta = 0.8)
  one <- run_hand(d, 0.3, variance = TRUE, V = matrix(0.25), means = 0, beta = 0.8)
  # Identical subjects: every pair term equals the single subject's own.
  expect_equal(res$varhaz, one$varhaz, tolerance = 1e-10)
  expect_equal(res$surv, one$surv, tolerance = 1e-10)
  # One group of 80 subjects with limited follow-up, against the pair walk.
  a <- expected_case(11, p = 3, n_subj = 80, n_group = 1, n_subjects = 40)
  args <- a[c("start", "stop", "event", "risk", "x", "follow_up", "group", "z", "beta",
              "V", "means", "n_times")]
  lit <- do.call(expected_literal, c(args, list(variance = TRUE)))
  fast <- do.call(call_agsurv3, c(args, list(variance = TRUE)))
  expect_lt(worst_rel(fast$varhaz, lit$varhaz), 1e-10)
  expect_lt(worst_rel(fast$surv, lit$surv), 1e-10)
})

test_that("a group with nobody followed keeps its curve under either rule", {
  d <- hand_data()
  for (rule in 0:1) for (est in estimators) {
    res <- run_hand(d, c(0.2, -0.4, 0.9), group = c(0L, 1L, 1L), follow_up = c(Inf, 1, 1),
                    estimator = est, rule = rule, variance = TRUE, V = matrix(0.3))
    surv <- matrix(res$surv, ncol = 2)
    expect_true(surv[1, 2] < 1)
    expect_identical(surv[2:3, 2], c(1, 1))
    # The variance goes on: its subjects stay in the pair sums.
    varhaz <- matrix(res$varhaz, ncol = 2)
    expect_true(all(diff(varhaz[, 2]) > 0))
  }
})

test_that("varhaz is 0 without the variance; negative counts write nothing", {
  d <- hand_data()
  res <- call_agsurv3(d$start, d$stop, d$event, d$risk, matrix(0, 8, 1), c(Inf, Inf), c(0L, 1L),
                      matrix(c(0.1, 0.2)), 1, matrix(1), 0, 3L, varhaz = rep(-7, 6))
  expect_identical(res$varhaz, double(6))
  for (arg in c("n_subj", "n_var", "n_group", "n_obs")) {
    a <- list(n_subj = 2L, n_var = 1L, n_group = 2L, n_obs = 8L)
    a[[arg]] <- -1L
    out <- .C("agsurv3", a$n_subj, a$n_var, a$n_group, 3L, 1L, d$risk, c(Inf, Inf),
              c(0, 1, 0.1, 0.2), 1, 1, 0, a$n_obs, c(d$start, d$stop, d$event),
              double(8), surv = rep(-7, 6), varhaz = rep(-7, 6), group_size = rep(-7, 6), 3L,
              NAOK = TRUE, PACKAGE = "quorvan")
    expect_identical(c(out$surv, out$varhaz, out$group_size), rep(-7, 18), label = arg)
  }
})

test_that("fewer output rows than event times: the walk stops at the last row", {
  a <- expected_case(7, p = 2, n_subj = 10, n_group = 2)
  args <- a[c("start", "stop", "event", "risk", "x", "follow_up", "group", "z", "beta",
              "V", "means")]
  full <- do.call(call_agsurv3, c(args, list(n_times = a$n_times, variance = TRUE)))
  for (k in c(0L, 1L, 3L)) {
    short <- do.call(call_agsurv3, c(args, list(n_times = k, variance = TRUE)))
    expect_length(short$surv, 2 * k)
    rows <- seq_len(k)
    for (item in c("surv", "varhaz", "group_size"))
      expect_identical(matrix(short[[item]], ncol = 2),
                       matrix(full[[item]], ncol = 2)[rows, , drop = FALSE], label = item)
    later <- setdiff(seq_along(a$stop), rows)
    resp <- matrix(short$response, ncol = 3)
    expect_identical(resp[later, ], cbind(a$start, a$stop, a$event)[later, ])
    expect_identical(resp[rows, , drop = FALSE], matrix(full$response, ncol = 3)[rows, , drop = FALSE])
  }
  # More rows than event times: the rows past them stay at 1 (surv), 0 (varhaz).
  long <- do.call(call_agsurv3, c(args, list(n_times = a$n_times + 2L, variance = TRUE,
                                             group_size = rep(-1, 2 * (a$n_times + 2L)))))
  extra <- a$n_times + 1:2
  expect_identical(matrix(long$surv, ncol = 2)[extra, ], matrix(1, 2, 2))
  expect_identical(matrix(long$varhaz, ncol = 2)[extra, ], matrix(0, 2, 2))
  expect_identical(matrix(long$group_size, ncol = 2)[extra, ], matrix(-1, 2, 2))
})

# ---------------------------------------------------------------- binding

expected_fit_data <- function(seed = 3, n = 60) {
  set.seed(seed)
  x <- cbind(a = round(rnorm(n), 2) + 1000, b = round(rnorm(n, sd = 2), 2))
  time <- ceiling(rexp(n, exp(0.6 * (x[, 1] - 1000) - 0.3 * x[, 2])) * 6)
  event <- rbinom(n, 1, 0.8)
  list(time = time, event = event, x = x)
}

test_that("expected_survival() is the average of the predicted individual curves", {
  d <- expected_fit_data()
  for (ties in c("efron", "breslow")) {
    fit <- cox_fit(d$time, d$event, d$x, ties = ties)
    newx <- d$x[1:9, ] + 0.25
    group <- rep(c("b", "a", "c"), 3)
    e <- expected_survival(fit, newx, group)
    expect_identical(e$groups, c("a", "b", "c"))
    expect_identical(colnames(e$surv), c("a", "b", "c"))
    # Cumulative hazard of the fit from its per-time detail, independently.
    det <- cox_detail(rep(0, length(d$time)), d$time, d$event, d$x, fit$risk, ties = ties)
    H <- cumsum(det$hazard)
    r <- predict(fit, "risk", newx)
    expect_equal(e$time, det$time)
    expect_equal(e$n_risk, det$n_risk)
    expect_equal(e$n_event, det$n_event)
    for (g in e$groups)
      expect_equal(e$surv[, g], rowMeans(exp(-outer(H, r[group == g]))), tolerance = 1e-12,
                   label = paste(ties, g))
    expect_identical(e$group_size, matrix(c(3, 3, 3), length(H), 3, byrow = TRUE,
                                          dimnames = list(NULL, c("a", "b", "c"))))
    expect_equal(e$method, ties)
    expect_null(e$varhaz)
    expect_s3_class(e, "quorvan_curves")
  }
})

test_that("expected_survival() equals the literal walk on a counting-process fit", {
  d <- small_ag_data(n_subjects = 30, p = 2, n_strata = 1, seed = 5)
  d$x <- d$x + 1000
  fit <- ag_fit(d$start, d$stop, d$event, d$x)
  newx <- d$x[c(4, 9, 1, 12, 20, 7, 3), ] + 0.1
  group <- c(2, 1, 2, 1, 2, 1, 2)
  follow_up <- c(Inf, 5, 9, Inf, 3.5, 12, 14)
  ord <- order(d$stop, -d$event, method = "radix")
  by_group <- order(group, method = "radix")
  for (method in c("efron", "breslow", "kalbfleisch-prentice")) for (rule in c("cohort", "conditional")) {
    e <- expected_survival(fit, newx, group, follow_up, rule = rule, method = method,
                           variance = TRUE)
    lit <- expected_literal(d$start[ord], d$stop[ord], d$event[ord], fit$risk[ord],
                            d$x[ord, ], follow_up[by_group], group[by_group] - 1,
                            newx[by_group, ], coef(fit), vcov(fit), fit$means, length(e$time),
                            estimator = c(`kalbfleisch-prentice` = 1L, breslow = 2L,
                                          efron = 3L)[[method]],
                            rule = as.integer(rule == "conditional"), variance = TRUE)
    label <- paste(method, rule)
    expect_lt(worst_rel(e$factor, lit$surv), 1e-10, label = label)
    expect_lt(worst_rel(e$varhaz, lit$varhaz), 1e-10, label = label)
    expect_equal(e$std_err, sqrt(e$varhaz))
    expect_equal(e$surv, apply(e$factor, 2, cumprod), tolerance = 1e-15)
  }
  # The order of the subjects does not matter beyond rounding.
  perm <- c(7, 2, 5, 1, 3, 6, 4)
  a <- expected_survival(fit, newx, group, follow_up, variance = TRUE)
  b <- expected_survival(fit, newx[perm, ], group[perm], follow_up[perm], variance = TRUE)
  expect_equal(a$surv, b$surv, tolerance = 1e-13)
  expect_equal(a$varhaz, b$varhaz, tolerance = 1e-12)
})

test_that("expected_survival() takes the fit's ties by default and the fit's data as cohort", {
  d <- expected_fit_data(seed = 8, n = 40)
  expect_identical(expected_survival(cox_fit(d$time, d$event, d$x, ties = "breslow"))$method,
                   "breslow")
  expect_identical(expected_survival(cox_fit(d$time, d$event, d$x))$method, "efron")
  small <- expected_fit_data(seed = 9, n = 12)
  exact <- cox_fit(small$time, small$event, small$x[, 2], ties = "exact")
  expect_identical(expected_survival(exact)$method, "kalbfleisch-prentice")
  fit <- cox_fit(d$time, d$event, d$x)
  expect_identical(expected_survival(fit), expected_survival(fit, d$x))
  # A single subject as a vector; a one-covariate fit takes one value each.
  one <- expected_survival(fit, d$x[3, ])
  expect_identical(one$surv, expected_survival(fit, d$x[3, , drop = FALSE])$surv)
  fit1 <- cox_fit(d$time, d$event, d$x[, 2])
  expect_identical(ncol(expected_survival(fit1, c(0, 1, 2), group = 1:3)$surv), 3L)
})

test_that("expected_survival() stops on bad input", {
  d <- expected_fit_data(seed = 4, n = 40)
  fit <- cox_fit(d$time, d$event, d$x)
  expect_error(expected_survival(list()), "must be a Cox fit")
  strat <- cox_fit(d$time, d$event, d$x, strata = rep(1:2, 20))
  expect_error(expected_survival(strat), "without strata")
  weighted <- cox_fit(d$time, d$event, d$x, weights = rep(c(1, 2), 20))
  expect_error(expected_survival(weighted), "unit case weights")
  expect_error(expected_survival(fit, group = 1:3), "one label per subject \\(40\\), not 3")
  expect_error(expected_survival(fit, group = c(NA, rep(1, 39))), "'group' contains NA")
  expect_error(expected_survival(fit, follow_up = c(1, 2)), "length 1 or 40, not 2")
  expect_error(expected_survival(fit, follow_up = c(NA, rep(1, 39))), "'follow_up' contains NA")
  expect_error(expected_survival(fit, follow_up = "a"), "'follow_up' must be a numeric vector")
  expect_error(expected_survival(fit, variance = NA), "TRUE or FALSE")
  expect_error(expected_survival(fit, rule = "mean"), "'rule' should be one of")
  expect_error(expected_survival(fit, method = "exact"), "'method' should be one of")
  expect_error(expected_survival(fit, d$x[, 1, drop = FALSE]), "must have 2 columns")
  expect_error(expected_survival(fit, cbind(b = 1, a = 2)), "columns of 'newx' must be")
  expect_error(expected_survival(fit, c(1, 2, 3)), "must have length 2, not 3")
  expect_error(expected_survival(fit, cbind(a = NA, b = 1)), "finite, without NA")
})
