# Penalized Cox fits with frailty terms: a Gaussian penalty on group effects.
# Run with `Rscript demo/frailty.R <library>` after installing, or
# demo("frailty", package = "quorvan").
args <- if (sys.nframe() == 0L) commandArgs(trailingOnly = TRUE) else character(0)
if (length(args)) .libPaths(c(normalizePath(args[[1L]]), .libPaths()))
library(quorvan)

# The leukemia trial with the two arms as frailty groups: the Gaussian penalty
# (variance theta) shrinks the arms' log hazard ratios towards each other; as
# theta grows, their difference approaches the fixed treatment effect.
leuk <- read.csv(system.file("extdata", "leukemia.csv", package = "quorvan"), comment.char = "#")
arm <- match(leuk$group, c("placebo", "6-MP"))
fixed <- cox_fit(leuk$weeks, leuk$relapse, cbind("6-MP" = arm - 1))
cat("Leukemia trial, the arms as frailty groups (Gaussian penalty of variance theta)\n")
cat(sprintf("  fixed treatment effect (Efron): %.4f\n", coef(fixed)))
shrink <- do.call(rbind, lapply(c(0.05, 0.25, 1, 5, 25), function(theta) {
  fit <- frailty_fit(leuk$weeks, leuk$relapse, group = arm,
                     frailty_penalty = gaussian_penalty(theta), max_iter = 500L, eps = 1e-12)
  data.frame(theta = theta, placebo = fit$frailties[1], "6-MP" = fit$frailties[2],
             difference = fit$frailties[2] - fit$frailties[1],
             penalized_loglik = fit$loglik[2], iterations = fit$iter,
             check.names = FALSE)
}))
print(format(shrink, digits = 4), row.names = FALSE)

# A simulated multi-centre trial (the values are made up here, with a seed):
# 20 centres whose log hazards differ by N(0, 0.5^2), a treatment effect of
# -0.5 and an age effect of 0.3 per standard deviation.
set.seed(20)
n_centre <- 20
centre <- rep(seq_len(n_centre), times = sample(15:40, n_centre, replace = TRUE))
n <- length(centre)
centre_effect <- rnorm(n_centre, sd = 0.5)
x <- cbind(treated = rbinom(n, 1, 0.5), age = rnorm(n))
event_time <- rexp(n, 0.1 * exp(drop(x %*% c(-0.5, 0.3)) + centre_effect[centre]))
censor_time <- runif(n, 5, 30)
time <- ceiling(pmin(event_time, censor_time))
event <- as.integer(event_time <= censor_time)
cat(sprintf("\nSimulated multi-centre trial: %d patients in %d centres, %d events\n", n,
            n_centre, sum(event)))
fit <- frailty_fit(time, event, x, group = centre, frailty_penalty = gaussian_penalty(0.25),
                   max_iter = 500L, eps = 1e-12)
print(fit)
cat("\nCentre frailties against the simulated centre effects (centred):\n")
print(round(data.frame(centre = seq_len(n_centre), frailty = fit$frailties,
                       simulated = centre_effect - mean(centre_effect)), 3),
      row.names = FALSE)
cat(sprintf("correlation of the frailties with the simulated effects: %.2f\n",
            stats::cor(fit$frailties, centre_effect)))
