#!/usr/bin/python3
"""Side-by-side timing of quorvan's residual routines against statsmodels'
PHReg: score residuals (coxscore), Schoenfeld residuals (coxscho) and
martingale residuals (agmart, agmart2) on tied right-censored data.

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

Schoenfeld and martingale residuals: the same data as (0, time] intervals
(the times are at least 1):
  ours:        quorvan::schoenfeld_residuals(0, time, event, x, risk, ties)
               (entry_ms: bare .C("coxscho")) and
               quorvan::ag_martingale_residuals(0, time, event, risk, ties,
               algorithm = "single_order") (entry_ms: bare .C("agmart")), and
               algorithm = "two_orders" (agmart2, whose binding passes the
               data as given with two index orders: no bare call)
  statsmodels: PHRegResults(PHReg(time, x, status, ties), b, I) and its
               schoenfeld_residuals / martingale_residuals (the latter from
               the baseline cumulative hazard), model set-up included
Agreement: the Breslow Schoenfeld residuals against statsmodels' (largest
absolute difference over the events' rows); its Efron form is another one
(it differs from the average of the Efron-corrected means), so that row is
timed only. statsmodels' martingale residuals subtract a cumulative hazard
that lags ours by one event time (on hand-sized data they equal
event - risk x H before the residual's own time, at event times), so the
Breslow martingale residuals are checked against
event - risk x H(time) written here with numpy, H the Breslow cumulative
hazard; statsmodels' call is timed. Efron rows show nan.

Usage: /usr/bin/python3 bench/compare_peer_residuals.py --rlib build/rlib [--sizes 100000]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from statsmodels.duration.hazard_regression import PHReg, PHRegResults

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_common  # noqa: E402

R_SCRIPT = peer_common.R_HEAD + r"""b <- scan(sub("\\.csv$", "_coef.txt", data_file), quiet = TRUE)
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
# Schoenfeld and martingale residuals of the same data as (0, time] intervals;
# the bare calls on the single order (ascending stop, events first at equal stop).
start <- double(n)
ord1 <- order(d$time, -d$event, method = "radix")
resp1 <- c(start[ord1], as.double(d$time[ord1]), as.double(d$event[ord1]))
x1 <- x[ord1, , drop = FALSE]; r1 <- risk[ord1]; e1 <- as.integer(d$event[ord1])
bare_scho <- function(method) .C("coxscho", n_obs = n, n_var = p, response = resp1, covar = x1,
                                 risk = r1, strata = strata, method = method,
                                 work = double(3L * p), PACKAGE = "quorvan")
bare_mart <- function(method) .C("agmart", n_obs = n, method = method, start = start[ord1],
                                 stop = as.double(d$time[ord1]), event = e1, risk = r1,
                                 weights = w, strata = strata, resid = double(n),
                                 PACKAGE = "quorvan")
