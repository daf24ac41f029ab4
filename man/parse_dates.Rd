\name{parse_dates}
\alias{parse_dates}
\title{Month, Day and Year of Date Strings}
\description{
  Reads a character vector of dates written as numbers in a given field
  order (\code{"12/31/1999"}, \code{"1999-12-31"}), with month names
  (\code{"Dec 31, 1999"}, \code{"31 December 1999"}) or as digits only
  (\code{"19991231"}), and returns the month, day and year of each, with
  the \code{Date} they form where that date exists.
}
\usage{
parse_dates(x, order = c("mdy", "dmy", "ymd", "ydm", "myd", "dym"))
}
\arguments{
  \item{x}{a character vector of dates; \code{NA} is allowed.}
  \item{order}{the order of year (\code{y}), month (\code{m}) and day
    (\code{d}) in numeric dates: one of the six strings shown, exactly
    (lower case, no abbreviation); \code{"mdy"} by default.}
}
\details{
  A date is read as three tokens, each a run of digits, a word or nothing.
  One of the separators space, \code{-}, \code{/} and \code{,} may stand
  before the second and the third token, and spaces around them are skipped.
  Capitals count as small letters. A word that begins with \code{jan},
  \code{feb}, \dots, \code{dec} is that month (so \code{"Sept"} and
  \code{"September"} are both September); any other word, and a missing
  token, counts as 0. A word runs as long as its letters are among those of
  the month names, so a full stop or a digit ends it.

  When the first token is a month name, the date is read as month, day,
  year; when the second is, as day, month, year, whatever \code{order} says.
  Otherwise the three numbers are assigned by \code{order}. A month name in
  the third place is not read as a month: its code (minus the month number)
  goes through \code{order} as a number. When text is left after the third
  token (a trailing space or word), the third value is 0.

  A string of 5 to 8 digits only is split before it is read: 5 digits as
  \code{0d/dd/dd}, 6 as \code{dd/dd/dd}, 7 with a 0 in front as if it had 8,
  and 8 with its four-digit field where \code{order} puts the year
  (\code{"19991231"} with \code{"ymd"}, \code{"12311999"} with \code{"mdy"}).
  A run of digits too large for an integer (above 2147483647) counts as 0.

  No range is checked and two-digit years are not expanded: \code{"12/31/99"}
  is year 99. The \code{date} column holds a \code{Date} where month, day and
  year form a date of the Gregorian calendar (month 1 to 12, a day the month
  has, leap years included, year 1 or later: there is no year 0, which is
  also what a missing or unreadable year gives), and \code{NA} elsewhere.
  \code{NA} strings give \code{NA} in every column (they are not read as the
  text \code{"NA"}, which gives zeros).

  Errors: \code{x} not a character vector (a factor included), \code{order}
  not one of the six strings.
}
\value{
  A data frame with one row per element of \code{x}, in its order, and the
  columns
  \item{month, day, year}{integers, as read.}
  \item{date}{the \code{Date}, or \code{NA}.}
}
\examples{
x <- c("12/31/1999", "Dec 31, 1999", "31 December 1999", "12311999",
       "2/30/2001", "12/31/99", NA)
parse_dates(x)

# Day first in numeric dates; month names are read the same way
parse_dates(c("31/12/1999", "31-Dec-1999", "31121999"), order = "dmy")

# Year first
parse_dates(c("1999-12-31", "19991231", "1999/2/29", "2000/2/29"), order = "ymd")
}
\keyword{chron}
