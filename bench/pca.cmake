# bench_pca: log normalisation + 12 principal components (randomised block
# Krylov SVD) of a synthetic 20,000 x 100,000 count matrix (5% non-zero, 15
# cell groups with marker features), all threads, time and peak memory;
# against sklearn's randomized_svd (n_iter=4, the same oversampling) on the
# same normalised matrix held as a scipy sparse matrix with implicit centring
# (bench_pca_sklearn.py, Debian python3-sklearn), which also computes the
# exact singular values with ARPACK. Ends with "ratio: ours / sklearn".
find_package(TBB REQUIRED)
pelta_bench(pca
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_pca.cpp
    DEPS tessik_pca peltakit_util_sys testsupport TBB::tbb
)
if(TARGET bench_pca)
    target_compile_definitions(bench_pca PRIVATE PELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
