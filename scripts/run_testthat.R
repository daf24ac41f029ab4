# Runs the R test suites against the package installed in the library given
# as the first argument. Fails on any failure, error or warning (R's "stack
# imbalance" notes included, and warnings raised outside a test), and when no
# expectation ran.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) normalizePath(args[[1L]]) else "build/rlib"
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
# A line per file, never spinner frames; every failure reported.
options(testthat.progress.max_fails = Inf)

# Counts every result the suites report, wherever it was raised.
Tally <- R6::R6Class("Tally", inherit = Reporter, public = list(
  passed = 0L, failed = 0L, warned = 0L,
  add_result = function(context, test, result) {
    if (inherits(result, "expectation_success")) self$passed <- self$passed + 1L
    else if (inherits(result, "expectation_warning")) self$warned <- self$warned + 1L
    else if (inherits(result, c("expectation_failure", "expectation_error")))
      self$failed <- self$failed + 1L
  }))
tally <- Tally$new()
test_dir("tests/testthat", package = "quorvan", load_package = "installed",
         stop_on_failure = FALSE,
         reporter = MultiReporter$new(list(ProgressReporter$new(show_praise = FALSE, update_interval = Inf), tally)))

cat(sprintf("testthat: %d passed, %d failed\n", tally$passed, tally$failed + tally$warned))
if (tally$failed > 0 || tally$warned > 0 || tally$passed == 0) quit(status = 1)
