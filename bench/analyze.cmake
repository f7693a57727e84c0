# bench_analyze: one Analyze (normalisation, 12 PCs, Louvain with 20
# neighbours, UMAP and t-SNE) over gRPC against a started vantu-server on a
# synthetic 20,000 cells x 20,000 genes dataset; the same steps in Seurat
# (bench_analyze_seurat.R, Debian r-cran-seurat) on the same counts. Prints
# the repeat (memoised) time, the adjusted Rand index between the two
# clusterings, our time on 100,000 cells, and last "ratio: ours / Seurat".
pelta_bench(analyze
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_analyze.cpp
    DEPS proto_vantu peltakit_testing peltakit_util_sys tessik_testing testsupport TBB::tbb
)
if(TARGET bench_analyze)
    target_compile_definitions(bench_analyze PRIVATE PELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(bench_analyze vantu-server)
endif()
