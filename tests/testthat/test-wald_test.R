# Wald statistics (coxph_wtest) against b' V^-1 b computed in R.

test_that("statistics equal b' V^-1 b for several vectors", {
  set.seed(11)
  a <- matrix(rnorm(16), 4)
  v <- crossprod(a) + diag(4)
  b <- matrix(rnorm(12), 4)
  res <- wald_test(v, b)
  expect_identical(res$rank, 4L)
  expect_equal(res$statistic, colSums(b * solve(v, b)), tolerance = 1e-12)
  expect_equal(res$solution, solve(v, b), tolerance = 1e-12)
  # One vector of length one overwrites itself with its statistic.
  expect_equal(wald_test(matrix(4), 3)$statistic, 9 / 4, tolerance = 1e-15)
})

test_that("a singular variance drops the repeated direction", {
  set.seed(12)
  a <- matrix(rnorm(9), 3)
  v3 <- crossprod(a) + diag(3)
  v <- v3[c(1, 2, 3, 2), c(1, 2, 3, 2)]  # variable 4 repeats variable 2
  b <- c(0.5, -1, 2, 7)
  res <- wald_test(v, b)
  expect_identical(res$rank, 3L)
  expect_equal(res$solution[4], 0)
  expect_equal(res$solution[1:3], drop(solve(v3, b[1:3])), tolerance = 1e-10)
  expect_equal(res$statistic, sum(b[1:3] * solve(v3, b[1:3])), tolerance = 1e-10)
})

test_that("the rank counts strictly positive pivots only", {
  # A negative pivot is zeroed and not counted (with a warning: the matrix is
  # not positive semi-definite).
  expect_warning(res <- wald_test(diag(c(2, -1, 3)), c(1, 1, 1)), "not positive semi-definite")
  expect_identical(res$rank, 2L)
  expect_equal(res$statistic, 1 / 2 + 1 / 3, tolerance = 1e-15)
  # With no positive diagonal element the zero pivots are dropped too.
  expect_identical(wald_test(matrix(0, 2, 2), c(1, 1))$rank, 0L)
})

test_that("the entry point honours its layout and its degenerate sizes", {
  v <- matrix(c(2, 1, 1, 3), 2)
  b <- c(1, 2, 3, 4, 5, 6)
  res <- .C("coxph_wtest", n_var = 2L, n_test = 3L, variance = as.double(v), beta = b,
            solution = double(6), chol_tol = 1e-9, PACKAGE = "quorvan")
  stats <- colSums(matrix(b, 2) * solve(v, matrix(b, 2)))
  expect_equal(res$beta[1:3], stats, tolerance = 1e-12)
  expect_identical(res$beta[4:6], b[4:6])
  expect_identical(res$n_var, 2L)

  none <- .C("coxph_wtest", n_var = 2L, n_test = 0L, variance = as.double(v), beta = b,
             solution = rep(-1, 2), chol_tol = 1e-9, PACKAGE = "quorvan")
  expect_identical(none$n_var, 2L)
  expect_identical(none$beta, b)
  expect_identical(none$solution, c(-1, -1))

  empty <- .C("coxph_wtest", n_var = 0L, n_test = 2L, variance = 5, beta = c(1, 2),
              solution = c(-1, -1), chol_tol = 1e-9, PACKAGE = "quorvan")
  expect_identical(empty$n_var, 0L)
  expect_identical(empty$beta, c(1, 2))
  expect_identical(empty$solution, c(-1, -1))
  expect_identical(empty$variance, 5)
})

test_that("bad input stops in the binding", {
  expect_error(wald_test(matrix(1, 2, 3), 1), "square")
  expect_error(wald_test(diag(2), c(1, 2, 3)), "2 rows")
  expect_error(wald_test(diag(2), c(1, NA)), "finite")
  expect_error(wald_test(diag(2), c("a", "b")), "'beta' must be numeric")
  expect_error(wald_test(matrix(0, 0, 0), numeric(0)), "at least one row")
})

test_that("df is the rank and p-values are the chi-square upper tails in closed form", {
  # One degree of freedom: P(chi2_1 > b^2 / v) = 2 pnorm(-|b| / sqrt(v)); two:
  # P(chi2_2 > s) = exp(-s / 2); a repeated variable adds no degree.
  v2 <- matrix(c(2, 0.5, 0.5, 1), 2)
  b2 <- cbind(c(1, -0.5), c(3, 2))
  cases <- list(
    list(v = matrix(4), b = 3, df = 1L, p = 2 * pnorm(-3 / 2)),
    list(v = v2, b = b2, df = 2L, p = exp(-colSums(b2 * solve(v2, b2)) / 2)),
    list(v = v2[c(1, 2, 2), c(1, 2, 2)], b = c(1, -0.5, 4), df = 2L,
         p = exp(-sum(c(1, -0.5) * solve(v2, c(1, -0.5))) / 2)))
  for (cs in cases) {
    res <- wald_test(cs$v, cs$b)
    expect_identical(res$df, cs$df)
    expect_identical(res$df, res$rank)
    expect_equal(res$p.value, cs$p, tolerance = 1e-12)
  }
  # No positive pivot: no degree of freedom, every statistic 0, p-value 1.
  none <- wald_test(matrix(0, 2, 2), cbind(c(1, 1), c(2, 0)))
  expect_identical(none$df, 0L)
  expect_identical(none$statistic, c(0, 0))
  expect_identical(none$p.value, c(1, 1))
  expect_identical(none$solution, matrix(0, 2, 2))
  expect_warning(negative <- wald_test(-diag(2), c(1, 1)), "not positive semi-definite")
  expect_identical(negative$statistic, 0)
})
