# bench_fragments: the fragments of a 1 Mb window of a 20-million-line
# fragments file (generated once into /tmp), read through its tabix index
# stored in a dataset, against `tabix file chr:start-end | wc -l`.
pelta_bench(fragments
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_fragments.cpp
    DEPS peltakit_nimbal_formats peltakit_testing peltakit_util_sys
)
