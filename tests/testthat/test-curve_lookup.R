# Curve look-up: survindex2 (the curve row of each stratum and look-up time)
# and survindex3 (the row values in compact entries) on hand-made curves whose
# results are worked out from the look-up rules, the compiled routines equal
# to the literal walks of helper-lookup.R on random curve tables, and the
# bindings curve_index() and curve_at().

# ---------------------------------------------------------------- survindex2

test_that("survindex2 gives each look-up time the row that holds its value", {
  cases <- list(
    list(what = "equal time: that row, flag 2",
         time = c(2, 5, 9), strata = 1L, look = 5, flag = 7L, row = 2L, want_flag = 2L),
    list(what = "between rows, the earlier time positive: the earlier row, flag kept",
         time = c(2, 5, 9), strata = 1L, look = 6, flag = 7L, row = 2L, want_flag = 7L),
    list(what = "before the first time: the first row, flag 1",
         time = c(2, 5, 9), strata = 1L, look = c(0, 1.5), flag = c(7L, 7L),
         row = c(1L, 1L), want_flag = c(1L, 1L)),
    list(what = "after the last time: -1, flag kept",
         time = c(2, 5, 9), strata = 1L, look = c(9, 10), flag = c(7L, 7L),
         row = c(3L, -1L), want_flag = c(2L, 7L)),
    list(what = "a previous row at time 0 does not take the time between",
         time = c(0, 4), strata = 1L, look = 2, flag = 7L, row = 2L, want_flag = 1L),
    list(what = "a previous row at a negative time does not either",
         time = c(-3, 4), strata = 1L, look = c(-3, 1), flag = c(7L, 7L),
         row = c(1L, 2L), want_flag = c(2L, 1L)),
    list(what = "times at or below -1 before the first row: first row, flag 1, own place",
         time = c(-5, 2), strata = 1L, look = c(-7, -5, -2), flag = c(0L, 0L, 0L),
         row = c(1L, 1L, 2L), want_flag = c(1L, 2L, 1L)),
    list(what = "each block starts at s * n_time, whatever the stratum before matched",
         time = c(1, 2, 3, 5, 0.5), strata = c(4L, 4L, 9L, 9L, 2L), look = c(1.5, 3, 4),
         flag = rep(0L, 9),
         row = c(1L, -1L, -1L, 3L, 3L, 3L, -1L, -1L, -1L),
         want_flag = c(0L, 0L, 0L, 1L, 2L, 0L, 0L, 0L, 0L)),
    list(what = "a look-up time at or below -1 in a later stratum keeps the blocks",
         time = c(1, 4, -2, 3), strata = c(1L, 1L, 2L, 2L), look = c(-3, 2),
         flag = rep(0L, 4), row = c(1L, 1L, 3L, 4L), want_flag = c(1L, 0L, 1L, 1L)))
  for (cs in cases) {
    strata <- rep_len(cs$strata, length(cs$time))
    got <- survindex2_c(cs$time, strata, cs$look, flag = cs$flag)
    expect_identical(got$row_index, cs$row, label = cs$what)
    expect_identical(got$match_flag, cs$want_flag, label = cs$what)
  }
})

test_that("survindex2 writes nothing outside the sizes the caller gives", {
  # n_rows 0 (and negative): every element -1, flags as passed
  for (n in c(0L, -2L)) {
    got <- survindex2_c(c(1, 2), c(1L, 1L), c(1, 3), n_strata = 2L, flag = c(5L, 6L, 7L, 8L),
                        n_rows = n)
    expect_identical(got$row_index, rep(-1L, 4))
    expect_identical(got$match_flag, c(5L, 6L, 7L, 8L))
  }
  # n_time 0: nothing to write
  got <- survindex2_c(c(1, 2), c(1L, 2L), double(0))
  expect_identical(got$row_index, integer(0))
  # more strata in the curve than n_strata says: the strata beyond are not read
  got <- survindex2_c(c(1, 2, 3), c(1L, 2L, 3L), 2, n_strata = 2L)
  expect_identical(got$row_index, c(-1L, 2L))
  expect_identical(got$match_flag, c(0L, 2L))
  # more blocks than strata: the blocks of strata the curve lacks keep -1
  got <- survindex2_c(c(1, 2), c(1L, 1L), c(0, 2), n_strata = 3L)
  expect_identical(got$row_index, c(1L, 2L, -1L, -1L, -1L, -1L))
  expect_identical(got$match_flag, c(1L, 2L, 0L, 0L, 0L, 0L))
})

