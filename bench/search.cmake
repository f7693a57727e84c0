# bench_search: feature search over 1,000,000 features against a linear scan
# (index build and query time), and an HTTP load run against peltaserver
# (GET /nimbal, 64 concurrent connections), with wrk when it is installed and
# a small built-in client otherwise.
pkg_check_modules(BENCH_CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pelta_bench(search
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_search.cpp
    DEPS server_autocomplete peltakit_util_sys PkgConfig::BENCH_CPP_HTTPLIB Threads::Threads
)
if(PELTA_BUILD_BENCH AND TARGET peltaserver)
    add_dependencies(bench_search peltaserver)
endif()