for (ties in c("breslow", "efron")) {
  m <- if (ties == "efron") 1L else 0L
  sch <- schoenfeld_residuals(start, d$time, d$event, x, risk, ties = ties)$residuals
  s_fit <- median_time(function() schoenfeld_residuals(start, d$time, d$event, x, risk, ties = ties))
  s_c <- median_time(function() bare_scho(m))
  lines <- c(lines, sprintf("scho_%s %.9g %.9g", ties, s_fit, s_c))
  writeBin(as.double(sch), paste0(out_file, ".scho_", ties, ".bin"))
  for (alg in c("single_order", "two_orders")) {
    mart <- ag_martingale_residuals(start, d$time, d$event, risk, ties = ties, algorithm = alg)
    s_fit <- median_time(function() ag_martingale_residuals(start, d$time, d$event, risk,
                                                            ties = ties, algorithm = alg))
    s_c <- if (alg == "single_order") median_time(function() bare_mart(m)) else NA
    key <- if (alg == "single_order") "agmart" else "agmart2"
    lines <- c(lines, sprintf("%s_%s %.9g %.9g", key, ties, s_fit, s_c))
    writeBin(as.double(mart), paste0(out_file, ".", key, "_", ties, ".bin"))
  }
}
writeLines(lines, out_file)
"""


def time_peer(t, event, x, b, repeats):
    def one():
        return PHReg(t, x, status=event, ties="breslow").score_residuals(b)

    return peer_common.median_seconds(one, repeats)


def breslow_martingale(t, event, risk):
    """event - risk x H(t), H the Breslow cumulative hazard through t (one
    stratum, every observation at risk from 0)."""
    times = np.unique(t[event == 1])
    deaths = np.bincount(np.searchsorted(times, t[event == 1]), minlength=len(times))
    order = np.argsort(t, kind="stable")
    at_or_after = np.cumsum(risk[order][::-1])[::-1]  # risk total of t >= t_(k)
    totals = at_or_after[np.searchsorted(t[order], times, side="left")]
    cumhaz = np.cumsum(deaths / totals)
    last = np.searchsorted(times, t, side="right") - 1
    return event - risk * np.where(last >= 0, cumhaz[np.maximum(last, 0)], 0.0)


def time_peer_results(t, event, x, b, ties, attribute, repeats):
    """statsmodels' Schoenfeld or martingale residuals at b: model set-up,
    results at b and the residuals, timed together."""
    def one():
        model = PHReg(t, x, status=event, ties=ties)
        return getattr(PHRegResults(model, b, np.eye(len(b))), attribute)

    seconds, res = peer_common.median_seconds(one, repeats)
    return seconds, np.asarray(res)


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
                    ours[ties] = (float(s_fit), float(s_c) if s_c != "NA" else float("nan"))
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
            # Schoenfeld and martingale residuals, each tie method against
            # statsmodels with the same ties option.
            events = event == 1
            for ties in ("breslow", "efron"):
                peer_s, peer_sch = time_peer_results(t, event, x, b, ties,
                                                     "schoenfeld_residuals", args.peer_repeats)
                sch = np.fromfile(out + ".scho_%s.bin" % ties).reshape((args.p, -1)).T
                diff = float(np.max(np.abs(sch - peer_sch[events])))
                check = diff if ties == "breslow" else float("nan")
                good = ties != "breslow" or diff <= args.tol
                s_fit, s_c = ours["scho_" + ties]
                rows.append(("coxscho", ties, n, args.p, times, s_fit * 1e3, s_c * 1e3,
                             peer_s * 1e3, peer_s / s_fit, peer_s / s_c, check,
                             "ok" if good else "FAIL"))
                peer_s, _ = time_peer_results(t, event, x, b, ties, "martingale_residuals",
                                              args.peer_repeats)
                expected = breslow_martingale(t, event, np.exp(x @ b))
                for key in ("agmart", "agmart2"):
                    mart = np.fromfile(out + ".%s_%s.bin" % (key, ties))
                    diff = float(np.max(np.abs(mart - expected)))
                    check = diff if ties == "breslow" else float("nan")
                    good = ties != "breslow" or diff <= args.tol
                    s_fit, s_c = ours["%s_%s" % (key, ties)]
                    rows.append((key, ties, n, args.p, times, s_fit * 1e3, s_c * 1e3,
                                 peer_s * 1e3, peer_s / s_fit, peer_s / s_c, check,
                                 "ok" if good else "FAIL"))
    print()
    print("Residuals, tied right-censored data, one stratum: quorvan (R bindings) vs "
          "statsmodels PHReg (score residuals of Breslow form; Schoenfeld and martingale "
          "residuals from PHRegResults at the same coefficients)")
    print("median of %d (ours) and %d (statsmodels) timed calls, same data, same run"
          % (args.repeats, args.peer_repeats))
    print("entry_ms: the bare .C call on data sorted beforehand; ratio = statsmodels / ours")
    print("%-9s %-8s %8s %4s %7s %9s %9s %14s %8s %8s %12s %s"
          % ("routine", "ties", "n", "p", "times", "ours_ms", "entry_ms", "statsmodels_ms",
             "ratio", "ratio_c", "max|dresid|", ""))
    for r in rows:
        print("%-9s %-8s %8d %4d %7d %9.2f %9.2f %14.2f %7.1fx %7.1fx %12.3e %s" % r)
    if any(r[-1] != "ok" for r in rows):
        print("residuals differ from statsmodels' by more than %g" % args.tol, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
