# The expected-survival walk written out literally, as the oracle of agsurv3:
# per event time the risk-set scan, the hazard step(s) of the estimator, and
# at every step the walk over each group's subjects with the pair sums
# P(k, l) += b (1 + d_k' V d_l) over all pairs l <= k of the group (the
# quadratic cost the compiled routine avoids). Subjects stand in group order;
# group holds 0-based group numbers. The fitted rows are sorted by ascending
# stop, events first at equal stop. Returns what agsurv3 leaves in its
# outputs: surv, varhaz, group_size (n_times x n_group; group_size NA where
# the walk writes none), response, the centred subject covariates, the final
# means.
expected_literal <- function(start, stop, event, risk, x, follow_up, group, z, beta, V,
                             means, n_times, estimator = 3L, rule = 0L, variance = FALSE) {
  n_obs <- length(stop)
  z <- as.matrix(z)
  p <- ncol(z)
  n <- nrow(z)
  n_group <- max(group) + 1L
  Vs <- V
  Vs[lower.tri(Vs)] <- t(V)[lower.tri(V)]  # the upper triangle stands for both
  z <- sweep(z, 2L, means)
  if (variance) x <- sweep(as.matrix(x), 2L, means)
  r <- if (p > 0) exp(drop(z %*% beta)) else rep(1, n)
  s <- rep(1, n)
  P <- matrix(0, n, n)
  cur_means <- means
  surv <- matrix(1, n_times, n_group)
  varhaz <- matrix(0, n_times, n_group)
  group_size <- matrix(NA_real_, n_times, n_group)
  t <- NA

  apply_step <- function(j, a, b) {
    if (b == 0) {
      surv[j, ] <<- 0
      if (p > 0) varhaz[j, ] <<- 0
      return(invisible())
    }
    for (g in seq_len(n_group) - 1L) {
      members <- which(group == g)
      n_g <- 0; before <- 0; after <- 0; V_g <- 0
      for (k in members) {
        n_g <- n_g + 1
        if (follow_up[k] >= t) {
          h <- -a * r[k]
          if (rule == 0) {
            before <- before + s[k]; after <- after + exp(h) * s[k]
          } else {
            before <- before + 1; after <- after + h
          }
          s[k] <<- exp(h) * s[k]
        }
        if (variance) {
          ls <- members[members <= k]
          quad <- if (p > 0) {
            d_l <- sweep(z[ls, , drop = FALSE], 2L, cur_means)
            drop(d_l %*% Vs %*% (z[k, ] - cur_means))
          } else 0
          P[k, ls] <<- P[k, ls] + b * (1 + quad)
          V_g <- V_g + sum(r[k] * r[ls] * P[k, ls] * s[k] * s[ls] * ifelse(ls < k, 2, 1))
        }
      }
      group_size[j, g + 1L] <<- n_g
      surv[j, g + 1L] <<- if (rule == 0) surv[j, g + 1L] * after / before
                          else surv[j, g + 1L] * exp(after / before)
      if (variance) varhaz[j, g + 1L] <<- V_g / n_g^2
    }
  }

  resp <- c(start, stop, event)
  j <- 0L
  row <- 1L
  while (row <= n_obs && j < n_times) {
    if (event[row] == 0) { row <- row + 1L; next }
    t <- stop[row]
    rows <- row:n_obs
    at <- rows[start[rows] < t]
    ev <- rows[stop[rows] == t & event[rows] == 1]
    R <- sum(risk[at]); E <- sum(risk[ev]); D <- length(ev)
    if (variance) {
      u <- colSums(x[at, , drop = FALSE] * risk[at])
      A <- colSums(x[ev, , drop = FALSE] * risk[ev])
    }
    j <- j + 1L
    if (estimator == 1L || estimator == 2L) {
      if (variance) cur_means <- u / R
      if (estimator == 2L) {
        apply_step(j, D / R, D / R^2)
      } else {
        alpha <- if (length(at) == D) 0
                 else if (D == 1) (1 - risk[ev] / R)^(1 / risk[ev])
                 else {
                   al <- 0.5; st <- 0.25
                   for (i in 1:35) {
                     if (R > sum(risk[ev] / (1 - al^risk[ev]))) al <- al + st else al <- al - st
                     st <- st / 2
                   }
                   al
                 }
        if (alpha != 0) apply_step(j, -log(alpha), D / ((R - E) * R)) else apply_step(j, 0, 0)
      }
    } else {
      for (e in seq_len(D) - 1) {
        f <- e / D
        B <- R - f * E
        if (variance) cur_means <- (u - f * A) / B
        apply_step(j, 1 / B, 1 / B^2)
      }
    }
    resp[j] <- t; resp[n_obs + j] <- length(at); resp[2 * n_obs + j] <- D
    while (row <= n_obs && stop[row] == t) row <- row + 1L
  }
  list(surv = surv, varhaz = varhaz, group_size = group_size, response = resp, z = z,
       means = if (variance) cur_means else means)
}

