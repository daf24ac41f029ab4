# Worked analysis: Cox proportional-hazards models of the 6-MP leukemia
# remission trial (42 patients), fitted with the compiled routines of quorvan.
# Run with `make demo`, or `Rscript demo/leukemia.R <library>` after installing.
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) .libPaths(c(normalizePath(args[[1L]]), .libPaths()))
library(quorvan)

leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"), comment.char = "#")
x <- cbind("6-MP" = as.numeric(leuk$group == "6-MP"))

cat("6-MP leukemia remission trial: ", nrow(leuk), " patients, ", sum(leuk$relapse),
    " relapses (", sum(leuk$relapse[leuk$group == "6-MP"]), " on 6-MP, ",
    sum(leuk$relapse[leuk$group == "placebo"]), " on placebo)\n", sep = "")
cat("Model: hazard of relapse ~ treatment (6-MP = 1, placebo = 0)\n")

fmt_p <- function(p) ifelse(p < 1e-4, format(p, digits = 2, scientific = TRUE),
                            formatC(p, format = "f", digits = 4))

fit_with <- function(ties) {
  if (ties == "exact")  # exact partial likelihood: (0, weeks] intervals
    ag_fit(rep(0, nrow(leuk)), leuk$weeks, leuk$relapse, x, ties = "exact")
  else
    cox_fit(leuk$weeks, leuk$relapse, x, ties = ties)
}

report <- function(ties) {
  fit <- fit_with(ties)
  se <- sqrt(diag(fit$var))
  z <- fit$coefficients / se
  wald <- wald_test(fit$var, fit$coefficients)
  lr <- 2 * (fit$loglik[2] - fit$loglik[1])
  df <- length(fit$coefficients)

  cat(sprintf("\n%s (converged in %d iterations)\n",
              c(breslow = "Breslow approximation for tied times",
                efron = "Efron approximation for tied times",
                exact = "Exact partial likelihood for tied times")[[ties]], fit$iter))
  tab <- data.frame(coef = fit$coefficients, "exp(coef)" = exp(fit$coefficients),
                    "se(coef)" = se, z = z, p = fmt_p(2 * pnorm(-abs(z))),
                    check.names = FALSE)
  print(format(tab, digits = 4), quote = FALSE)
  cat(sprintf("  log partial likelihood: null %.4f, model %.4f\n", fit$loglik[1], fit$loglik[2]))
  cat(sprintf("  likelihood ratio test: %.3f on %d df, p = %s\n", lr, df,
              fmt_p(pchisq(lr, df, lower.tail = FALSE))))
  cat(sprintf("  score (log-rank) test: %.3f on %d df, p = %s\n", fit$score_test, df,
              fmt_p(pchisq(fit$score_test, df, lower.tail = FALSE))))
  cat(sprintf("  Wald test:             %.3f on %d df, p = %s\n", wald$statistic, wald$rank,
              fmt_p(pchisq(wald$statistic, wald$rank, lower.tail = FALSE))))
  data.frame(ties = ties, coef = unname(fit$coefficients), hr = exp(unname(fit$coefficients)),
             se = unname(se), loglik = fit$loglik[2], lr = lr, score = fit$score_test,
             wald = wald$statistic)
}

summary <- do.call(rbind, lapply(c("breslow", "efron", "exact"), report))
cat("\nThe three handlings of tied times side by side\n")
print(format(summary, digits = 4), row.names = FALSE)

# Residuals of the Efron fit. The risk scores are exp(linear predictor) on the
# fit's centred scale.
fit <- cox_fit(leuk$weeks, leuk$relapse, x, ties = "efron")
risk <- exp(drop(sweep(x, 2L, fit$means) %*% fit$coefficients))
mart <- martingale_residuals(leuk$weeks, leuk$relapse, risk, ties = "efron")
cat("\nResiduals of the Efron fit\n")
cat("  martingale residuals: range", sprintf("%.3f to %.3f", min(mart), max(mart)),
    "; sum", sprintf("%.1e", sum(mart)), "\n")
for (g in c("6-MP", "placebo")) {
  r <- mart[leuk$group == g]
  cat(sprintf("    %-8s median %6.3f, smallest %6.3f (patient %d)\n", g, median(r), min(r),
              leuk$patient[leuk$group == g][which.min(r)]))
}
score_res <- score_residuals(leuk$weeks, leuk$relapse, x, risk, ties = "efron")
cat(sprintf("  score residuals summed over patients: %.3e; the fit's score: %.3e\n",
            colSums(score_res), fit$score))
scho <- schoenfeld_residuals(rep(0, nrow(leuk)), leuk$weeks, leuk$relapse, x, risk,
                             ties = "efron")
cat(sprintf("  Schoenfeld residuals of the treatment effect: %d relapses, sum %.3e\n",
            nrow(scho$residuals), sum(scho$residuals)))

out_dir <- if (length(args) >= 2L) args[[2L]] else tempdir()
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
png_file <- file.path(normalizePath(out_dir), "leukemia_schoenfeld.png")
grDevices::png(png_file, width = 720, height = 480, type = "cairo")
graphics::plot(scho$time, scho$residuals[, 1L], pch = 19, col = "steelblue",
               xlab = "weeks to relapse", ylab = "Schoenfeld residual (6-MP)",
               main = "Schoenfeld residuals of the treatment effect against time")
graphics::abline(h = 0, lty = 2)
graphics::lines(stats::lowess(scho$time, scho$residuals[, 1L]), col = "firebrick", lwd = 2)
invisible(grDevices::dev.off())
cat("  plot of the Schoenfeld residuals against time:", png_file, "\n")
