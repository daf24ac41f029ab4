#!/usr/bin/python3
"""Side-by-side timing of quorvan's predicted survival curves against
statsmodels' PHReg baseline survival.

The same synthetic right-censored data set (standard normal covariates,
exponential event times, independent censoring of 30%, times rounded up to an
integer grid so that tied event times are common, one stratum) and the same
100 new covariate sets are written to CSV files in a temporary directory.
Both sides use the same coefficients, the true ones of the simulation:
  ours:        quorvan::survival_curves(fit, newx, type = "breslow",
               variance = "breslow") in an Rscript process loading the package
               from --rlib, where fit = cox_fit(..., init = b, max_iter = 0)
               (made untimed) holds the coefficients b; the call includes the
               binding's checks, its sort and the variance of every curve
  statsmodels: PHReg(time, x, status).baseline_cumulative_hazard(b), then the
               100 curves exp(-H0(t) exp(z_c' b)) (no variance: PHReg has none
               for the curves), model set-up included
Each side is timed around its curve computation only, after one untimed
warm-up, and the median of the timed runs is reported.

Agreement: statsmodels reports at the k-th event time the cumulative hazard
of the earlier times; its value k + 1 is compared with ours at time k, at
every 50th time and all 100 sets (largest absolute difference of the
survival values). Exits non-zero when it exceeds --tol (default 1e-10).

Usage: /usr/bin/python3 bench/compare_peer_curves.py --rlib build/rlib [--sizes 100000]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np
from statsmodels.duration.hazard_regression import PHReg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_common  # noqa: E402

N_CURVES = 100
EVERY = 50

R_SCRIPT = r"""
args <- commandArgs(trailingOnly = TRUE)
data_file <- args[[1L]]; new_file <- args[[2L]]; out_file <- args[[3L]]
rlib <- args[[4L]]; repeats <- as.integer(args[[5L]]); every <- as.integer(args[[6L]])
suppressPackageStartupMessages(library(quorvan, lib.loc = rlib))
d <- read.csv(data_file)
x <- as.matrix(d[, grep("^x", names(d))])
newx <- as.matrix(read.csv(new_file))
colnames(newx) <- colnames(x)
b <- scan(sub("\\.csv$", "_coef.txt", data_file), quiet = TRUE)
fit <- cox_fit(d$time, as.integer(d$event), x, ties = "breslow", init = b, max_iter = 0L)
one <- function() survival_curves(fit, newx, type = "breslow", variance = "breslow")
cv <- one()  # warm-up, untimed
seconds <- numeric(repeats)
for (r in seq_len(repeats)) {
  gc()
  t0 <- Sys.time()
  cv <- one()
  seconds[r] <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
}
k <- seq(1L, length(cv$time) - 1L, by = every)
writeLines(c(paste("seconds", paste(sprintf("%.9g", seconds), collapse = " ")),
             paste("rows", length(cv$time)),
             paste("times", paste(sprintf("%.17g", cv$time[k]), collapse = " "))), out_file)
writeBin(as.double(cv$surv[k, ]), paste0(out_file, ".bin"))
"""


def make_data(n, p, seed):
    rng = np.random.default_rng(seed)
    t, event, x, b = peer_common.tied_right_censored(rng, n, p)
    return t, event, x, b, rng.standard_normal((N_CURVES, p))


def time_peer(t, event, x, b, newx, repeats):
    def one():
        model = PHReg(t, x, status=event, ties="breslow")
        times, cumhaz, _ = model.baseline_cumulative_hazard(b)[0]
        return times, np.exp(-np.outer(cumhaz, np.exp(newx @ b)))

    seconds, (times, surv) = peer_common.median_seconds(one, repeats)
    return seconds, times, surv


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rlib", required=True)
    ap.add_argument("--sizes", default="100000")
    ap.add_argument("--p", type=int, default=10)
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--peer-repeats", type=int, default=3)
    ap.add_argument("--tol", type=float, default=1e-10)
    ap.add_argument("--seed", type=int, default=20261222)
    args = ap.parse_args()
    rlib = os.path.abspath(args.rlib)
    rows = []
    with tempfile.TemporaryDirectory(prefix="quorvan_peer_curves_") as tmp:
        for n in [int(s) for s in args.sizes.split(",") if s]:
            t, event, x, b, newx = make_data(n, args.p, args.seed + n)
            data = os.path.join(tmp, "curves_%d.csv" % n)
            peer_common.write_csv(data, [("time", t, "%.17g"), ("event", event, "%d")], x)
            np.savetxt(data.replace(".csv", "_coef.txt"), b, fmt="%.17g")
            new = os.path.join(tmp, "new_%d.csv" % n)
            np.savetxt(new, newx, fmt="%.17g", delimiter=",",
                       header=",".join("x%d" % (i + 1) for i in range(args.p)), comments="")
            script = os.path.join(tmp, "curves.R")
            out = os.path.join(tmp, "ours_%d.txt" % n)
            with open(script, "w") as f:
                f.write(R_SCRIPT)
            subprocess.run(["Rscript", "--vanilla", script, data, new, out, rlib,
                            str(args.repeats), str(EVERY)], check=True)
            fields = {}
            with open(out) as f:
                for line in f:
                    key, *values = line.split()
                    fields[key] = values
            ours_s = statistics.median(float(v) for v in fields["seconds"])
            ours_times = np.array([float(v) for v in fields["times"]])
            k = len(ours_times)
            ours_surv = np.fromfile(out + ".bin").reshape((N_CURVES, k)).T
            peer_s, times, surv = time_peer(t, event, x, b, newx, args.peer_repeats)
            idx = np.arange(0, int(fields["rows"][0]) - 1, EVERY)
            same_times = np.array_equal(times[idx], ours_times)
            diff = float(np.max(np.abs(surv[idx + 1, :] - ours_surv)))
            good = same_times and diff <= args.tol
            rows.append((n, args.p, N_CURVES, int(fields["rows"][0]), ours_s * 1e3,
                         peer_s * 1e3, peer_s / ours_s, diff, "ok" if good else "FAIL"))
    print()
    print("Predicted survival, %d covariate sets, Breslow hazard, one stratum: "
          "quorvan (R, survival_curves) vs statsmodels PHReg baseline" % N_CURVES)
    print("median of %d (ours) and %d (statsmodels) timed runs, same data, same run"
          % (args.repeats, args.peer_repeats))
    print("ours includes the variance of every curve; statsmodels computes none")
    print("%8s %4s %6s %7s %9s %14s %8s %11s %s"
          % ("n", "p", "curves", "times", "ours_ms", "statsmodels_ms", "ratio", "max|dsurv|", ""))
    for r in rows:
        print("%8d %4d %6d %7d %9.2f %14.2f %7.2fx %11.3e %s" % r)
    if any(r[-1] != "ok" for r in rows):
        print("curves differ by more than %g (or the times differ)" % args.tol, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