test_that("survindex2 equals its row walk on random curve tables", {
  for (seed in 1:400) {
    d <- random_curve_table(seed)
    ns <- n_strata_of(d$strata)
    flag <- sample(0:9, ns * length(d$look), replace = TRUE)
    want <- survindex2_walk(d$time, d$strata, d$look, ns, flag)
    got <- survindex2_c(d$time, d$strata, d$look, flag = flag)
    expect_identical(got, want, label = sprintf("seed %d", seed))
  }
})

# ---------------------------------------------------------------- survindex3

# Stratum A: times 2, 5, 9; stratum B: times 1, 4.
table_a <- curve_rows(time = c(2, 5, 9), strata = 1L, at_risk = c(10L, 7L, 3L),
                      tally1 = c(1L, 2L, 1L), tally2 = c(2L, 2L, 1L), tally3 = c(0L, 1L, 0L),
                      col1 = c(0.9, 0.6, 0.4), col2 = c(0.1, 0.2, 0.3),
                      col3 = c(0.8, 0.5, 0.2), col4 = c(0.95, 0.75, 0.6))
table_ab <- Map(c, table_a,
                curve_rows(time = c(1, 4), strata = 3L, at_risk = c(6L, 2L),
                           tally1 = c(1L, 1L), tally2 = c(0L, 1L), tally3 = c(0L, 0L),
                           col1 = c(0.8, 0.5), col2 = c(0.05, 0.15), col3 = c(0.7, 0.3),
                           col4 = c(0.9, 0.8)))

# One expected entry: at-risk, the three sums, the four values.
entry <- function(a, s1, s2, s3, v) list(a = a, s = c(s1, s2, s3), v = v)
before <- c(1, 0, 1, 1)

