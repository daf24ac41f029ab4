\name{path_survival}
\alias{path_survival}
\title{Predicted Survival Along a Covariate Path}
\description{
  The predicted survival curve, with the variance of its cumulative hazard,
  of one subject whose covariates (and stratum) change over time, under a
  fitted Cox model.
}
\usage{
path_survival(fit, path_start, path_stop, path_x, path_strata = NULL,
              path_offset = NULL, ties = NULL)
}
\arguments{
  \item{fit}{a fit of \code{\link{ag_fit}} or \code{\link{cox_fit}} (class
    \code{"quorvan_cox"}), without case weights (all weights 1, or 0 for
    rows left out as absent).}
  \item{path_start, path_stop}{the path intervals
    \eqn{(b_j, e_j]}{(b_j, e_j]}, in time order: each with
    \code{path_start < path_stop}, each starting at or after the end of the
    one before (gaps are allowed; overlaps and backward intervals are
    errors).}
  \item{path_x}{the covariates in each interval: a matrix with one row per
    interval and the fit's columns, or a vector of one value per covariate
    (the same in every interval; for a one-covariate fit also one value per
    interval).}
  \item{path_strata}{the stratum of each interval, labels of the fit's
    strata; needed when the fit has strata, otherwise \code{NULL}.}
  \item{path_offset}{offsets of the intervals (default 0).}
  \item{ties}{\code{"efron"} or \code{"breslow"} hazard increments. Default:
    \code{"breslow"} for a fit with Breslow ties, \code{"efron"} otherwise.}
}
\details{
  Interval \eqn{j} gives one row per distinct event time \eqn{t} of its
  stratum with \eqn{b_j < t \le e_j}: with \eqn{r_m = risk_m / risk_j},
  \eqn{C = R - fE} (\eqn{f = e/D} for Efron ties, 0 for Breslow) the
  cumulative hazard gains \eqn{1/C} per event, the first variance term
  \eqn{1/C^2} and the derivative vector \eqn{d} the sum
  \eqn{(a - f a_2)/C^2}{(a - f a2)/C^2}; the variance is
  \eqn{V_1 + d^\top V d}{V1 + d' V d}. The cumulative hazard, both
  variance terms and the time axis carry on from one interval to the next:
  the time column is \eqn{t - b_j} plus the total length of the earlier
  intervals. The curves apply no case weights; a fit with weights other
  than 0 and 1 is an error, and rows of weight 0 are left out as absent.
}
\value{
  A \code{"quorvan_curves"} object (see \code{\link{survival_curves}}) with
  one curve: \code{time} on the path clock, \code{strata} (the stratum of
  each row's interval), \code{n_risk}, \code{n_event}, \code{surv},
  \code{varhaz}, \code{std_err} (one-column matrices), \code{interval} (the
  path interval of each row), \code{ties}, \code{path_risk} and
  \code{call}.
}
\seealso{
  \code{\link{survival_curves}}, \code{\link{ag_fit}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
treat <- as.numeric(leuk$group == "6-MP")
fit <- cox_fit(leuk$weeks, leuk$relapse, treat)

# 6-MP for the first 10 weeks, placebo afterwards
p <- path_survival(fit, c(0, 10), c(10, 40), c(1, 0))
data.frame(time = p$time, interval = p$interval, surv = p$surv[, 1])
}
\keyword{survival}
