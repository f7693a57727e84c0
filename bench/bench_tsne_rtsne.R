# The peer of bench_tsne: Rtsne's Barnes-Hut t-SNE of the same scores, on
# <threads> threads (default 1).
#
#   Rscript bench_tsne_rtsne.R <scores> <rows> <cols> <layout> [<threads>]
#
# <scores>: rows x cols little-endian float64, row-major; <layout> receives
# rows x 2 float64, row-major. Only the Rtsne() call is timed; the final KL
# divergence is the last of its iteration costs.
args <- commandArgs(trailingOnly = TRUE)
rows <- as.integer(args[2])
cols <- as.integer(args[3])
threads <- if (length(args) >= 5) as.integer(args[5]) else 1L
suppressPackageStartupMessages(library(Rtsne))
con <- file(args[1], "rb")
x <- matrix(readBin(con, "double", n = rows * cols, size = 8, endian = "little"), nrow = rows, byrow = TRUE)
close(con)
set.seed(1)
elapsed <- system.time({
    res <- Rtsne(x, perplexity = 30, theta = 0.5, pca = FALSE, num_threads = threads)
})[["elapsed"]]
con <- file(args[4], "wb")
writeBin(as.vector(t(res$Y)), con, size = 8, endian = "little")
close(con)
cat(sprintf("Rtsne seconds: %.6f\n", elapsed))
cat(sprintf("Rtsne KL: %.6f\n", tail(res$itercosts, 1)))
