#!/usr/bin/python3
"""Side-by-side timing of quorvan's counting-process fit against statsmodels' PHReg.

The same synthetic (start, stop] data set is written to a CSV file in a
temporary directory, fitted by quorvan::ag_fit (Efron ties, two index orders:
the entry point agfit3) in an Rscript process that loads the package from
--rlib, and by statsmodels PHReg(ties="efron") with entry times in this
process, in the same run.

Data: subjects with standard normal baseline covariates and an exponential
event time with hazard exp(x'b) at the baseline values, independent censoring
of 30% of the subjects, follow-up rounded up to an integer grid of n / 28 cells
per median follow-up time (ties are common: about two events per event time),
each subject's follow-up (0, Y] split at distinct integer times into 2 to 5
consecutive intervals (fewer when Y is too short, or for the last subject, cut
so that the data have exactly n rows), the event, if any, on the last
interval; the first half of the covariates keep their baseline values, the
second half vary from interval to interval around them. One stratum. Rows are
in subject order.

At-risk rule: ours counts an interval at risk at an event time t when
start < t <= stop; statsmodels counts it when entry <= t <= stop. Interval
starts fall on the grid, so many equal another subject's event time. PHReg is
therefore given entry = start + 1e-6 x (the smallest gap between distinct
start and stop times), which lies below every later time and leaves out an
interval whose start equals t, as ours does.

Each fit is timed around the fit call only (reading the data and starting R are
outside the timed region), after one untimed warm-up fit, and the median of
the timed fits is reported (--repeats of ours, --peer-repeats of statsmodels).
ours_ms includes our R binding's checks and the building of both orders;
entry_ms is the .C("agfit3") call alone on orders built beforehand;
statsmodels_ms includes PHReg's model set-up.

Prints n, p, both median times, the ratios statsmodels / ours and the largest
absolute difference between the two coefficient vectors. Exits non-zero when a
difference exceeds --tol (default 1e-6) or a fit fails.

Usage: /usr/bin/python3 bench/compare_peer_ag.py --rlib build/rlib [--sizes 100000]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from statsmodels.duration.hazard_regression import PHReg

R_SCRIPT = r"""
args <- commandArgs(trailingOnly = TRUE)
data_file <- args[[1L]]; out_file <- args[[2L]]; rlib <- args[[3L]]
repeats <- as.integer(args[[4L]])
suppressPackageStartupMessages(library(quorvan, lib.loc = rlib))
d <- read.csv(data_file)
x <- as.matrix(d[, grep("^x", names(d))])
start <- d$start
stop <- d$stop
event <- as.integer(d$event)
one_fit <- function() ag_fit(start, stop, event, x, ties = "efron")
fit <- one_fit()  # warm-up, untimed
seconds <- numeric(repeats)
for (r in seq_len(repeats)) {
  gc()
  t0 <- Sys.time()
  fit <- one_fit()
  seconds[r] <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
}
# The compiled fit alone: the entry point on the rows as they are, with both
# orders built beforehand.
n <- length(stop); p <- ncol(x)
prepared <- list(start = as.double(start), stop = as.double(stop), event = event,
                 covar = x, sort_stop = order(-stop, method = "radix") - 1L,
                 sort_start = order(-start, method = "radix") - 1L)
bare_fit <- function() .C("agfit3", max_iter = 20L, n_obs = n, n_var = p,
  start = prepared$start, stop = prepared$stop, event = prepared$event,
  covar = prepared$covar, offset = double(n), weights = rep(1, n), spare = 0L,
  strata_end = n, sort_stop = prepared$sort_stop, sort_start = prepared$sort_start,
  means = double(p), beta = double(p), score = double(p), variance = double(p * p),
  loglik = double(2L), flag = integer(1L), work = double(2 * p * p + 3 * p + n),
  eps = 1e-9, chol_tol = 1e-9, score_test = 1, PACKAGE = "quorvan")
