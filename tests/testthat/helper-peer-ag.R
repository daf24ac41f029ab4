# Builders only the comparisons of the counting-process fits with the peer
# fixtures use (family prefix "ag", made by tests/fixtures/make_agfit.py); the
# shared ones are in helper-peer.R.

# (start, stop] data: subject id, start, stop, event, x, stratum, offset.
peer_ag_data <- function(case)
  peer_read_data("ag", case, list(id = as.integer, start = as.double, stop = as.double,
                                  event = as.integer))

# The log partial likelihood of one data set as a function of the
# coefficients (peer_direct_loglik with start < t <= stop, or start <= t with
# start_at_risk = TRUE).
peer_ag_loglik_at <- function(d, ties, start_at_risk = FALSE)
  function(beta) peer_direct_loglik(beta, d$stop, d$event, d$x, d$stratum, d$offset, ties,
                                    start = d$start, start_at_risk = start_at_risk)

# Number of rows whose start equals an event time of their stratum: the rows
# where the two risk-set conventions part.
peer_ag_starts_on_event_times <- function(start, stop, event, stratum = NULL) {
  if (is.null(stratum)) stratum <- rep(1L, length(stop))
  n <- 0L
  for (s in unique(stratum)) {
    in_s <- stratum == s
    n <- n + sum(start[in_s] %in% stop[in_s & event == 1])
  }
  n
}

# Index orders for agfit3 built row by row from the stratum labels, strata in
# the order given: within each stratum sort_stop by non-increasing stop and
# sort_start by non-increasing start, equal times in row order (in reverse
# row order with reversed = TRUE; with censored_first = TRUE the censored
# rows stand before the events at equal stop in sort_stop). strata_end is the
# position one past each stratum's last entry.
peer_ag_orders <- function(d, levels, reversed = FALSE, censored_first = FALSE) {
  sort_stop <- integer(0)
  sort_start <- integer(0)
  for (s in levels) {
    rows <- which(d$stratum == s)
    if (reversed) rows <- rev(rows)
    by_stop <- if (censored_first) order(-d$stop[rows], d$event[rows]) else order(-d$stop[rows])
    sort_stop <- c(sort_stop, rows[by_stop] - 1L)
    sort_start <- c(sort_start, rows[order(-d$start[rows])] - 1L)
  }
  list(sort_stop = sort_stop, sort_start = sort_start,
       strata_end = cumsum(vapply(levels, function(s) sum(d$stratum == s), integer(1L),
                                  USE.NAMES = FALSE)))
}

# agfit3 called by name with index orders the caller built (as
# peer_ag_orders gives them). The further arguments (offset, ties, init,
# max_iter, eps, chol_tol) go to peer_dot_c, as for peer_ag_call2.
peer_ag_call3 <- function(start, stop, event, x, strata_end, sort_stop, sort_start, ...)
  peer_dot_c("agfit3", x,
             list(start = as.double(start), stop = as.double(stop), event = as.integer(event)),
             list(spare = 0L, strata_end = as.integer(strata_end),
                  sort_stop = as.integer(sort_stop), sort_start = as.integer(sort_start)),
             work_rows = 1L, ...)

# agfit2 called by name on rows the caller has put in the single order
# (stratum by stratum, ascending stop, events before censorings at equal
# stop); marker is 1 on the last row of each stratum.
peer_ag_call2 <- function(start, stop, event, x, marker, ...)
  peer_dot_c("agfit2", x,
             list(start = as.double(start), stop = as.double(stop), event = as.integer(event)),
             list(strata = as.integer(marker)), work_rows = 1L, iwork = TRUE, ...)
