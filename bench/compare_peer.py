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
import os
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
  PACKAGE = "quorvan")
""")


def make_data(n, p, seed):
    """Covariates, integer-valued times and event indicators, unsorted."""
    t, event, x, _ = peer_common.tied_right_censored(np.random.default_rng(seed), n, p)
    return t, event, x


def main():
    args = peer_common.parse_args(__doc__, "100000,10000", "observations", 20260101)
    rows = []
    with tempfile.TemporaryDirectory(prefix="quorvan_peer_") as tmp:
        for n in args.sizes:
            t, event, x = make_data(n, args.p, args.seed + n)
            csv_path = os.path.join(tmp, "cox_%d_%d.csv" % (n, args.p))
            peer_common.write_csv(csv_path, [("time", t, "%.17g"), ("event", event, "%d")], x)
            ours = peer_common.time_ours(tmp, csv_path, args.rlib, args.repeats, R_SCRIPT)
            peer = peer_common.time_statsmodels(t, x, args.peer_repeats, status=event)
            rows.append((n, args.p, 1 - event.mean(), len(np.unique(t[event == 1])))
                        + peer_common.compare(ours, peer, args.tol))

    return peer_common.report(
        "Cox fit, Efron ties, one stratum: quorvan (R, cox_fit) vs statsmodels PHReg",
        "ours_ms: cox_fit() from R (checks, sort, fit); entry_ms: the .C call alone on "
        "data sorted beforehand",
        args, ("n", "p", "cens", "times"), "%8s %4s %6s %7s", "%8d %4d %6.3f %7d", rows)


if __name__ == "__main__":
    sys.exit(main())
