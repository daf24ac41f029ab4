# The penalized triple called by name through .Call, on data prepared by hand,
# and an independent penalized log-likelihood: the frailty terms as 0/1 group
# indicator covariates of the vectorised log partial likelihood cox_oracle(),
# plus the penalties, maximised by a Newton written here on the full
# information (indicator block included).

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
                          env = penalty_env(), order = visiting_order(d)) {
  n <- length(d$time)
  p <- ncol(d$x)
  n_frail <- if (is.null(d$group)) 0L else as.integer(max(d$group))
  .Call("coxfit5_a", as.integer(n), as.integer(p), as.double(c(d$time, d$event)),
        as.double(d$x), as.double(d$offset), as.double(d$weights), order$strata_end,
        order$order, double(p), as.double(beta), double(p), double(1L), as.integer(method),
        as.integer(pen_type), as.integer(pen_full), n_frail,
        if (n_frail > 0L) as.integer(d$group) else integer(0), frail_fn, dense_fn, env,
        PACKAGE = "quorvan")
}

# coxfit5_b after coxfit5_setup() on the same d.
coxfit5_iterate <- function(d, beta = rep(0, ncol(d$x)), frail = NULL, max_iter = 20L,
                            loglik = 0, eps = 1e-9, chol_tol = 1e-9, method = 1L,
                            frail_fn = NULL, dense_fn = NULL, env = penalty_env(),
                            order = visiting_order(d)) {
  n <- length(d$time)
  p <- ncol(d$x)
  n_frail <- if (is.null(d$group)) 0L else as.integer(max(d$group))
  nc <- n_frail + p
  if (is.null(frail)) frail <- rep(0, n_frail)
  .Call("coxfit5_b", as.integer(max_iter), as.integer(n), as.integer(p), order$strata_end,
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
penalized_oracle <- function(d, theta, method = 1, pen_f = NULL, pen_b = NULL) {
  G <- if (is.null(d$group)) 0L else max(d$group)
  z <- cbind(if (G > 0) indicators(d$group, G), d$x)
  o <- cox_oracle(d$time, d$event, z, theta, strata = d$strata, weights = d$weights,
                  offset = d$offset, method = method)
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
