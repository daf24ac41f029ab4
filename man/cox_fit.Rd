\name{cox_fit}
\alias{cox_fit}
\title{Cox Proportional-Hazards Fit of Right-Censored Data}
\description{
  Fits a Cox proportional-hazards model to right-censored survival times by
  Newton-Raphson maximization of the log partial likelihood, with strata,
  case weights, offsets and the Efron, Breslow or exact handling of tied
  event times.
}
\usage{
cox_fit(time, event, x = NULL, strata = NULL, weights = NULL, offset = NULL,
        term_value = NULL, multiplier = 0, ties = c("efron", "breslow", "exact"),
        init = NULL, max_iter = 20L, eps = 1e-9, chol_tol = 1e-9)
}
\arguments{
  \item{time}{follow-up times: a finite numeric vector of length \eqn{n \ge 1}.}
  \item{event}{event indicators, length \eqn{n}: 1 (or \code{TRUE}) when
    the event was observed at \code{time}, 0 (or \code{FALSE}) when the
    observation was censored there.}
  \item{x}{covariates: a numeric matrix with \eqn{n} rows, a data frame of
    numeric (or logical) columns, or one numeric (or logical) vector;
    \code{NULL} for a
    model without covariates. Column names become the coefficient names; a
    column without a name (or with a blank one) is named after its
    position, \code{"x1"}, \code{"x2"}, \dots; a single vector takes the
    expression passed for it as its name (\code{cox_fit(t, e, age)} names
    it \code{"age"}), or \code{"x"} when the values themselves are passed,
    as by \code{\link{do.call}}, or the expression is longer than 60
    characters. Logical values count as 0 and 1. Factors
    and character columns must be expanded first, for example with
    \code{\link{model.matrix}}.}
  \item{strata}{optional stratum labels, any atomic vector of length
    \eqn{n} without \code{NA}. Each stratum has its own baseline hazard and
    its own risk sets; the coefficients are shared.}
  \item{weights}{optional case weights: finite, non-negative, length
    \eqn{n} (default 1). Rows of weight 0 take no part in the fit.}
  \item{offset}{optional fixed part of the linear predictor, numeric of
    length \eqn{n} (default 0).}
  \item{term_value, multiplier}{an extra term
    \code{n * multiplier * term_value}, \eqn{n} the number of
    observations, added to every
    risk-set denominator of the score and information (but not of the log
    partial likelihood), where \code{term_value} has one value per
    observation. A group of tied times takes one value: with
    \code{multiplier} other than 0, tied rows of a stratum at a time with
    events must have equal values (an error otherwise).
    The default, \code{multiplier = 0}, fits the ordinary model. Not
    available with \code{ties = "exact"}.}
  \item{ties}{the handling of tied event times: \code{"efron"} (default),
    \code{"breslow"} or \code{"exact"}; partial matching is allowed.}
  \item{init}{start values of the coefficients, length \eqn{p} (default
    0).}
  \item{max_iter}{iteration limit, a whole number \eqn{\ge 0}; with 0 the
    model is evaluated at \code{init} without iterating.}
  \item{eps}{convergence tolerance on the relative change of the log
    partial likelihood between iterations.}
  \item{chol_tol}{pivot tolerance of the Cholesky decomposition of the
    information matrix: a pivot below \code{chol_tol} times the largest
    diagonal element is dropped, and its coefficient is not estimated.}
}
\details{
  With risk score \eqn{r_i = \exp(x_i'\beta + o_i)}{r_i = exp(x_i'b + o_i)}
  and case weight \eqn{w_i}, each event time \eqn{t} with \eqn{d} tied
  events contributes to the log partial likelihood
  \deqn{\sum_{k=1}^{d} w_k \log r_k - \sum_{e=0}^{d-1} \bar w \log D_e,}{
    sum_k w_k log r_k - sum_{e=0}^{d-1} wbar log D_e,}
  where \eqn{\bar w}{wbar} is the mean weight of the \eqn{d} events,
  \eqn{R = \sum w_i r_i}{R = sum w_i r_i} is the weighted risk total over
  the observations still at risk (those with \code{time} \eqn{\ge t} in the
  stratum), \eqn{E} is the same total over the \eqn{d} tied events, and the
  denominators are
  \itemize{
    \item Breslow (1974): \eqn{D_e = R} for every \eqn{e};
    \item Efron (1977): \eqn{D_e = R - (e/d) E}, so that the tied events
      leave the risk set gradually;
    \item exact (Kalbfleisch and Prentice 2002): the term of the time is the log
      of the probability that exactly these \eqn{d} observations fail,
      among all \eqn{d}-subsets of the risk set, the denominator summing the
      product of the risk scores over every such subset. Its cost grows
      with the number of subsets: the fit stops with an error when one
      iteration would enumerate more than
      \code{getOption("quorvan.exact_max_subsets", 1e7)} of them (the sum
      over event times of \code{choose(at risk, d)}); raise the option to fit
      anyway, or use Efron's approximation. It takes no case weights (an error
      unless every weight is 1, or 0 for rows left out as absent). It is computed as for (start, stop] data
      whose start lies below the smallest time.
  }
  Without tied event times the three coincide, and the fit is that of Cox
  (1972). With strata the sums run within each stratum and the stratum
  log-likelihoods are added.

  The covariates are centered on their plain column means before fitting
  (the \code{means} element); this changes neither the coefficients nor the
  likelihood, and keeps \eqn{\exp(x'\beta)}{exp(x'b)} in range. The linear
  predictors and risk scores stored in the fit are on this centered scale.
  For the same reason, offsets of a stratum of which some exceed 100 in
  size are shifted by the midpoint of their range within the stratum, which
  changes nothing in the partial likelihood; not with the multiplier term,
  whose denominators are not unchanged by such a shift. The linear
  predictors and risk scores come one per observation in the caller's row
  order, named by the row names of \code{x} when it has them.

  The iteration starts at \code{init}. Each Newton-Raphson step solves with
  the information matrix through a generalized Cholesky decomposition; a
  step that lowers the log partial likelihood, or whose log partial
  likelihood, score or information is not finite (the risk scores
  overflowed), is halved, and the fit stops
  when the relative change of the log partial likelihood is at most
  \code{eps} or after \code{max_iter} iterations. The returned
  \code{var} is the generalized inverse of the information at the final
  coefficients; a coefficient whose pivot was dropped (for example a
  covariate that is a linear combination of others) has zero variance and no standard
  error. The score test is the score statistic at \code{init}.

  The numeric \code{flag} of the fit is the rank of the information matrix
  (negative when the matrix was found not positive semi-definite), or 1000
  when the iteration limit was reached or the fit converged on the
  iteration right after a step halving; \code{converged} tells these apart.

  Rows are sorted by stratum and time internally; results come back in the
  caller's row order and the caller's data are not modified.

  \code{cox_fit} stops with an error when an argument has the wrong type
  or length, contains \code{NA} or an infinite value, when every case
  weight is zero, when no event has positive weight, or when the log
  partial likelihood, score or information is not finite at the start
  values (covariates or \code{init} so large that the risk scores or their
  sums overflow). It warns when the
  iteration limit was reached before convergence (the coefficients are then
  those of the last iteration), and when the log partial likelihood keeps
  increasing as some coefficients grow (monotone likelihood, as when a
  covariate separates events from censored observations): those coefficients are named
  in the warning and in the \code{infinite} element, and their estimates
  and standard errors are not meaningful. When the log partial likelihood
  is 0 at every coefficient tried, every event is alone in its risk set
  (as when each stratum holds one observation): the data carry no
  information on the coefficients, the convergence test cannot be met, and
  the warning says so instead of reporting the iteration limit.
}
\value{
  An object of class \code{"quorvan_cox"}, described in
  \code{\link{quorvan_cox}}, with \code{layout = "right_censored"}, the
  follow-up times in \code{time}, and \code{term_sum}: the sum over events
  of \code{term_value} divided by its augmented denominator (0 with the
  default \code{multiplier = 0} and with exact ties).
}
\references{
  Cox, D. R. (1972) Regression models and life-tables. \emph{Journal of the
  Royal Statistical Society, Series B} \bold{34}, 187--220.

  Breslow, N. E. (1974) Covariance analysis of censored survival data.
  \emph{Biometrics} \bold{30}, 89--99.

  Efron, B. (1977) The efficiency of Cox's likelihood function for censored
  data. \emph{Journal of the American Statistical Association} \bold{72},
  557--565.

  Kalbfleisch, J. D. and Prentice, R. L. (2002) \emph{The Statistical
  Analysis of Failure Time Data}, second edition. Wiley.

  Freireich, E. J. et al. (1963) The effect of 6-mercaptopurine on the
  duration of steroid-induced remissions in acute leukemia. \emph{Blood}
  \bold{21}, 699--716.
}
\seealso{
  \code{\link{quorvan_cox}} for the fitted object and its methods;
  \code{\link{ag_fit}} for (start, stop] data;
  \code{\link{martingale_residuals}}, \code{\link{score_residuals}},
  \code{\link{schoenfeld_residuals}}, \code{\link{cox_detail}};
  \code{\link{wald_test}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
treat <- as.numeric(leuk$group == "6-MP")

# Relapse hazard of 6-MP against placebo
fit <- cox_fit(leuk$weeks, leuk$relapse, treat)
fit
exp(coef(fit))           # hazard ratio

# The three handlings of the tied remission times
sapply(c("breslow", "efron", "exact"),
       function(ties) coef(cox_fit(leuk$weeks, leuk$relapse, treat, ties = ties)))

# A second, made-up covariate, and the model stratified by group
set.seed(1)
age <- round(rnorm(nrow(leuk), mean = 10, sd = 3))
summary(cox_fit(leuk$weeks, leuk$relapse, cbind(treat = treat, age = age)))
coef(cox_fit(leuk$weeks, leuk$relapse, age, strata = leuk$group))

# Doubling every case weight leaves the coefficients unchanged
all.equal(coef(cox_fit(leuk$weeks, leuk$relapse, treat, weights = rep(2, 42))),
          coef(fit))

# The treatment effect as a fixed offset: the model without covariates
fixed <- cox_fit(leuk$weeks, leuk$relapse, offset = coef(fit) * treat)
fixed$loglik[2] - fit$loglik[2]    # equal log partial likelihoods
}
\keyword{survival}
\keyword{regression}
