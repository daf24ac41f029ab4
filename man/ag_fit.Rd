\name{ag_fit}
\alias{ag_fit}
\title{Cox Proportional-Hazards Fit of Counting-Process Data}
\description{
  Fits a Cox proportional-hazards model to counting-process data, where
  each row is an interval \eqn{(start, stop]} of follow-up that may end in
  an event, by Newton-Raphson maximization of the log partial likelihood.
  This layout carries delayed entry, time-dependent covariates and
  repeated events.
}
\usage{
ag_fit(start, stop, event, x = NULL, strata = NULL, weights = NULL, offset = NULL,
       ties = c("efron", "breslow", "exact"),
       algorithm = c("two_orders", "single_order"),
       init = NULL, max_iter = 20L, eps = 1e-9, chol_tol = 1e-9)
}
\arguments{
  \item{start, stop}{interval ends, finite numeric vectors of length
    \eqn{n \ge 1} with \code{start < stop} on every row. The observation is
    at risk at time \eqn{t} when \code{start} \eqn{< t \le} \code{stop}.}
  \item{event}{1 (or \code{TRUE}) when the interval ends in an event at
    \code{stop}, 0 (or \code{FALSE}) when it ends censored.}
  \item{x}{covariates, one row per interval: a numeric matrix, a data frame
    of numeric columns, one numeric vector, or \code{NULL}; named as in
    \code{\link{cox_fit}}.}
  \item{strata}{optional stratum labels (atomic, length \eqn{n}, no
    \code{NA}).}
  \item{weights}{optional case weights, finite and non-negative (default
    1).}
  \item{offset}{optional fixed part of the linear predictor (default 0).}
  \item{ties}{\code{"efron"} (default), \code{"breslow"} or \code{"exact"}
    (the exact partial likelihood, without case weights: every weight 1,
    or 0 for rows left out as absent). Exact ties stop
    with an error before fitting when one pass would enumerate more than
    \code{getOption("quorvan.exact_max_subsets", 1e7)} subsets (the sum over
    event times of \code{choose(at risk, events)}); raise the option to fit
    anyway, or use \code{"efron"}.}
  \item{algorithm}{how the risk sets are formed with Efron or Breslow ties:
    \code{"two_orders"} (default) walks the data once in two index orders,
    by decreasing stop and by decreasing start, adding and removing
    intervals as the time moves, which costs time linear in \eqn{n} per
    iteration; \code{"single_order"} sorts by stop only and builds the risk
    sets in one walk by decreasing time, which costs time of order
    \eqn{n \log n} per fit and needs no second order. Both give the same fit
    up to rounding. Ignored with exact ties.}
  \item{init, max_iter, eps, chol_tol}{start values, iteration limit,
    convergence tolerance on the relative change of the log partial
    likelihood, and Cholesky pivot tolerance, as in \code{\link{cox_fit}}.}
}
\details{
  The log partial likelihood is that of \code{\link{cox_fit}}, with the risk
  set at an event time \eqn{t} made of the intervals of the stratum with
  \code{start} \eqn{< t \le} \code{stop}: an interval that starts at
  \eqn{t} is not at risk at \eqn{t}, one that stops at \eqn{t} is, whether
  it ends in an event or is censored there. Tied events are handled by the
  Breslow denominator \eqn{R}, the Efron denominators \eqn{R - (e/d) E}
  (\eqn{e = 0, \dots, d-1}, \eqn{R} the weighted risk total of the risk
  set, \eqn{E} that of the \eqn{d} tied events), or the exact partial
  likelihood, whose denominator sums the product of the risk scores over
  every \eqn{d}-subset of the risk set (Kalbfleisch and Prentice 2002). Andersen
  and Gill (1982) give the counting-process theory of this model.

  Splitting the follow-up of a subject into consecutive intervals with the
  same covariates changes nothing: the fit equals that of the original data
  (see the examples).

  The covariates are centered on their plain column means (the exact
  partial likelihood, too, does not change when a covariate is shifted, and
  centering keeps the risk scores in range). \code{linear.predictors} and
  \code{risk} of the result are on the centered scale; centering
  multiplies every risk score by the same constant, which leaves the likelihood and the residuals unchanged.

  Iteration, step halving, the \code{flag} codes (the signed rank of the
  information, or 1000 when the iteration limit was reached or the fit
  converged right after a step halving), the errors and the warnings are
  those described in \code{\link{cox_fit}}.
}
\value{
  An object of class \code{"quorvan_cox"}, described in
  \code{\link{quorvan_cox}}, with \code{layout = "counting_process"}, the
  intervals in \code{start} and \code{stop}, and the \code{algorithm} used.
}
\references{
  Andersen, P. K. and Gill, R. D. (1982) Cox's regression model for
  counting processes: a large sample study. \emph{Annals of Statistics}
  \bold{10}, 1100--1120.

  Cox, D. R. (1972) Regression models and life-tables. \emph{Journal of the
  Royal Statistical Society, Series B} \bold{34}, 187--220.

  Breslow, N. E. (1974) Covariance analysis of censored survival data.
  \emph{Biometrics} \bold{30}, 89--99.

  Efron, B. (1977) The efficiency of Cox's likelihood function for censored
  data. \emph{Journal of the American Statistical Association} \bold{72},
  557--565.

  Kalbfleisch, J. D. and Prentice, R. L. (2002) \emph{The Statistical
  Analysis of Failure Time Data}, second edition. Wiley.
}
\seealso{
  \code{\link{cox_fit}} for right-censored data;
  \code{\link{quorvan_cox}} for the methods of the fit;
  \code{\link{ag_null}}, \code{\link{ag_martingale_residuals}},
  \code{\link{ag_score_residuals}}, \code{\link{schoenfeld_residuals}},
  \code{\link{cox_detail}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
treat <- as.numeric(leuk$group == "6-MP")

# Split every follow-up that goes beyond week 10 into (0, 10] and (10, weeks]
late <- leuk$weeks > 10
split <- data.frame(
  patient = c(leuk$patient, leuk$patient[late]),
  start   = c(rep(0, nrow(leuk)), rep(10, sum(late))),
  stop    = c(pmin(leuk$weeks, 10), leuk$weeks[late]),
  relapse = c(ifelse(late, 0, leuk$relapse), leuk$relapse[late]),
  treat   = c(treat, treat[late]))

# The split data give the fit of the original data
afit <- ag_fit(split$start, split$stop, split$relapse, cbind(treat = split$treat))
all.equal(coef(afit), coef(cox_fit(leuk$weeks, leuk$relapse, treat)))

# A treatment effect that changes after week 10 (a time-dependent covariate)
x <- cbind(treat = split$treat, treat_after_10 = split$treat * (split$start >= 10))
ag_fit(split$start, split$stop, split$relapse, x)

# Same fit from one order, and with the exact partial likelihood
coef(ag_fit(split$start, split$stop, split$relapse, x, algorithm = "single_order"))
coef(ag_fit(split$start, split$stop, split$relapse, x, ties = "exact"))
}
\keyword{survival}
\keyword{regression}
