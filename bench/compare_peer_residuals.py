#!/usr/bin/python3
"""Side-by-side timing of quorvan's residual routines against statsmodels'
PHReg: score residuals (coxscore) on tied right-censored data.

The same synthetic data set (peer_common.tied_right_censored: standard normal
covariates, exponential event times, independent censoring of 30%, times
rounded up to an integer grid of about 500 cells below the median, so tied
event times are common, one stratum) is written to a CSV file in a temporary
directory. Both sides use the same coefficients, the true ones of the
simulation, and no case weights:
  ours:        quorvan::score_residuals(time, event, x, risk, ties = ...) in
               an Rscript process loading the package from --rlib, with
               risk = exp(x b) (formed untimed); the call includes the
               binding's checks, its sort and the return in the caller's row
               order (ours_ms); entry_ms times the bare .C("coxscore") call on
               data sorted beforehand
  statsmodels: PHReg(time, x, status, ties = "breslow").score_residuals(b),
               model set-up (its sort) included
Each side is timed after one untimed warm-up; the median of the timed runs is
reported. statsmodels' score residuals take the Breslow form whatever its
ties option, so agreement is checked on ours with ties = "breslow" (largest
absolute difference, --tol, default 1e-10); the Efron row times ours with
Efron ties against the same statsmodels call (no agreement check there).

Usage: /usr/bin/python3 bench/compare_peer_residuals.py --rlib build/rlib [--sizes 100000]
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_common  # noqa: E402

R_SCRIPT = r"""
args <- commandArgs(trailingOnly = TRUE)
data_file <- args[[1L]]; out_file <- args[[2L]]; rlib <- args[[3L]]
repeats <- as.integer(args[[4L]])
suppressPackageStartupMessages(library(quorvan, lib.loc = rlib))
d <- read.csv(data_file)
x <- as.matrix(d[, grep("^x", names(d))])
b <- scan(sub("\\.csv$", "_coef.txt", data_file), quiet = TRUE)
risk <- exp(drop(x %*% b))
n <- nrow(x); p <- ncol(x)
median_time <- function(f) {
  f()  # warm-up, untimed
  s <- numeric(repeats)
  for (r in seq_len(repeats)) {
    gc()
    t0 <- Sys.time()
    f()
    s[r] <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  }
  median(s)
}
# The bare entry point on data sorted beforehand (one stratum, ascending time).
ord <- order(d$time, method = "radix")
response <- c(as.double(d$time[ord]), as.double(d$event[ord]))
xs <- x[ord, , drop = FALSE]; rs <- risk[ord]; w <- rep(1, n)
strata <- c(rep(0L, n - 1L), 1L)
bare <- function(method) .C("coxscore", n_obs = n, n_var = p, response = response,
                            covar = xs, strata = strata, risk = rs, weights = w,
                            method = method, resid = double(n * p), work = double(2L * p),
                            PACKAGE = "quorvan")
lines <- character()
for (ties in c("breslow", "efron")) {
  res <- score_residuals(d$time, d$event, x, risk, ties = ties)
  sorted <- matrix(bare(if (ties == "efron") 1L else 0L)$resid, n, p)
  stopifnot(max(abs(sorted - res[ord, , drop = FALSE])) == 0)
  s_fit <- median_time(function() score_residuals(d$time, d$event, x, risk, ties = ties))
  s_c <- median_time(function() bare(if (ties == "efron") 1L else 0L))
  lines <- c(lines, sprintf("%s %.9g %.9g", ties, s_fit, s_c))
  if (ties == "breslow") writeBin(as.double(res), paste0(out_file, ".bin"))
}
writeLines(lines, out_file)
"""


def time_peer(t, event, x, b, repeats):
    def one():
        return PHReg(t, x, status=event, ties="breslow").score_residuals(b)

    res = one()  # warm-up, untimed
    seconds = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        res = one()
        seconds.append(time.perf_counter() - t0)
    return statistics.median(seconds), res


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rlib", required=True, help="R library holding the installed quorvan")
    ap.add_argument("--sizes", default="100000", help="comma-separated numbers of observations")
    ap.add_argument("--p", type=int, default=10, help="number of covariates (default 10)")
    ap.add_argument("--repeats", type=int, default=7, help="timed calls of ours (default 7)")
    ap.add_argument("--peer-repeats", type=int, default=3,
                    help="timed calls of statsmodels (default 3)")
    ap.add_argument("--tol", type=float, default=1e-10,
                    help="largest allowed absolute difference of the Breslow residuals")
    ap.add_argument("--seed", type=int, default=20261223)
    args = ap.parse_args()
    rlib = os.path.abspath(args.rlib)
    rows = []
    with tempfile.TemporaryDirectory(prefix="quorvan_peer_residuals_") as tmp:
        script = os.path.join(tmp, "residuals.R")
        with open(script, "w") as f:
            f.write(R_SCRIPT)
        for n in [int(s) for s in args.sizes.split(",") if s]:
            rng = np.random.default_rng(args.seed + n)
            t, event, x, b = peer_common.tied_right_censored(rng, n, args.p)
            data = os.path.join(tmp, "score_%d.csv" % n)
            peer_common.write_csv(data, [("time", t, "%.17g"), ("event", event, "%d")], x)
            np.savetxt(data.replace(".csv", "_coef.txt"), b, fmt="%.17g")
            out = os.path.join(tmp, "ours_%d.txt" % n)
            subprocess.run(["Rscript", "--vanilla", script, data, out, rlib,
                            str(args.repeats)], check=True)
            ours = {}
            with open(out) as f:
                for line in f:
                    ties, s_fit, s_c = line.split()
                    ours[ties] = (float(s_fit), float(s_c))
            resid = np.fromfile(out + ".bin").reshape((args.p, n)).T
            peer_s, peer_resid = time_peer(t, event, x, b, args.peer_repeats)
            diff = float(np.max(np.abs(resid - peer_resid)))
            times = len(np.unique(t[event == 1]))
            for ties in ("breslow", "efron"):
                s_fit, s_c = ours[ties]
                check = diff if ties == "breslow" else float("nan")
                good = ties != "breslow" or diff <= args.tol
                rows.append(("coxscore", ties, n, args.p, times, s_fit * 1e3, s_c * 1e3,
                             peer_s * 1e3, peer_s / s_fit, peer_s / s_c, check,
                             "ok" if good else "FAIL"))
    print()
    print("Score residuals, tied right-censored data, one stratum: quorvan (R, "
          "score_residuals) vs statsmodels PHReg.score_residuals (Breslow form)")
    print("median of %d (ours) and %d (statsmodels) timed calls, same data, same run"
          % (args.repeats, args.peer_repeats))
    print("entry_ms: the bare .C call on data sorted beforehand; ratio = statsmodels / ours")
    print("%-9s %-8s %8s %4s %7s %9s %9s %14s %8s %8s %12s %s"
          % ("routine", "ties", "n", "p", "times", "ours_ms", "entry_ms", "statsmodels_ms",
             "ratio", "ratio_c", "max|dresid|", ""))
    for r in rows:
        print("%-9s %-8s %8d %4d %7d %9.2f %9.2f %14.2f %7.1fx %7.1fx %12.3e %s" % r)
    if any(r[-1] != "ok" for r in rows):
        print("Breslow score residuals differ by more than %g" % args.tol, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