test_that("survindex3 reads rows, sums and fixed values at the look-up times", {
  cases <- list(
    list(what = "equal time: the row's sums and values", rows = table_a, look = 5,
         entries = list(entry(7, 3, 4, 1, c(0.6, 0.2, 0.5, 0.75))), count = 1L),
    list(what = "between rows: earlier row's values and sums, later row's at-risk",
         rows = table_a, look = 6,
         entries = list(entry(3, 3, 4, 1, c(0.6, 0.2, 0.5, 0.75))), count = 1L),
    list(what = "less than one unit before the first time: first row's at-risk",
         rows = table_a, look = 1.5, entries = list(entry(10, 0, 0, 0, before)), count = 1L),
    list(what = "further before the first time: at-risk 0, every such time",
         rows = table_a, look = c(0, 0.5, 1),
         entries = rep(list(entry(0, 0, 0, 0, before)), 3), count = 3L),
    list(what = "extend = 1: after the last time the last row with at-risk 0",
         rows = table_a, look = c(9, 12, 20), extend = 1L,
         entries = list(entry(3, 4, 5, 1, c(0.4, 0.3, 0.2, 0.6)),
                        entry(0, 4, 5, 1, c(0.4, 0.3, 0.2, 0.6)),
                        entry(0, 4, 5, 1, c(0.4, 0.3, 0.2, 0.6))),
         count = 1L, out_time = 9),
    list(what = "extend = 1 with two strata: extension entries stand in place",
         rows = table_ab, look = c(4, 10), extend = 1L,
         entries = list(entry(7, 1, 2, 0, c(0.9, 0.1, 0.8, 0.95)),
                        entry(0, 4, 5, 1, c(0.4, 0.3, 0.2, 0.6)),
                        entry(2, 2, 1, 0, c(0.5, 0.15, 0.3, 0.8)),
                        entry(0, 2, 1, 0, c(0.5, 0.15, 0.3, 0.8))),
         count = c(1L, 1L), out_time = c(4, 4)),
    list(what = "extend = 0: no entry, the next stratum's entries move up",
         rows = table_ab, look = c(4, 10), extend = 0L,
         entries = list(entry(7, 1, 2, 0, c(0.9, 0.1, 0.8, 0.95)),
                        entry(2, 2, 1, 0, c(0.5, 0.15, 0.3, 0.8))),
         count = c(1L, 1L), out_time = c(4, 4)),
    list(what = "extend = 2 is not 1: no extension entries",
         rows = table_ab, look = c(4, 10), extend = 2L,
         entries = list(entry(7, 1, 2, 0, c(0.9, 0.1, 0.8, 0.95)),
                        entry(2, 2, 1, 0, c(0.5, 0.15, 0.3, 0.8))),
         count = c(1L, 1L), out_time = c(4, 4)),
    list(what = "rows below start_time add nothing to the sums",
         rows = table_a, look = c(5, 6, 9), start_time = 4,
         entries = list(entry(7, 2, 2, 1, c(0.6, 0.2, 0.5, 0.75)),
                        entry(3, 2, 2, 1, c(0.6, 0.2, 0.5, 0.75)),
                        entry(3, 3, 3, 1, c(0.4, 0.3, 0.2, 0.6))),
         count = 3L),
    list(what = "after an ignored row: sums 0, the curve's value of the row before",
         rows = table_a, look = 4.5, start_time = 4,
         entries = list(entry(7, 0, 0, 0, c(0.9, 0.1, 0.8, 0.95))), count = 1L),
    list(what = "times at or before an ignored row's time: values before the first time",
         rows = table_a, look = c(1, 1.5), start_time = 4,
         entries = rep(list(entry(0, 0, 0, 0, before)), 2), count = 2L),
    list(what = "every row ignored: no entries, count 0 (also with extend)",
         rows = table_a, look = c(1, 5, 20), start_time = 50, extend = 1L,
         entries = list(), count = 0L),
    list(what = "n_time = 0: no entries and every count 0",
         rows = table_ab, look = double(0), extend = 1L, entries = list(),
         count = c(0L, 0L)),
    list(what = "an equal time is found where the first time less 1 rounds to it",
         rows = curve_rows(time = c(2^54, 2^54 + 8), strata = 1L, at_risk = c(5L, 2L),
                           tally1 = c(1L, 1L), col1 = c(0.8, 0.4)),
         look = c(2^54, 2^54 + 4),
         entries = list(entry(5, 1, 0, 0, c(0.8, 0, 1, 1)),
                        entry(2, 1, 0, 0, c(0.8, 0, 1, 1))),
         count = 1L + 1L))
  for (cs in cases) {
    size <- n_strata_of(cs$rows$strata) * length(cs$look)
    pad <- function(x) c(x, rep(-99, size - length(x)))
    at <- function(f) pad(vapply(cs$entries, f, double(1)))
    got <- do.call(survindex3_c, c(unname(cs$rows[c("time", "strata")]), list(cs$look),
                                   cs$rows[-(1:2)],
                                   list(start_time = if (is.null(cs$start_time)) -Inf
                                                     else cs$start_time,
                                        extend = if (is.null(cs$extend)) 0L else cs$extend)))
    expect_identical(got$at_risk, as.integer(at(function(e) e$a)), label = cs$what)
    for (q in 1:3)
      expect_identical(got[[paste0("tally", q)]], as.integer(at(function(e) e$s[q])),
                       label = paste(cs$what, "tally", q))
    for (q in 1:4)
      expect_identical(got[[paste0("col", q)]], at(function(e) e$v[q]),
                       label = paste(cs$what, "col", q))
    expect_identical(got$stratum_count, cs$count, label = cs$what)
    out_time <- if (is.null(cs$out_time)) cs$look[seq_len(sum(cs$count))] else cs$out_time
    expect_identical(got$out_time, pad(out_time), label = cs$what)
  }
})

test_that("survindex3 with no rows writes the count of one empty stratum only", {
  for (n in c(0L, -1L)) {
    got <- do.call(survindex3_c, c(unname(table_a[1:2]), list(c(1, 5)), table_a[-(1:2)],
                                   list(extend = 1L, n_rows = n)))
    expect_identical(got$stratum_count, 0L)
    expect_identical(got$at_risk, rep(-99L, 2))
    expect_identical(got$out_time, rep(-99, 2))
  }
})

test_that("survindex3 equals its row walk on random curve tables", {
  for (seed in 1:400) {
    d <- random_curve_table(seed + 1000L)
    size <- n_strata_of(d$strata) * length(d$look)
    args <- list(d$time, d$strata, d$look, d$at_risk, d$tally1, d$tally2, d$tally3,
                 d$col1, d$col2, d$col3, d$col4, start_time = d$start_time,
                 extend = d$extend, size = size, fill = -99)
    want <- do.call(survindex3_walk, args)
    got <- do.call(survindex3_c, args)
    expect_identical(got, want[names(got)], label = sprintf("seed %d", seed + 1000L))
  }
})

