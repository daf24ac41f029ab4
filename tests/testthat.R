library(testthat)
library(quorvan)
test_check("quorvan")
