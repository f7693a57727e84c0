# bench_expression: ReadExpressionCounts for one feature and FeatureIndexMap
# construction on a synthetic 1,000,000-barcode x 36,000-feature dataset
# (BGZF blocks), against the same single-gene reads from an HDF5 file with
# h5py (bench_expression_h5py.py); ends with "ratio: ours / h5py".
pelta_bench(expression
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_expression.cpp
    DEPS peltakit_nimbal_formats peltakit_testing peltakit_util_sys
)
if(TARGET bench_expression)
    target_compile_definitions(bench_expression PRIVATE PELTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
