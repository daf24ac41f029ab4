\name{frailty_fit}
\alias{frailty_fit}
\alias{ag_frailty_fit}
\alias{gaussian_penalty}
\alias{ridge_penalty}
\alias{print.quorvan_frailty}
\alias{coef.quorvan_frailty}
\alias{vcov.quorvan_frailty}
\alias{nobs.quorvan_frailty}
\title{Penalized Cox Fit with Frailty Terms}
\description{
  Fits a Cox proportional-hazards model to right-censored data
  (\code{frailty_fit}) or to counting-process (start, stop] data
  (\code{ag_frailty_fit}) with one frailty coefficient per group, added to
  the linear predictor of the group's observations, and penalties of the
  frailty and of the covariate coefficients written as R functions. The
  penalized log partial likelihood is maximised by Newton-Raphson with step
  halving, the frailty block of the information kept diagonal.
}
\usage{
frailty_fit(time, event, x = NULL, strata = NULL, weights = NULL,
            offset = NULL, group = NULL, frailty_penalty = NULL,
            dense_penalty = NULL,
            dense_full = isTRUE(attr(dense_penalty, "full")),
            ties = c("efron", "breslow"), init = NULL, frailty_init = NULL,
            max_iter = 20L, eps = 1e-9, chol_tol = 1e-9)

ag_frailty_fit(start, stop, event, x = NULL, strata = NULL, weights = NULL,
               offset = NULL, group = NULL, frailty_penalty = NULL,
               dense_penalty = NULL,
               dense_full = isTRUE(attr(dense_penalty, "full")),
               ties = c("efron", "breslow"), init = NULL, frailty_init = NULL,
               max_iter = 20L, eps = 1e-9, chol_tol = 1e-9)

gaussian_penalty(theta)

ridge_penalty(lambda, fixed = integer(0))

\method{print}{quorvan_frailty}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{quorvan_frailty}(object, ...)
\method{vcov}{quorvan_frailty}(object, ...)
\method{nobs}{quorvan_frailty}(object, ...)
}
\arguments{
  \item{time, event}{follow-up times and event indicators (1 event, 0
    censored).}
  \item{start, stop}{the ends of each observation's interval, finite, with
    \code{start < stop}: the observation is at risk at time \eqn{t} when
    \code{start} \eqn{< t \le}{< t <=} \code{stop}, and its event, if
    any, is at \code{stop}.}
  \item{x}{numeric covariate matrix, numeric data frame or one vector, one
    row per observation; \code{NULL} for none. For \code{print}, the fit.}
  \item{strata}{optional stratum labels.}
  \item{weights}{case weights (non-negative).}
  \item{offset}{fixed part of the linear predictor.}
  \item{group}{the frailty group of each observation, any labels without
    \code{NA}; the groups are the sorted distinct values (the levels, for a
    factor). \code{NULL}: no frailty terms.}
  \item{frailty_penalty, dense_penalty}{penalty functions of the frailty
    coefficients and of the covariate coefficients, or \code{NULL}. Each is
    called with the coefficient vector and returns a list with
    \code{coef} (the coefficients the fit goes on with, usually those it
    was given), \code{first} and \code{second} (the derivatives, added to
    the score and to the information: the negative second derivative of the
    penalty), \code{flag} (integer or logical; 1 holds a coefficient at its
    value; for the frailty penalty the first value holds them all, and its
    penalty is then left out) and \code{penalty} (added to the
    log-likelihood).}
  \item{dense_full}{\code{TRUE} when \code{second} of the dense penalty is
    a \eqn{p \times p}{p x p} matrix (column-major) instead of \eqn{p}
    diagonal values; \code{ridge_penalty()} of a matrix marks itself.}
  \item{ties}{\code{"efron"} or \code{"breslow"}.}
  \item{init, frailty_init}{start values of the covariate and frailty
    coefficients (0 by default).}
  \item{max_iter, eps, chol_tol}{iteration limit, convergence tolerance on
    the relative change of the penalized log-likelihood, pivot tolerance.}
  \item{theta}{variance of the Gaussian frailties: the penalty is
    \eqn{-\sum f^2 / (2\theta)}{-sum(f^2) / (2 theta)}.}
  \item{lambda}{a number or vector (the penalty
    \eqn{-\sum \lambda_j b_j^2 / 2}{-sum(lambda * b^2) / 2}) or a symmetric
    matrix \eqn{K} (the penalty \eqn{-b' K b / 2}).}
  \item{fixed}{indices of covariate coefficients held at their start
    values.}
  \item{object}{a fit.}
  \item{digits}{significant digits printed.}
  \item{...}{not used.}
}
\details{
  The compiled fit runs as three calls sharing one state: a set-up that
  copies the data and evaluates the start values, the iterations, and a
  finish that computes the expected number of events of each observation
  and releases the state. \code{frailty_fit} and \code{ag_frailty_fit}
  make all three and release the state on every exit, also when a penalty
  function stops with an error. The two functions keep separate states, so a
  penalty function of one may itself run a fit of the other.

  \code{ag_frailty_fit} walks the data through two orders, by stop and by
  start time, adding each observation to the risk set at its stop and
  removing it at its start. Right-censored data written as intervals that
  all start before the first time give the \code{frailty_fit} result, and
  cutting an interval in two (the first piece censored, both with the same
  covariates, stratum, weight, offset and group) leaves the fit unchanged.

  Because the frailty-by-frailty block of the information is taken as
  diagonal, the iterations converge linearly, not quadratically, when there
  are frailty terms: give them enough iterations and a tight \code{eps}.
  The first evaluation is tested against the log-likelihood 0, so it never
  counts as converged. A fit that reaches \code{max_iter}, or converges
  right after a step halving, has flag 1000 and warns.

  Errors: data of the wrong type, length or with \code{NA}; a \code{group}
  of the wrong length or with \code{NA}; a penalty that is not a function;
  a frailty penalty without groups, a dense penalty without covariates;
  answers of a penalty function of the wrong type.
}
\value{
  An object of class \code{"quorvan_frailty"}, a list with
  \item{coefficients, frailties}{the covariate and frailty coefficients.}
  \item{loglik}{\code{start}: the log partial likelihood at the start
    values without frailty terms (plus the dense penalty); \code{penalized}:
    the penalized log partial likelihood at the result.}
  \item{score}{the penalized score there, frailty terms first.}
  \item{var, frailty_var}{the covariate block and the diagonal of the
    frailty block of the inverse penalized information (frailty block taken
    as diagonal), \eqn{(L^{-1})' D^{-1} L^{-1}}{(L^-1)' D^-1 L^-1}.}
  \item{fdiag, info_factor, info_inverse}{the pieces \eqn{D^{-1}}{D^-1} (all
    terms), \eqn{L} and \eqn{L^{-1}} (their stored columns: one per
    covariate, frailty rows first).}
  \item{means}{the covariate means (the covariates are centred).}
  \item{iter, flag, converged}{iterations, the rank of the information or
    1000, and whether the fit converged.}
  \item{expected}{the expected number of events of each observation, in the
    caller's order: its risk score times the hazard increments of its
    stratum's event times up to its time (\code{ag_frailty_fit}: within its
    interval), an event of a tied group taking its Efron share of its own
    time's increment.}
  \item{n, n_event, n_frail, ties, call}{as named.}
  \item{penalty_answers}{the last answers of the frailty and dense penalty
    functions.}
  \code{coef}, \code{vcov} and \code{nobs} return the covariate
  coefficients, \code{var} and \code{n}.
}
\examples{
set.seed(3)
n <- 300
group <- sample(1:15, n, replace = TRUE)
x <- cbind(age = rnorm(n), dose = rbinom(n, 1, 0.5))
frail <- rnorm(15, sd = 0.5)
time <- round(rexp(n, exp(0.4 * x[, 1] - 0.3 * x[, 2] + frail[group])) * 100) + 1
event <- rbinom(n, 1, 0.8)
fit <- frailty_fit(time, event, x, group = group,
                   frailty_penalty = gaussian_penalty(0.25),
                   max_iter = 200L, eps = 1e-12)
fit
round(fit$frailties, 3)
# A ridge on the covariates, without frailty terms:
frailty_fit(time, event, x, dense_penalty = ridge_penalty(2))$coefficients

# The same data as (start, stop] intervals give the same fit:
ag <- ag_frailty_fit(rep(0, n), time, event, x, group = group,
                     frailty_penalty = gaussian_penalty(0.25),
                     max_iter = 200L, eps = 1e-12)
stopifnot(all.equal(ag$coefficients, fit$coefficients),
          all.equal(ag$frailties, fit$frailties),
          all.equal(ag$expected, fit$expected))
# Each follow-up cut in two at half its length: the same fit again, and the
# pieces' expected counts add up to the whole interval's.
cut <- time / 2
pieces <- ag_frailty_fit(c(rep(0, n), cut), c(cut, time), c(rep(0, n), event),
                         rbind(x, x), group = c(group, group),
                         frailty_penalty = gaussian_penalty(0.25),
                         max_iter = 200L, eps = 1e-12)
stopifnot(all.equal(pieces$coefficients, fit$coefficients),
          all.equal(pieces$frailties, fit$frailties),
          all.equal(pieces$expected[1:n] + pieces$expected[n + 1:n], fit$expected))
}
