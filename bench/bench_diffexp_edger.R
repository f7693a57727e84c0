# The peer of bench_diffexp: edgeR's exact test of each cluster against the
# rest, on counts written by bench_diffexp.
#
#   Rscript bench_diffexp_edger.R <counts> <lib_sizes> <features> <cells> <clusters>
#
# <counts>:    features x cells little-endian int32, column-major (cell after cell)
# <lib_sizes>: one little-endian float64 per cell, the cell's total over every
#              feature of the full matrix
# Cell c belongs to cluster c mod <clusters>. Only the DGEList, estimateDisp
# and exactTest calls are timed; loading R, edgeR and the counts is not.
# Prints one line per cluster and then "edgeR total seconds: X".

own_path <- sub("^--file=", "", grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE))
source(file.path(dirname(own_path), "bench_diffexp_inputs.R"))
inputs <- bench_inputs("bench_diffexp_edger.R", "lib_sizes")
clusters <- inputs$clusters
counts <- inputs$counts
labels <- inputs$labels

suppressPackageStartupMessages(library(edgeR))

con <- file(inputs$args[2], "rb")
lib_sizes <- readBin(con, "double", n = inputs$cells, size = 8, endian = "little")
close(con)

total <- 0
for (k in seq_len(clusters) - 1L) {
    group <- factor(ifelse(labels == k, "in", "out"), levels = c("out", "in"))
    elapsed <- system.time({
        y <- DGEList(counts = counts, lib.size = lib_sizes, group = group)
        y <- estimateDisp(y)
        et <- exactTest(y)
    })[["elapsed"]]
    total <- total + elapsed
    cat(sprintf("edgeR cluster %d: %.3f s\n", k, elapsed))
}
cat(sprintf("edgeR total seconds: %.6f\n", total))
