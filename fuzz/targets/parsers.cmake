# Native fuzz targets for the parsers of the host tools: PE32, TE, FFS,
# firmware volume, CMOS dump, names and map files, dependency expressions as
# text. Included by CMakeLists.txt; the libraries' source lists are the main
# build's own.
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)

include(${PT_ROOT}/tools/common/sources.cmake)
include(${PT_ROOT}/tools/image/sources.cmake)
include(${PT_ROOT}/tools/trail/sources.cmake)

# The engine (status names) and the fingerprint rule, native.
pt_fuzz_objects(fz_print64 64 FREESTANDING ${PRINT_SOURCES})
pt_fuzz_objects(fz_fingerprint64 64 FREESTANDING ${FINGERPRINT_SOURCES})
pt_fuzz_objects(fz_tools64 64 HOSTED ${PT_COMMON_SOURCES} ${PT_IMAGE_SOURCES} ${PT_TRAILREAD_SOURCES})
target_link_libraries(fz_tools64 PUBLIC fmt::fmt nlohmann_json::nlohmann_json fz_fingerprint64
                      fz_print64 PkgConfig::LZMA)

foreach(target pe32 te ffs fv cmos_dump names_file map_file depex_text)
  pt_fuzzer(fuzz_${target} 64 ${target}.cpp LIBS fz_tools64)
endforeach()

# What a dispatching run reads of its input: the layout and the dependency
# expressions (the emulator's files that need neither Unicorn nor Capstone).
pt_fuzz_objects(fz_dispatch64 64 HOSTED
  ${PT_ROOT}/tools/emulate/depex.cpp ${PT_ROOT}/tools/emulate/dispatcher.cpp
  ${PT_ROOT}/tools/emulate/flash_layout.cpp ${PT_ROOT}/tools/emulate/peim_image.cpp)
target_link_libraries(fz_dispatch64 PUBLIC fz_tools64)
pt_fuzzer(fuzz_dispatch_volume 64 dispatch_volume.cpp LIBS fz_dispatch64)
