\name{schoenfeld_residuals}
\alias{schoenfeld_residuals}
\title{Schoenfeld Residuals of a Cox Model}
\description{
  Schoenfeld residuals of a fitted Cox model for \eqn{(start, stop]}
  data: at each event, the covariate vector of the observation that failed
  minus the risk-weighted mean covariate vector of its risk set. Plotted
  against time they show whether the effect of a covariate changes over
  time, that is, whether its hazards are proportional.
}
\usage{
schoenfeld_residuals(start, stop, event, x, risk, strata = NULL,
                     ties = c("efron", "breslow"))
}
\arguments{
  \item{start, stop}{interval ends with \code{start < stop}; an observation
    is at risk at \eqn{t} when \code{start} \eqn{< t \le} \code{stop}. For
    right-censored data use a common start below the smallest time, for
    example \code{rep(0, n)} for positive times.}
  \item{event}{1 (or \code{TRUE}) event at \code{stop}, 0 (or
    \code{FALSE}) censored.}
  \item{x}{the covariates of the fit: a numeric matrix with \eqn{n} rows,
    a numeric data frame or one numeric vector, named as in
    \code{\link{cox_fit}}.}
  \item{risk}{the risk score of each observation at the fitted
    coefficients, finite and positive; it is the only weight of the
    risk-set means. For a fit with case weights pass
    \code{fit$risk * weights} (as \code{residuals(fit, "schoenfeld")} does).}
  \item{strata}{optional stratum labels (atomic, length \eqn{n}, no
    \code{NA}).}
  \item{ties}{\code{"efron"} (default) or \code{"breslow"}.}
}
\details{
  For an event of observation \eqn{i} at time \eqn{t} the residual is
  \eqn{x_i - \bar x(t)}{x_i - xbar(t)}, with
  \eqn{\bar x(t) = \sum r_k x_k / \sum r_k}{xbar(t) = sum r_k x_k / sum r_k}
  over the risk set of \eqn{t} in \eqn{i}'s stratum. With Breslow ties the
  \eqn{d} events tied at \eqn{t} share this mean; with Efron ties they
  share the average over \eqn{e = 0, \dots, d-1} of the means taken with
  the tied events' risk scores scaled by \eqn{1 - e/d}, the means of the
  Efron denominators \eqn{R - (e/d) E}.

  Summed over all events, the residuals are the score of the fit at the
  coefficients behind \code{risk}, zero at convergence. Grambsch and Therneau (1994) scale them by the number of
  events times the variance of the fit and add the coefficients; a smooth
  of these scaled residuals against time estimates the coefficient as a
  function of time, and their correlation with time tests proportional
  hazards.
}
\value{
  A list with
  \item{residuals}{a matrix with one row per event (the events in the
    caller's row order) and one column per covariate, named as the columns
    of \code{x}.}
  \item{time}{the event time of each row.}
  \item{row}{the caller's row index of each event.}
}
\references{
  Schoenfeld, D. (1982) Partial residuals for the proportional hazards
  regression model. \emph{Biometrika} \bold{69}, 239--241.

  Grambsch, P. M. and Therneau, T. M. (1994) Proportional hazards tests
  and diagnostics based on weighted residuals. \emph{Biometrika} \bold{81},
  515--526.
}
\seealso{
  \code{\link{residuals.quorvan_cox}}, \code{\link{score_residuals}},
  \code{\link{martingale_residuals}}, \code{\link{cox_detail}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
treat <- as.numeric(leuk$group == "6-MP")
fit <- cox_fit(leuk$weeks, leuk$relapse, treat)

sch <- schoenfeld_residuals(rep(0, nrow(leuk)), leuk$weeks, leuk$relapse,
                            treat, fit$risk)
head(cbind(time = sch$time, patient = leuk$patient[sch$row], sch$residuals))
sum(sch$residuals)             # the score at the fit: zero

# Scaled residuals against time: a flat trend supports proportional hazards
scaled <- coef(fit) + length(sch$time) * sch$residuals \%*\% vcov(fit)
cor.test(sch$time, scaled[, 1])
plot(sch$time, scaled[, 1], xlab = "weeks", ylab = "coefficient of treat")
abline(h = coef(fit), lty = 2)
}
\keyword{survival}
