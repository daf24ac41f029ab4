# The penalized triple called by name through .Call, on data prepared by hand,
# and an independent penalized log-likelihood: the frailty terms as 0/1 group
# indicator covariates of the vectorised log partial likelihood cox_oracle(),
# plus the penalties, maximised by a Newton written here on the full
# information (indicator block included). For (start, stop] data, a second
# penalized log partial likelihood written event by event, without loops over
# the event times, and the expected counts over each interval.

# An environment for the penalty calls, holding the two variables the bridge
# assigns (R's setVar would otherwise define them in the global environment).
penalty_env <- function() {
  env <- new.env()
  env$coxlist1 <- NULL
  env$coxlist2 <- NULL
  env
}

# Visiting order (stratum by stratum, decreasing time, censored first among
# equal times) and strata_end of the data set d (time, event, strata).
visiting_order <- function(d) {
  codes <- match(d$strata, unique(d$strata))
  list(order = as.integer(order(codes, -d$time, d$event, method = "radix") - 1L),
       strata_end = as.integer(cumsum(tabulate(codes))))
}

# coxfit5_a on d (time, event, x, strata, weights, offset, group); returns the
# list .Call gives back.
coxfit5_setup <- function(d, beta = rep(0, ncol(d$x)), method = 1L, pen_type = 0L,
                          pen_full = 0L, frail_fn = NULL, dense_fn = NULL,
                          env = penalty_env(), order = visiting_order(d))
  triple_setup("coxfit5_a", c(d$time, d$event), d, beta, method, pen_type, pen_full,
               frail_fn, dense_fn, env, order)

# Either set-up entry on d with its response block and orders; the other
# arguments as both take them (the 11th, the right-censored score, is not
# read by the counting-process set-up).
triple_setup <- function(entry, response, d, beta, method, pen_type, pen_full, frail_fn,
                         dense_fn, env, order) {
  n <- nrow(d$x)
  p <- ncol(d$x)
  n_frail <- if (is.null(d$group)) 0L else as.integer(max(d$group))
  .Call(entry, as.integer(n), as.integer(p), as.double(response),
        as.double(d$x), as.double(d$offset), as.double(d$weights), order$strata_end,
        order$order, double(p), as.double(beta), double(p), double(1L), as.integer(method),
        as.integer(pen_type), as.integer(pen_full), n_frail,
        if (n_frail > 0L) as.integer(d$group) else integer(0), frail_fn, dense_fn, env,
        PACKAGE = "quorvan")
}

# coxfit5_b after coxfit5_setup() on the same d (with entry = "agfit5_b",
# agfit5_b after agfit5_setup(), which takes the same arguments).
coxfit5_iterate <- function(d, beta = rep(0, ncol(d$x)), frail = NULL, max_iter = 20L,
                            loglik = 0, eps = 1e-9, chol_tol = 1e-9, method = 1L,
                            frail_fn = NULL, dense_fn = NULL, env = penalty_env(),
                            order = visiting_order(d), entry = "coxfit5_b") {
  n <- length(d$event)
  p <- ncol(d$x)
  n_frail <- if (is.null(d$group)) 0L else as.integer(max(d$group))
  nc <- n_frail + p
  if (is.null(frail)) frail <- rep(0, n_frail)
  .Call(entry, as.integer(max_iter), as.integer(n), as.integer(p), order$strata_end,
        as.double(beta), double(nc), double(nc * p), double(nc * p), as.double(loglik), 0L,
        as.double(eps), as.double(chol_tol), as.integer(method), n_frail, as.double(frail),
        double(nc), frail_fn, dense_fn, env, PACKAGE = "quorvan")
}

coxfit5_finish <- function(d, method = 1L, order = visiting_order(d))
  .Call("coxfit5_c", length(d$time), ncol(d$x), order$strata_end, as.integer(method),
        double(length(d$time)), PACKAGE = "quorvan")$expect

coxfit5_release <- function() .C("coxfit5_reset", released = integer(1L), PACKAGE = "quorvan")$released

