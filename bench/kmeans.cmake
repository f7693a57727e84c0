# bench_kmeans: k-means with k = 10 on 100,000 cells' 12 principal components
# (synthetic mixture of 10 blobs), against sklearn's KMeans(n_init=1,
# algorithm="lloyd") (bench_kmeans_sklearn.py). Prints both inertias; ends
# with "ratio: ours / sklearn".
pelta_bench(kmeans
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_kmeans.cpp
    DEPS tessik_rkm peltakit_util_sys testsupport
)
if(TARGET bench_kmeans)
    target_compile_definitions(bench_kmeans PRIVATE PELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
