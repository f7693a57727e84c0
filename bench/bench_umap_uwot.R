# The peer of bench_umap: uwot's UMAP of the same scores, single-threaded.
#
#   Rscript bench_umap_uwot.R <scores> <rows> <cols> <layout>
#
# <scores>: rows x cols little-endian float64, row-major; <layout> receives
# rows x 2 float64, row-major. Only the umap() call is timed.
args <- commandArgs(trailingOnly = TRUE)
rows <- as.integer(args[2])
cols <- as.integer(args[3])
suppressPackageStartupMessages(library(uwot))
con <- file(args[1], "rb")
x <- matrix(readBin(con, "double", n = rows * cols, size = 8, endian = "little"), nrow = rows, byrow = TRUE)
close(con)
set.seed(1)
elapsed <- system.time({
    y <- umap(x, n_neighbors = 16, metric = "correlation", n_threads = 1)
})[["elapsed"]]
con <- file(args[4], "wb")
writeBin(as.vector(t(y)), con, size = 8, endian = "little")
close(con)
cat(sprintf("uwot seconds: %.6f\n", elapsed))
