"""What the side-by-side timings against statsmodels' PHReg, compare_peer.py,
compare_peer_ag.py and compare_peer_curves.py, share: the command line, the
simulated effects, 30% censoring and tied right-censored data, the Rscript harness that times the R binding and the bare .C
entry point, the timing of PHReg and the table. Each script supplies its data,
its R lines and the first columns of its table.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from statsmodels.duration.hazard_regression import PHReg

# The R harness around a script's own lines: R_HEAD reads the arguments, loads
# the package and the covariates (x); the script's data lines then read its
# other columns and define one_fit(); R_TIME_FIT times one_fit(); the script's
# entry lines define bare_fit(), the .C call alone on data prepared beforehand;
# R_TIME_ENTRY checks that both give the same coefficients, times bare_fit()
# and writes the results (see read_results).
R_HEAD = r"""
args <- commandArgs(trailingOnly = TRUE)
data_file <- args[[1L]]; out_file <- args[[2L]]; rlib <- args[[3L]]
repeats <- as.integer(args[[4L]])
suppressPackageStartupMessages(library(quorvan, lib.loc = rlib))
d <- read.csv(data_file)
x <- as.matrix(d[, grep("^x", names(d))])
"""

R_TIME_FIT = r"""fit <- one_fit()  # warm-up, untimed
seconds <- numeric(repeats)
for (r in seq_len(repeats)) {
  gc()
  t0 <- Sys.time()
  fit <- one_fit()
  seconds[r] <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
}
"""

R_TIME_ENTRY = r"""bare <- bare_fit()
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


def r_script(data_lines, entry_lines):
    """The whole Rscript: data_lines define one_fit(), entry_lines bare_fit()."""
    return R_HEAD + data_lines + R_TIME_FIT + entry_lines + R_TIME_ENTRY


def parse_args(doc, sizes, unit, seed, extra=None):
    """The common command line; args.rlib comes back absolute, args.sizes a
    list of integers. sizes is the default of --sizes, unit what n counts;
    extra(parser), when given, adds a script's own options."""
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    if extra:
        extra(ap)
    ap.add_argument("--rlib", required=True, help="R library holding the installed quorvan")
    ap.add_argument("--sizes", default=sizes,
                    help="comma-separated numbers of %s (default %s)" % (unit, sizes))
    ap.add_argument("--p", type=int, default=10, help="number of covariates (default 10)")
    ap.add_argument("--repeats", type=int, default=7, help="timed fits of ours (default 7)")
    ap.add_argument("--peer-repeats", type=int, default=3,
                    help="timed fits of statsmodels (default 3)")
    ap.add_argument("--tol", type=float, default=1e-6,
                    help="largest allowed absolute coefficient difference (default 1e-6)")
    ap.add_argument("--seed", type=int, default=seed)
    args = ap.parse_args()
    args.rlib = os.path.abspath(args.rlib)
    args.sizes = [int(s) for s in args.sizes.split(",") if s]
    return args


def true_coefficients(p):
    """Alternating signs, growing in size: +-0.5 (i + 1) / p for covariate i."""
    return np.array([(0.5 if i % 2 == 0 else -0.5) * (i + 1) / p for i in range(p)])


def censor(rng, t_event):
    """Independent exponential censoring of 30% of t_event: the observed times
    and the event indicators."""
    e_cens = rng.exponential(size=len(t_event))  # censoring time = e_cens / rate
    # Censored iff rate > e_cens / t_event: its 30% quantile censors 30%.
    rate = np.quantile(e_cens / t_event, 0.3)
    t_cens = e_cens / rate
    event = (t_event <= t_cens).astype(np.int64)
    return np.minimum(t_event, t_cens), event


def tied_right_censored(rng, n, p):
    """Right-censored data with tied times: covariates x, the coefficients b
    they act through, and the observed times rounded up to a grid of about
    500 cells below the median (integer-valued), with the event indicators.
    Unsorted."""
    x = rng.standard_normal((n, p))
    b = true_coefficients(p)
    t_event = rng.exponential(size=n) / np.exp(x @ b)
    obs, event = censor(rng, t_event)
    cell = np.median(obs) / 500.0
    return np.ceil(obs / cell), event, x, b


