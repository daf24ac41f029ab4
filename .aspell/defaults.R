# Dictionaries for R's spell check of the package: R's statistics words and
# the names of the methods the package implements (quorvan.rds, made from
# words.txt by make_dictionary.R).
Rd_files <- vignettes <- R_files <- description <-
  list(encoding = "UTF-8", language = "en", dictionaries = c("en_stats", "quorvan"))
