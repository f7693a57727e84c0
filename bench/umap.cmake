# bench_umap: the UMAP query on 100,000 cells' 12 synthetic PCs (15
# neighbours, 2 dimensions) against uwot's umap() on the same scores
# (bench_umap_uwot.R, Debian r-cran-uwot, single-threaded), with the
# trustworthiness(15) of both on every 10th cell. Ends with "ratio: ours / uwot".
pelta_bench(umap
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_umap.cpp
    DEPS tessik_umap tessik_testing peltakit_util_sys testsupport TBB::tbb
)
if(TARGET bench_umap)
    target_compile_definitions(bench_umap PRIVATE PELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
