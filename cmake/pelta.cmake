# Helpers every package CMakeLists.txt uses.
#
# pelta_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   One static library per package folder, named after its path
#   (peltakit/peltaio -> peltakit_peltaio). Headers are included by their path
#   from the repository root: #include "peltakit/peltaio/pelta_reader.h".
#
# pelta_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
#   One GoogleTest executable per package, registered with CTest. Test
#   binaries land in build/tests, programs in build/bin.
#
# pelta_bench(<name> SOURCES <files...> [DEPS <targets...>])
#   A benchmark executable bench_<name> in build/bin, run by `make bench`.

function(pelta_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    if(ARG_DEPS)
        target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    endif()
    if(ARG_PRIVATE_DEPS)
        target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
    endif()
endfunction()

# The section-signing key every test runs with (PELTA_SIGNING_KEY has no
# built-in value): the key the fixtures of peltakit/testing sign with,
# TestSigningKey() there.
set(PELTA_TEST_SIGNING_KEY "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")

function(pelta_test name)
    if(NOT PELTA_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PELTA_TEST_OUTPUT_DIRECTORY})
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT
        "PELTA_BUILD_BIN=${CMAKE_BINARY_DIR}/bin;PELTA_SOURCE_DIR=${PROJECT_SOURCE_DIR};PELTA_SIGNING_KEY=${PELTA_TEST_SIGNING_KEY}")
    if(ARG_TIMEOUT)
        set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    endif()
    if(ARG_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
endfunction()

# pelta_integration_test(<name> SOURCES <files...> [DEPS <targets...>]
#                        [TIMEOUT <seconds>] [PROGRAMS <targets...>]
#                        [DEFINITIONS <MACRO=value>...])
#   A test that starts the built peltaserver and talks HTTP to it: a
#   pelta_test labelled `integration`, linked with cpp-httplib, testsupport
#   and the data server's test aids (server_testing),
#   built after peltaserver and the other PROGRAMS it starts. DEFINITIONS are
#   compile definitions, typically a program's path
#   (NAME="$<TARGET_FILE:program>"). TIMEOUT defaults to 120.
function(pelta_integration_test name)
    if(NOT PELTA_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;PROGRAMS;DEFINITIONS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    if(NOT TARGET PkgConfig::CPP_HTTPLIB)
        pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    endif()
    pelta_test(${name}
        SOURCES ${ARG_SOURCES}
        DEPS ${ARG_DEPS} server_testing PkgConfig::CPP_HTTPLIB testsupport
        TIMEOUT ${ARG_TIMEOUT}
        LABELS integration
    )
    add_dependencies(${name} peltaserver ${ARG_PROGRAMS})
    if(ARG_DEFINITIONS)
        target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
    endif()
endfunction()

function(pelta_bench name)
    if(NOT PELTA_BUILD_BENCH)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(bench_${name} ${ARG_SOURCES})
    target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS})
    set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PELTA_BENCH_OUTPUT_DIRECTORY})
    set_property(GLOBAL APPEND PROPERTY PELTA_BENCHES bench_${name})
endfunction()

# pelta_add_subdirectories(<dirs...>): adds each listed folder below the
# current one that has a CMakeLists.txt, in the order given.
function(pelta_add_subdirectories)
    foreach(dir IN LISTS ARGN)
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
            add_subdirectory(${dir})
        endif()
    endforeach()
endfunction()
