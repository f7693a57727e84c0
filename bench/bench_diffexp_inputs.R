# The inputs bench_diffexp writes for its R peers, read the same way by each:
# the arguments <counts> [<lib_sizes>] <features> <cells> <clusters>, and the
# counts, features x cells little-endian int32, column-major (cell after
# cell). Cell c belongs to cluster c mod <clusters>. Sourced by the peers.

bench_inputs <- function(script, extra_files) {
    args <- commandArgs(trailingOnly = TRUE)
    if (length(args) != 4 + length(extra_files)) {
        stop(sprintf("usage: %s <counts> %s<features> <cells> <clusters>", script,
                     paste0(sprintf("<%s> ", extra_files), collapse = "")))
    }
    n <- length(args)
    features <- as.integer(args[n - 2])
    cells <- as.integer(args[n - 1])
    con <- file(args[1], "rb")
    counts <- matrix(readBin(con, "integer", n = features * cells, size = 4, endian = "little"),
                     nrow = features, ncol = cells)
    close(con)
    list(args = args, features = features, cells = cells, clusters = as.integer(args[n]),
         counts = counts, labels = (seq_len(cells) - 1L) %% as.integer(args[n]))
}
