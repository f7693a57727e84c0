# bench_clonotype_page: the clonotype list page (1000 rows, a CDR3 filter)
# over 1,000,000 clonotypes and 3,000,000 chains, against the same SQL run by
# the sqlite3 shell on the same database file; also the first-open extraction
# time of the working database from a Trevik file.
pelta_bench(clonotype_page
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_clonotype_page.cpp
    DEPS peltakit_trevikfile_ds peltakit_testing peltakit_util_sys
)
