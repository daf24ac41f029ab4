# Another package's compiled code reaches the services through the installed
# header and R_GetCCallable, as a package with LinkingTo: quorvan would.

test_that("compiled callers factor a matrix through R_GetCCallable", {
  expect_true(file.exists(system.file("include", "quorvan.h", package = "quorvan")))
  caller <- compiled_caller(c(
    "#include <R.h>",
    "#include <Rinternals.h>",
    "#include <R_ext/Rdynload.h>",
    "#include \"quorvan.h\"",
    "SEXP factor_through_quorvan(SEXP a) {",
    "  double **(*view)(double *, int, int) =",
    "      (double **(*)(double *, int, int)) R_GetCCallable(\"quorvan\", \"dmatrix\");",
    "  int (*chol)(double **, int, double) =",
    "      (int (*)(double **, int, double)) R_GetCCallable(\"quorvan\", \"cholesky2\");",
    "  int n = Rf_nrows(a);",
    "  SEXP out = PROTECT(Rf_duplicate(a));",
    "  int rank = chol(view(REAL(out), n, n), n, 1e-9);",
    "  Rf_setAttrib(out, Rf_install(\"rank\"), Rf_ScalarInteger(rank));",
    "  UNPROTECT(1);",
    "  return out;",
    "}"))
  if (is.character(caller)) skip(paste("no compiler for a test caller:", caller))
  on.exit(unload_caller(caller), add = TRUE)

  a <- crossprod(matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 4), 3))
  f <- .Call(getNativeSymbolInfo("factor_through_quorvan", caller$dll), a)
  expect_identical(attr(f, "rank"), 3L)
  # L D L' with D on the diagonal and L in the upper triangle (f[i, j] = L(j, i))
  L <- diag(3)
  L[lower.tri(L)] <- t(f)[lower.tri(L)]
  expect_equal(L %*% diag(diag(f)) %*% t(L), a, tolerance = 1e-12)
  expect_equal(diag(f), diag(chol(a))^2, tolerance = 1e-12)
})
