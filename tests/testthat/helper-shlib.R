# Builds a shared object from the C files in dir with R CMD SHLIB, the quorvan
# header on the include path; returns what the build printed.
build_caller <- function(dir, include, r_cmd) {
  old <- Sys.getenv("PKG_CPPFLAGS", unset = NA)
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(include)))
  on.exit(if (is.na(old)) Sys.unsetenv("PKG_CPPFLAGS") else Sys.setenv(PKG_CPPFLAGS = old))
  owd <- setwd(dir)
  on.exit(setwd(owd), add = TRUE)
  suppressWarnings(system2(r_cmd, c("CMD", "SHLIB", "caller.c"), stdout = TRUE, stderr = TRUE))
}
