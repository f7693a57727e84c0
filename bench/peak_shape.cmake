# bench_peak_shape: POST /nimbal/peaks/shape of peltaserver for a 1 Mb window
# of a 20-million-fragment file with 10 clusters, against tabix of the same
# window piped into a Python recount of the cut sites per cluster
# (bench_peak_shape_recount.py). Last line "ratio: ours / peer".
pkg_check_modules(BENCH_PEAK_SHAPE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pelta_bench(peak_shape
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_peak_shape.cpp
    DEPS peltakit_testing peltakit_util_sys PkgConfig::BENCH_PEAK_SHAPE_HTTPLIB nlohmann_json::nlohmann_json
)
if(TARGET bench_peak_shape)
    target_compile_definitions(bench_peak_shape PRIVATE PELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        PELTASERVER_PATH="$<TARGET_FILE:peltaserver>")
    add_dependencies(bench_peak_shape peltaserver)
endif()
