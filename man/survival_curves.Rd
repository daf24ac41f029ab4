\name{survival_curves}
\alias{survival_curves}
\alias{quorvan_curves}
\alias{print.quorvan_curves}
\title{Predicted Survival Curves for New Covariate Sets}
\description{
  Predicted survival curves, with the variance of the cumulative hazard,
  under a fitted Cox model: one curve per new covariate set, restarting at
  every stratum of the fit.
}
\usage{
survival_curves(fit, newx = NULL, newoffset = NULL, type = NULL,
                variance = NULL)

\method{print}{quorvan_curves}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{fit}{a fit of \code{\link{cox_fit}} or \code{\link{ag_fit}} (class
    \code{"quorvan_cox"}), without case weights (all weights 1, or 0 for
    rows left out as absent).}
  \item{newx}{the new covariate sets: a matrix or data frame with the fit's
    columns (one row per set), or a vector (one set; for a one-covariate
    fit, one value per set). Default: the fit's means (a mean subject; the means of the rows of
    weight 1 when some have weight 0).}
  \item{newoffset}{offsets of the new sets (default 0); needs \code{newx}.}
  \item{type}{the survival estimate: \code{"kalbfleisch-prentice"},
    \code{"breslow"} or \code{"efron"} (partial matching). Default:
    \code{"breslow"} for a fit with Breslow ties, \code{"efron"} otherwise
    (Efron or exact ties).}
  \item{variance}{the first term of the variance of the cumulative hazard:
    \code{"greenwood"}, \code{"breslow"} or \code{"efron"}. Default as
    \code{type}.}
  \item{x}{a \code{"quorvan_curves"} object.}
  \item{digits}{significant digits to print.}
  \item{\dots}{none accepted (an error).}
}
\details{
  At an event time \eqn{t} of a stratum with \eqn{D} events, write
  \eqn{r_m = risk_m / risk_c} for the relative risk of a fitted row with
  respect to the new set \eqn{c} (risk scores on the fit's scale), \eqn{R}
  and \eqn{E} for the totals of \eqn{r} over the risk set (rows with
  \eqn{start < t \le stop}) and over the events at \eqn{t}, \eqn{a} and
  \eqn{a_2}{a2} for the sums of \eqn{(x_m - z_c) r_m} over them, and
  \eqn{f = e/D} for the \eqn{e}-th event (from 0).

  \code{type = "breslow"} gives \eqn{\exp(-H)}{exp(-H)} with hazard
  \eqn{1/R} per event, \code{"efron"} with \eqn{1/(R - fE)};
  \code{"kalbfleisch-prentice"} the product of the factors \eqn{\alpha}:
  for a single event \eqn{(1 - risk_q / \sum risk)^{risk_c/risk_q}}{(1 -
  risk_q / sum risk)^(risk_c / risk_q)}, for ties the solution of
  \eqn{\sum_q K_q / (1 - \alpha^{K_q}) = R}{sum_q K_q / (1 - alpha^K_q) =
  R}, \eqn{K_q = risk_q / risk_c}, by 35 bisection steps. Where every row
  at risk is an event the factor is 0.

  The variance is \eqn{V_1 + d^\top V d}{V1 + d' V d}, \eqn{V} the fit's
  variance matrix: \eqn{V_1}{V1} sums \eqn{D/((R-E)R)} per time
  (\code{"greenwood"}; \eqn{D} where all rows at risk are events),
  \eqn{1/R^2} per event (\code{"breslow"}) or \eqn{1/(R - fE)^2}
  (\code{"efron"}); \eqn{d} sums \eqn{(a - f a_2)/(R - fE)^2}{(a - f a2)/(R
  - fE)^2} per event for \code{"efron"}, \eqn{a/R^2} otherwise.

  The curves apply no case weights; a fit with weights other than 0 and 1
  is an error, and rows of weight 0 are left out as absent from the fit. The computation builds the risk-set sums once for all curves, so
  it costs about \eqn{n \log n}{n log n} plus curves times event times
  times covariates.
}
\value{
  An object of class \code{"quorvan_curves"}, a list with
  \item{time}{the distinct event times of each stratum (the curve rows),
    stratum after stratum (strata in order of first appearance).}
  \item{strata}{the stratum label of each row (1 without strata).}
  \item{n_risk, n_event}{numbers at risk and of events at each row.}
  \item{surv}{an \eqn{N \times}{N x} (number of sets) matrix: the survival
    of each set (column) at each row.}
  \item{varhaz}{the same for the variance of the cumulative hazard.}
  \item{std_err}{\code{sqrt(varhaz)}, the standard error of the cumulative
    hazard.}
  \item{type, variance}{the estimates used.}
  \item{newx, new_risk}{the new covariate sets and their risk scores.}
  \item{call}{the matched call.}
  \code{print} shows the first rows and returns \code{x} invisibly.
}
\references{
  Kalbfleisch, J. D. and Prentice, R. L. (2002) \emph{The Statistical
  Analysis of Failure Time Data}, second edition. Wiley.

  Tsiatis, A. A. (1981) A large sample study of Cox's regression model.
  \emph{Annals of Statistics} \bold{9}, 93--108.
}
\seealso{
  \code{\link{path_survival}}, \code{\link{cox_fit}}, \code{\link{ag_fit}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
treat <- as.numeric(leuk$group == "6-MP")
fit <- cox_fit(leuk$weeks, leuk$relapse, treat)

# Curves for placebo (0) and 6-MP (1)
cv <- survival_curves(fit, c(0, 1))
cv
data.frame(time = cv$time, placebo = cv$surv[, 1], mp = cv$surv[, 2],
           se_placebo = cv$std_err[, 1])

# Kalbfleisch-Prentice product with the Greenwood-type variance
survival_curves(fit, c(0, 1), type = "kalbfleisch-prentice",
                variance = "greenwood")
}
\keyword{survival}
