# Native fuzz targets for the parsers of the host tools: PE32, TE, FFS,
# firmware volume and CMOS dump. Included by CMakeLists.txt.
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

file(GLOB PT_IMAGE_SOURCES CONFIGURE_DEPENDS ${PT_ROOT}/tools/image/*.cpp)
list(FILTER PT_IMAGE_SOURCES EXCLUDE REGEX "_command\\.cpp$")
set(PT_TRAILREAD_SOURCES
    ${PT_ROOT}/tools/trail/decode.cpp ${PT_ROOT}/tools/trail/trail_text.cpp
    ${PT_ROOT}/tools/trail/trail_json.cpp ${PT_ROOT}/tools/trail/names.cpp)

pt_fuzz_objects(fz_fingerprint64 64 FREESTANDING ${PT_ROOT}/trail/fingerprint.cpp)
pt_fuzz_objects(fz_tools64 64 HOSTED ${PT_IMAGE_SOURCES} ${PT_TRAILREAD_SOURCES}
                ${PT_ROOT}/tools/common/file_io.cpp)
target_link_libraries(fz_tools64 PUBLIC fmt::fmt nlohmann_json::nlohmann_json fz_fingerprint64)

foreach(target pe32 te ffs fv cmos_dump names_file map_file)
  pt_fuzzer(fuzz_${target} 64 ${target}.cpp LIBS fz_tools64)
endforeach()
