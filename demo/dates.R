# Date strings in common forms and what parse_dates() makes of them.
# Run with `Rscript demo/dates.R <library>` after installing, or
# demo("dates", package = "quorvan").
args <- if (sys.nframe() == 0L) commandArgs(trailingOnly = TRUE) else character(0)
if (length(args)) .libPaths(c(normalizePath(args[[1L]]), .libPaths()))
library(quorvan)

show <- function(x, order, note) {
  d <- parse_dates(x, order)
  cat("\n", note, " (order = \"", order, "\")\n", sep = "")
  print(data.frame(text = x, d, stringsAsFactors = FALSE), row.names = FALSE)
}

show(c("12/31/1999", "12-31-1999", "12 31 1999", "2/29/2000", "2/29/1900", "12/31/99"),
     "mdy", "Numeric, month first; two-digit years stay as written")
show(c("31/12/1999", "31.12.1999", "29/02/2024"),
     "dmy", "Numeric, day first (a full stop is no separator)")
show(c("1999-12-31", "1999/12/31", "2024-2-29"),
     "ymd", "Numeric, year first")
show(c("1999/31/12"), "ydm", "Other orders: ydm")
show(c("12 1999 31"), "myd", "... myd")
show(c("31 1999 12"), "dym", "... dym")
show(c("Dec 31, 1999", "December 31 1999", "31 Dec 1999", "31-DEC-1999", "sept 5 2001",
       "1999 Dec 31"),
     "mdy", "Month names: first or second they fix the month, third they do not")
show(c("1231", "12399", "123199", "1231999", "12311999", "123119999"),
     "mdy", "Digit-only strings of 4 to 9 digits")
show(c("19991231", "991231"), "ymd", "Digit-only, year first")
show(c("12/31/1999 10:30", "12/31", "", NA, "2147483648/1/2"),
     "mdy", "Left-over text, missing parts, NA, a number too large")
