# bench_diffexp_route: POST /nimbal/diffexp/track for 10 clusters on the
# 20,000 x 100,000 synthetic matrix of bench_diffexp through peltaserver and
# the real vantu-server, against the same request answered in-process by the
# analysis server's request function, each request one libcurl POST. Ends
# with "ratio: route / direct".
find_package(TBB REQUIRED)
find_package(GTest REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pelta_bench(diffexp_route
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_diffexp_route.cpp
    DEPS vantu_workflow peltakit_util_sys peltakit_testing server_testing testsupport TBB::tbb GTest::gtest PkgConfig::CPP_HTTPLIB CURL::libcurl
        nlohmann_json::nlohmann_json
)
if(TARGET bench_diffexp_route)
    add_dependencies(bench_diffexp_route peltaserver vantu-server)
    target_compile_definitions(bench_diffexp_route PRIVATE PELTA_BUILD_BIN_DIR="$<TARGET_FILE_DIR:peltaserver>")
endif()