# A data set with strata, ties, weights, offsets and frailty groups 1 ... G.
frailty_data <- function(n = 80, p = 2, n_strata = 2, n_groups = 5, seed = 1, ties = TRUE,
                         unit_weights = FALSE) {
  set.seed(seed)
  d <- small_cox_data(n = n, p = p, n_strata = n_strata, seed = seed)
  d$group <- sample(seq_len(n_groups), n, replace = TRUE)
  d$group[seq_len(n_groups)] <- seq_len(n_groups)  # every group present
  if (!ties) d$time <- sample(n) + 0.5
  if (unit_weights) d$weights <- rep(1, n)
  d
}

# Group indicators (n x G).
indicators <- function(group, n_groups) outer(group, seq_len(n_groups), "==") * 1

# Penalized log-likelihood, score and information (full, indicator block
# included) at theta = c(frailties, coefficients); pen_f(f) and pen_b(b)
# return list(value, first, second) with second a matrix.
# (start, stop] data (d$start, d$stop instead of d$time) are at risk at t when
# start < t <= stop.
penalized_oracle <- function(d, theta, method = 1, pen_f = NULL, pen_b = NULL) {
  G <- if (is.null(d$group)) 0L else max(d$group)
  z <- cbind(if (G > 0) indicators(d$group, G), d$x)
  time <- if (is.null(d$stop)) d$time else d$stop
  start <- if (is.null(d$start)) rep(-Inf, length(time)) else d$start
  o <- cox_oracle(time, d$event, z, theta, strata = d$strata, weights = d$weights,
                  offset = d$offset, method = method, start = start)
  f <- theta[seq_len(G)]
  b <- theta[G + seq_len(ncol(d$x))]
  for (part in list(list(pen = pen_f, idx = seq_len(G), at = f),
                    list(pen = pen_b, idx = G + seq_len(ncol(d$x)), at = b))) {
    if (is.null(part$pen)) next
    pp <- part$pen(part$at)
    o$loglik <- o$loglik + pp$value
    o$score[part$idx] <- o$score[part$idx] + pp$first
    o$info[part$idx, part$idx] <- o$info[part$idx, part$idx] + pp$second
  }
  o
}

# The maximiser of the penalized log-likelihood by Newton on the full
# information, to a step below tol.
penalized_maximiser <- function(d, method = 1, pen_f = NULL, pen_b = NULL, tol = 1e-13) {
  G <- if (is.null(d$group)) 0L else max(d$group)
  theta <- rep(0, G + ncol(d$x))
  for (i in 1:100) {
    o <- penalized_oracle(d, theta, method, pen_f, pen_b)
    step <- solve(o$info, o$score)
    theta <- theta + step
    if (max(abs(step)) < tol) break
  }
  list(theta = theta, loglik = penalized_oracle(d, theta, method, pen_f, pen_b)$loglik)
}

# Gaussian penalty of the frailty terms, in the oracle's form.
gaussian_oracle <- function(theta) function(f)
  list(value = -sum(f^2) / (2 * theta), first = -f / theta,
       second = diag(1 / theta, length(f)))

# Ridge -b'Kb/2, in the oracle's form.
ridge_oracle <- function(k) function(b)
  list(value = -sum(b * (k %*% b)) / 2, first = -drop(k %*% b), second = k)

# The frailty-block matrix from the factor of coxfit5_b: L (info_factor) and
# D = 1 / fdiag, A = L D L', as a full n_coef x n_coef matrix; with the full
# inverse (L^-1)' diag(fdiag) L^-1 from info.
frailty_block_matrices <- function(fit, n_frail, p) {
  nc <- n_frail + p
  full_l <- function(block) {
    l <- diag(nc)
    m <- matrix(block, nc, p)
    for (j in seq_len(p)) l[n_frail + j, seq_len(n_frail + j - 1L)] <- m[seq_len(n_frail + j - 1L), j]
    l
  }
  l <- full_l(fit$info_factor)
  linv <- full_l(fit$info)
  list(l = l, linv = linv, a = l %*% diag(1 / fit$fdiag, nc) %*% t(l),
       inverse = t(linv) %*% diag(fit$fdiag, nc) %*% linv)
}

