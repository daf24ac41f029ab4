# Curve look-up: the two walks written out literally in R (the oracles the
# compiled survindex2 and survindex3 must equal exactly), callers of the entry
# points through .C, and a builder of random curve tables.

# Number of strata of a curve: label changes from one row to the next, plus 1.
n_strata_of <- function(strata) {
  n <- length(strata)
  if (n < 1L) 1L else 1L + sum(strata[-1L] != strata[-n])
}

# survindex2 as a row walk. Every look-up time taken at a row gets a position:
# one at or below the sentinel b = -1 of a stratum's first row is read as any
# time before the first row (first row, flag 1).
survindex2_walk <- function(time, strata, look, n_strata, flag) {
  n_time <- length(look)
  index <- rep(-1L, n_strata * n_time)
  p <- 0L; c <- 0L; b <- -1
  for (r in seq_along(time)) {
    if (r > 1L && strata[r] != strata[r - 1L]) {
      c <- c + n_time - p; p <- 0L; b <- -1
    }
    e <- time[r]
    while (p < n_time && look[p + 1L] <= e) {
      x <- look[p + 1L]
      if (x == e) { index[c + 1L] <- r; flag[c + 1L] <- 2L }
      else if (b > 0) index[c + 1L] <- r - 1L
      else { index[c + 1L] <- r; flag[c + 1L] <- 1L }
      c <- c + 1L; p <- p + 1L
    }
    b <- e
  }
  list(row_index = index, match_flag = flag)
}

# survindex3 as a row walk. An equal time is tested first, a row before this
# one in the stratum is known by its position (not by h > t, which fails
# where the first time less 1 rounds to the first time), and every look-up
# time at or below h (not only the first, j = 0) gets the values before the
# first time with at-risk 0.
survindex3_walk <- function(time, strata, look, at_risk, tally1, tally2, tally3,
                            col1, col2, col3, col4, start_time, extend, size, fill) {
  n <- length(time); n_time <- length(look)
  int_out <- function() rep(as.integer(fill), size)
  out <- list(at_risk = int_out(), tally1 = int_out(), tally2 = int_out(),
              tally3 = int_out(), col1 = rep(fill, size), col2 = rep(fill, size),
              col3 = rep(fill, size), col4 = rep(fill, size))
  out_time <- rep(fill, size)
  count <- rep(as.integer(fill), max(1L, n_strata_of(strata)))
  if (n <= 0L) { count[1L] <- 0L; return(c(out, list(stratum_count = count, out_time = out_time))) }
  put <- function(k, a, s, v) {
    out$at_risk[k + 1L] <<- as.integer(a)
    out$tally1[k + 1L] <<- as.integer(s[1L]); out$tally2[k + 1L] <<- as.integer(s[2L])
    out$tally3[k + 1L] <<- as.integer(s[3L])
    out$col1[k + 1L] <<- v[1L]; out$col2[k + 1L] <<- v[2L]
    out$col3[k + 1L] <<- v[3L]; out$col4[k + 1L] <<- v[4L]
  }
  cols <- function(i) c(col1[i], col2[i], col3[i], col4[i])
  tallies <- function(i) c(tally1[i], tally2[i], tally3[i])
  m <- 1L; j <- 0L; matched <- 0L; k <- 0L; l <- 0L; S <- c(0L, 0L, 0L)
  h <- 0; t <- 0; first <- 1L
  for (i in seq_len(n)) {
    v <- time[i]
    if (i == 1L || strata[i] != strata[i - 1L]) {
      if (i > 1L) { count[m] <- matched; m <- m + 1L }
      first <- i; j <- 0L; matched <- 0L; S <- c(0L, 0L, 0L); t <- h <- v - 1
    } else h <- time[i - 1L]
    if (v < start_time) next
    S <- S + tallies(i)
    while (j < n_time && look[j + 1L] <= v) {
      x <- look[j + 1L]
      out_time[l + 1L] <- x; matched <- matched + 1L
      if (x == v) put(k, at_risk[i], S, cols(i))
      else if (x > h && i > first) put(k, at_risk[i], S - tallies(i), cols(i - 1L))
      else if (x > h) put(k, at_risk[i], c(0, 0, 0), c(1, 0, 1, 1))
      else put(k, 0, c(0, 0, 0), c(1, 0, 1, 1))
      j <- j + 1L; k <- k + 1L; l <- l + 1L
    }
    if ((i == n || strata[i + 1L] != strata[i]) && extend == 1L)
      for (x in look[look > v]) { put(k, 0, S, cols(i)); k <- k + 1L }
  }
  count[m] <- matched
  c(out, list(stratum_count = count, out_time = out_time))
}

