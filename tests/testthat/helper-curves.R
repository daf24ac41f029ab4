# Literal walks of the two predicted-curve routines, row by row as they are
# defined (a risk set rebuilt by a scan to the end of the stratum at every
# event time, for every curve), vectorised over the covariates only. They are
# the oracles of the fast routines. Data in the entry points' order: by
# stratum, ascending stop, events before censorings at equal stop; marker 1 on
# the last row of each stratum.

# The Kalbfleisch-Prentice factor of one time: closed form for one event,
# 35 halvings for ties, 0 when every row at risk is an event row.
kp_alpha <- function(event_risk, new_risk, R, all_events) {
  if (all_events) return(0)
  D <- length(event_risk)
  if (D == 1) return((1 - event_risk / (R * new_risk))^(new_risk / event_risk))
  alpha <- 0.5
  step <- 0.25
  K <- event_risk / new_risk
  for (it in 1:35) {
    S <- sum(K / (1 - alpha^K))
    alpha <- if (R > S) alpha + step else alpha - step
    step <- step / 2
  }
  alpha
}

# One event time's risk-set scan from row k: the rows from k to the end of
# its stratum, the at-risk and event rows among them, R, E, a, a2 with
# r = risk / new_risk and covariates relative to z.
scan_time <- function(d, k, z, new_risk) {
  n <- length(d$stop)
  end <- k
  while (end < n && d$marker[end] != 1L) end <- end + 1L
  m <- k:end
  t <- d$stop[k]
  r <- d$risk[m] / new_risk
  at <- d$start[m] < t
  ev <- d$stop[m] == t & d$event[m] == 1
  xs <- sweep(d$x[m, , drop = FALSE], 2L, z)
  # R - E is also summed directly (over the rows at risk that are not events
  # at t): as a difference it would keep only the digits that R and E do not
  # share.
  list(t = t, at_risk = sum(at), D = sum(ev), R = sum(r[at]), E = sum(r[ev]),
       R_less_E = sum(r[at & !ev]),
       a = colSums(xs[at, , drop = FALSE] * r[at]), a2 = colSums(xs[ev, , drop = FALSE] * r[ev]),
       event_risk = d$risk[m][ev])
}

# The rows of the tie walk from k: while stop = t, ending after a marker 1.
tie_walk <- function(d, k) {
  n <- length(d$stop)
  q <- k
  rows <- integer(0)
  while (q <= n && d$stop[q] == d$stop[k]) {
    rows <- c(rows, q)
    if (d$marker[q] == 1L) break
    q <- q + 1L
  }
  rows
}

literal_agsurv2 <- function(d, V, surv_type, var_type, newx, new_risk) {
  n <- length(d$stop)
  nc <- nrow(newx)
  surv <- varhaz <- list()
  rows <- NULL
  counts <- integer(0)
  for (c in seq_len(nc)) {
    z <- newx[c, ]
    p <- length(z)
    dv <- numeric(p); H <- 0; V1 <- 0; P <- 1
    s_c <- numeric(0); v_c <- numeric(0)
    k <- 1L
    while (k <= n) {
      if (d$event[k] == 0) {
        k <- k + 1L
      } else {
        s <- scan_time(d, k, z, new_risk[c])
        e <- 0
        for (q in tie_walk(d, k)) {
          if (d$event[q] != 1) next
          f <- e / s$D
          if (surv_type == 3) H <- H + 1 / (s$R - f * s$E)
          else if (surv_type != 1) H <- H + 1 / s$R
          if (var_type == 3) {
            C <- s$R - f * s$E
            V1 <- V1 + 1 / C^2
            dv <- dv + (s$a - f * s$a2) / C^2
          } else {
            if (var_type == 2) V1 <- V1 + 1 / s$R^2
            dv <- dv + s$a / s$R^2
          }
          e <- e + 1
        }
        if (var_type == 1)
          V1 <- V1 + if (s$R > s$E) s$D / (s$R_less_E * s$R) else s$D
        if (surv_type == 1) {
          P <- P * kp_alpha(s$event_risk, new_risk[c], s$R, s$at_risk == s$D)
          s_c <- c(s_c, P)
        } else {
          s_c <- c(s_c, exp(-H))
        }
        v_c <- c(v_c, V1 + sum(outer(dv, dv) * V))
        if (c == nc) rows <- rbind(rows, c(s$t, s$at_risk, s$D))
        k <- max(tie_walk(d, k)) + 1L
      }
      if (d$marker[k - 1L] == 1L) {
        if (c == nc) counts <- c(counts, length(s_c))
        dv <- numeric(p); H <- 0; V1 <- 0; P <- 1
      }
    }
    surv[[c]] <- s_c
    varhaz[[c]] <- v_c
  }
  list(surv = do.call(cbind, surv), varhaz = do.call(cbind, varhaz), time = rows[, 1],
       n_risk = rows[, 2], n_event = rows[, 3], counts = counts)
}

