# bench_louvain: the graph clustering of 100,000 cells' 12 principal
# components (synthetic mixture of 15 blobs): ball-tree 20-nearest-neighbour
# table on all threads, symmetrised graph and Louvain local moving; against
# sklearn NearestNeighbors (n_jobs=-1) plus python3-igraph's
# community_multilevel first level on the same graph (bench_louvain_igraph.py).
# Prints both modularities; ends with "ratio: ours / theirs".
pelta_bench(louvain
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_louvain.cpp
    DEPS tessik_louvain peltakit_util_sys testsupport
)
if(TARGET bench_louvain)
    target_compile_definitions(bench_louvain PRIVATE PELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
