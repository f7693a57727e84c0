# The second peer of bench_diffexp: Seurat's FindAllMarkers with its negative
# binomial test, each cluster against the rest, on counts written by
# bench_diffexp (the same counts and groups as the other peers).
#
#   Rscript bench_diffexp_seurat.R <counts> <features> <cells> <clusters>
#
# <counts>: features x cells little-endian int32, column-major (cell after cell)
# Cell c belongs to cluster c mod <clusters>. Every feature is tested
# (logfc.threshold = 0, min.pct = 0). Only FindAllMarkers is timed; loading R,
# Seurat and the counts and making the object is not.
# Prints "Seurat total seconds: X".

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 4) {
    stop("usage: bench_diffexp_seurat.R <counts> <features> <cells> <clusters>")
}
features <- as.integer(args[2])
cells <- as.integer(args[3])
clusters <- as.integer(args[4])

suppressPackageStartupMessages({
    library(Matrix)
    library(Seurat)
})

con <- file(args[1], "rb")
counts <- matrix(readBin(con, "integer", n = features * cells, size = 4, endian = "little"),
                 nrow = features, ncol = cells)
close(con)
rownames(counts) <- sprintf("GENE%d", seq_len(features) - 1L)
colnames(counts) <- sprintf("CELL%d", seq_len(cells) - 1L)
sparse <- as(counts, "CsparseMatrix")
rm(counts)

object <- suppressWarnings(CreateSeuratObject(counts = sparse, min.cells = 0, min.features = 0))
labels <- factor((seq_len(cells) - 1L) %% clusters)
names(labels) <- colnames(sparse)
Idents(object) <- labels

elapsed <- system.time({
    markers <- suppressWarnings(FindAllMarkers(object, test.use = "negbinom", logfc.threshold = 0,
                                               min.pct = 0, verbose = FALSE))
})[["elapsed"]]
cat(sprintf("Seurat markers: %d rows\n", nrow(markers)))
cat(sprintf("Seurat total seconds: %.6f\n", elapsed))
