# Independent evaluation of the counting-process Cox quantities: an
# observation is at risk at t when start < t <= stop (the evaluation of
# helper-cox.R with start times).
ag_oracle <- function(start, stop, event, x, beta, strata = rep(1L, length(stop)),
                      weights = rep(1, length(stop)), offset = rep(0, length(stop)),
                      method = 1) {
  cox_oracle(stop, event, x, beta, strata, weights, offset, method = method,
             start = start)[c("loglik", "score", "info")]
}

# The exact partial likelihood at beta from every subset of each risk set
# (raw covariates, no weights): brute force with combn.
exact_loglik <- function(start, stop, event, x, beta, strata = rep(1L, length(stop)),
                         offset = rep(0, length(stop))) {
  x <- as.matrix(x)
  eta <- offset + drop(x %*% beta)
  loglik <- 0
  for (s in unique(strata)) {
    for (t in unique(stop[strata == s & event == 1])) {
      risk <- which(strata == s & start < t & stop >= t)
      ev <- which(strata == s & stop == t & event == 1)
      subsets <- combn(length(risk), length(ev))
      denom <- sum(apply(subsets, 2L, function(m) exp(sum(eta[risk[m]]))))
      loglik <- loglik + sum(eta[ev]) - log(denom)
    }
  }
  loglik
}

# Second differences of f at b: the Hessian.
fd_hessian <- function(f, b, h = 1e-4) {
  p <- length(b)
  H <- matrix(0, p, p)
  for (i in seq_len(p)) for (j in seq_len(p)) {
    ei <- replace(numeric(p), i, h); ej <- replace(numeric(p), j, h)
    H[i, j] <- (f(b + ei + ej) - f(b + ei - ej) - f(b - ei + ej) + f(b - ei - ej)) / (4 * h^2)
  }
  H
}

# Subjects followed over consecutive (start, stop] intervals with a
# time-varying covariate, integer times so that events tie, starts equal to
# other subjects' event times, strata, weights and offsets.
small_ag_data <- function(n_subjects = 30, p = 2, n_strata = 2, seed = 1) {
  set.seed(seed)
  rows <- lapply(seq_len(n_subjects), function(id) {
    cuts <- sort(sample(1:14, sample(2:4, 1)))
    start <- c(0, head(cuts, -1)); stop <- cuts
    k <- length(stop)
    data.frame(id = id, start = start, stop = stop,
               event = c(rep(0, k - 1), rbinom(1, 1, 0.75)),
               stratum = sample(seq_len(n_strata), 1))
  })
  d <- do.call(rbind, rows)
  n <- nrow(d)
  list(start = d$start, stop = d$stop, event = d$event, strata = d$stratum,
       x = matrix(round(rnorm(n * p), 2), n, p),
       weights = round(runif(n, 0.5, 2), 2), offset = round(rnorm(n, sd = 0.3), 2))
}
