# Worked analysis: Cox proportional-hazards models of the 6-MP leukemia
# remission trial (42 patients), fitted with the compiled routines of quorvan.
# Run with `make demo`, `Rscript demo/leukemia.R <library> [<output dir>]`
# after installing, or demo("leukemia", package = "quorvan"); the plot goes to
# the output directory, else to getOption("quorvan.demo_dir", tempdir()).
# Lines starting with #' are the prose of the walkthrough that `make article`
# renders from this script (docs/walkthrough.md).
args <- if (sys.nframe() == 0L) commandArgs(trailingOnly = TRUE) else character(0)
if (length(args)) .libPaths(c(normalizePath(args[[1L]]), .libPaths()))

#' # Cox models of a leukemia remission trial with quorvan
#'
#' Forty-two children with acute leukemia in remission took part in a trial of
#' 6-mercaptopurine (6-MP) against placebo for keeping the remission (Freireich
#' et al. 1963). The time to relapse, in weeks, was observed for all 21 children
#' on placebo and for 9 of the 21 on 6-MP; the other 12 were still in remission
#' when last seen, so their times are censored. These are the data of Cox's 1972
#' paper. Many relapse times are tied, which makes the handling of ties matter.
#'
#' The data come with the package:
library(quorvan)

leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"), comment.char = "#")
x <- cbind("6-MP" = as.numeric(leuk$group == "6-MP"))

cat("6-MP leukemia remission trial: ", nrow(leuk), " patients, ", sum(leuk$relapse),
    " relapses (", sum(leuk$relapse[leuk$group == "6-MP"]), " on 6-MP, ",
    sum(leuk$relapse[leuk$group == "placebo"]), " on placebo)\n", sep = "")
cat("Model: hazard of relapse ~ treatment (6-MP = 1, placebo = 0)\n")

#' ## Three handlings of tied times
#'
#' `cox_fit()` takes the follow-up times, the event indicators and the
#' covariates as vectors or a matrix; it sorts and checks them and calls the
#' compiled fit. With tied relapse times the partial likelihood needs a rule:
#' Breslow's approximation treats the tied events as if they happened one after
#' another in the full risk set, Efron's removes a growing share of the tied
#' events' risk from the denominators, and the exact partial likelihood sums
#' over every order in which the tied events could have happened. Each fit
#' prints its coefficient table and the likelihood-ratio, score (log-rank) and
#' Wald tests of the treatment effect.

titles <- c(breslow = "Breslow approximation for tied times",
            efron = "Efron approximation for tied times",
            exact = "Exact partial likelihood for tied times")
fits <- lapply(names(titles), function(ties)
  eval(bquote(cox_fit(leuk$weeks, leuk$relapse, x, ties = .(ties)))))
names(fits) <- names(titles)

for (ties in names(fits)) {
  fit <- fits[[ties]]
  cat(sprintf("\n%s: %s after %d iteration%s (flag %d)\n", titles[[ties]],
              if (fit$converged) "converged" else "did not converge", fit$iterations,
              if (fit$iterations == 1L) "" else "s", fit$flag))
  print(fit)
}

#' Side by side, the three rules agree that 6-MP cuts the hazard of relapse to
#' about a fifth; the exact likelihood gives the largest effect and Breslow's
#' approximation, known to shrink towards zero with many ties, the smallest.

side_by_side <- do.call(rbind, lapply(names(fits), function(ties) {
  fit <- fits[[ties]]
  tests <- summary(fit)$tests
  data.frame(ties = ties, coef = unname(coef(fit)), hr = exp(unname(coef(fit))),
             se = sqrt(unname(diag(vcov(fit)))), loglik = as.numeric(logLik(fit)),
             lr = tests["Likelihood ratio", "statistic"],
             score = tests["Score (log-rank)", "statistic"], wald = tests["Wald", "statistic"])
}))
cat("\nThe three handlings of tied times side by side\n")
print(format(side_by_side, digits = 4), row.names = FALSE)
cat("\nHazard ratio of 6-MP against placebo with its 95% confidence interval (Efron):\n")
print(summary(fits$efron)$conf.int)

#' ## Residuals
#'
#' A fit keeps its data and its risk scores, so `residuals()` gives the
#' martingale, score and Schoenfeld residuals at the fitted coefficients. At
#' the maximum of the partial likelihood the martingale residuals and the
#' score residuals sum to zero (the latter to the fit's score), which is a
#' check on the fit as much as on the residuals.

# Residuals of the Efron fit, at its coefficients.
fit <- fits$efron
mart <- residuals(fit, "martingale")
cat("\nResiduals of the Efron fit\n")
cat("  martingale residuals: range", sprintf("%.3f to %.3f", min(mart), max(mart)),
    "; sum", sprintf("%.1e", sum(mart)), "\n")
for (g in c("6-MP", "placebo")) {
  r <- mart[leuk$group == g]
  cat(sprintf("    %-8s median %6.3f, smallest %6.3f (patient %d)\n", g, median(r), min(r),
              leuk$patient[leuk$group == g][which.min(r)]))
}
score_res <- residuals(fit, "score")
cat(sprintf("  score residuals summed over patients: %.3e; the fit's score: %.3e\n",
            colSums(score_res), fit$score))
