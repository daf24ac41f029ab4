# A caller as another package's compiled code would be: C source lines built
# with R CMD SHLIB against the installed quorvan header, then loaded. Returns
# list(dir, so, dll), or, when no shared object was made (no compiler), what
# the build printed. unload_caller() unloads and removes it.
compiled_caller <- function(source_lines) {
  dir <- tempfile("caller")
  dir.create(dir)
  writeLines(source_lines, file.path(dir, "caller.c"))
  old <- Sys.getenv("PKG_CPPFLAGS", unset = NA)
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(system.file("include", package = "quorvan"))))
  on.exit(if (is.na(old)) Sys.unsetenv("PKG_CPPFLAGS") else Sys.setenv(PKG_CPPFLAGS = old))
  owd <- setwd(dir)
  on.exit(setwd(owd), add = TRUE)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "caller.c"),
                                  stdout = TRUE, stderr = TRUE))
  so <- file.path(dir, paste0("caller", .Platform$dynlib.ext))
  if (!file.exists(so)) {
    unlink(dir, recursive = TRUE)
    return(paste(out, collapse = "\n"))
  }
  list(dir = dir, so = so, dll = dyn.load(so))
}

unload_caller <- function(caller) {
  dyn.unload(caller$so)
  unlink(caller$dir, recursive = TRUE)
}
