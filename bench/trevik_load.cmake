# bench_trevik_load: POST /trevik/load of a running peltaserver on a Trevik
# file of 1,000,000 clonotypes, first open (extraction included) and warm,
# against the sqlite3 shell running the load's queries on the same database.
pkg_check_modules(CPP_HTTPLIB_BENCH REQUIRED IMPORTED_TARGET cpp-httplib)
pelta_bench(trevik_load
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_trevik_load.cpp
    DEPS peltakit_trevikfile_ds server_testing peltakit_testing peltakit_util_sys PkgConfig::CPP_HTTPLIB_BENCH GTest::gtest nlohmann_json::nlohmann_json
)
if(TARGET bench_trevik_load)
    add_dependencies(bench_trevik_load peltaserver)
endif()
