\name{score_residuals}
\alias{score_residuals}
\alias{ag_score_residuals}
\title{Score Residuals of a Cox Model}
\description{
  Score residuals of a fitted Cox model: each observation's contribution to
  the score (the gradient of the log partial likelihood), one column per
  covariate. \code{score_residuals} takes right-censored data,
  \code{ag_score_residuals} counting-process \eqn{(start, stop]} data.
}
\usage{
score_residuals(time, event, x, risk, strata = NULL, weights = NULL,
                ties = c("efron", "breslow"))

ag_score_residuals(start, stop, event, x, risk, strata = NULL, weights = NULL,
                   ties = c("efron", "breslow"))
}
\arguments{
  \item{time}{follow-up times, finite numeric, length \eqn{n \ge 1}.}
  \item{start, stop}{interval ends with \code{start < stop}; an observation
    is at risk at \eqn{t} when \code{start} \eqn{< t \le} \code{stop}.}
  \item{event}{1 (or \code{TRUE}) event, 0 (or \code{FALSE}) censored.}
  \item{x}{the covariates of the fit: a numeric matrix with \eqn{n} rows,
    a numeric data frame or one numeric vector, named as in
    \code{\link{cox_fit}}.}
  \item{risk}{the risk score of each observation at the fitted
    coefficients, finite and positive: \code{fit$risk} or
    \code{predict(fit, type = "risk")}.}
  \item{strata}{optional stratum labels (atomic, length \eqn{n}, no
    \code{NA}).}
  \item{weights}{optional case weights, finite and non-negative (default
    1).}
  \item{ties}{\code{"efron"} (default) or \code{"breslow"}.}
}
\details{
  The score residual of observation \eqn{i} for covariate \eqn{j} is
  \deqn{U_{ij} = \int \{x_{ij} - \bar x_j(t)\} \, dM_i(t),}{
    U_ij = integral of (x_ij - xbar_j(t)) dM_i(t),}
  where \eqn{\bar x(t)}{xbar(t)} is the risk-weighted mean covariate vector
  of the risk set at \eqn{t} and \eqn{M_i} the martingale of observation
  \eqn{i} (see \code{\link{martingale_residuals}}): the event term
  \eqn{x_{ij} - \bar x_j}{x_ij - xbar_j} at its own event time, less
  \eqn{r_i (x_{ij} - \bar x_j(t))}{r_i (x_ij - xbar_j(t))} times the hazard
  increment of each event time \eqn{t} at which it is at risk. With Efron
  ties the means and hazard increments are those of the Efron
  denominators \eqn{R - (e/d) E}, averaged over the \eqn{d} steps of the
  tied group.

  Case weights enter the risk-set sums, not the observation's own
  residual, so the weighted column sums of the residuals are the score of
  the fit at the coefficients behind \code{risk} (zero at convergence).
  A row of weight 0 is absent from every risk-set sum and tied group, so
  the other rows get the residuals of the data without it; its own
  residual is still computed: at its own event time the event term with
  the mean the tied events see (the risk-set mean when none of them has
  positive weight) and the full hazard term, as a censoring there would
  take. An event time without positive weight at risk adds nothing.
  Multiplied by the variance of the fit, the rows approximate how much each
  observation moves the coefficients (see the examples). Shifting a
  covariate column, or multiplying every risk score of a stratum by the
  same constant, leaves the residuals unchanged. Rows of
  \eqn{(start, stop]} data never at risk at an event time get zeros.
}
\value{
  A numeric matrix with one row per observation (in the caller's row
  order) and one column per covariate, named as the columns of \code{x}.
}
\references{
  Therneau, T. M., Grambsch, P. M. and Fleming, T. R. (1990)
  Martingale-based residuals for survival models. \emph{Biometrika}
  \bold{77}, 147--160.

  Barlow, W. E. and Prentice, R. L. (1988) Residuals for relative risk
  regression. \emph{Biometrika} \bold{75}, 65--74.
}
\seealso{
  \code{\link{residuals.quorvan_cox}}, \code{\link{martingale_residuals}},
  \code{\link{schoenfeld_residuals}}, \code{\link{cox_detail}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
set.seed(1)
x <- cbind(treat = as.numeric(leuk$group == "6-MP"),
           age = round(rnorm(nrow(leuk), mean = 10, sd = 3)))
fit <- cox_fit(leuk$weeks, leuk$relapse, x)

U <- score_residuals(leuk$weeks, leuk$relapse, x, fit$risk)
head(U)
colSums(U)                     # the score at the fitted coefficients: zero

# Approximate change of the coefficients when one patient is left out
infl <- U \%*\% vcov(fit)
i <- which.max(abs(infl[, "treat"]))
rbind(approximate = infl[i, ],
      refitted = coef(fit) - coef(cox_fit(leuk$weeks[-i], leuk$relapse[-i],
                                          x[-i, ])))

# (start, stop] data: the follow-up starting at 0 gives the same residuals
all.equal(ag_score_residuals(rep(0, nrow(leuk)), leuk$weeks, leuk$relapse, x,
                             fit$risk), U)
}
\keyword{survival}
