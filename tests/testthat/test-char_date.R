# char_date through .C, as the host calls it, and the parse_dates binding.
# Expected values are read off the rules by hand: a date is three tokens
# (digits, a word that may begin with a month abbreviation, or nothing),
# month names first or second fix the month, field_order assigns the rest.

char_date <- function(text, field_order) {
  n <- length(text)
  .C("char_date", n_dates = n, field_order = as.integer(field_order),
     date_text = text, month = rep(-99L, n), day = rep(-99L, n), year = rep(-99L, n),
     PACKAGE = "quorvan")
}

# One case per row: text, field order (positions 1, 2, 3; 1 year, 2 month,
# 3 day), and the month, day and year the routine must give.
expect_dates <- function(cases) {
  for (i in seq_len(nrow(cases))) {
    r <- char_date(cases$text[i], cases$order[[i]])
    label <- sprintf("\"%s\" with order (%s)", cases$text[i],
                     paste(cases$order[[i]], collapse = ", "))
    expect_identical(c(r$month, r$day, r$year),
                     c(cases$month[i], cases$day[i], cases$year[i]), label = label)
  }
}
case_table <- function(...) {
  rows <- list(...)
  data.frame(text = vapply(rows, `[[`, "", 1L),
             order = I(lapply(rows, `[[`, 2L)),
             month = vapply(rows, function(r) as.integer(r[[3L]]), 0L),
             day = vapply(rows, function(r) as.integer(r[[4L]]), 0L),
             year = vapply(rows, function(r) as.integer(r[[5L]]), 0L),
             stringsAsFactors = FALSE)
}
mdy <- c(2L, 3L, 1L)
ymd <- c(1L, 2L, 3L)

test_that("the edge cases of the date rules", {
  expect_dates(case_table(
    list("12/31/99", mdy, 12, 31, 99),            # two-digit year as written
    list("31 Dec 99", mdy, 12, 31, 99),           # month name second
    list("31 Dec 99", ymd, 12, 31, 99),           # ... whatever the order
    list("December 31, 99", mdy, 12, 31, 99),     # comma before the third token
    list("December 31, 99", ymd, 12, 31, 99),
    list("123199", mdy, 12, 31, 99),              # six digits: 2, 2, 2
    list("12399", mdy, 1, 23, 99),                # five digits: 0d/dd/dd
    list("1231999", mdy, 1, 23, 1999),            # seven: 0 in front, 2, 2, 4
    list("19991231", ymd, 12, 31, 1999),          # eight, year first: 4, 2, 2
    list("12/31/99 x", mdy, 12, 31, 0),           # text left after the third token
    list("12/31/99 ", mdy, 12, 31, 0),            # a trailing space alone
    list("12/31", mdy, 12, 31, 0),                # third token missing
    list("xx/31/99", mdy, 0, 0, 0),               # three empty words, text left
    list("xx/31/99", ymd, 0, 0, 0),
    list("12/31/dec", mdy, 12, 31, -12),          # month code third: through the order
    list("1999/12/dec", ymd, 12, -12, 1999)))
})

test_that("an empty string and blank strings give zeros", {
  expect_dates(case_table(
    list("", mdy, 0, 0, 0),
    list("   ", mdy, 0, 0, 0),
    list("/", mdy, 0, 0, 0),
    list("//", mdy, 0, 0, 0),
    list("1//2", mdy, 1, 0, 2)))                  # an empty word between the separators
})

test_that("every field order assigns the three numbers of one date", {
  orders <- list(c(1L, 2L, 3L), c(1L, 3L, 2L), c(2L, 1L, 3L), c(2L, 3L, 1L),
                 c(3L, 1L, 2L), c(3L, 2L, 1L))
  values <- c(10L, 20L, 30L)
  for (fo in orders) {
    r <- char_date(c("10/20/30", "10-20-30", "10 20 30", "10,20,30", " 10 / 20 - 30"), fo)
    n <- 5L
    expect_identical(r$year, rep(values[fo == 1L], n), label = paste(fo, collapse = ""))
    expect_identical(r$month, rep(values[fo == 2L], n), label = paste(fo, collapse = ""))
    expect_identical(r$day, rep(values[fo == 3L], n), label = paste(fo, collapse = ""))
  }
})

