# The penalty bridge as another package's compiled code reaches it: through
# R_GetCCallable("quorvan", "cox_callback"), with buffers of the sizes the
# header states (n_pen values each, max(n_pen, 1) flags, one penalty value).

penalty_caller <- function() {
  compiled_caller(c(
    "#include <R.h>",
    "#include <Rinternals.h>",
    "#include <R_ext/Rdynload.h>",
    "#include \"quorvan.h\"",
    "typedef void (*bridge_t)(int, double *, double *, double *, double *, int *, int,",
    "                         SEXP, SEXP);",
    "SEXP call_penalty(SEXP which, SEXP coef, SEXP fn, SEXP env) {",
    "  bridge_t bridge = (bridge_t) R_GetCCallable(\"quorvan\", \"cox_callback\");",
    "  int n = Rf_length(coef);",
    "  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));",
    "  SET_VECTOR_ELT(out, 0, Rf_duplicate(coef));",
    "  SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, n));",
    "  SET_VECTOR_ELT(out, 2, Rf_allocVector(REALSXP, n));",
    "  SET_VECTOR_ELT(out, 3, Rf_allocVector(INTSXP, n > 1 ? n : 1));",
    "  SET_VECTOR_ELT(out, 4, Rf_allocVector(REALSXP, 1));",
    "  for (int i = 0; i < n; i++) REAL(VECTOR_ELT(out, 1))[i] = REAL(VECTOR_ELT(out, 2))[i] = -1;",
    "  for (int i = 0; i < (n > 1 ? n : 1); i++) INTEGER(VECTOR_ELT(out, 3))[i] = -1;",
    "  REAL(VECTOR_ELT(out, 4))[0] = -1;",
    "  PROTECT_INDEX before, after;  /* depth of R's protection stack */",
    "  R_ProtectWithIndex(R_NilValue, &before);",
    "  UNPROTECT(1);",
    "  bridge(Rf_asInteger(which), REAL(VECTOR_ELT(out, 0)), REAL(VECTOR_ELT(out, 1)),",
    "         REAL(VECTOR_ELT(out, 2)), REAL(VECTOR_ELT(out, 4)), INTEGER(VECTOR_ELT(out, 3)),",
    "         n, fn, env);",
    "  R_ProtectWithIndex(R_NilValue, &after);",
    "  UNPROTECT(1);",
    "  Rf_setAttrib(out, Rf_install(\"depth_change\"), Rf_ScalarInteger(after - before));",
    "  UNPROTECT(1);",
    "  return out;",
    "}"))
}

test_that("compiled callers evaluate an R penalty through cox_callback", {
  caller <- penalty_caller()
  if (is.character(caller)) skip(paste("no compiler for a test caller:", caller))
  on.exit(unload_caller(caller), add = TRUE)
  call_penalty <- function(which, coef, fn, env) {
    out <- .Call(getNativeSymbolInfo("call_penalty", caller$dll), which, coef, fn, env)
    expect_identical(attr(out, "depth_change"), 0L)  # protection stack as on entry
    attributes(out) <- NULL
    names(out) <- c("coef", "first", "second", "flag", "penalty")
    out
  }
  expect_false(is.loaded("cox_callback", PACKAGE = "quorvan"))

  env <- new.env()
  assign("coxlist1", NULL, envir = env)
  assign("coxlist2", NULL, envir = env)
  seen <- NULL
  ridge <- function(x) {
    seen <<- x
    list(coef = x / 2, first = 2 * x, second = rep(2L, length(x)),
         flag = x > 1, penalty = sum(x^2))
  }
  got <- call_penalty(2L, c(1, 3), ridge, env)
  expect_identical(seen, c(1, 3))
  expect_identical(got, list(coef = c(0.5, 1.5), first = c(2, 6), second = c(2, 2),
                             flag = c(0L, 1L), penalty = 10))
  expect_identical(env$coxlist2, ridge(c(1, 3)))
  expect_null(env$coxlist1)

  got <- call_penalty(1L, numeric(0), function(x)
    list(coef = x, first = x, second = x, flag = c(TRUE, TRUE), penalty = 0.5), env)
  expect_identical(got$flag, 1L)
  expect_identical(got$penalty, 0.5)
  expect_identical(env$coxlist1$flag, c(TRUE, TRUE))

  wrong <- function(x) list(coef = x, first = x, second = x, flag = 0L, penalty = "none")
  expect_error(call_penalty(3L, 1, wrong, env), "penalty: invalid type\n", fixed = TRUE)
  expect_identical(env$coxlist2$penalty, "none")
  expect_error(call_penalty(2L, 1, function(x) list(coef = "a"), env),
               "coef:invalid type\n", fixed = TRUE)
  expect_error(call_penalty(2L, 1, function(x) list(coef = x, first = x, second = x), env),
               "flag:invalid type\n", fixed = TRUE)
  # a full matrix does not fit the exported routine's buffers
  dense <- function(x) list(coef = x, first = x, second = c(diag(2)), flag = 0L, penalty = 0)
  expect_error(call_penalty(2L, c(1, 2), dense, env), "second: 4 values, room for 2\n",
               fixed = TRUE)
  expect_error(call_penalty(1L, 1, function(x) stop("not today"), env), "not today")
})
