# The peer of bench_analyze: Seurat's steps of one analysis on the counts
# that bench_analyze wrote.
#
#   Rscript bench_analyze_seurat.R <rows.i32> <cols.i32> <values.f64> <genes> <cells> <labels out>
#
# The three files hold the stored counts as (gene, cell, count) triples,
# 0-based, little-endian. Timed: CreateSeuratObject through RunTSNE; loading
# R, Seurat and the counts is not. Writes one cluster label per cell and
# prints "seurat seconds: X".

args <- commandArgs(trailingOnly = TRUE)
genes <- as.integer(args[4])
cells <- as.integer(args[5])
suppressPackageStartupMessages({
    library(Matrix)
    library(Seurat)
})
read_all <- function(path, what, size) {
    n <- file.size(path) / size
    con <- file(path, "rb")
    on.exit(close(con))
    readBin(con, what, n = n, size = size, endian = "little")
}
i <- read_all(args[1], "integer", 4)
j <- read_all(args[2], "integer", 4)
x <- read_all(args[3], "double", 8)
counts <- sparseMatrix(i = i + 1L, j = j + 1L, x = x, dims = c(genes, cells))
rownames(counts) <- paste0("GENE", seq_len(genes))
colnames(counts) <- paste0("CELL", seq_len(cells))
rm(i, j, x)
gc(verbose = FALSE)

start <- proc.time()[["elapsed"]]
obj <- CreateSeuratObject(counts = counts)
obj <- NormalizeData(obj, verbose = FALSE)
all <- rownames(obj)
obj <- ScaleData(obj, features = all, verbose = FALSE)
obj <- RunPCA(obj, features = all, npcs = 12, verbose = FALSE)
obj <- FindNeighbors(obj, dims = 1:12, k.param = 20, verbose = FALSE)
obj <- FindClusters(obj, verbose = FALSE)
obj <- RunUMAP(obj, dims = 1:12, verbose = FALSE)
obj <- RunTSNE(obj, dims = 1:12, check_duplicates = FALSE)
elapsed <- proc.time()[["elapsed"]] - start
writeLines(as.character(as.integer(as.character(Idents(obj)))), args[6])
cat(sprintf("seurat seconds: %.3f\n", elapsed))
