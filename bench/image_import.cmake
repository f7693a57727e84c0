# bench_image_import: GET /nimbal/align/image/import of a 24000 x 18000 RGB
# TIFF downsized to a long side of 6000 (embedded PNG), run in process through
# the route's handler, against `vips resize` of the same file to PNG (Debian's
# ImageMagick policy refuses sides above 16000 pixels). Prints wall times and
# peak memory; last line "ratio: X".
pelta_bench(image_import
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_image_import.cpp
    DEPS server_api_nimbal_align server_api server_testing peltakit_util_sys testsupport
)
