# Runs the R test suites against the package installed in the library given
# as the first argument. Fails on any failure, error, skip-free warning
# (R's "stack imbalance" notes included) or when no expectation ran.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) normalizePath(args[[1L]]) else "build/rlib"
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))

results <- as.data.frame(test_dir("tests/testthat", package = "quorvan",
                                  load_package = "installed", stop_on_failure = FALSE,
                                  reporter = ProgressReporter$new(show_praise = FALSE)))
passed <- sum(results$nb) - sum(results$failed)
failed <- sum(results$failed) + sum(results$error)
warned <- sum(results$warning)
cat(sprintf("testthat: %d passed, %d failed\n", passed, failed + warned))
if (failed > 0 || warned > 0 || passed == 0) quit(status = 1)
