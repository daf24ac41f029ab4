# Baseline cumulative hazards against statsmodels' PHReg (fixtures made by
# tests/fixtures/make_curves.py). At the peer's coefficients the hazard is a
# direct sum, so the agreement is tight. The peer reports at the k-th event
# time of a stratum the cumulative hazard of the earlier times only: its
# value k + 1 is ours at time k.

peer_curve_fixture <- function(family, case) {
  f <- utils::read.csv(peer_fixture(sprintf("curves_%s_%s.csv", family, case)),
                       colClasses = c("character", "character", "numeric", "numeric"))
  list(coef = f$value[f$quantity == "coef"], cumhaz = f[f$quantity == "cumhaz", ])
}

test_that("the baseline cumulative hazard agrees with statsmodels at its coefficients", {
  for (family in c("coxfit", "ag")) for (case in c("ties_strata_offset", "strata")) {
    d <- if (family == "coxfit") peer_cox_data(case) else peer_ag_data(case)
    stop_ <- if (family == "coxfit") d$time else d$stop
    start <- if (family == "coxfit") rep(min(stop_) - 1, length(stop_)) else d$start
    event <- if (family == "coxfit") d$status else d$event
    ref <- peer_curve_fixture(family, case)
    off <- if (is.null(d$offset)) 0 else d$offset
    risk <- exp(drop(d$x %*% ref$coef) + off)
    labels <- sort(unique(d$stratum))
    codes <- match(d$stratum, labels)
    ord <- order(codes, stop_, -event)
    s <- list(start = start[ord], stop = stop_[ord], event = event[ord], risk = risk[ord],
              x = d$x[ord, , drop = FALSE],
              marker = as.integer(c(codes[ord][-1] != codes[ord][-length(ord)], TRUE)))
    b <- call_agsurv2(s, diag(ncol(d$x)), 2, 2, matrix(0, 1, ncol(d$x)), 1)
    row_stratum <- rep(labels, diff(c(0L, b$strata[1L + seq_along(labels)])))
    lab <- paste(family, case)
    for (g in labels) {
      ours <- -log(b$surv[row_stratum == g, 1])
      peer <- ref$cumhaz[ref$cumhaz$stratum == g, ]
      expect_identical(b$time[row_stratum == g], peer$time, label = paste(lab, g))
      expect_identical(peer$value[1], 0, label = paste(lab, g))
      expect_lt(max(abs(ours[-length(ours)] - peer$value[-1])) / max(peer$value), 1e-12,
                label = paste(lab, g))
    }
  }
})