bare <- bare_fit()
stopifnot(isTRUE(all.equal(bare$beta, unname(fit$coefficients), tolerance = 1e-12)))
seconds_c <- numeric(repeats)
for (r in seq_len(repeats)) {
  gc()
  t0 <- Sys.time()
  bare <- bare_fit()
  seconds_c[r] <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
}
lines <- c(paste("seconds", paste(sprintf("%.9g", seconds), collapse = " ")),
           paste("seconds_c", paste(sprintf("%.9g", seconds_c), collapse = " ")),
           paste("coef", paste(sprintf("%.17g", fit$coefficients), collapse = " ")),
           paste("loglik", sprintf("%.17g", fit$loglik[2L])),
           paste("iter", fit$iter),
           paste("flag", fit$flag))
writeLines(lines, out_file)
"""


def make_data(n, p, seed):
    """(start, stop] rows in subject order: start, stop, event, covariates, subjects."""
    rng = np.random.default_rng(seed)
    b = np.array([(0.5 if i % 2 == 0 else -0.5) * (i + 1) / p for i in range(p)])
    # A pool large enough for n rows; its first subjects are used (about n / 3.5).
    pool = n // 2 + 16
    x0 = rng.standard_normal((pool, p))
    n_intervals = rng.integers(2, 6, size=pool)
    t_event = rng.exponential(size=pool) / np.exp(x0 @ b)
    e_cens = rng.exponential(size=pool)  # censoring time = e_cens / rate
    # Censored iff rate > e_cens / t_event: its 30% quantile censors 30%.
    rate = np.quantile(e_cens / t_event, 0.3)
    t_cens = e_cens / rate
    status = (t_event <= t_cens).astype(np.int64)
    follow_up = np.minimum(t_event, t_cens)
    cell = np.median(follow_up) / (n / 28.0)
    y = np.ceil(follow_up / cell)  # integer-valued: ties compare exactly

    starts, stops, events, subject = [], [], [], []
    rows = 0
    s = 0
    while rows < n:
        k = int(min(n_intervals[s], y[s], n - rows))
        cuts = set()  # k - 1 distinct integer cut points in 1 .. y - 1
        while len(cuts) < k - 1:
            cuts.add(int(rng.integers(1, y[s])))
        bounds = np.concatenate([[0.0], np.sort(np.array(sorted(cuts), dtype=float)), [y[s]]])
        starts.append(bounds[:-1])
        stops.append(bounds[1:])
        ev = np.zeros(k, dtype=np.int64)
        ev[-1] = status[s]
        events.append(ev)
        subject.append(np.full(k, s))
        rows += k
        s += 1
    subject = np.concatenate(subject)
    x = x0[subject].copy()
    half = (p + 1) // 2  # covariates 0 .. half-1 fixed, the others vary
    x[:, half:] += 0.5 * rng.standard_normal((n, p - half))
    return (np.concatenate(starts), np.concatenate(stops), np.concatenate(events), x,
            s, 1.0 - status[:s].mean())


def write_csv(path, start, stop, event, x):
    p = x.shape[1]
    header = ",".join(["start", "stop", "event"] + ["x%d" % (i + 1) for i in range(p)])
    table = np.column_stack([start, stop, event, x])
    fmt = ["%.17g", "%.17g", "%d"] + ["%.17g"] * p
    np.savetxt(path, table, fmt=fmt, delimiter=",", header=header, comments="")


def time_ours(tmp, csv_path, rlib, repeats):
    script = os.path.join(tmp, "fit.R")
    out = os.path.join(tmp, "ours.txt")
    with open(script, "w") as f:
        f.write(R_SCRIPT)
    subprocess.run(["Rscript", "--vanilla", script, csv_path, out, rlib, str(repeats)],
                   check=True)
    fields = {}
    with open(out) as f:
        for line in f:
            key, *values = line.split()
            fields[key] = values
    return {
        "seconds": statistics.median(float(v) for v in fields["seconds"]),
        "seconds_c": statistics.median(float(v) for v in fields["seconds_c"]),
        "coef": np.array([float(v) for v in fields["coef"]]),
        "loglik": float(fields["loglik"][0]),
        "iter": int(fields["iter"][0]),
        "flag": int(fields["flag"][0]),
    }


def peer_entry(start, stop):
    """Entry times for PHReg that leave out an interval whose start equals t."""
    times = np.unique(np.concatenate([start, stop]))
    return start + 1e-6 * np.min(np.diff(times))


def time_statsmodels(start, stop, event, x, repeats):
    entry = peer_entry(start, stop)

    def one_fit():
        return PHReg(stop, x, status=event, entry=entry, ties="efron").fit()

    res = one_fit()  # warm-up, untimed
    seconds = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        res = one_fit()
        seconds.append(time.perf_counter() - t0)
    return {"seconds": statistics.median(seconds), "coef": np.asarray(res.params),
            "loglik": float(res.llf)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rlib", required=True, help="R library holding the installed quorvan")
    ap.add_argument("--sizes", default="100000",
                    help="comma-separated numbers of rows (default 100000)")
    ap.add_argument("--p", type=int, default=10, help="number of covariates (default 10)")
    ap.add_argument("--repeats", type=int, default=7, help="timed fits of ours (default 7)")
    ap.add_argument("--peer-repeats", type=int, default=3,
                    help="timed fits of statsmodels (default 3)")
    ap.add_argument("--tol", type=float, default=1e-6,
                    help="largest allowed absolute coefficient difference (default 1e-6)")
    ap.add_argument("--seed", type=int, default=20260202)
    args = ap.parse_args()
    rlib = os.path.abspath(args.rlib)
    sizes = [int(s) for s in args.sizes.split(",") if s]

    rows = []
    ok = True
    with tempfile.TemporaryDirectory(prefix="quorvan_peer_ag_") as tmp:
        for n in sizes:
            start, stop, event, x, subjects, cens = make_data(n, args.p, args.seed + n)
            csv_path = os.path.join(tmp, "ag_%d_%d.csv" % (n, args.p))
            write_csv(csv_path, start, stop, event, x)
            ours = time_ours(tmp, csv_path, rlib, args.repeats)
            peer = time_statsmodels(start, stop, event, x, args.peer_repeats)
            diff = float(np.max(np.abs(ours["coef"] - peer["coef"])))
            ll_diff = abs(ours["loglik"] - peer["loglik"])
            good = ours["flag"] != 1000 and diff <= args.tol
            ok = ok and good
            rows.append((n, args.p, subjects, cens, len(np.unique(stop[event == 1])),
                         ours["iter"], ours["seconds"], ours["seconds_c"], peer["seconds"],
                         peer["seconds"] / ours["seconds"],
                         peer["seconds"] / ours["seconds_c"], diff, ll_diff, good))

    print()
    print("Counting-process Cox fit, (start, stop] data, Efron ties, one stratum: "
          "quorvan (R, ag_fit, two orders) vs statsmodels PHReg with entry times")
    print("median of %d (ours) and %d (statsmodels) timed fits, same data, same run"
          % (args.repeats, args.peer_repeats))
    print("ours_ms: ag_fit() from R (checks, both orders, fit); entry_ms: the .C(\"agfit3\") "
          "call alone on orders built beforehand")
    head = ("%8s %4s %8s %6s %7s %5s %9s %9s %14s %8s %8s %13s %12s %s" %
            ("n", "p", "subjects", "cens", "times", "iter", "ours_ms", "entry_ms",
             "statsmodels_ms", "ratio", "ratio_c", "max|dcoef|", "|dloglik|", ""))
    print(head)
    for (n, p, subjects, cens, times, it, ours_s, entry_s, peer_s, ratio, ratio_c, diff,
         ll_diff, good) in rows:
        print("%8d %4d %8d %6.3f %7d %5d %9.2f %9.2f %14.2f %7.1fx %7.1fx %13.3e %12.3e %s" %
              (n, p, subjects, cens, times, it, ours_s * 1e3, entry_s * 1e3, peer_s * 1e3,
               ratio, ratio_c, diff, ll_diff, "ok" if good else "FAIL"))
    if not ok:
        print("coefficients differ by more than %g (or our fit did not converge)" % args.tol,
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
