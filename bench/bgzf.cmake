# bench_bgzf: whole-block and ranged decoding of a 256 MiB BGZF int32 block,
# against bgzip -dc on the same bytes.
pelta_bench(bgzf
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_bgzf.cpp
    DEPS peltakit_peltaio peltakit_testing
)
