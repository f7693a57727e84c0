# bench_sparse: sparse count matrix times a dense block through the
# normalising value-map chain, against Eigen's row-major sparse product.
pelta_bench(sparse SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_sparse.cpp DEPS kompa)
