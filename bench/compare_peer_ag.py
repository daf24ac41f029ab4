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
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peer_common  # noqa: E402

R_SCRIPT = peer_common.r_script(r"""start <- d$start
stop <- d$stop
event <- as.integer(d$event)
one_fit <- function() ag_fit(start, stop, event, x, ties = "efron")
""", r"""# The compiled fit alone: the entry point on the rows as they are, with both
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
  eps = 1e-9, chol_tol = 1e-9, score_test = 1, NAOK = TRUE, PACKAGE = "quorvan")
""")


def make_data(n, p, seed):
    """(start, stop] rows in subject order: start, stop, event, covariates, subjects."""
    rng = np.random.default_rng(seed)
    b = peer_common.true_coefficients(p)
    # A pool large enough for n rows; its first subjects are used (about n / 3.5).
    pool = n // 2 + 16
    x0 = rng.standard_normal((pool, p))
    n_intervals = rng.integers(2, 6, size=pool)
    t_event = rng.exponential(size=pool) / np.exp(x0 @ b)
    follow_up, status = peer_common.censor(rng, t_event)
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


def peer_entry(start, stop):
    """Entry times for PHReg that leave out an interval whose start equals t."""
    times = np.unique(np.concatenate([start, stop]))
    return start + 1e-6 * np.min(np.diff(times))


def main():
    args = peer_common.parse_args(__doc__, "100000", "rows", 20260202)
    rows = []
    with tempfile.TemporaryDirectory(prefix="quorvan_peer_ag_") as tmp:
        for n in args.sizes:
            start, stop, event, x, subjects, cens = make_data(n, args.p, args.seed + n)
            csv_path = os.path.join(tmp, "ag_%d_%d.csv" % (n, args.p))
            peer_common.write_csv(csv_path, [("start", start, "%.17g"), ("stop", stop, "%.17g"),
                                             ("event", event, "%d")], x)
            ours = peer_common.time_ours(tmp, csv_path, args.rlib, args.repeats, R_SCRIPT)
            peer = peer_common.time_statsmodels(stop, x, args.peer_repeats, status=event,
                                                entry=peer_entry(start, stop))
            rows.append((n, args.p, subjects, cens, len(np.unique(stop[event == 1])))
                        + peer_common.compare(ours, peer, args.tol))

    return peer_common.report(
        "Counting-process Cox fit, (start, stop] data, Efron ties, one stratum: "
        "quorvan (R, ag_fit, two orders) vs statsmodels PHReg with entry times",
        "ours_ms: ag_fit() from R (checks, both orders, fit); entry_ms: the .C(\"agfit3\") "
        "call alone on orders built beforehand",
        args, ("n", "p", "subjects", "cens", "times"), "%8s %4s %8s %6s %7s",
        "%8d %4d %8d %6.3f %7d", rows)


if __name__ == "__main__":
    sys.exit(main())