# ---------------------------------------------------------------- bindings

# Two strata: a at 2, 5, 9 and b at 1, 4.
small_curves <- list(time = c(2, 5, 9, 1, 4), strata = c("a", "a", "a", "b", "b"),
                     n_risk = c(10, 7, 3, 6, 2), n_event = c(1, 2, 1, 1, 1),
                     surv = c(0.9, 0.6, 0.4, 0.8, 0.5),
                     std_err = c(0.1, 0.2, 0.3, 0.05, 0.15))

test_that("curve_index finds the row of each stratum and time, in the caller's order", {
  got <- curve_index(small_curves, c(6, 1, 5, 12))
  expect_identical(got$strata, rep(c("a", "b"), each = 4))
  expect_identical(got$time, rep(c(6, 1, 5, 12), 2))
  expect_identical(got$row, c(2L, 1L, 2L, NA, NA, 4L, NA, NA))
  expect_identical(got$exact, c(FALSE, FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE))
  expect_identical(got$before_first, c(FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE))
  # Rows at time 0 or below: a time after them still reads them.
  neg <- list(time = c(-3, 0, 4))
  expect_identical(curve_index(neg, c(-2, 2, -5))$row, c(1L, 2L, 1L))
})

test_that("curve_at reads values, counts and the number at risk", {
  got <- curve_at(small_curves, c(6, 1, 5, 12), extend = TRUE)
  expect_identical(got$strata, rep(c("a", "b"), each = 4))
  expect_identical(got$time, rep(c(6, 1, 5, 12), 2))
  # a: between 5 and 9; before 2; at 5; after 9. b: after 4; at 1; after 4 twice.
  expect_identical(got$surv, c(0.6, 1, 0.6, 0.4, 0.5, 0.8, 0.5, 0.5))
  expect_identical(got$std_err, c(0.2, 0, 0.2, 0.3, 0.15, 0.05, 0.15, 0.15))
  expect_identical(got$n_event, c(3L, 0L, 3L, 4L, 2L, 1L, 2L, 2L))
  expect_identical(got$n_risk, c(3L, 10L, 7L, 0L, 0L, 6L, 0L, 0L))
  # Without extend the times after a stratum's last time have no row.
  short <- curve_at(small_curves, c(6, 1, 5, 12))
  expect_identical(short, got[c(1, 2, 3, 6), ], ignore_attr = TRUE)
  expect_identical(short$time, c(6, 1, 5, 1))
  # A start time: counts from there on; the curve's own values (at 3, those
  # of the rows at 2 and 1 below the start time); b at 6 is after its end.
  cut <- curve_at(small_curves, c(6, 3), start_time = 3)
  expect_identical(cut$strata, c("a", "a", "b"))
  expect_identical(cut$n_event, c(2L, 0L, 0L))
  expect_identical(cut$surv, c(0.6, 0.9, 0.8))
  expect_identical(cut$n_risk, c(3L, 7L, 2L))
})

# The curve read directly: for each stratum and time, the last row at or
# before it (values), the taken rows up to it (counts) and the first taken
# row at or after it (at risk).
curve_at_direct <- function(cv, times, start_time = -Inf, extend = FALSE) {
  labels <- unique(cv$strata)
  rows <- list()
  for (g in labels) {
    r <- which(cv$strata == g)
    taken <- r[cv$time[r] >= start_time]
    if (!length(taken)) next
    for (x in times) {
      if (x > max(cv$time[r]) && !extend) next
      last <- r[cv$time[r] <= x]
      value <- if (length(last)) max(last) else NA
      nxt <- taken[cv$time[taken] >= x]
      rows[[length(rows) + 1L]] <- data.frame(
        strata = g, time = x,
        n_risk = if (length(nxt)) cv$n_risk[min(nxt)] else 0,
        n_event = sum(cv$n_event[taken[cv$time[taken] <= x]]),
        surv = if (is.na(value)) 1 else cv$surv[value],
        std_err = if (is.na(value)) 0 else cv$std_err[value])
    }
  }
  do.call(rbind, rows)
}