test_that("an output the field order does not name is left as it was", {
  r <- char_date("10/20/30", c(1L, 1L, 4L))
  expect_identical(c(r$month, r$day, r$year), c(-99L, -99L, 20L))
  r <- char_date("10/20/30", c(0L, 3L, 3L))
  expect_identical(c(r$month, r$day, r$year), c(-99L, 30L, -99L))
})

test_that("month names in each position, in any capitalisation", {
  expect_dates(case_table(
    list("Mar 5 2001", mdy, 3, 5, 2001),
    list("MARCH 5, 2001", ymd, 3, 5, 2001),
    list("mArCh-5-2001", mdy, 3, 5, 2001),
    list("5 mar 2001", ymd, 3, 5, 2001),
    list("5-SEPT-2001", mdy, 9, 5, 2001),
    list("5 September 2001", mdy, 9, 5, 2001),
    list("2001 5 Mar", ymd, 5, -3, 2001),         # third: a negative number by the order
    list("2001 5 mar", mdy, 2001, 5, -3),
    list("jan feb 99", mdy, 1, -2, 99),           # first wins; second taken as the day
    list("mayday 1 2", mdy, 5, 1, 2),             # every letter a month letter
    list("junk 1 2", mdy, 6, 0, 0),               # k stops the word and is left over
    list("mar. 5 2001", mdy, 3, 0, 0),            # so does a full stop
    list("marz 5 2001", mdy, 3, 0, 0),
    list("smarch 1 2", mdy, 0, 1, 2),             # no month begins the word: 0, its
                                                  # letters eaten, then two numbers
    list("ja 1 2", mdy, 0, 1, 2),                 # too short for a month
    list("Dec", mdy, 12, 0, 0)))
})

test_that("digit-only strings of 4 to 9 characters", {
  expect_dates(case_table(
    list("1231", mdy, 1231, 0, 0),                # four: one number, not rewritten
    list("12399", mdy, 1, 23, 99),
    list("12399", ymd, 23, 99, 1),                # 01/23/99 read year, month, day
    list("123199", mdy, 12, 31, 99),
    list("991231", ymd, 12, 31, 99),
    list("1231999", mdy, 1, 23, 1999),
    list("1999123", ymd, 91, 23, 199),            # 0199/91/23
    list("12311999", mdy, 12, 31, 1999),          # year third: 2, 2, 4
    list("19991231", ymd, 12, 31, 1999),          # year first: 4, 2, 2
    list("12199931", c(2L, 1L, 3L), 12, 31, 1999),  # year second: 2, 4, 2
    list("31199912", c(3L, 1L, 2L), 12, 31, 1999),
    list("19993112", c(1L, 3L, 2L), 12, 31, 1999),
    list("31121999", c(3L, 2L, 1L), 12, 31, 1999),
    list("123119999", mdy, 123119999, 0, 0),      # nine: one number
    list(" 123199", mdy, 123199, 0, 0),           # a space: not digits only
    list("12319a", mdy, 12319, 0, 0)))            # a letter: not digits only
})

test_that("a digit run too large for a 32-bit integer reads as 0", {
  expect_dates(case_table(
    list("2147483647", mdy, 2147483647, 0, 0),    # the largest that fits
    list("2147483648", mdy, 0, 0, 0),
    list("4294967296/1/2", mdy, 0, 1, 2),
    list("1/99999999999999999999/2", mdy, 1, 0, 2),
    list("1/2/00000000000000000000000000000000007", mdy, 1, 2, 7),  # leading zeros
    list("12/31/2147483648", mdy, 12, 31, 0)))
})

