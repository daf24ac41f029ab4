#!/usr/bin/python3
"""Side-by-side timing of quorvan's Cox fit against statsmodels' PHReg.

The same synthetic right-censored data set (standard normal covariates,
exponential event times, independent censoring of 30% of the observations,
times rounded up to an integer grid so that tied event times are common, one
stratum) is written to a CSV file in a temporary directory, fitted by
quorvan::cox_fit (Efron ties) in an Rscript process that loads the package from
--rlib, and by statsmodels PHReg(ties="efron") in this process, in the same run.

Each fit is timed around the fit call only (reading the data and starting R are
outside the timed region), after one untimed warm-up fit, and the median of
the timed fits is reported (--repeats of ours, --peer-repeats of statsmodels,
whose fits take seconds). Both timings include each side's own data
preparation (our R binding's checks and sort, PHReg's model set-up).

Prints n, p, both median times, the ratio statsmodels / ours and the largest
absolute difference between the two coefficient vectors. Exits non-zero when a
difference exceeds --tol (default 1e-6) or a fit fails.

Usage: /usr/bin/python3 bench/compare_peer.py --rlib build/rlib [--sizes 100000,10000]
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
time <- d$time
event <- as.integer(d$event)
one_fit <- function() cox_fit(time, event, x, ties = "efron")
fit <- one_fit()  # warm-up, untimed
seconds <- numeric(repeats)
for (r in seq_len(repeats)) {
  gc()
  t0 <- Sys.time()
  fit <- one_fit()
  seconds[r] <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
}
# The compiled fit alone: the entry point on data sorted beforehand.
n <- length(time); p <- ncol(x); ord <- order(time)
sorted <- list(time = as.double(time[ord]), event = as.integer(event[ord]),
               covar = x[ord, , drop = FALSE])
bare_fit <- function() .C("coxfitQV", max_iter = 20L, n_obs = n, n_var = p,
  time = sorted$time, term_value = double(n), multiplier = 0, event = sorted$event,
  covar = sorted$covar, offset = double(n), weights = rep(1, n),
  strata = c(integer(n - 1L), 1L), means = double(p), beta = double(p), score = double(p),
  variance = double(p * p), loglik = double(2L), flag = integer(1L),
  work = double(2 * p * p + 3 * p + 2 * n), eps = 1e-9, chol_tol = 1e-9, score_test = 1,
  PACKAGE = "quorvan")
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
    """Covariates, integer-valued times and event indicators, unsorted."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p))
    b = np.array([(0.5 if i % 2 == 0 else -0.5) * (i + 1) / p for i in range(p)])
    t_event = rng.exponential(size=n) / np.exp(x @ b)
    e_cens = rng.exponential(size=n)  # censoring time = e_cens / rate
    # Censored iff rate > e_cens / t_event: its 30% quantile censors 30%.
    rate = np.quantile(e_cens / t_event, 0.3)
    t_cens = e_cens / rate
    event = (t_event <= t_cens).astype(np.int64)
    obs = np.minimum(t_event, t_cens)
    cell = np.median(obs) / 500.0
    return np.ceil(obs / cell), event, x


def write_csv(path, t, event, x):
    p = x.shape[1]
    header = ",".join(["time", "event"] + ["x%d" % (i + 1) for i in range(p)])
    table = np.column_stack([t, event, x])
    fmt = ["%.17g", "%d"] + ["%.17g"] * p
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


def time_statsmodels(t, event, x, repeats):
    def one_fit():
        return PHReg(t, x, status=event, ties="efron").fit()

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
    ap.add_argument("--sizes", default="100000,10000",
                    help="comma-separated numbers of observations (default 100000,10000)")
    ap.add_argument("--p", type=int, default=10, help="number of covariates (default 10)")
    ap.add_argument("--repeats", type=int, default=7, help="timed fits of ours (default 7)")
    ap.add_argument("--peer-repeats", type=int, default=3,
                    help="timed fits of statsmodels (default 3)")
    ap.add_argument("--tol", type=float, default=1e-6,
                    help="largest allowed absolute coefficient difference (default 1e-6)")
    ap.add_argument("--seed", type=int, default=20260101)
    args = ap.parse_args()
    rlib = os.path.abspath(args.rlib)
    sizes = [int(s) for s in args.sizes.split(",") if s]

    rows = []
    ok = True
    with tempfile.TemporaryDirectory(prefix="quorvan_peer_") as tmp:
        for n in sizes:
            t, event, x = make_data(n, args.p, args.seed + n)
            csv_path = os.path.join(tmp, "cox_%d_%d.csv" % (n, args.p))
            write_csv(csv_path, t, event, x)
            ours = time_ours(tmp, csv_path, rlib, args.repeats)
            peer = time_statsmodels(t, event, x, args.peer_repeats)
            diff = float(np.max(np.abs(ours["coef"] - peer["coef"])))
            ll_diff = abs(ours["loglik"] - peer["loglik"])
            good = ours["flag"] != 1000 and diff <= args.tol
            ok = ok and good
            rows.append((n, args.p, 1 - event.mean(), len(np.unique(t[event == 1])),
                         ours["iter"], ours["seconds"], ours["seconds_c"], peer["seconds"],
                         peer["seconds"] / ours["seconds"],
                         peer["seconds"] / ours["seconds_c"], diff, ll_diff, good))

    print()
    print("Cox fit, Efron ties, one stratum: quorvan (R, cox_fit) vs statsmodels PHReg")
    print("median of %d (ours) and %d (statsmodels) timed fits, same data, same run"
          % (args.repeats, args.peer_repeats))
    print("ours_ms: cox_fit() from R (checks, sort, fit); entry_ms: the .C call alone on "
          "data sorted beforehand")
    head = ("%8s %4s %6s %7s %5s %9s %9s %14s %8s %8s %13s %12s %s" %
            ("n", "p", "cens", "times", "iter", "ours_ms", "entry_ms", "statsmodels_ms",
             "ratio", "ratio_c", "max|dcoef|", "|dloglik|", ""))
    print(head)
    for (n, p, cens, times, it, ours_s, entry_s, peer_s, ratio, ratio_c, diff, ll_diff,
         good) in rows:
        print("%8d %4d %6.3f %7d %5d %9.2f %9.2f %14.2f %7.1fx %7.1fx %13.3e %12.3e %s" %
              (n, p, cens, times, it, ours_s * 1e3, entry_s * 1e3, peer_s * 1e3, ratio,
               ratio_c, diff, ll_diff, "ok" if good else "FAIL"))
    if not ok:
        print("coefficients differ by more than %g (or our fit did not converge)" % args.tol,
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
