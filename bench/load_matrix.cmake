# bench_load_matrix: loading a BGZF count matrix into the adaptive sparse form,
# against `bgzip -dc` of the same blocks; ends with "ratio: load / decompress".
pelta_bench(load_matrix
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_load_matrix.cpp
    DEPS vantu_pelta vantu_pelta_testing peltakit_util_sys
)
