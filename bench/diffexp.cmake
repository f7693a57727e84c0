# bench_diffexp: the differential expression of 10 clusters against the rest
# on a synthetic 1,000 x 6,000 matrix (5% non-zero) through the request
# function of the analysis server, all threads, time and peak memory; in the
# same run, on the same counts and groups, edgeR's exactTest
# (bench_diffexp_edger.R, Debian r-bioc-edger) and Seurat's FindAllMarkers
# with test.use = "negbinom" (bench_diffexp_seurat.R, Debian r-cran-seurat).
# Prints both ratios; ends with "ratio: ours / edgeR".
find_package(TBB REQUIRED)
pelta_bench(diffexp
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_diffexp.cpp
    DEPS vantu_workflow peltakit_testing peltakit_util_sys testsupport TBB::tbb
)
if(TARGET bench_diffexp)
    target_compile_definitions(bench_diffexp PRIVATE PELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