scho <- residuals(fit, "schoenfeld")
cat(sprintf("  Schoenfeld residuals of the treatment effect: %d relapses, sum %.3e\n",
            nrow(scho), sum(scho)))

#' ## Does the treatment effect change with time?
#'
#' The scaled Schoenfeld residuals estimate the coefficient at each relapse
#' time (Grambsch and Therneau 1994). Under proportional hazards they scatter
#' around the fitted coefficient at every time, and a smooth through them
#' should stay flat.

# Scaled Schoenfeld residuals on the coefficient's scale: with one covariate,
# beta + d * var(beta) * residual (d events). Under proportional hazards they
# scatter around the fitted coefficient at every time; a trend in the smooth
# would show an effect changing with time.
event_time <- attr(scho, "time")
scaled <- unname(coef(fit)) + fit$n_event * fit$var[1L, 1L] * scho[, 1L]
# Tied relapses of one arm share a residual: draw each distinct point once,
# its area growing with the number of relapses behind it.
key <- paste(event_time, signif(scaled, 12))
first <- !duplicated(key)
count <- as.vector(table(key)[key[first]])
out_dir <- if (length(args) >= 2L) args[[2L]] else getOption("quorvan.demo_dir", tempdir())
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
png_file <- file.path(normalizePath(out_dir), "leukemia_schoenfeld.png")
grDevices::png(png_file, width = 800, height = 520, type = "cairo")
# Headroom above the points for the legend.
ylim <- range(scaled) + c(0, 0.4 * diff(range(scaled)))
graphics::plot(event_time[first], scaled[first], pch = 21, cex = 1.2 * sqrt(count), ylim = ylim,
               bg = grDevices::adjustcolor("steelblue", alpha.f = 0.5), col = "steelblue4",
               xlab = "weeks to relapse", ylab = "beta(t) for 6-MP (log hazard ratio)",
               main = "Scaled Schoenfeld residuals of the treatment effect (Efron fit)")
graphics::abline(h = coef(fit), lty = 2, lwd = 2, col = "grey30")
graphics::lines(stats::lowess(event_time, scaled), col = "firebrick", lwd = 2)
graphics::legend("topright", bty = "n",
                 legend = c("scaled Schoenfeld residual (area: number of relapses)",
                            "lowess smooth", sprintf("fitted coefficient %.3f", coef(fit))),
                 pch = c(21, NA, NA), pt.bg = c(grDevices::adjustcolor("steelblue", 0.5), NA, NA),
                 col = c("steelblue4", "firebrick", "grey30"), lty = c(NA, 1, 2), lwd = c(NA, 2, 2))
invisible(grDevices::dev.off())
cat("  plot of the scaled Schoenfeld residuals against time:", png_file, "\n")

#' The smooth wanders by less than a unit around the fitted coefficient, well
#' within the scatter of the residuals, and shows no trend over the follow-up:
#' nothing here speaks against a constant treatment effect, and the hazard
#' ratio of about 0.21 (Efron) sums up the trial.

#' ## Predicted survival of the two arms
#'
#' `survival_curves()` turns the fit into predicted survival curves for chosen
#' covariate values, with the variance of each curve's cumulative hazard (its
#' Breslow-type term plus the uncertainty of the coefficient). The pointwise 95%
#' bands below are drawn on the log scale, exp(-H +/- 1.96 se(H)), so they stay
#' between 0 and 1.

arms <- cbind("6-MP" = c(0, 1))
curves <- survival_curves(fits$efron, newx = arms)
band <- function(k, sign) pmin(1, curves$surv[, k] * exp(sign * 1.96 * curves$std_err[, k]))
curve_file <- file.path(normalizePath(out_dir), "leukemia_survival.png")
grDevices::png(curve_file, width = 800, height = 520, type = "cairo")
arm_col <- c(placebo = "firebrick", "6-MP" = "steelblue4")
graphics::plot(NA, xlim = c(0, max(leuk$weeks)), ylim = c(0, 1), xlab = "weeks since remission",
               ylab = "probability of staying in remission",
               main = "Predicted remission curves of the two arms (Efron fit, 95% bands)")
# Each curve starts at 1 and keeps its last value to the end of follow-up.
steps <- c(0, curves$time, max(leuk$weeks))
hold <- function(v) c(1, v, v[length(v)])
for (k in 1:2) {
  graphics::lines(steps, hold(band(k, 1)), type = "s", lty = 3, col = arm_col[k])
  graphics::lines(steps, hold(band(k, -1)), type = "s", lty = 3, col = arm_col[k])
  graphics::lines(steps, hold(curves$surv[, k]), type = "s", lwd = 2, col = arm_col[k])
}
graphics::legend("topright", bty = "n", col = c(arm_col, "grey40"), lty = c(1, 1, 3),
                 lwd = c(2, 2, 1), legend = c("placebo", "6-MP", "pointwise 95% band"))
invisible(grDevices::dev.off())
cat("plot of the predicted remission curves:", curve_file, "\n")

#' `curve_at()` reads the curves at chosen weeks (the curve is right-continuous:
#' at a week between two relapse times it keeps the earlier value).

at <- curve_at(curves, c(5, 10, 15, 20))
print(data.frame(week = at$time, at_risk = at$n_risk, relapses = at$n_event,
                 placebo = round(at$surv[, 1], 3), "6-MP" = round(at$surv[, 2], 3),
                 check.names = FALSE), row.names = FALSE)
