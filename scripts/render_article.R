# Renders an R script written as an article into Markdown: lines starting with
# "#' " are the prose, every other run of lines is code, shown and evaluated in
# turn, with what it prints below it. Figures the script writes into the
# folder named by the option quorvan.demo_dir are linked where a chunk made
# them. Code before the first line of prose is set-up: it runs unseen.
#   Rscript --vanilla scripts/render_article.R <library> <script> <markdown>
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 3L) stop("usage: render_article.R <library> <script> <markdown>")
.libPaths(c(normalizePath(args[[1L]]), .libPaths()))
script <- args[[2L]]
out_file <- args[[3L]]
dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
fig_dir <- normalizePath(dirname(out_file))
options(quorvan.demo_dir = fig_dir, width = 88)

lines <- readLines(script)
prose <- grepl("^#'( |$)", lines)
# Blocks of consecutive prose or code lines.
block <- cumsum(c(TRUE, prose[-1L] != prose[-length(prose)]))
env <- new.env(parent = globalenv())
md <- character(0)
first_prose <- which(prose)[1L]
for (b in unique(block)) {
  text <- lines[block == b]
  if (which(block == b)[1L] < first_prose) {
    eval(parse(text = text), env)
    next
  }
  if (prose[block == b][1L]) {
    md <- c(md, sub("^#' ?", "", text))
    next
  }
  if (!any(nzchar(trimws(text)))) {
    md <- c(md, "")
    next
  }
  # Leading and trailing blank lines of a chunk are not shown.
  keep <- range(which(nzchar(trimws(text))))
  text <- text[keep[1L]:keep[2L]]
  before <- list.files(fig_dir, pattern = "\\.png$", full.names = TRUE)
  before <- setNames(file.mtime(before), before)
  shown <- character(0)
  exprs <- parse(text = text, keep.source = TRUE)
  for (i in seq_along(exprs)) {
    printed <- utils::capture.output({
      value <- withCallingHandlers(withVisible(eval(exprs[[i]], env)),
        warning = function(w) {
          cat("Warning:", conditionMessage(w), "\n")
          invokeRestart("muffleWarning")
        },
        message = function(m) {
          cat(conditionMessage(m))
          invokeRestart("muffleMessage")
        })
      if (value$visible) print(value$value)
    })
    # Paths of the figures relative to the article.
    shown <- c(shown, gsub(paste0(fig_dir, "/"), "", printed, fixed = TRUE))
  }
  md <- c(md, "", "```r", text, "```")
  if (length(shown)) md <- c(md, "", "```", shown, "```")
  after <- list.files(fig_dir, pattern = "\\.png$", full.names = TRUE)
  made <- after[is.na(before[after]) | file.mtime(after) > before[after]]
  for (f in made) md <- c(md, "", sprintf("![%s](%s)", basename(f), basename(f)))
  md <- c(md, "")
}
writeLines(md, out_file)
cat("wrote", out_file, "\n")
