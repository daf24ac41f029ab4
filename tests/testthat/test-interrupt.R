# A user interrupt (SIGINT) stops a long compiled fit or residual walk within
# a second, and the session goes on: the next fit in it works. The calls run
# in a child R process, which reports through files what it is doing; each
# long call would run for minutes or longer without the interrupt.

test_that("an interrupt stops long compiled loops within a second and the session goes on", {
  skip_on_os("windows")  # no SIGINT to deliver to another process
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file_at <- function(name) file.path(dir, name)
  lib <- dirname(find.package("quorvan"))

  # Each long fit is announced by "started-<k>" just before the call; the
  # handler writes the time it caught the interrupt into "caught-<k>".
  child <- c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(quorvan))",
    "options(quorvan.exact_max_subsets = Inf)",
    sprintf("dir <- %s", deparse(dir)),
    "at <- function(name) file.path(dir, name)",
    "mark <- function(name, text = '') writeLines(text, at(name))",
    "mark('pid', as.character(Sys.getpid()))",
    "long <- list(",
    # The exact partial likelihood: 30 tied events among 80 at risk.
    "  exact = function() ag_fit(rep(0, 80), rep(1, 80), rep(c(1, 0), c(30, 50)),",
    "                             x = seq_len(80) / 80, ties = 'exact'),",
    # The single-order counting-process fit of 10^5 rows, every event alone in
    # its risk set: it never converges, each pass one walk over the rows.
    "  single_order = function() suppressWarnings(ag_fit(seq_len(1e5) - 1, seq_len(1e5),",
    "    rep(1, 1e5), x = seq_len(1e5) %% 7, algorithm = 'single_order',",
    "    max_iter = .Machine$integer.max)),",
    # Every event alone in its risk set: the fit never converges.
    "  iterations = function() suppressWarnings(cox_fit(c(1, 2), c(0, 1), x = c(1, 2),",
    "                                                   max_iter = .Machine$integer.max)))",
    "for (k in seq_along(long)) {",
    "  mark(paste0('started-', k))",
    "  caught <- tryCatch({ long[[k]](); 'finished' },",
    "                     interrupt = function(e) format(as.numeric(Sys.time()), digits = 17))",
    "  mark(paste0('caught-', k), caught)",
    "}",
    "fit <- cox_fit(c(1, 2, 3, 4), c(1, 1, 0, 1), x = c(1, 3, 2, 4))",
    "mark('after', format(coef(fit), digits = 17))")
  script <- file_at("child.R")
  writeLines(child, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  system(paste(shQuote(rscript), "--vanilla", shQuote(script), ">", shQuote(file_at("log")),
               "2>&1"), wait = FALSE)

  # Waits up to `limit` seconds for a file; TRUE when it appeared.
  wait_for <- function(name, limit) {
    until <- Sys.time() + limit
    while (!file.exists(file_at(name)) && Sys.time() < until) Sys.sleep(0.02)
    file.exists(file_at(name))
  }
  read_once <- function(name) {
    # Written with one writeLines(): wait until the line is complete.
    for (i in 1:50) {
      x <- readLines(file_at(name), warn = FALSE)
      if (length(x)) return(x)
      Sys.sleep(0.02)
    }
    character(0)
  }
  expect_true(wait_for("pid", 20), info = paste(readLines(file_at("log")), collapse = "\n"))
  pid <- as.integer(read_once("pid"))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE, after = FALSE)

  for (k in 1:3) {
    expect_true(wait_for(paste0("started-", k), 10), label = paste("call", k, "started"))
    Sys.sleep(0.5)  # the child is inside the compiled routine by now
    sent <- as.numeric(Sys.time())
    tools::pskill(pid, tools::SIGINT)
    stopped <- wait_for(paste0("caught-", k), 3)
    expect_true(stopped, label = paste("call", k, "interrupted"))
    if (!stopped) return()
    caught <- as.numeric(read_once(paste0("caught-", k)))
    expect_lt(caught - sent, 1, label = paste("seconds until call", k, "stopped"))
  }
  expect_true(wait_for("after", 10), label = "the fit after the interrupts returned")
  expect_equal(as.numeric(read_once("after")),
               unname(coef(cox_fit(c(1, 2, 3, 4), c(1, 1, 0, 1), x = c(1, 3, 2, 4)))),
               tolerance = 1e-12)
})
