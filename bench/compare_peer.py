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

Two kinds of data: the integer grid above (--sizes, --p), and the same model
with the times rounded to two decimals, round(t, 2) (--grid, default n =
10^5 at p = 10 and p = 50): about 750 distinct event times for 70,000
events, tied groups of about a hundred events.

With the benchmark program (--bench-bin, built by make bench), each row also
shows one pass of the compiled fit and one roofline pass on the same data
(the file of the row, sorted by time; see bench/bench_coxfit.cpp --pass_csv):
pass_ms, roofline_ms and their ratio.

Prints n, p, the pass times, the median fit times, the ratios statsmodels /
ours (through cox_fit() and through .C) and the largest absolute difference
between the two coefficient vectors. Exits non-zero when a difference exceeds
--tol (default 1e-6) or a fit fails.

Usage: /usr/bin/python3 bench/compare_peer.py --rlib build/rlib [--sizes 100000,10000]
       [--grid 100000:10,100000:50] [--bench-bin build/bench/quorvan_bench]
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_common  # noqa: E402

R_SCRIPT = peer_common.r_script(r"""time <- d$time
event <- as.integer(d$event)
one_fit <- function() cox_fit(time, event, x, ties = "efron")
""", r"""# The compiled fit alone: the entry point on data sorted beforehand.
n <- length(time); p <- ncol(x); ord <- order(time)
sorted <- list(time = as.double(time[ord]), event = as.integer(event[ord]),
               covar = x[ord, , drop = FALSE])
bare_fit <- function() .C("coxfitQV", max_iter = 20L, n_obs = n, n_var = p,
  time = sorted$time, term_value = double(n), multiplier = 0, event = sorted$event,
  covar = sorted$covar, offset = double(n), weights = rep(1, n),
  strata = c(integer(n - 1L), 1L), means = double(p), beta = double(p), score = double(p),
  variance = double(p * p), loglik = double(2L), flag = integer(1L),
  work = double(2 * p * p + 3 * p + 2 * n), eps = 1e-9, chol_tol = 1e-9, score_test = 1,
  NAOK = TRUE, PACKAGE = "quorvan")
""")


def make_data(kind, n, p, seed):
    """Covariates, times and event indicators, unsorted: integer-valued times
    (kind "cells") or times on a grid of 0.01 ("0.01")."""
    rng = np.random.default_rng(seed)
    if kind == "0.01":
        return peer_common.grid_right_censored(rng, n, p)
    t, event, x, _ = peer_common.tied_right_censored(rng, n, p)
    return t, event, x


def time_pass(bench_bin, csv_path, repeats):
    """(pass_ms, roofline_ms) from the benchmark program, or NaNs without it."""
    if not bench_bin or not os.path.exists(bench_bin):
        return float("nan"), float("nan")
    out = subprocess.run([bench_bin, "--pass_csv=" + csv_path, "--pass_repeats=%d" % repeats],
                         check=True, capture_output=True, text=True).stdout.split()
    fields = dict(zip(out[0::2], out[1::2]))
    return float(fields["pass_ms"]), float(fields["roofline_ms"])


def options(ap):
    ap.add_argument("--grid", default="100000:10,100000:50",
                    help="n:p pairs of the data on a grid of 0.01 (default 100000:10,100000:50)")
    default_bin = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "build",
                               "bench", "quorvan_bench")
    ap.add_argument("--bench-bin", default=os.path.normpath(default_bin),
                    help="the benchmark program, for the pass and roofline columns")


def main():
    args = peer_common.parse_args(__doc__, "100000,10000", "observations", 20260101, options)
    sets = [("cells", n, args.p) for n in args.sizes]
    sets += [("0.01", int(n), int(p)) for n, p in
             (pair.split(":") for pair in args.grid.split(",") if pair)]
    rows = []
    with tempfile.TemporaryDirectory(prefix="quorvan_peer_") as tmp:
        for kind, n, p in sets:
            t, event, x = make_data(kind, n, p, args.seed + n + (p if kind == "0.01" else 0))
            csv_path = os.path.join(tmp, "cox_%s_%d_%d.csv" % (kind, n, p))
            peer_common.write_csv(csv_path, [("time", t, "%.17g"), ("event", event, "%d")], x)
            pass_ms, roof_ms = time_pass(args.bench_bin, csv_path, args.repeats)
            ours = peer_common.time_ours(tmp, csv_path, args.rlib, args.repeats, R_SCRIPT)
            peer = peer_common.time_statsmodels(t, x, args.peer_repeats, status=event)
            rows.append((n, p, kind, 1 - event.mean(), len(np.unique(t[event == 1])),
                         pass_ms, roof_ms, pass_ms / roof_ms)
                        + peer_common.compare(ours, peer, args.tol))

    return peer_common.report(
        "Cox fit, Efron ties, one stratum: quorvan (R, cox_fit) vs statsmodels PHReg",
        "grid: cells = integer times, 0.01 = round(t, 2); pass_ms: one pass of the compiled "
        "fit, roofline_ms: one roofline pass, same data (timed in turn, medians); "
        "ours_ms: cox_fit() from R (checks, sort, fit); entry_ms: the .C call alone on data "
        "sorted beforehand",
        args, ("n", "p", "grid", "cens", "times", "pass_ms", "roof_ms", "pass/roof"),
        "%8s %4s %5s %6s %7s %8s %8s %9s", "%8d %4d %5s %6.3f %7d %8.2f %8.2f %8.2fx", rows)


if __name__ == "__main__":
    sys.exit(main())
