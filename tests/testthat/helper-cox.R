# Shared builders and an independent evaluation of the right-censored Cox
# quantities, written from the formulas (one tied group at a time, vectorised
# over the risk set) rather than from the compiled code's sweep.

# Calls coxfitQV directly on data already in the order the routine expects
# (grouped by stratum, ascending time); `strata` holds stratum codes.
coxfit_direct <- function(time, event, x, strata = rep(1L, length(time)),
                          weights = rep(1, length(time)), offset = rep(0, length(time)),
                          term_value = rep(0, length(time)), multiplier = 0, method = 1,
                          beta = rep(0, ncol(x)), max_iter = 20L, eps = 1e-9, chol_tol = 1e-9) {
  n <- length(time)
  p <- ncol(x)
  last <- as.integer(c(strata[-1L] != strata[-n], TRUE))
  .C("coxfitQV",
     max_iter = as.integer(max_iter), n_obs = as.integer(n), n_var = as.integer(p),
     time = as.double(time), term_value = as.double(term_value),
     multiplier = as.double(multiplier), event = as.integer(event),
     covar = as.double(x), offset = as.double(offset), weights = as.double(weights),
     strata = last, means = double(p), beta = as.double(beta), score = double(p),
     variance = double(p * p), loglik = double(2L), flag = integer(1L),
     work = double(2 * p * p + 3 * p + 2 * n), eps = as.double(eps),
     chol_tol = as.double(chol_tol), score_test = as.double(method),
     PACKAGE = "quorvan")
}

# Log-likelihood (plain denominators), log-likelihood with the augmented
# denominators, its gradient and negative Hessian (the score and information
# the fit reports), and the term sum, at beta. Data in the routine's order;
# covariates are centred on their unweighted means as the fit does. With
# start, (start, stop] data: at risk at t when start < t <= time.
cox_oracle <- function(time, event, x, beta, strata = rep(1L, length(time)),
                       weights = rep(1, length(time)), offset = rep(0, length(time)),
                       term_value = rep(0, length(time)), multiplier = 0, method = 1,
                       start = rep(-Inf, length(time))) {
  n <- length(time)
  x <- sweep(as.matrix(x), 2L, colMeans(as.matrix(x)))
  p <- ncol(x)
  eta <- offset + drop(x %*% beta)
  r <- exp(eta) * weights
  loglik <- sum((weights * eta)[event == 1])
  loglik_aug <- loglik
  score <- colSums(x[event == 1, , drop = FALSE] * weights[event == 1])
  info <- matrix(0, p, p)
  term_sum <- 0
  for (s in unique(strata)) {
    in_s <- strata == s
    for (t in unique(time[in_s & event == 1])) {
      risk <- in_s & start < t & time >= t
      group <- which(in_s & time == t)
      ev <- group[event[group] == 1]
      d <- length(ev)
      v <- term_value[min(group)]
      wbar <- sum(weights[ev]) / d
      R <- sum(r[risk]); E <- sum(r[ev])
      A <- colSums(x[risk, , drop = FALSE] * r[risk])
      EA <- colSums(x[ev, , drop = FALSE] * r[ev])
      C <- crossprod(x[risk, , drop = FALSE], x[risk, , drop = FALSE] * r[risk])
      EC <- crossprod(x[ev, , drop = FALSE], x[ev, , drop = FALSE] * r[ev])
      for (e in seq_len(d) - 1) {
        f <- e * method / d
        D <- R - f * E
        Daug <- n * multiplier * v + D
        term_sum <- term_sum + v / Daug
        loglik <- loglik - wbar * log(D)
        loglik_aug <- loglik_aug - wbar * log(Daug)
        a <- A - f * EA
        score <- score - wbar * a / Daug
        info <- info + wbar * ((C - f * EC) / Daug - tcrossprod(a) / Daug^2)
      }
    }
  }
  list(loglik = loglik, loglik_aug = loglik_aug, score = score, info = info,
       term_sum = term_sum)
}

# Central finite-difference gradient of f at b.
fd_gradient <- function(f, b, h = 1e-5) {
  vapply(seq_along(b), function(j) {
    e <- replace(numeric(length(b)), j, h)
    (f(b + e) - f(b - e)) / (2 * h)
  }, numeric(1))
}

# Jacobian (column j = derivative by b_j) of a vector function g at b.
fd_jacobian <- function(g, b, h = 1e-6) {
  vapply(seq_along(b), function(j) {
    e <- replace(numeric(length(b)), j, h)
    (g(b + e) - g(b - e)) / (2 * h)
  }, numeric(length(g(b))))
}

# A small sorted right-censored data set with strata, ties (events tied with
# events and with censorings), case weights, offsets and term values.
small_cox_data <- function(n = 60, p = 3, n_strata = 2, seed = 1) {
  set.seed(seed)
  strata <- sort(sample(seq_len(n_strata), n, replace = TRUE))
  x <- matrix(round(rnorm(n * p), 2), n, p)
  time <- sample(1:12, n, replace = TRUE)
  ord <- order(strata, time)
  list(time = time[ord], event = rbinom(n, 1, 0.7), x = x[ord, , drop = FALSE],
       strata = strata[ord], weights = round(runif(n, 0.5, 2), 2),
       offset = round(rnorm(n, sd = 0.3), 2), term_value = round(runif(n, 0.1, 1), 2))
}

# The Newton-Raphson iteration with step halving, written out from its rules,
# driven by an evaluation eval(b) -> list(loglik, score, info).
newton_oracle <- function(eval, beta, max_iter, eps) {
  ev <- eval(beta)
  loglik <- c(ev$loglik, ev$loglik)
  trial <- beta + solve(ev$info, ev$score)
  halved <- FALSE
  for (it in seq_len(max_iter)) {
    ev <- eval(trial)
    if (abs(1 - loglik[2] / ev$loglik) <= eps)
      return(list(beta = trial, loglik = c(loglik[1], ev$loglik), iter = it, halved = halved,
                  limit = FALSE))
    if (it == max_iter) break
    if (ev$loglik < loglik[2]) {
      halved <- TRUE
      trial <- (trial + beta) / 2
    } else {
      loglik[2] <- ev$loglik
      beta <- trial
      trial <- trial + solve(ev$info, ev$score)
      halved <- FALSE
    }
  }
  list(beta = trial, loglik = c(loglik[1], ev$loglik), iter = max_iter, halved = halved,
       limit = TRUE)
}
