# bench_diffexp: the differential expression of 10 clusters against the rest
# on a synthetic 20,000 x 100,000 matrix (5% non-zero) through the request
# function of the analysis server, all threads, time and peak memory; against
# edgeR's exactTest on the same counts and groups (bench_diffexp_edger.R,
# Debian r-bioc-edger). Ends with "ratio: ours / edgeR".
find_package(TBB REQUIRED)
pelta_bench(diffexp
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_diffexp.cpp
    DEPS vantu_workflow peltakit_testing testsupport TBB::tbb
)
if(TARGET bench_diffexp)
    target_compile_definitions(bench_diffexp PRIVATE PELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
