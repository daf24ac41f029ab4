\name{expected_survival}
\alias{expected_survival}
\title{Expected Survival of a Cohort under a Cox Model}
\description{
  The expected survival curves of groups of subjects (a cohort) under a Cox
  model fitted without strata: every subject has its own predicted survival,
  the fit's baseline hazard scaled by its risk score, and a group's curve
  combines its subjects' curves, with an optional variance.
}
\usage{
expected_survival(fit, newx = NULL, group = NULL, follow_up = NULL,
                  rule = c("cohort", "conditional"),
                  method = c("efron", "breslow", "kalbfleisch-prentice"),
                  variance = FALSE)
}
\arguments{
  \item{fit}{a Cox fit of class \code{"quorvan_cox"} from
    \code{\link{cox_fit}} or \code{\link{ag_fit}}, without strata and with
    unit case weights (or weight 0 for rows left out as absent).}
  \item{newx}{the covariates of the cohort: a matrix or data frame with the
    fit's columns in its order (column names, when given, must match), or a
    vector (one value per subject for a one-covariate fit, otherwise a
    single subject). By default the fit's own covariates.}
  \item{group}{group labels of the subjects (any atomic labels, one per
    subject, no \code{NA}); a curve is computed for each label. By default
    all subjects form one group.}
  \item{follow_up}{each subject's end of follow-up (one value for all, or
    one per subject; no \code{NA}): the subject takes part in the event
    times up to and including it. \code{Inf} (the default) is unlimited
    follow-up.}
  \item{rule}{\code{"cohort"} (default) or \code{"conditional"}.}
  \item{method}{the hazard estimator: \code{"efron"}, \code{"breslow"} or
    \code{"kalbfleisch-prentice"}. By default the fit's tie handling
    (\code{"kalbfleisch-prentice"} for a fit with exact ties).}
  \item{variance}{\code{TRUE} to compute the variance of every group's
    curve.}
}
\details{
  At each event time \eqn{t} of the fitted data, with risk total \eqn{R}
  and \eqn{D} events of risk total \eqn{E}, a subject with risk score
  \eqn{r_k = \exp((z_k - \bar x)'\beta)}{r_k = exp((z_k - means)' beta)}
  still in follow-up has its survival \eqn{s_k} multiplied by
  \eqn{\exp(-a\,r_k)}{exp(-a r_k)} for each hazard step \eqn{a} of the
  time: one step \eqn{D/R} for Breslow; \eqn{D} steps
  \eqn{1/(R - (e/D) E)}, \eqn{e = 0, \dots, D-1}, for Efron; for
  Kalbfleisch-Prentice one step \eqn{-\log\alpha}{-log(alpha)}, where
  \eqn{\alpha = (1 - r_q/R)^{1/r_q}}{alpha = (1 - r_q/R)^(1/r_q)} for a
  single event and otherwise solves
  \eqn{\sum_q r_q / (1 - \alpha^{r_q}) = R}{sum_q r_q / (1 - alpha^r_q) = R}
  over the event rows (by 35 bisection steps), and \eqn{\alpha = 0} (the
  curve ends) when every row at risk has its event.

  The cohort rule multiplies a group's curve by the summed survival of its
  subjects still followed after each step over the same sum before it: with
  unlimited follow-up the curve is the average of the subjects' individual
  curves, and subjects leave the average when their follow-up ends. The
  conditional rule multiplies it by the exponential of the mean, over the
  subjects still followed, of the log of their individual factors. A group
  none of whose subjects is still followed at a time keeps its curve
  there (factor 1). Subjects out of follow-up still count in
  \code{group_size} and in the variance.

  With \code{variance = TRUE}, every step with variance increment \eqn{b}
  (\eqn{D/R^2} for Breslow, \eqn{1/B^2} per Efron step,
  \eqn{D/((R - E) R)} for Kalbfleisch-Prentice) adds
  \eqn{b\,(1 + d_k' V d_l)}{b (1 + d_k' V d_l)} to the pair sum of every
  two subjects \eqn{k, l} of a group, \eqn{d = z - m} with \eqn{m} the
  weighted mean covariate vector of the step and \eqn{V} the variance of
  the coefficients; the variance of the group's curve is
  \eqn{\sum_{k,l} r_k r_l s_k s_l P(k, l) / n_g^2}{sum_{k,l} r_k r_l s_k
  s_l P(k, l) / n_g^2}. It is computed from per-step totals and group sums
  in time linear in the size of the cohort.

  The hazard steps carry no case weights, so a weighted fit stops with an
  error (rows of weight 0 are left out as absent, also from the default
  cohort); so does a stratified fit.
}
\value{
  An object of class \code{c("quorvan_expected", "quorvan_curves")}, a list
  with one row per distinct event time of the fitted data (\eqn{T} in all)
  and one column per group (\eqn{G}, in sorted label order):
  \item{time}{the event times.}
  \item{strata}{1 for every row (the fit has no strata).}
  \item{n_risk, n_event}{the numbers at risk and of events in the fitted
    data.}
  \item{surv}{a \eqn{T \times G}{T x G} matrix: each group's expected
    survival after each time, the running product of \code{factor}.}
  \item{factor}{a \eqn{T \times G}{T x G} matrix: the factor by which the
    group's curve falls at each time.}
  \item{group_size}{a \eqn{T \times G}{T x G} matrix: the number of subjects
    of each group.}
  \item{groups}{the group labels (the column names of the matrices).}
  \item{varhaz}{with \code{variance = TRUE}, a \eqn{T \times G}{T x G}
    matrix: the variance of each group's curve after each time; otherwise
    \code{NULL}.}
  \item{std_err}{\code{sqrt(varhaz)}, the standard error of the curve, or
    \code{NULL}.}
  \item{rule, method}{the rule and the estimator used.}
}
\references{
  Ederer, F., Axtell, L. M. and Cutler, S. J. (1961) The relative survival
  rate: a statistical methodology. \emph{National Cancer Institute
  Monograph} \bold{6}, 101--121.

  Hakulinen, T. (1982) Cancer survival corrected for heterogeneity in
  patient withdrawal. \emph{Biometrics} \bold{38}, 933--942.

  Kalbfleisch, J. D. and Prentice, R. L. (2002) \emph{The Statistical
  Analysis of Failure Time Data}, second edition. Wiley.
}
\seealso{
  \code{\link{cox_fit}}, \code{\link{ag_fit}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
treat <- as.numeric(leuk$group == "6-MP")
fit <- cox_fit(leuk$weeks, leuk$relapse, treat)

# The expected curve of each arm of the trial, with its standard error
e <- expected_survival(fit, group = leuk$group, variance = TRUE)
data.frame(time = e$time, e$surv, se = e$std_err)

# Subjects followed for at most 15 weeks leave the average then
e15 <- expected_survival(fit, group = leuk$group, follow_up = 15)
e15$surv
}
\keyword{survival}