# The entry points through .C, with every output pre-filled, so elements the
# routine leaves alone show.
survindex2_c <- function(time, strata, look, n_strata = n_strata_of(strata),
                         flag = rep(0L, n_strata * length(look)),
                         n_rows = length(time), n_time = length(look)) {
  size <- max(0L, n_strata * length(look))
  res <- .C("survindex2", n_rows = as.integer(n_rows), curve_time = as.double(time),
            curve_strata = as.integer(strata), n_time = as.integer(n_time),
            look_time = as.double(look), n_strata = as.integer(n_strata),
            row_index = rep(-9L, size), match_flag = as.integer(flag), PACKAGE = "quorvan")
  res[c("row_index", "match_flag")]
}

survindex3_c <- function(time, strata, look, at_risk, tally1, tally2, tally3,
                         col1, col2, col3, col4, start_time = -Inf, extend = 0L,
                         size = n_strata_of(strata) * length(look), fill = -99,
                         n_rows = length(time), n_time = length(look)) {
  int_out <- rep(as.integer(fill), size); dbl_out <- rep(as.double(fill), size)
  res <- .C("survindex3", n_rows = as.integer(n_rows), curve_time = as.double(time),
            curve_strata = as.integer(strata), n_time = as.integer(n_time),
            look_time = as.double(look), spare = 0L, at_risk = as.integer(at_risk),
            tally1 = as.integer(tally1), tally2 = as.integer(tally2),
            tally3 = as.integer(tally3), col1 = as.double(col1), col2 = as.double(col2),
            col3 = as.double(col3), col4 = as.double(col4),
            out_at_risk = int_out, out_tally1 = int_out, out_tally2 = int_out,
            out_tally3 = int_out, out_col1 = dbl_out, out_col2 = dbl_out,
            out_col3 = dbl_out, out_col4 = dbl_out, start_time = as.double(start_time),
            extend = as.integer(extend),
            stratum_count = rep(as.integer(fill), max(1L, n_strata_of(strata))),
            out_time = dbl_out, NAOK = TRUE, PACKAGE = "quorvan")
  out <- res[c("out_at_risk", "out_tally1", "out_tally2", "out_tally3", "out_col1",
               "out_col2", "out_col3", "out_col4", "stratum_count", "out_time")]
  names(out) <- c("at_risk", "tally1", "tally2", "tally3", "col1", "col2", "col3", "col4",
                  "stratum_count", "out_time")
  out
}

# A curve table as a list of row columns, for survindex3 calls by do.call().
curve_rows <- function(time, strata, at_risk, tally1, tally2 = 0L, tally3 = 0L, col1,
                       col2 = 0, col3 = 1, col4 = 1) {
  n <- length(time)
  rr <- function(x) if (length(x) == 1L) rep(x, n) else x
  list(time = time, strata = rr(strata), at_risk = rr(at_risk), tally1 = rr(tally1),
       tally2 = rr(tally2), tally3 = rr(tally3), col1 = rr(col1), col2 = rr(col2),
       col3 = rr(col3), col4 = rr(col4))
}

# A random curve table: 1 to 4 strata with arbitrary integer labels, integer
# times (ties across strata, negative and zero times when `negative`),
# counts and column values; look-up times before, at, between and after the
# curve times, ascending with repeats.
random_curve_table <- function(seed, negative = TRUE) {
  set.seed(seed)
  n_strata <- sample(1:4, 1L)
  labels <- sample(c(-3L, 0L, 2L, 7L, 11L, 40L), n_strata)
  low <- if (negative) -6 else 1
  times <- lapply(seq_len(n_strata), function(s)
    sort(sample(low:25, sample(1:8, 1L))))
  time <- unlist(times)
  n <- length(time)
  pool <- c(time, time + 0.5, time - 0.5, time - 1, time - 1.5, time + 1, low - 3,
            max(time) + 2, max(time) + 7)
  look <- sort(sample(pool, sample(0:12, 1L), replace = TRUE))
  list(time = as.double(time),
       strata = rep(labels, lengths(times)),
       look = as.double(look),
       at_risk = sample(0:60, n, replace = TRUE),
       tally1 = sample(0:5, n, replace = TRUE), tally2 = sample(0:3, n, replace = TRUE),
       tally3 = sample(0:2, n, replace = TRUE),
       col1 = round(runif(n), 6), col2 = round(runif(n), 6),
       col3 = round(runif(n), 6), col4 = round(runif(n), 6),
       start_time = if (runif(1) < 0.4) sample(c(low, 0, 3, 10), 1L) else -Inf,
       extend = sample(c(0L, 1L, 2L), 1L))
}
