\name{wald_test}
\alias{wald_test}
\title{Wald Tests Through a Generalized Cholesky Decomposition}
\description{
  Computes Wald statistics \eqn{b' V^{-} b}{b' V^- b} of one or several vectors
  against one variance matrix, where \eqn{V^{-}}{V^-} is a generalized inverse
  that tolerates singular matrices.
}
\usage{
wald_test(variance, beta, chol_tol = 1e-9)
}
\arguments{
  \item{variance}{a symmetric, finite numeric \eqn{p \times p}{p x p}
    matrix \eqn{V}, \eqn{p \ge 1}; only its diagonal and lower triangle are
    read.}
  \item{beta}{one vector of length \eqn{p}, or a \eqn{p \times k}{p x k}
    matrix holding one vector per column; finite.}
  \item{chol_tol}{pivot tolerance of the Cholesky decomposition: a pivot
    below \code{chol_tol} times the largest diagonal element is dropped.}
}
\details{
  \eqn{V} is factored as \eqn{L D L'} by a Cholesky decomposition that sets
  pivots below the tolerance to zero instead of failing. The directions of
  the dropped pivots contribute nothing to the statistic, so the test is
  taken over the space in which \eqn{V} has full rank, and its degrees of
  freedom are that rank. The p-value is the upper tail of the chi-square
  distribution on \code{df} degrees of freedom (Wald 1943); it is 1 when
  the rank is 0, where every statistic is 0.

  For a fit, \code{wald_test(vcov(fit), coef(fit))} is the Wald test of all
  coefficients against zero that the fit's \code{print} and \code{summary}
  methods report. A subset of the coefficients is tested with the
  corresponding block of the variance.

  Errors: \code{variance} not a square numeric matrix, or with \code{NA} or
  infinite values; \code{beta} not numeric, with a number of rows other
  than \eqn{p}, or with \code{NA} or infinite values; a negative
  \code{chol_tol}. A warning: \code{variance} (its lower triangle, mirrored)
  is not positive semi-definite, having an eigenvalue below \eqn{-8} times
  \code{chol_tol} times its largest diagonal element (and beyond rounding);
  the statistics are then computed but are no Wald statistics.
}
\value{
  A list with
  \item{statistic}{the Wald statistics, one per vector.}
  \item{rank}{the rank of \code{variance}: the number of pivots kept.}
  \item{df}{the degrees of freedom, equal to \code{rank}.}
  \item{p.value}{the p-values, one per vector.}
  \item{solution}{a \eqn{p \times k}{p x k} matrix whose columns are
    \eqn{V^{-} b}{V^- b}; components of dropped pivots are 0.}
}
\references{
  Wald, A. (1943) Tests of statistical hypotheses concerning several
  parameters when the number of observations is large. \emph{Transactions
  of the American Mathematical Society} \bold{54}, 426--482.
}
\seealso{
  \code{\link{cox_fit}}, \code{\link{ag_fit}}, \code{\link{quorvan_cox}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
set.seed(1)
x <- cbind(treat = as.numeric(leuk$group == "6-MP"),
           age = round(rnorm(nrow(leuk), mean = 10, sd = 3)))
fit <- cox_fit(leuk$weeks, leuk$relapse, x)

# Both coefficients against zero, then each one alone
wald_test(vcov(fit), coef(fit))
b <- coef(fit)
wald_test(vcov(fit), cbind(both = b, treat = c(b[1], 0), age = c(0, b[2])))$statistic

# One coefficient: the square of its z statistic
c(wald_test(vcov(fit)[1, 1, drop = FALSE], b[1])$statistic,
  (b[1] / sqrt(vcov(fit)[1, 1]))^2)

# A singular variance matrix: the test has one degree of freedom
V <- matrix(1, 2, 2)
wald_test(V, c(1, 1))
}
\keyword{htest}
