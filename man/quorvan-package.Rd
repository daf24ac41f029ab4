\name{quorvan-package}
\alias{quorvan-package}
\alias{quorvan}
\docType{package}
\title{Fast Compiled Routines for Cox Proportional-Hazards Models}
\description{
  \pkg{quorvan} fits Cox proportional-hazards models by Newton-Raphson to
  right-censored data (\code{\link{cox_fit}}) and to counting-process
  \eqn{(start, stop]} data (\code{\link{ag_fit}}), with strata, case
  weights, offsets and the Breslow, Efron or exact handling of tied event
  times. It also computes the log partial likelihood of the model without
  covariates (\code{\link{ag_null}}), martingale, score and Schoenfeld
  residuals (\code{\link{martingale_residuals}},
  \code{\link{score_residuals}}, \code{\link{schoenfeld_residuals}}), the
  breakdown of a fit by event time (\code{\link{cox_detail}}), and Wald
  tests through a generalized Cholesky decomposition that tolerates
  singular matrices (\code{\link{wald_test}}). Fits are objects of class
  \code{"\link{quorvan_cox}"} with the usual methods.
}
\details{
  The computations are done by compiled routines. The R functions check
  every argument (stopping with a message that names it), sort the data and
  mark the strata as the routines require, call them and return the results
  in the caller's row order. No formula interface is provided: the
  functions take vectors and matrices, so factors are expanded first, for
  example with \code{\link{model.matrix}}.

  \subsection{Methods}{
  The log partial likelihood of Cox (1972) is maximized by Newton-Raphson
  with step halving, on covariates centered at their means. Tied event times
  are handled by the Breslow (1974) denominator \eqn{R}, the Efron (1977)
  denominators \eqn{R - (e/d) E}, \eqn{e = 0, \dots, d-1}, for \eqn{d} tied
  events (\eqn{R} the weighted risk total of the risk set, \eqn{E} that of the
  tied events), or the exact partial likelihood (Kalbfleisch and
  Prentice 2002). An interval \eqn{(start, stop]} is at risk at \eqn{t} when
  \eqn{start < t \le stop} (Andersen and Gill 1982). The fits report the
  signed rank of the information matrix in \code{flag}, or 1000 when the
  iteration limit was reached or the fit converged right after a step
  halving.
  }

  \subsection{Compiled entry points}{
  Each R function calls one or more routines through \code{\link{.C}}:
  \code{coxfitQV} (right-censored fits), \code{agfit3} and \code{agfit2}
  (counting-process fits from two index orders or from one),
  \code{agexact} (exact partial likelihood), \code{agfit_null},
  \code{coxmart}, \code{agmart} and \code{agmart2} (martingale residuals),
  \code{coxscore} and \code{agscore} (score residuals), \code{coxscho}
  (Schoenfeld residuals), \code{coxdetail} and \code{coxph_wtest}. They are
  registered with the types and number of their arguments, so R refuses a
  call with arguments of other types or of another count; they can be
  called by name, \code{.C("coxph_wtest", ..., PACKAGE = "quorvan")}. The
  routines themselves check nothing: data must be prepared as the header
  file describes, which is what the R functions do.
  }

  \subsection{Calling the routines from compiled code}{
  The installed header \file{include/quorvan.h} documents every routine,
  with the type, length and direction of each argument. Routines that
  take plain values rather than R vectors cannot be called from R but are
  registered for other packages' compiled code: \code{dmatrix} (a column
  view of a matrix), the generalized Cholesky routines \code{cholesky2},
  \code{chsolve2} and \code{chinv2}, and the combination generator
  \code{init_doloop} and \code{doloop}. A package that uses them puts
  \code{LinkingTo: quorvan} (and \code{quorvan} in \code{Imports}) in its
  \file{DESCRIPTION}, includes \file{quorvan.h} and fetches each routine at
  load time with \code{R_GetCCallable("quorvan", name)}, for example
  \preformatted{
int (*chol)(double **, int, double) =
    (int (*)(double **, int, double)) R_GetCCallable("quorvan", "cholesky2");
  }
  }

  \subsection{Data}{
  The file \file{extdata/leukemia.csv}, read with
  \code{read.csv(system.file("extdata", "leukemia.csv", package =
  "quorvan"), comment.char = "#")}, holds the remission times of 42
  children with acute leukemia in the trial of 6-mercaptopurine (6-MP)
  against placebo for maintaining remission (Freireich and colleagues 1963, as
  tabulated by Gehan 1965). Columns: \code{patient} (number),
  \code{group} (\code{"6-MP"} or \code{"placebo"}), \code{weeks}
  (remission time in weeks) and \code{relapse} (1 relapse observed at
  \code{weeks}, 0 still in remission, censored). The examples and the demo
  (\code{demo("leukemia", package = "quorvan")}) use it.
  }
}
\references{
  Andersen, P. K. and Gill, R. D. (1982) Cox's regression model for
  counting processes: a large sample study. \emph{Annals of Statistics}
  \bold{10}, 1100--1120.

  Breslow, N. E. (1974) Covariance analysis of censored survival data.
  \emph{Biometrics} \bold{30}, 89--99.

  Cox, D. R. (1972) Regression models and life-tables. \emph{Journal of the
  Royal Statistical Society, Series B} \bold{34}, 187--220.

  Efron, B. (1977) The efficiency of Cox's likelihood function for censored
  data. \emph{Journal of the American Statistical Association} \bold{72},
  557--565.

  Freireich, E. J. et al. (1963) The effect of 6-mercaptopurine on the
  duration of steroid-induced remissions in acute leukemia. \emph{Blood}
  \bold{21}, 699--716.

  Gehan, E. A. (1965) A generalized Wilcoxon test for comparing arbitrarily
  singly-censored samples. \emph{Biometrika} \bold{52}, 203--223.

  Kalbfleisch, J. D. and Prentice, R. L. (2002) \emph{The Statistical
  Analysis of Failure Time Data}, second edition. Wiley.
}
\seealso{
  \code{\link{cox_fit}}, \code{\link{ag_fit}}, \code{\link{quorvan_cox}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
table(leuk$group, leuk$relapse)
fit <- cox_fit(leuk$weeks, leuk$relapse, cbind(treat = as.numeric(leuk$group == "6-MP")))
summary(fit)

# The registered routines and their argument counts
routines <- getDLLRegisteredRoutines("quorvan")$.C
sapply(routines, function(r) r$numParameters)
}
\keyword{package}
\keyword{survival}
