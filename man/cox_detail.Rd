\name{cox_detail}
\alias{cox_detail}
\title{A Cox Model Broken Down by Event Time}
\description{
  Breaks a fitted Cox model for \eqn{(start, stop]} data down by distinct
  event time: for each time, the numbers of events and at risk, the
  baseline hazard increment and its variance term, the mean covariate
  vector of the risk set, and the time's contributions to the score and to
  the information matrix.
}
\usage{
cox_detail(start, stop, event, x, risk, strata = NULL, weights = NULL,
           ties = c("efron", "breslow"))
}
\arguments{
  \item{start, stop}{interval ends with \code{start < stop}; an observation
    is at risk at \eqn{t} when \code{start} \eqn{< t \le} \code{stop}. For
    right-censored data use a common start below the smallest time.}
  \item{event}{1 (or \code{TRUE}) event at \code{stop}, 0 (or
    \code{FALSE}) censored.}
  \item{x}{the covariates of the fit: a numeric matrix with \eqn{n} rows,
    a numeric data frame, one numeric vector, or \code{NULL} for none.}
  \item{risk}{the risk score of each observation at the fitted
    coefficients, finite and positive: \code{fit$risk}, or
    \code{exp(drop(sweep(x, 2, fit$means) \%*\% coef(fit)) + offset)}.}
  \item{strata}{optional stratum labels (atomic, length \eqn{n}, no
    \code{NA}).}
  \item{weights}{optional case weights, finite and non-negative (default
    1).}
  \item{ties}{\code{"efron"} (default) or \code{"breslow"}.}
}
\details{
  At an event time \eqn{t} with \eqn{d} tied events, weighted risk total
  \eqn{R = \sum w_k r_k}{R = sum w_k r_k} over the risk set, weighted risk
  total \eqn{E} of the tied events and mean event weight
  \eqn{\bar w}{wbar}, the denominators are \eqn{B_e = R - f_e E} with
  \eqn{f_e = e/d} for Efron ties and \eqn{f_e = 0} for Breslow ties,
  \eqn{e = 0, \dots, d-1}. The hazard increment is
  \eqn{\sum_e \bar w / B_e}{sum_e wbar / B_e} and its variance term
  \eqn{\sum_e \bar w^2 / B_e^2}{sum_e wbar^2 / B_e^2}; the mean covariate
  vector is the average over \eqn{e} of the means of the denominators
  \eqn{B_e}. The score and information contributions are those of the
  log partial likelihood of \code{\link{cox_fit}} at that time, so that
  summed over the times they give the score and the information of the
  fit at the coefficients behind \code{risk}.

  Rows of weight 0 are absent: they are not counted at risk, are none of
  the \eqn{d} events, and a time whose events all have weight 0 is no
  event time (it has no entry), so the result is that of the data without
  them.

  The hazard increments are those of the baseline at the scale of
  \code{risk}: with the risk scores of a fit, centered on the means, their
  cumulative sum is the cumulative hazard of an observation whose
  covariates equal the means (the Breslow estimator, with the
  Efron correction for ties).
}
\value{
  A list with one entry per distinct event time of each stratum, the
  strata in order of first appearance and the times ascending within a
  stratum (\eqn{T} times in all, \eqn{p} covariates):
  \item{time}{the event times.}
  \item{stratum}{the stratum label of each time (1 without strata).}
  \item{n_event}{the number of events of positive weight at each time.}
  \item{n_risk}{the number of observations of positive weight at risk.}
  \item{hazard}{the hazard increment.}
  \item{var_hazard}{the variance term of the hazard increment.}
  \item{means}{a \eqn{T \times p}{T x p} matrix: the mean covariate vector
    at each time, on the scale of \code{x}.}
  \item{score}{a \eqn{T \times p}{T x p} matrix: each time's contribution
    to the score.}
  \item{info}{a \eqn{p \times p \times T}{p x p x T} array: each time's
    contribution to the information matrix.}
}
\references{
  Breslow, N. E. (1974) Covariance analysis of censored survival data.
  \emph{Biometrics} \bold{30}, 89--99.

  Efron, B. (1977) The efficiency of Cox's likelihood function for censored
  data. \emph{Journal of the American Statistical Association} \bold{72},
  557--565.

  Kalbfleisch, J. D. and Prentice, R. L. (2002) \emph{The Statistical
  Analysis of Failure Time Data}, second edition. Wiley.
}
\seealso{
  \code{\link{cox_fit}}, \code{\link{ag_fit}},
  \code{\link{schoenfeld_residuals}}, \code{\link{score_residuals}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
set.seed(1)
x <- cbind(treat = as.numeric(leuk$group == "6-MP"),
           age = round(rnorm(nrow(leuk), mean = 10, sd = 3)))
fit <- cox_fit(leuk$weeks, leuk$relapse, x)

d <- cox_detail(rep(0, nrow(leuk)), leuk$weeks, leuk$relapse, x, fit$risk)
with(d, data.frame(time, n_risk, n_event, hazard, cumulative = cumsum(hazard),
                   mean_treat = means[, "treat"]))

# Summed over the times: the score (zero) and the information of the fit
colSums(d$score)
all.equal(apply(d$info, c(1, 2), sum), solve(vcov(fit)))
}
\keyword{survival}
