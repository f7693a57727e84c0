# bench_concurrent_load: GET /nimbal/load of peltaserver on the small
# gene-expression dataset of the tests, driven by wrk at 64 and 256
# connections, kept alive and with "Connection: close". Prints requests/s,
# p50, p99 and the non-2xx count of each run; last line "ratio: X" =
# requests/s at 64 kept-alive connections / requests/s at 256.
pkg_check_modules(BENCH_CONCURRENT_LOAD_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pelta_bench(concurrent_load
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_concurrent_load.cpp
    DEPS peltakit_testing peltakit_util_sys PkgConfig::BENCH_CONCURRENT_LOAD_HTTPLIB
)
if(TARGET bench_concurrent_load)
    target_compile_definitions(bench_concurrent_load PRIVATE PELTASERVER_PATH="$<TARGET_FILE:peltaserver>")
    add_dependencies(bench_concurrent_load peltaserver)
endif()