# agsurv3 called by name through .C on prepared data (arguments as in
# expected_literal; outputs may be given to see what is written).
call_agsurv3 <- function(start, stop, event, risk, x, follow_up, group, z, beta, V, means,
                         n_times, estimator = 3L, rule = 0L, variance = FALSE,
                         n_group = max(group) + 1L, surv = double(n_times * n_group),
                         varhaz = double(n_times * n_group),
                         group_size = double(n_times * n_group)) {
  z <- as.matrix(z)
  n <- nrow(z)
  .C("agsurv3", n_subj = as.integer(n), n_var = as.integer(ncol(z)),
     n_group = as.integer(n_group), n_event_times = as.integer(n_times),
     want_variance = as.integer(variance), risk = as.double(risk),
     follow_up = as.double(follow_up), subj_data = c(as.double(group), as.double(z)),
     beta = as.double(beta), variance = as.double(V), means = as.double(means),
     n_obs = length(stop), response = as.double(c(start, stop, event)),
     covar = as.double(x), surv = as.double(surv), varhaz = as.double(varhaz),
     group_size = as.double(group_size),
     expect_method = as.integer(10L * rule + estimator), NAOK = TRUE, PACKAGE = "quorvan")
}

# Worst element-wise relative difference (exact zeros agree).
worst_rel <- function(a, b) {
  a <- as.double(a); b <- as.double(b)
  d <- abs(a - b)
  scale <- pmax(abs(a), abs(b))
  max(0, ifelse(d == 0, 0, d / scale))
}

# Fitted (start, stop] data in one stratum, sorted by ascending stop with
# events first, integer times (ties, starts equal to other rows' event
# times), covariates offset by `offset` with risks spanning several orders of
# magnitude; a cohort of n_subj subjects in n_group groups (subjects in group
# order) near the data, some followed only up to an event time or between
# event times, and a random variance matrix whose lower triangle is garbage.
expected_case <- function(seed, n_subjects = 25, p = 2, n_subj = 14, n_group = 3,
                          offset = 1e3, limited = TRUE) {
  set.seed(seed)
  d <- small_ag_data(n_subjects = n_subjects, p = max(p, 1), n_strata = 1, seed = seed)
  n <- length(d$stop)
  ord <- order(d$stop, -d$event, method = "radix")
  x <- d$x[ord, seq_len(p), drop = FALSE] * rep(c(2, 1, 0.5)[seq_len(p)], each = n)
  x <- x + offset
  means <- colMeans(x)
  beta <- c(1.3, -0.8, 0.5)[seq_len(p)]
  risk <- if (p > 0) exp(drop(sweep(x, 2L, means) %*% beta)) else rep(1, n)
  group <- sort(c(seq_len(n_group) - 1L, sample(n_group, n_subj - n_group, TRUE) - 1L))
  z <- matrix(round(rnorm(n_subj * p, sd = 1.5), 2), n_subj, p) + offset
  follow_up <- rep(Inf, n_subj)
  if (limited) {
    times <- sort(unique(d$stop[d$event == 1]))
    k <- sample(n_subj, n_subj %/% 2)
    follow_up[k] <- sample(c(times, times + 0.5, 0.5), length(k), TRUE)
  }
  L <- matrix(rnorm(p * p, sd = 0.3), p, p)
  V <- crossprod(L) + diag(0.05, p)
  V[lower.tri(V)] <- 99  # never read
  list(start = d$start[ord], stop = d$stop[ord], event = d$event[ord], risk = risk, x = x,
       follow_up = follow_up, group = group, z = z, beta = beta, V = V, means = means,
       n_times = length(unique(d$stop[d$event == 1])))
}