test_that("curve_index and curve_at equal the curve read directly on random curves", {
  for (seed in 1:150) {
    set.seed(seed)
    k <- sample(1:3, 1L)
    per <- lapply(seq_len(k), function(s) sort(sample(-4:20, sample(1:6, 1L))))
    cv <- list(time = as.double(unlist(per)), strata = rep(sample(letters, k), lengths(per)))
    n <- length(cv$time)
    cv$n_risk <- sample(0:40, n, TRUE); cv$n_event <- sample(0:3, n, TRUE)
    cv$surv <- round(runif(n), 4); cv$std_err <- round(runif(n), 4)
    times <- sample(c(cv$time, cv$time + 0.5, -6, 25), sample(1:8, 1L), replace = TRUE)
    # curve_index: the last row at or before each time, the first row before it
    idx <- curve_index(cv, times)
    want_row <- unlist(lapply(unique(cv$strata), function(g) {
      r <- which(cv$strata == g)
      vapply(times, function(x) {
        if (x > max(cv$time[r])) NA_integer_
        else if (x < min(cv$time[r])) min(r) else max(r[cv$time[r] <= x])
      }, integer(1))
    }))
    expect_identical(idx$row, want_row, label = sprintf("seed %d", seed))
    expect_identical(idx$exact, !is.na(want_row) & cv$time[want_row] == idx$time,
                     label = sprintf("seed %d", seed))
    expect_identical(idx$before_first, !is.na(want_row) & idx$time < cv$time[want_row],
                     label = sprintf("seed %d", seed))
    start_time <- if (seed %% 3 == 0) min(times) else -Inf
    for (extend in c(FALSE, TRUE)) {
      got <- curve_at(cv, times, start_time = if (is.finite(start_time)) start_time,
                      extend = extend)
      want <- curve_at_direct(cv, times, start_time, extend)
      expect_equal(nrow(got), if (is.null(want)) 0L else nrow(want))
      if (!is.null(want))
        for (col in names(want))
          expect_identical(as.vector(got[[col]]), as.vector(if (is.character(want[[col]]))
                           want[[col]] else if (col %in% c("n_risk", "n_event"))
                           as.integer(want[[col]]) else want[[col]]),
                           label = sprintf("seed %d extend %s %s", seed, extend, col))
    }
  }
})

test_that("curve_at reads every curve of a set and a quorvan_curves object", {
  cv <- structure(list(time = small_curves$time, strata = small_curves$strata,
                       n_risk = small_curves$n_risk, n_event = small_curves$n_event,
                       surv = cbind(small_curves$surv, small_curves$surv^2),
                       varhaz = cbind(small_curves$std_err^2, 4 * small_curves$std_err^2)),
                  class = "quorvan_curves")
  got <- curve_at(cv, c(6, 1))
  expect_identical(dim(got$surv), c(3L, 2L))
  expect_identical(unclass(got$surv)[, 1], c(0.6, 1, 0.8))
  expect_identical(unclass(got$surv)[, 2], c(0.6^2, 1, 0.8^2))
  expect_equal(unclass(got$std_err)[, 2], c(0.4, 0, 0.1), tolerance = 1e-15)
})

test_that("the look-up bindings stop on bad curves and times", {
  bad <- function(field, value) replace(small_curves, field, list(value))
  cases <- list(
    list(quote(curve_at(bad("time", c(2, 5, 9, 4, 1)), 1)), "increase within each stratum"),
    list(quote(curve_index(bad("time", c(2, 2, 9, 1, 4)), 1)), "increase within each stratum"),
    list(quote(curve_index(bad("strata", c("a", "b", "a", "b", "b")), 1)),
         "must stand together"),
    list(quote(curve_index(bad("strata", c("a", NA, "a", "b", "b")), 1)), "contains NA"),
    list(quote(curve_index(bad("time", c(2, NA, 9, 1, 4)), 1)), "contains NA"),
    list(quote(curve_index(small_curves, c(1, NA))), "'times' contains NA"),
    list(quote(curve_at(small_curves, "1")), "'times' must be a numeric vector"),
    list(quote(curve_at(bad("n_risk", c(10, 7.5, 3, 6, 2)), 1)), "whole numbers"),
    list(quote(curve_at(bad("n_event", NULL), 1)), "no 'n_event' column"),
    list(quote(curve_at(bad("surv", c(1, 2)), 1)), "must have 5 rows"),
    list(quote(curve_at(small_curves, 1, extend = NA)), "'extend' must be TRUE or FALSE"),
    list(quote(curve_at(small_curves, c(1, 6), start_time = 3)), "at or after 'start_time'"),
    list(quote(curve_index(list(time = double(0)), 1)), "no rows"),
    list(quote(curve_index(1:3, 1)), "must be a \"quorvan_curves\" object"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
})
