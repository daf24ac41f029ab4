\name{curve_lookup}
\alias{curve_lookup}
\alias{curve_index}
\alias{curve_at}
\title{Survival Curves Read at Chosen Times}
\description{
  Reads a set of survival curves (step functions, one row per curve time,
  stratum after stratum) at a list of chosen times.
  \code{curve_index} gives, for every stratum and time, the curve row that
  holds the curve's value there; \code{curve_at} gives the values
  themselves: the survival and its companions, the number at risk and the
  cumulative numbers of events (and censorings).
}
\usage{
curve_index(curves, times)

curve_at(curves, times, start_time = NULL, extend = FALSE)
}
\arguments{
  \item{curves}{the curves: an object of class \code{"quorvan_curves"}, or
    any list or data frame of curve columns of equal length \eqn{N}:
    \code{time} (finite, increasing within each stratum), optional
    \code{strata} (stratum label of each row, no \code{NA}; the rows of a
    stratum stand together; default one stratum labelled 1); for
    \code{curve_at} also \code{n_risk} and \code{n_event} (non-negative
    whole numbers: the number at risk and of events at each curve time),
    \code{surv} (a vector, or an \eqn{N}-row matrix with one column per
    curve), optional \code{std_err} (same shape; if absent,
    \code{sqrt(varhaz)} when \code{varhaz} is there), \code{n_censor},
    \code{lower} and \code{upper} (same shape as \code{surv}).}
  \item{times}{the look-up times: finite numbers in any order, repeats
    allowed; results come back in this order within each stratum.}
  \item{start_time}{optional: curve rows with a time below it add nothing
    to the cumulative counts. Every look-up time must be at or after it.}
  \item{extend}{\code{FALSE} (default): a look-up time after a stratum's
    last curve time gives no result row for that stratum; \code{TRUE}: it
    gives the last row's values and counts, with 0 at risk.}
}
\details{
  The curves are right-continuous: the value at time \eqn{t} is that of the
  last row of the stratum whose time is at most \eqn{t}. A time before the
  stratum's first row reads survival 1, standard error 0 and confidence
  limits 1 (\code{curve_index} gives the first row, marked
  \code{before_first}).

  \code{curve_at}: \code{n_event} (and \code{n_censor}) are summed over the
  rows of the stratum up to \eqn{t} (from \code{start_time} on), and
  \code{n_risk} is the number at risk at the first curve time at or after
  \eqn{t} (the later row between two rows, the first row before the first
  time, 0 after the last). With \code{start_time} only the counts start
  there: the values remain the curve's own, so a time between a row below
  \code{start_time} and the next row reads the earlier row's survival with
  counts 0. A stratum without a row at or after \code{start_time} gives no
  result rows.

  \code{curve_index} compares times only by their order, so rows at time 0
  or at negative times are read as any other.

  The look-up is a single walk over the curve rows and the sorted times
  (compiled routines \code{survindex2} and \code{survindex3}).
}
\value{
  \code{curve_index}: a data frame with one row per stratum and look-up
  time (stratum after stratum, in the order the strata first appear in
  \code{curves}): \code{strata}, \code{time}, \code{row} (the row of
  \code{curves}, \code{NA} after the stratum's last time), \code{exact}
  (the time equals that row's time) and \code{before_first} (the time
  lies before the stratum's first time).

  \code{curve_at}: a data frame with one row per stratum and look-up time
  that has a value (see \code{extend} and \code{start_time}):
  \code{strata}, \code{time}, \code{n_risk}, \code{n_event},
  \code{n_censor} (when given), \code{surv}, \code{std_err},
  \code{lower}, \code{upper} (when given). With several curves these
  value columns are matrices with one column per curve.
}
\seealso{
  \code{\link{cox_fit}}.
}
\examples{
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"),
                 comment.char = "#")
# Nelson-Aalen curves of the two groups, one row per event time
km <- do.call(rbind, lapply(split(leuk, leuk$group), function(d) {
  t <- sort(unique(d$weeks[d$relapse == 1]))
  n_risk <- sapply(t, function(u) sum(d$weeks >= u))
  n_event <- sapply(t, function(u) sum(d$weeks == u & d$relapse == 1))
  data.frame(time = t, strata = d$group[1], n_risk = n_risk, n_event = n_event,
             surv = exp(-cumsum(n_event / n_risk)),
             varhaz = cumsum(n_event / n_risk^2))
}))
curve_at(km, c(26, 5, 10), extend = TRUE)
curve_index(km, c(5, 10, 26))
}
\keyword{survival}