# (start, stop] data with strata, tied integer times, starts equal to other
# rows' event times, weights, offsets and frailty groups 1 ... G (every group
# present).
ag_frailty_data <- function(n_subjects = 40, p = 2, n_strata = 2, n_groups = 5, seed = 1) {
  d <- small_ag_data(n_subjects = n_subjects, p = p, n_strata = n_strata, seed = seed)
  n <- length(d$stop)
  d$group <- sample(seq_len(n_groups), n, replace = TRUE)
  d$group[seq_len(n_groups)] <- seq_len(n_groups)
  d
}

# The linear predictors of (start, stop] or right-censored data d at
# theta = c(frailties, coefficients), the covariates centred on their means.
frailty_eta <- function(d, theta) {
  G <- if (is.null(d$group)) 0L else max(d$group)
  x <- as.matrix(d$x)
  xc <- sweep(x, 2L, colMeans(x))
  eta <- d$offset + drop(xc %*% theta[G + seq_len(ncol(x))])
  if (G > 0) eta <- eta + theta[d$group]
  eta
}

# Each event of (start, stop] data d with a positive weight, with its
# tied group (same stratum and stop): the risk total R of its time, the
# group's event risk E, count d and mean weight wbar, and its number e within
# the group (0 ... d-1).
ag_event_terms <- function(d, r) {
  ev <- which(d$event == 1 & d$weights > 0)
  key <- paste(d$strata[ev], d$stop[ev])
  at_risk <- outer(d$strata, d$strata[ev], "==") & outer(d$start, d$stop[ev], "<") &
    outer(d$stop, d$stop[ev], ">=")
  list(ev = ev, key = key, time = d$stop[ev], stratum = d$strata[ev],
       R = colSums(at_risk * r), E = ave(r[ev], key, FUN = sum),
       d = ave(rep(1, length(ev)), key, FUN = sum),
       wbar = ave(d$weights[ev], key, FUN = mean),
       e = ave(rep(1, length(ev)), key, FUN = cumsum) - 1)
}

# The penalized log partial likelihood of (start, stop] data at
# theta = c(frailties, coefficients): sum over events of w eta - wbar log(R -
# (e m / d) E), plus the penalties pen_f(f)$value and pen_b(b)$value (the
# forms of gaussian_oracle() and ridge_oracle()).
ag_penalized_loglik <- function(d, theta, method = 1, pen_f = NULL, pen_b = NULL) {
  G <- if (is.null(d$group)) 0L else max(d$group)
  eta <- frailty_eta(d, theta)
  r <- exp(eta) * d$weights
  t <- ag_event_terms(d, r)
  loglik <- sum(d$weights[t$ev] * eta[t$ev] - t$wbar * log(t$R - (t$e * method / t$d) * t$E))
  if (!is.null(pen_f)) loglik <- loglik + pen_f(theta[seq_len(G)])$value
  if (!is.null(pen_b)) loglik <- loglik + pen_b(theta[G + seq_len(ncol(d$x))])$value
  loglik
}

# Expected number of events of each observation of (start, stop] data at
# theta: its risk score times the hazard increments h1 of its stratum's event
# times strictly inside its interval, plus at its stop, when that is an event
# time, h2 (the Efron share of an event of the tied group) for an event and
# h1 for a censoring. h1 = sum_e wbar / (R - f E), h2 = sum_e (1 - f) wbar /
# (R - f E), f = e m / d.
ag_expected_oracle <- function(d, theta, method = 1) {
  rs <- exp(frailty_eta(d, theta))
  t <- ag_event_terms(d, rs * d$weights)
  f <- t$e * method / t$d
  share <- t$wbar / (t$R - f * t$E)
  first <- !duplicated(t$key)
  h1 <- ave(share, t$key, FUN = sum)[first]
  h2 <- ave((1 - f) * share, t$key, FUN = sum)[first]
  time <- t$time[first]
  stratum <- t$stratum[first]
  inside <- outer(d$strata, stratum, "==") & outer(d$start, time, "<") &
    outer(d$stop, time, ">")
  at_stop <- outer(d$strata, stratum, "==") & outer(d$stop, time, "==")
  own <- ifelse(d$event == 1, drop(at_stop %*% h2), drop(at_stop %*% h1))
  rs * (drop(inside %*% h1) + own)
}

