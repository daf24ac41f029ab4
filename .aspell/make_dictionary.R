# Rscript .aspell/make_dictionary.R, from the package root, after editing words.txt.
saveRDS(sort(unique(readLines(".aspell/words.txt"))), ".aspell/quorvan.rds", version = 2)
