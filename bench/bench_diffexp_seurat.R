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

own_path <- sub("^--file=", "", grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE))
source(file.path(dirname(own_path), "bench_diffexp_inputs.R"))
inputs <- bench_inputs("bench_diffexp_seurat.R", character(0))
cells <- inputs$cells
counts <- inputs$counts

suppressPackageStartupMessages({
    library(Matrix)
    library(Seurat)
})

rownames(counts) <- sprintf("GENE%d", seq_len(inputs$features) - 1L)
colnames(counts) <- sprintf("CELL%d", seq_len(cells) - 1L)
sparse <- as(counts, "CsparseMatrix")
rm(counts)

object <- suppressWarnings(CreateSeuratObject(counts = sparse, min.cells = 0, min.features = 0))
labels <- factor(inputs$labels)
names(labels) <- colnames(sparse)
Idents(object) <- labels

elapsed <- system.time({
    markers <- suppressWarnings(FindAllMarkers(object, test.use = "negbinom", logfc.threshold = 0,
                                               min.pct = 0, verbose = FALSE))
})[["elapsed"]]
cat(sprintf("Seurat markers: %d rows\n", nrow(markers)))
cat(sprintf("Seurat total seconds: %.6f\n", elapsed))