test_that("the lower-casing shows in the copies .C returns, not in the caller's vector", {
  x <- c("DEC 31 1999", "Jan-1-2000", "12/31/99")
  r <- char_date(x, mdy)
  expect_identical(r$date_text, c("dec 31 1999", "jan-1-2000", "12/31/99"))
  expect_identical(x, c("DEC 31 1999", "Jan-1-2000", "12/31/99"))
  # A digit-only string keeps its digits: the rewritten form is parsed, not stored.
  expect_identical(char_date("123199", mdy)$date_text, "123199")
})

test_that("NA is passed by .C as the text \"NA\"; parse_dates never sends it", {
  # What .C itself does: the two letters, read as a word that is no month.
  r <- char_date(NA_character_, mdy)
  expect_identical(r$date_text, "na")
  expect_identical(c(r$month, r$day, r$year), c(0L, 0L, 0L))
  d <- parse_dates(c("1/2/2003", NA, "NA"))
  expect_identical(d$month, c(1L, NA, 0L))
  expect_identical(d$day, c(2L, NA, 0L))
  expect_identical(d$year, c(2003L, NA, 0L))
  expect_identical(is.na(d$date), c(FALSE, TRUE, TRUE))
})

test_that("parse_dates returns integer columns and a Date where the date exists", {
  x <- c("12/31/1999", "2/29/2000", "2/29/1900", "2/29/2024", "4/31/2001", "13/1/2001",
         "0/1/2001", "1/0/2001", "1/1/1", "1/1/0", "12/31/99", "Dec 31, 1969", "")
  d <- parse_dates(x)
  expect_identical(names(d), c("month", "day", "year", "date"))
  expect_type(d$month, "integer")
  expect_type(d$day, "integer")
  expect_type(d$year, "integer")
  expect_s3_class(d$date, "Date")
  expect_identical(d$month, c(12L, 2L, 2L, 2L, 4L, 13L, 0L, 1L, 1L, 1L, 12L, 12L, 0L))
  expect_identical(d$year, c(1999L, 2000L, 1900L, 2024L, 2001L, 2001L, 2001L, 2001L,
                             1L, 0L, 99L, 1969L, 0L))
  expected <- as.Date(c("1999-12-31", "2000-02-29", NA, "2024-02-29", NA, NA, NA, NA,
                        "0001-01-01", NA, "0099-12-31", "1969-12-31", NA))
  expect_identical(as.numeric(d$date), as.numeric(expected))
})

test_that("the Date column agrees with R's calendar over many days", {
  days <- seq(as.Date("1600-01-01"), as.Date("2400-12-31"), by = "13 days")
  x <- format(days, "%m/%d/%Y")
  d <- parse_dates(x, "mdy")
  expect_identical(as.numeric(d$date), as.numeric(days))
  expect_identical(d$year, as.integer(format(days, "%Y")))
})

test_that("parse_dates follows the order given and reads month names anywhere first", {
  x <- c("03/04/05", "4 Mar 5", "Mar 4 5")
  expect_identical(parse_dates(x)$month, c(3L, 3L, 3L))          # default "mdy"
  expect_identical(parse_dates(x, "dmy")$month, c(4L, 3L, 3L))
  expect_identical(parse_dates(x, "ymd")$year, c(3L, 5L, 5L))
  expect_identical(parse_dates(x, "ydm")$day, c(4L, 4L, 4L))
  expect_identical(parse_dates(x, "myd")$year, c(4L, 5L, 5L))
  expect_identical(parse_dates(x, "dym")$day, c(3L, 4L, 4L))
  expect_identical(nrow(parse_dates(character(0))), 0L)
})

test_that("parse_dates stops on input it cannot read", {
  expect_error(parse_dates(20010203), "'x' must be a character vector")
  expect_error(parse_dates(factor("1/2/2003")), "'x' must be a character vector")
  expect_error(parse_dates(NULL), "'x' must be a character vector")
  for (bad in list("md", "mdyy", "MDY", c("mdy", "dmy"), NA_character_, 231, character(0)))
    expect_error(parse_dates("1/2/2003", bad), "'order' must be one of")
})
