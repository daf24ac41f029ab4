\name{martingale_residuals}
\alias{martingale_residuals}
\alias{ag_martingale_residuals}
\title{Martingale Residuals of a Cox Model}
\description{
  Martingale residuals of a fitted Cox model: for each observation, its
  number of events minus the cumulative hazard the model assigns to it
  over its follow-up. \code{martingale_residuals} takes right-censored
  data, \code{ag_martingale_residuals} counting-process
  \eqn{(start, stop]} data.
}
\usage{
martingale_residuals(time, event, risk, strata = NULL, weights = NULL,
                     ties = c("efron", "breslow"))

ag_martingale_residuals(start, stop, event, risk, strata = NULL, weights = NULL,
                        ties = c("efron", "breslow"),
                        algorithm = c("two_orders", "single_order"))
}
\arguments{
  \item{time}{follow-up times, finite numeric, length \eqn{n \ge 1}.}
  \item{start, stop}{interval ends with \code{start < stop}; an observation
    is at risk at \eqn{t} when \code{start} \eqn{< t \le} \code{stop}.}
  \item{event}{1 (or \code{TRUE}) event, 0 (or \code{FALSE}) censored.}
  \item{risk}{the risk score \eqn{\exp(\eta_i)}{exp(eta_i)} of each
    observation at the fitted coefficients, finite and positive:
    \code{fit$risk} or \code{predict(fit, type = "risk")} of a fit, or
    \code{exp(drop(sweep(x, 2, fit$means) \%*\% coef(fit)) + offset)}.}
  \item{strata}{optional stratum labels (atomic, length \eqn{n}, no
    \code{NA}).}
  \item{weights}{optional case weights, finite and non-negative (default
    1).}
  \item{ties}{\code{"efron"} (default) or \code{"breslow"}.}
  \item{algorithm}{\code{"two_orders"} (default) computes the residuals
    from two index orders of the data, by decreasing stop and by
    decreasing start; \code{"single_order"} from one order by increasing
    stop. They agree up to rounding.}
}
\details{
  The residual of observation \eqn{i} is
  \deqn{M_i = \delta_i - r_i \hat\Lambda_0(i),}{M_i = delta_i - r_i Lambda_0(i),}
  where \eqn{\delta_i}{delta_i} is its event indicator, \eqn{r_i} its risk score
  and \eqn{\hat\Lambda_0(i)}{Lambda_0(i)} the sum of the baseline hazard
  increments at the event times of its stratum at which it is at risk
  (\code{time} \eqn{\ge t}, or \code{start} \eqn{< t \le} \code{stop}). At an
  event time with weighted risk total \eqn{R} and \eqn{d} events of total
  weight \eqn{W}, the Breslow increment is \eqn{W / R}. With Efron ties the
  \eqn{d} events leave the risk set gradually, with denominators
  \eqn{R - (e/d) E}, \eqn{e = 0, \dots, d-1}, where \eqn{E} is the weighted
  risk total of the tied events: the observations at risk that are not
  among the tied events receive the increment \eqn{\sum_e (W/d) / (R - (e/d) E)}, and each tied
  event the smaller increment \eqn{\sum_e (1 - e/d) (W/d) / (R - (e/d) E)}.

  Case weights enter the risk totals and the hazard increments, not the
  observation's own residual; the weighted residuals sum to zero within
  each stratum. A row of weight 0 is absent from every risk total and tied
  group (\eqn{d}, \eqn{W} and \eqn{E} count the rows of positive weight
  only), so the other rows get the residuals of the data without it; its
  own residual is still \eqn{\delta_i - r_i \hat\Lambda_0(i)}{delta_i - r_i
  Lambda_0(i)}, where at its own event time it takes the full increment,
  as a censoring there would, not the smaller increment of the tied events. The residuals do not change
  when every risk score of a stratum is multiplied by the same constant,
  so linear predictors with or without centering give the same residuals.

  Results are in the caller's row order. For \eqn{(start, stop]} data
  with several rows per subject, the subject's residual is the sum of its
  rows' residuals.
}
\value{
  A numeric vector of residuals, one per observation.
}
\references{
  Barlow, W. E. and Prentice, R. L. (1988) Residuals for relative risk
  regression. \emph{Biometrika} \bold{75}, 65--74.

  Therneau, T. M., Grambsch, P. M. and Fleming, T. R. (1990)
  Martingale-based residuals for survival models. \emph{Biometrika}
  \bold{77}, 147--160.
}
\seealso{
  \code{\link{residuals.quorvan_cox}}, \code{\link{score_residuals}},
  \code{\link{schoenfeld_residuals}}, \code{\link{cox_fit}},
  \code{\link{ag_fit}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
treat <- as.numeric(leuk$group == "6-MP")
fit <- cox_fit(leuk$weeks, leuk$relapse, treat)

mart <- martingale_residuals(leuk$weeks, leuk$relapse, fit$risk)
all.equal(mart, residuals(fit))
sum(mart)                      # zero up to rounding
tapply(mart, leuk$group, summary)

# The same patients with their follow-up split at week 10
late <- leuk$weeks > 10
id <- c(leuk$patient, leuk$patient[late])
start <- c(rep(0, nrow(leuk)), rep(10, sum(late)))
stop <- c(pmin(leuk$weeks, 10), leuk$weeks[late])
relapse <- c(ifelse(late, 0, leuk$relapse), leuk$relapse[late])
risk <- c(fit$risk, fit$risk[late])
ag <- ag_martingale_residuals(start, stop, relapse, risk)
all.equal(as.vector(rowsum(ag, id)[as.character(leuk$patient), ]), mart)
}
\keyword{survival}
