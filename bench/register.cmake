# bench_register: registration of a synthetic 2000 x 2000 16-bit TIFF pair
# with a known rotation and shift; prints the time and the recovered error
# (no peer).
find_package(TIFF REQUIRED)
pelta_bench(register
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_register.cpp
    DEPS fennick TIFF::TIFF testsupport
)
