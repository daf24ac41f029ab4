# The .C entry points are registered with their argument types, and nothing
# else in the library can be reached from R by name.

test_that("a .C argument of the wrong type stops before the routine runs", {
  time <- c(1, 2, 2, 3, 5, 8)
  n <- 6L
  call_coxmart <- function(event) {
    .C("coxmart", n_obs = n, method = 1L, time = time, event = event,
       strata = c(0L, 0L, 0L, 0L, 0L, 1L), risk = rep(1, n), weights = rep(1, n),
       resid = double(n), PACKAGE = "quorvan")
  }
  expect_length(call_coxmart(c(1L, 1L, 0L, 1L, 0L, 1L))$resid, n)
  # event as doubles: once read as garbage integers, now refused
  expect_error(call_coxmart(c(1, 1, 0, 1, 0, 1)), "wrong type for argument 4")
  expect_error(.C("coxmart", n, 1L, time, PACKAGE = "quorvan"),
               "number of arguments \\(3\\), expecting 8")
})

test_that("routines for compiled callers are not .C entry points", {
  for (name in c("dmatrix", "cholesky2", "chsolve2", "chinv2", "cholesky3", "chsolve3",
                 "chinv3", "chprod3", "init_doloop", "doloop", "cox_callback", "surv_callback",
                 "id"))
    expect_false(is.loaded(name, PACKAGE = "quorvan"), label = name)
  expect_error(.C("cholesky2", double(4), 2L, 1e-9, PACKAGE = "quorvan"), "not available")
})

test_that("every registered entry point is found by name", {
  entry_points <- c("coxfitQV", "agfit3", "agfit2", "agexact", "agfit_null", "coxmart",
                    "agmart", "agmart2", "coxscore", "agscore", "coxscho", "coxdetail",
                    "coxph_wtest", "agsurv2", "agsurv1", "agsurv3", "survindex2",
                    "survindex3", "char_date", "coxfit5_reset",
                    "agfit5_reset")
  routines <- getDLLRegisteredRoutines("quorvan")$.C
  expect_setequal(names(routines), entry_points)
  for (name in entry_points) expect_true(is.loaded(name, PACKAGE = "quorvan"), label = name)
})

test_that("the penalized triple is reached through .Call, with its argument counts", {
  # It takes R functions and an environment, which .C cannot pass.
  routines <- getDLLRegisteredRoutines("quorvan")$.Call
  counts <- c(coxfit5_a = 20L, coxfit5_b = 19L, coxfit5_c = 5L,
              agfit5_a = 20L, agfit5_b = 19L, agfit5_c = 5L)
  expect_setequal(names(routines), names(counts))
  for (name in names(counts)) {
    expect_identical(routines[[name]]$numParameters, counts[[name]], label = name)
    expect_error(.C(name, 1L, PACKAGE = "quorvan"), "not available", label = name)
  }
  expect_error(.Call("coxfit5_c", 1L, PACKAGE = "quorvan"), "Incorrect number of arguments \\(1\\), expecting 5")
})
