\name{quorvan_cox}
\alias{quorvan_cox}
\alias{print.quorvan_cox}
\alias{summary.quorvan_cox}
\alias{print.summary.quorvan_cox}
\alias{coef.quorvan_cox}
\alias{vcov.quorvan_cox}
\alias{logLik.quorvan_cox}
\alias{nobs.quorvan_cox}
\alias{confint.quorvan_cox}
\alias{predict.quorvan_cox}
\alias{residuals.quorvan_cox}
\title{Fitted Cox Models and Their Methods}
\description{
  \code{\link{cox_fit}} and \code{\link{ag_fit}} return an object of class
  \code{"quorvan_cox"}, one class for right-censored and for
  counting-process data. It holds the estimates, the tests and the data
  the residuals need, and has the methods R users reach for: printing,
  summaries, coefficients, variance, log-likelihood, number of
  observations, confidence intervals, predictions and residuals.
}
\usage{
\method{print}{quorvan_cox}(x, digits = max(3L, getOption("digits") - 3L), ...)

\method{summary}{quorvan_cox}(object, conf.int = 0.95, ...)

\method{print}{summary.quorvan_cox}(x, digits = max(3L, getOption("digits") - 3L), ...)

\method{coef}{quorvan_cox}(object, ...)

\method{vcov}{quorvan_cox}(object, ...)

\method{logLik}{quorvan_cox}(object, ...)

\method{nobs}{quorvan_cox}(object, ...)

\method{confint}{quorvan_cox}(object, parm, level = 0.95, ...)

\method{predict}{quorvan_cox}(object, type = c("lp", "risk"), newx = NULL, newoffset = NULL,
        ...)

\method{residuals}{quorvan_cox}(object, type = c("martingale", "score", "schoenfeld"), ...)
}
\arguments{
  \item{x, object}{a \code{"quorvan_cox"} fit; for
    \code{print.summary.quorvan_cox}, its summary.}
  \item{digits}{significant digits of the printed numbers.}
  \item{conf.int}{level of the confidence intervals of the hazard ratios
    \eqn{\exp(\beta)}{exp(b)}, at least 0 and below 1.}
  \item{parm}{the coefficients of the intervals, by name or index; all of
    them by default.}
  \item{level}{confidence level, at least 0 and below 1.}
  \item{type}{for \code{predict}: \code{"lp"}, the linear predictors, or
    \code{"risk"}, the risk scores; for \code{residuals}: the kind of
    residual.}
  \item{newx}{covariates of new observations: a numeric matrix or data
    frame with the columns of the fit in its order (column names, when
    given, must be the coefficient names), or a vector, holding one value
    per observation for a fit with one covariate and otherwise the
    covariates of a single observation (its length must then be the
    number of covariates). \code{NULL} (default): the fitted
    data.}
  \item{newoffset}{offsets of the new observations (default 0); only with
    \code{newx}.}
  \item{\dots}{for \code{predict} and \code{residuals}, any further
    argument is an error (so that a misspelled or unsupported one, such as
    \code{newdata}, is not silently ignored); not used by the other
    methods.}
}
\details{
  \code{print} shows the call, the coefficient table (coefficient, hazard
  ratio \eqn{\exp(\beta)}{exp(b)}, standard error, \eqn{z} and its
  two-sided normal p-value; \code{NA} for a coefficient whose pivot was
  dropped), the likelihood-ratio, score (log-rank) and Wald tests of all
  coefficients, each on the number of estimated coefficients (all three
  test the start values, zero by default: the Wald statistic is
  \eqn{(b - b_0)' V^{-} (b - b_0)}{(b - b0)' V^- (b - b0)} with \eqn{b_0}{b0}
  the start values), the numbers of observations and events, and a
  note when the fit did not converge or some coefficients may be
  infinite. \code{summary} adds the confidence intervals of the hazard
  ratios, the tie handling, the iterations and the log partial likelihood
  at the start values and at the fit.

  \code{logLik} gives the log partial likelihood at the coefficients, with
  \code{df} the number of estimated (not dropped) coefficients, so
  \code{\link{AIC}} works on fits of the same data. \code{nobs} counts the
  observations with positive weight. \code{confint} gives Wald intervals
  \eqn{\hat\beta \mp z_{(1+level)/2}\, se(\hat\beta)}{b -/+
  qnorm((1 + level)/2) se(b)} on the scale of the coefficients;
  with \code{exp()} applied they bound the hazard ratios.

  \code{predict} returns the linear predictors
  \eqn{(x_i - \bar x)'\hat\beta + o_i}{(x_i - means)'b + o_i}, centered on
  the column means of the fitted covariates as the fit computes them, or
  the risk scores \code{exp(lp)}: by default those of the fitted data
  (\code{linear.predictors} and \code{risk} of the fit), or those of the
  new observations in \code{newx} with offsets \code{newoffset}. Risk
  scores of new observations are relative to an observation whose
  covariates equal the means and whose offset is 0.

  The fit keeps its matched call, so \code{\link{update}} refits with
  changed arguments, for example \code{update(fit, ties = "breslow")},
  while the data the call names are still in scope.

  \code{residuals} computes, at the fitted coefficients, the martingale
  residuals (\code{\link{martingale_residuals}},
  \code{\link{ag_martingale_residuals}}), the score residuals
  (\code{\link{score_residuals}}, \code{\link{ag_score_residuals}}) or the
  Schoenfeld residuals (\code{\link{schoenfeld_residuals}}) with the fit's
  data, risk scores, strata, weights and tie handling. The Schoenfeld
  residuals of a weighted fit weight the risk sets by risk score times case
  weight, and leave out events of weight zero. Risk scores that overflow or
  underflow (offsets far from zero) are taken relative to the largest linear
  predictor of each stratum's rows of positive weight, which leaves the
  residuals unchanged; a row of weight zero whose risk score is still out of
  range (its offset far from all the others) has \code{NA} martingale and
  score residuals, with a warning, and the other rows' residuals are those of
  the data without it. A fit with
  \code{ties = "exact"} has residuals only when no event times are tied
  (within a stratum), where every tie handling agrees; otherwise
  \code{residuals} stops with an error asking for an Efron or Breslow fit.
}
\value{
  A \code{"quorvan_cox"} object is a list with the following elements,
  the data and the per-observation results in the caller's row order:
  \item{coefficients}{the estimated coefficients, named.}
  \item{var}{the \eqn{p \times p}{p x p} variance matrix, the generalized
    inverse of the information at the coefficients (with row and column
    names); rows and columns of dropped coefficients are zero.}
  \item{loglik}{the log partial likelihood at the start values and at the
    coefficients.}
  \item{score}{the score (gradient) at the coefficients.}
  \item{score_test}{the score test statistic at the start values.}
  \item{means}{the plain column means of the covariates, on which the fit
    centers them.}
  \item{iter, iterations}{the number of iterations performed.}
  \item{init}{the start values (named), which the three tests test.}
  \item{flag}{the code of the compiled fit: the rank of the information
    matrix, negative when the matrix was found not positive
    semi-definite, or 1000 when the iteration limit was reached or the fit
    converged right after a step halving (an exact fit with
    \code{max_iter = 0} reports 0).}
  \item{rank}{\code{flag}, or \code{NA} when \code{flag} is 1000.}
  \item{ties}{the tie handling: \code{"efron"}, \code{"breslow"} or
    \code{"exact"}.}
  \item{term_sum}{(\code{\link{cox_fit}} only) the sum of the extra
    denominator term.}
  \item{converged}{\code{TRUE} when the convergence test was met;
    \code{FALSE} when the iteration limit was reached or
    \code{max_iter = 0}.}
  \item{n}{the number of observations (rows).}
  \item{n_event}{the number of events with positive weight.}
  \item{nobs}{the number of observations with positive weight.}
  \item{infinite}{the names of the coefficients found running off towards
    infinity (monotone likelihood); \code{character(0)} when none.}
  \item{layout}{\code{"right_censored"} (\code{\link{cox_fit}}) or
    \code{"counting_process"} (\code{\link{ag_fit}}).}
  \item{algorithm}{(\code{\link{ag_fit}} only) \code{"two_orders"} or
    \code{"single_order"}.}
  \item{time}{(\code{\link{cox_fit}}) the follow-up times.}
  \item{start, stop}{(\code{\link{ag_fit}}) the intervals.}
  \item{event}{the event indicators as integers.}
  \item{x}{the covariates as a numeric matrix.}
  \item{strata}{the stratum labels as given, or \code{NULL}.}
  \item{weights}{the case weights (1 by default).}
  \item{offset}{the offsets (0 by default).}
  \item{linear.predictors}{the linear predictors, centered on
    \code{means}, plus the offset.}
  \item{risk}{the risk scores \code{exp(linear.predictors)}.}
  \item{call}{the matched call.}

  \code{summary} returns an object of class \code{"summary.quorvan_cox"}:
  a list with \code{call}; \code{coefficients}, the matrix of coefficient,
  hazard ratio, standard error, \eqn{z} and \code{Pr(>|z|)};
  \code{conf.int}, the matrix of \code{exp(coef)}, \code{exp(-coef)} and
  the lower and upper bounds of \code{exp(coef)} at the level;
  \code{tests}, a matrix with rows likelihood ratio, score and Wald and
  columns \code{statistic}, \code{df} and \code{p}; \code{n}, \code{n_event}, \code{nobs},
  \code{iterations}, \code{converged}, \code{flag}, \code{ties},
  \code{loglik}, \code{infinite} as in the fit; and \code{level}, the
  confidence level. Its \code{print} method returns it invisibly, as does
  \code{print} for the fit.

  \code{coef} returns \code{coefficients}, \code{vcov} returns \code{var},
  \code{logLik} an object of class \code{"logLik"} with attributes
  \code{df} and \code{nobs}, \code{nobs} a number, and \code{confint} a
  matrix with one row per coefficient and columns named by the tail
  probabilities (\code{"2.5 \%"} and \code{"97.5 \%"} at the default level).
  \code{predict} returns a vector with one value per observation (of the
  fitted data or of \code{newx});
  \code{residuals} a vector (martingale), a matrix with one row per
  observation (score), or a matrix with one row per event of positive
  weight and attributes \code{time} (the event times) and \code{row} (the
  caller's row index of each event) (Schoenfeld).
}
\references{
  Cox, D. R. (1972) Regression models and life-tables. \emph{Journal of the
  Royal Statistical Society, Series B} \bold{34}, 187--220.

  Wald, A. (1943) Tests of statistical hypotheses concerning several
  parameters when the number of observations is large. \emph{Transactions
  of the American Mathematical Society} \bold{54}, 426--482.

  Therneau, T. M., Grambsch, P. M. and Fleming, T. R. (1990)
  Martingale-based residuals for survival models. \emph{Biometrika}
  \bold{77}, 147--160.
}
\seealso{
  \code{\link{cox_fit}}, \code{\link{ag_fit}}, \code{\link{wald_test}},
  \code{\link{martingale_residuals}}, \code{\link{score_residuals}},
  \code{\link{schoenfeld_residuals}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
treat <- as.numeric(leuk$group == "6-MP")
fit <- cox_fit(leuk$weeks, leuk$relapse, treat)

fit
summary(fit, conf.int = 0.9)
coef(fit)
vcov(fit)
logLik(fit)
nobs(fit)
exp(confint(fit))              # interval of the hazard ratio

# Adding a made-up covariate: compare the fits by AIC
set.seed(1)
age <- round(rnorm(nrow(leuk), mean = 10, sd = 3))
fit2 <- cox_fit(leuk$weeks, leuk$relapse, cbind(treat = treat, age = age))
AIC(fit, fit2)
coef(update(fit, ties = "breslow"))

# Predictions for the fitted data, and hazard ratios of new patients
head(cbind(lp = predict(fit), risk = predict(fit, type = "risk")))
new <- cbind(treat = c(1, 1, 0), age = c(5, 15, 10))
predict(fit2, type = "risk", newx = new) /
  predict(fit2, type = "risk", newx = c(treat = 0, age = 10))

# Residuals
summary(residuals(fit))
head(residuals(fit2, type = "score"))
sch <- residuals(fit, type = "schoenfeld")
head(cbind(time = attr(sch, "time"), sch))
}
\keyword{survival}
\keyword{methods}
