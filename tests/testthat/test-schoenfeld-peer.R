# Schoenfeld residuals of a Breslow fit against statsmodels PHReg, evaluated
# at the peer's coefficients (its first fixture row) on right-censored data
# written as (0, t], two strata, heavy ties.

test_that("Breslow Schoenfeld residuals agree with the peer", {
  dir <- test_path("..", "fixtures")
  d <- read.csv(file.path(dir, "schoenfeld_data.csv"))
  ref <- read.csv(file.path(dir, "schoenfeld_breslow.csv"))
  beta <- unlist(ref[1, -1])
  ref <- ref[-1, ]
  x <- as.matrix(d[, c("x1", "x2", "x3")])
  # The peer does not centre; the residuals do not see a common risk factor.
  risk <- exp(drop(x %*% beta))
  ours <- schoenfeld_residuals(rep(0, nrow(d)), d$time, d$status, x, risk,
                               strata = d$stratum, ties = "breslow")
  expect_identical(ours$row, ref$row)
  expect_lt(max(abs(ours$residuals - as.matrix(ref[, -1]))), 1e-10)
  expect_gt(length(unique(d$time[d$status == 1])), 5)
  expect_lt(length(unique(d$time[d$status == 1])), sum(d$status))  # ties present
})
