\name{ag_null}
\alias{ag_null}
\title{Log Partial Likelihood of the Model Without Covariates}
\description{
  Computes the log partial likelihood of a Cox model without covariates
  for counting-process \eqn{(start, stop]} data: every linear predictor is
  its offset. Right-censored data are the special case of a common start
  below the smallest time.
}
\usage{
ag_null(start, stop, event, strata = NULL, weights = NULL, offset = NULL,
        ties = c("efron", "breslow"))
}
\arguments{
  \item{start, stop}{interval ends, finite numeric vectors of length
    \eqn{n \ge 1} with \code{start < stop}; an observation is at risk at
    \eqn{t} when \code{start} \eqn{< t \le} \code{stop}.}
  \item{event}{1 (or \code{TRUE}) for an event at \code{stop}, 0 (or
    \code{FALSE}) for a censored interval.}
  \item{strata}{optional stratum labels (atomic, length \eqn{n}, no
    \code{NA}).}
  \item{weights}{optional case weights, finite and non-negative (default
    1).}
  \item{offset}{optional linear predictors, numeric of length \eqn{n}
    (default 0).}
  \item{ties}{\code{"efron"} (default) or \code{"breslow"}.}
}
\details{
  The value is the log partial likelihood described in
  \code{\link{ag_fit}} with risk scores \eqn{\exp(o_i)}{exp(o_i)}: for
  each event time with \eqn{d} tied events, the weighted sum of their
  offsets minus \eqn{\bar w}{wbar} times the sum over
  \eqn{e = 0, \dots, d-1} of \eqn{\log D_e}{log D_e}, with the Breslow
  denominator \eqn{D_e = R} or the Efron denominator
  \eqn{D_e = R - (e/d) E}. Nothing is iterated.

  With zero offsets it is the log partial likelihood at zero coefficients,
  the first element of \code{loglik} of a fit started from zero; with the
  linear predictors of a fit as offsets it is the log partial likelihood at
  the fitted coefficients. Data without events give 0.

  The value does not change when a constant is added to every offset of a
  stratum: offsets beyond 100 in size are shifted by the midpoint of their
  stratum's range before \code{exp()} is taken, so offsets such as 800 or
  -1000 give the value of the same offsets less their constant. Rows of
  weight 0 are absent (\code{exp()} of their offsets is never formed), and an
  event time whose events all have weight 0 adds nothing.
}
\value{
  One number, the log partial likelihood.
}
\references{
  Cox, D. R. (1972) Regression models and life-tables. \emph{Journal of the
  Royal Statistical Society, Series B} \bold{34}, 187--220.

  Efron, B. (1977) The efficiency of Cox's likelihood function for censored
  data. \emph{Journal of the American Statistical Association} \bold{72},
  557--565.
}
\seealso{
  \code{\link{ag_fit}}, \code{\link{cox_fit}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
treat <- as.numeric(leuk$group == "6-MP")
start <- rep(0, nrow(leuk))

fit <- ag_fit(start, leuk$weeks, leuk$relapse, treat)

# At zero coefficients and at the fitted ones
ag_null(start, leuk$weeks, leuk$relapse)
ag_null(start, leuk$weeks, leuk$relapse, offset = predict(fit))
fit$loglik

# The likelihood-ratio test of treatment by hand
lr <- 2 * (ag_null(start, leuk$weeks, leuk$relapse, offset = predict(fit)) -
           ag_null(start, leuk$weeks, leuk$relapse))
pchisq(lr, df = 1, lower.tail = FALSE)
}
\keyword{survival}