# path: list(start, stop (interval ends b, e), x (n_path x p), risk, strata).
literal_agsurv1 <- function(d, V, method, path) {
  n <- length(d$stop)
  p <- ncol(d$x)
  dv <- numeric(p); H <- 0; V1 <- 0; T <- 0
  out <- NULL
  for (j in seq_along(path$start)) {
    b <- path$start[j]; e <- path$stop[j]
    s <- 1L
    k <- 1L
    while (k <= n) {
      if (d$event[k] != 0 && b < d$stop[k] && d$stop[k] <= e && s == path$strata[j]) {
        sc <- scan_time(d, k, path$x[j, ], path$risk[j])
        walk <- tie_walk(d, k)
        ev <- 0
        for (q in walk) {
          if (d$event[q] != 1) next
          f <- if (method == 1) ev / sc$D else 0
          C <- sc$R - f * sc$E
          H <- H + 1 / C
          V1 <- V1 + 1 / C^2
          dv <- dv + (sc$a - f * sc$a2) / C^2
          ev <- ev + 1
        }
        out <- rbind(out, c(exp(-H), V1 + sum(outer(dv, dv) * V), sc$t - b + T,
                            sc$at_risk, sc$D))
        last <- max(walk)
        s <- s + d$marker[last]
        k <- last + 1L
      } else {
        s <- s + d$marker[k]
        k <- k + 1L
      }
    }
    T <- T + e - b
  }
  if (is.null(out)) out <- matrix(0, 0, 5)
  list(surv = out[, 1], varhaz = out[, 2], time = out[, 3], n_risk = out[, 4],
       n_event = out[, 5])
}

# Random (start, stop] data in the entry points' order: integer times (ties),
# strata, covariates around `shift`, risk scores from a linear predictor of
# spread `spread` (log10 range of the risks about 2 * spread * 2 / log(10)).
curve_data <- function(n = 80, p = 3, n_strata = 2, shift = 0, spread = 1, seed = 1,
                       counting = TRUE) {
  set.seed(seed)
  stop <- as.double(sample(2:25, n, replace = TRUE))
  start <- if (counting) pmax(0, stop - sample(1:12, n, replace = TRUE)) else rep(-1, n)
  event <- rbinom(n, 1, 0.7)
  stratum <- sample(seq_len(n_strata), n, replace = TRUE)
  x <- matrix(rnorm(n * p), n, p) + shift
  lp <- drop(scale(x, center = TRUE, scale = FALSE) %*% rep(spread, p) / sqrt(p))
  ord <- order(stratum, stop, -event)
  list(start = start[ord], stop = stop[ord], event = event[ord], stratum = stratum[ord],
       x = x[ord, , drop = FALSE], risk = exp(lp[ord]),
       marker = as.integer(c(stratum[ord][-1] != stratum[ord][-n], TRUE)))
}

# A positive definite n_var x n_var variance matrix.
curve_variance <- function(p, seed = 2) {
  set.seed(seed)
  A <- matrix(rnorm(p * p), p) / p
  crossprod(A) + diag(0.05, p)
}

# agsurv2 called by name on such data; the returned rows cut to N.
call_agsurv2 <- function(d, V, surv_type, var_type, newx, new_risk, strata = d$marker) {
  n <- length(d$stop); p <- ncol(d$x); nc <- nrow(newx)
  r <- .C("agsurv2", n_obs = as.integer(n), n_var = as.integer(p),
          response = c(d$start, d$stop, as.double(d$event)), risk = d$risk,
          strata = as.integer(strata), surv = double(nc * n), varhaz = double(nc * n),
          covar = d$x, variance = V, curve_type = as.integer(c(surv_type, var_type)),
          work = double(3 * p), n_curve = as.integer(nc), new_covar = newx,
          new_risk = new_risk, PACKAGE = "quorvan")
  N <- r$curve_type[1]
  k <- seq_len(N)
  list(N = N, surv = matrix(r$surv[seq_len(N * nc)], N, nc),
       varhaz = matrix(r$varhaz[seq_len(N * nc)], N, nc), time = r$response[k],
       n_risk = r$response[n + k], n_event = r$response[2 * n + k], strata = r$strata,
       response = r$response)
}

call_agsurv1 <- function(d, V, method, path) {
  n <- length(d$stop); p <- ncol(d$x); np <- length(path$start)
  r <- .C("agsurv1", n_obs = as.integer(n), n_var = as.integer(p),
          response = c(d$start, d$stop, as.double(d$event)), risk = d$risk,
          strata = as.integer(d$marker), surv = double(n * np), varhaz = double(n * np),
          method = as.integer(method), covar = d$x, work = rep(7, 3 * p), variance = V,
          curve_table = double(3 * n * np), n_path = as.integer(np),
          path_time = c(path$start, path$stop), path_covar = path$x, path_risk = path$risk,
          path_strata = as.integer(path$strata), PACKAGE = "quorvan")
  m <- r$method
  k <- seq_len(m)
  nn <- n * np
  list(rows = m, surv = r$surv[k], varhaz = r$varhaz[k], time = r$curve_table[k],
       n_risk = r$curve_table[nn + k], n_event = r$curve_table[2 * nn + k], work = r$work)
}

# Worst relative difference, 0 where both are 0.
rel_diff <- function(a, b) {
  a <- as.numeric(a); b <- as.numeric(b)
  if (!length(a) && !length(b)) return(0)
  den <- pmax(abs(a), abs(b))
  max(ifelse(den == 0, 0, abs(a - b) / den))
}
