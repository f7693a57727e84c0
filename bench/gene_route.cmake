# bench_gene_route: GET /nimbal/genes/exp of peltaserver for the heaviest gene
# of a synthetic 1,000,000-barcode x 20,000-feature dataset (about 10^8 stored
# values), over HTTP with the JSON answer, against the h5py read of the same
# gene (bench_expression_h5py.py). Last line "ratio: ours / h5py".
pkg_check_modules(BENCH_GENE_ROUTE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pelta_bench(gene_route
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_gene_route.cpp
    DEPS peltakit_testing peltakit_util_sys PkgConfig::BENCH_GENE_ROUTE_HTTPLIB nlohmann_json::nlohmann_json
)
if(TARGET bench_gene_route)
    target_compile_definitions(bench_gene_route PRIVATE PELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        PELTASERVER_PATH="$<TARGET_FILE:peltaserver>")
    add_dependencies(bench_gene_route peltaserver)
endif()
