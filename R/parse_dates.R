#' Month, day and year of date strings (entry point char_date).
#'
#' x: a character vector of dates; order: the order of year (y), month (m)
#' and day (d) in numeric dates, one of the six permutations of "ymd". A
#' month name in the first or second token fixes the month wherever it
#' stands. NA strings give NA in every column; they are sent to the entry
#' point as empty strings (which it reads as 0, 0, 0), never as the text
#' "NA". The date column holds a Date where month, day and year form a
#' calendar date (year >= 1, no expansion of two-digit years), NA elsewhere.
parse_dates <- function(x, order = c("mdy", "dmy", "ymd", "ydm", "myd", "dym")) {
  if (!is.character(x))
    stop("'x' must be a character vector", call. = FALSE)
  orders <- eval(formals(parse_dates)$order)
  if (identical(order, orders)) order <- orders[[1L]]
  if (!is.character(order) || length(order) != 1L || is.na(order) || !(order %in% orders))
    stop("'order' must be one of ", paste0("\"", orders, "\"", collapse = ", "),
         call. = FALSE)
  # Position p of the entry point's field order: 1 year, 2 month, 3 day.
  field_order <- match(strsplit(order, "", fixed = TRUE)[[1L]], c("y", "m", "d"))
  n <- length(x)
  missing <- is.na(x)
  text <- x
  text[missing] <- ""
  res <- .C("char_date",
            n_dates = n,
            field_order = as.integer(field_order),
            date_text = as.character(text),
            month = integer(n),
            day = integer(n),
            year = integer(n),
            NAOK = FALSE, PACKAGE = "quorvan")
  month <- res$month
  day <- res$day
  year <- res$year
  month[missing] <- NA_integer_
  day[missing] <- NA_integer_
  year[missing] <- NA_integer_
  data.frame(month = month, day = day, year = year,
             date = calendar_date(year, month, day))
}

#' The Date of each (year, month, day) that is a date of the Gregorian
#' calendar (year >= 1), NA elsewhere; built by day arithmetic, so any year
#' an integer holds is accepted.
calendar_date <- function(year, month, day) {
  leap <- (year %% 4L == 0L & year %% 100L != 0L) | year %% 400L == 0L
  month_days <- c(31L, 28L, 31L, 30L, 31L, 30L, 31L, 31L, 30L, 31L, 30L, 31L)
  ok <- !is.na(year) & !is.na(month) & !is.na(day) &
    year >= 1L & month >= 1L & month <= 12L & day >= 1L
  ok[ok] <- day[ok] <= month_days[month[ok]] + (month[ok] == 2L & leap[ok])
  # Days since 1970-01-01 of the proleptic Gregorian calendar, in doubles.
  y <- as.double(year) - (month <= 2L)
  era <- floor(y / 400)
  yoe <- y - era * 400
  mp <- (as.double(month) + 9) %% 12
  doy <- floor((153 * mp + 2) / 5) + as.double(day) - 1
  doe <- yoe * 365 + floor(yoe / 4) - floor(yoe / 100) + doy
  days <- era * 146097 + doe - 719468
  days[!ok] <- NA_real_
  structure(days, class = "Date")
}
