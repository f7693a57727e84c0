# bench_tsne: the t-SNE query on 20,000 cells' 12 synthetic PCs (perplexity 30,
# theta 0.5, 1000 iterations) on the worker pool against Rtsne on the same
# scores (bench_tsne_rtsne.R, Debian r-cran-rtsne) on one thread and on as
# many threads as ours, with the final KL divergence of both. Ends with
# "ratio: ours / Rtsne on equal threads".
pelta_bench(tsne
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tsne.cpp
    DEPS tessik_bhtsne peltakit_util_sys testsupport TBB::tbb
)
if(TARGET bench_tsne)
    target_compile_definitions(bench_tsne PRIVATE PELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