def grid_right_censored(rng, n, p):
    """The model of tied_right_censored with the observed times rounded to
    two decimals, round(t, 2): a grid of 0.01, about 750 distinct event times
    for 70,000 events at n = 10^5. Covariates, times, event indicators;
    unsorted."""
    x = rng.standard_normal((n, p))
    t_event = rng.exponential(size=n) / np.exp(x @ true_coefficients(p))
    obs, event = censor(rng, t_event)
    return np.round(obs, 2), event, x


def write_csv(path, columns, x):
    """columns: (name, values, format) of the columns before x1 .. xp."""
    p = x.shape[1]
    header = ",".join([c[0] for c in columns] + ["x%d" % (i + 1) for i in range(p)])
    table = np.column_stack([c[1] for c in columns] + [x])
    fmt = [c[2] for c in columns] + ["%.17g"] * p
    np.savetxt(path, table, fmt=fmt, delimiter=",", header=header, comments="")


def time_ours(tmp, csv_path, rlib, repeats, script_text):
    """Runs script_text (see r_script) in Rscript on csv_path; median times."""
    script = os.path.join(tmp, "fit.R")
    out = os.path.join(tmp, "ours.txt")
    with open(script, "w") as f:
        f.write(script_text)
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


def median_seconds(one, repeats):
    """one() called once untimed (warm-up), then timed repeats times: the median
    time in seconds and the last result."""
    res = one()
    seconds = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        res = one()
        seconds.append(time.perf_counter() - t0)
    return statistics.median(seconds), res


def time_statsmodels(t, x, repeats, **options):
    """PHReg(t, x, ties="efron", **options).fit(), warmed up once; median time."""
    seconds, res = median_seconds(lambda: PHReg(t, x, ties="efron", **options).fit(), repeats)
    return {"seconds": seconds, "coef": np.asarray(res.params), "loglik": float(res.llf)}


# The table's columns from the iteration count on.
TAIL_NAMES = ("iter", "ours_ms", "entry_ms", "statsmodels_ms", "ratio", "ratio_c",
              "max|dcoef|", "|dloglik|", "")
TAIL_HEAD = "%5s %9s %9s %14s %8s %8s %13s %12s %s"
TAIL_ROW = "%5d %9.2f %9.2f %14.2f %7.1fx %7.1fx %13.3e %12.3e %s"


def compare(ours, peer, tol):
    """The tail of a table row (TAIL_NAMES); its last entry is "ok" when our
    fit converged and the coefficients agree within tol, else "FAIL"."""
    diff = float(np.max(np.abs(ours["coef"] - peer["coef"])))
    ll_diff = abs(ours["loglik"] - peer["loglik"])
    good = ours["flag"] != 1000 and diff <= tol
    return (ours["iter"], ours["seconds"] * 1e3, ours["seconds_c"] * 1e3,
            peer["seconds"] * 1e3, peer["seconds"] / ours["seconds"],
            peer["seconds"] / ours["seconds_c"], diff, ll_diff, "ok" if good else "FAIL")


def report(title, entry_note, args, lead_names, lead_head, lead_row, rows):
    """Prints the table; rows are the script's lead columns followed by a
    compare() tail. Returns the exit status: 1 when a row failed."""
    print()
    print(title)
    print("median of %d (ours) and %d (statsmodels) timed fits, same data, same run"
          % (args.repeats, args.peer_repeats))
    print(entry_note)
    print((lead_head + " " + TAIL_HEAD) % (tuple(lead_names) + TAIL_NAMES))
    for row in rows:
        print((lead_row + " " + TAIL_ROW) % tuple(row))
    if any(row[-1] != "ok" for row in rows):
        print("coefficients differ by more than %g (or our fit did not converge)" % args.tol,
              file=sys.stderr)
        return 1
    return 0
