# bench_load_state: GET /nimbal/load of peltaserver on synthetic gene-expression
# datasets of 10,000, 100,000 and 1,000,000 barcodes (20,000 features, 12
# clusterings, t-SNE and UMAP): wall time of the whole answer and the server's
# peak memory, against reading the same barcodes, clusterings and projections
# from HDF5 with h5py and writing them with Python's json module
# (bench_load_state_h5py.py). Last line "ratio: X" at 1,000,000 barcodes.
pkg_check_modules(BENCH_LOAD_STATE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(CURL REQUIRED)
pelta_bench(load_state
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_load_state.cpp
    DEPS peltakit_testing peltakit_util_sys PkgConfig::BENCH_LOAD_STATE_HTTPLIB CURL::libcurl nlohmann_json::nlohmann_json
)
if(TARGET bench_load_state)
    target_compile_definitions(bench_load_state PRIVATE PELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        PELTASERVER_PATH="$<TARGET_FILE:peltaserver>")
    add_dependencies(bench_load_state peltaserver)
endif()