# Data d with every interval of length above 1 cut in two at start + cut,
# the first piece censored, the second carrying the event; both keep the
# row's covariates, stratum, weight, offset and group. piece_of: the row of
# d each piece came from.
split_intervals <- function(d, cut = 0.5) {
  long <- which(d$stop - d$start > 1)
  rows <- c(seq_along(d$stop), long)
  out <- list(start = d$start[rows], stop = d$stop[rows], event = d$event[rows],
              x = d$x[rows, , drop = FALSE], strata = d$strata[rows],
              weights = d$weights[rows], offset = d$offset[rows], piece_of = rows)
  if (!is.null(d$group)) out$group <- d$group[rows]
  k <- length(d$stop)
  out$stop[long] <- d$start[long] + cut
  out$event[long] <- 0
  out$start[k + seq_along(long)] <- d$start[long] + cut
  out
}

# The two index orders of (start, stop] data d, stratum by stratum (by
# decreasing stop, censored before events at equal stop; by decreasing
# start), and strata_end.
ag_orders <- function(d) {
  codes <- match(d$strata, unique(d$strata))
  list(order = as.integer(c(order(codes, -d$stop, d$event, method = "radix"),
                            order(codes, -d$start, method = "radix")) - 1L),
       strata_end = as.integer(cumsum(tabulate(codes))))
}

# agfit5_a on (start, stop] data d; then coxfit5_iterate(..., entry =
# "agfit5_b") iterates, agfit5_c finishes.
agfit5_setup <- function(d, beta = rep(0, ncol(d$x)), method = 1L, pen_type = 0L,
                         pen_full = 0L, frail_fn = NULL, dense_fn = NULL,
                         env = penalty_env(), order = ag_orders(d))
  triple_setup("agfit5_a", c(d$start, d$stop, d$event), d, beta, method, pen_type, pen_full,
               frail_fn, dense_fn, env, order)

# The fixed point of the compiled iterations on (start, stop] data d: one
# Newton step per call of agfit5_b (max_iter = 1, so no step is halved and
# no convergence test ends the walk early) until a step changes nothing
# beyond 1e-15 or `calls` calls are made. Returns the coefficients
# c(frailties, dense terms), the calls made and the expected counts there.
agfit5_fixed_point <- function(d, method = 1L, frail_fn = NULL, dense_fn = NULL,
                               pen_full = 0L, calls = 2000L) {
  pen_type <- (!is.null(frail_fn)) + 2L * (!is.null(dense_fn))
  env <- penalty_env()
  order <- ag_orders(d)
  on.exit(.C("agfit5_reset", released = integer(1L), PACKAGE = "quorvan"))
  a <- agfit5_setup(d, method = method, pen_type = pen_type, pen_full = pen_full,
                    frail_fn = frail_fn, dense_fn = dense_fn, env = env, order = order)
  b <- a$beta
  f <- rep(0, if (is.null(d$group)) 0L else max(d$group))
  for (i in seq_len(calls)) {
    step <- coxfit5_iterate(d, beta = b, frail = f, max_iter = 1L, method = method,
                            frail_fn = frail_fn, dense_fn = dense_fn, env = env,
                            order = order, entry = "agfit5_b")
    moved <- max(abs(c(step$frail_coef - f, step$beta - b)), 0)
    b <- step$beta
    f <- step$frail_coef
    if (moved < 1e-15) break
  }
  expect <- .Call("agfit5_c", length(d$stop), ncol(d$x), order$strata_end,
                  as.integer(method), double(length(d$stop)), PACKAGE = "quorvan")$expect
  list(theta = c(f, b), calls = i, expect = expect)
}
