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

# The names of symbols as people read them, undecorated by LLVM's demangler
# as in the main build: the layout's and the coverage's lookups share them.
find_library(PT_FUZZ_LLVM_DEMANGLE NAMES LLVMDemangle
             HINTS /usr/lib/llvm-14/lib /usr/lib/llvm-15/lib /usr/lib/llvm-16/lib REQUIRED)
find_path(PT_FUZZ_LLVM_INCLUDE llvm/Demangle/Demangle.h
          HINTS /usr/lib/llvm-14/include /usr/lib/llvm-15/include /usr/lib/llvm-16/include
          REQUIRED)
pt_fuzz_objects(fz_symbols64 64 HOSTED ${PT_ROOT}/tools/emulate/symbols.cpp)
target_include_directories(fz_symbols64 SYSTEM PRIVATE ${PT_FUZZ_LLVM_INCLUDE})
target_link_libraries(fz_symbols64 PUBLIC fz_tools64 ${PT_FUZZ_LLVM_DEMANGLE})

# What a dispatching run reads of its input: the layout and the dependency
# expressions (the emulator's files that need neither Unicorn nor Capstone).
pt_fuzz_objects(fz_dispatch64 64 HOSTED
  ${PT_ROOT}/tools/emulate/depex.cpp ${PT_ROOT}/tools/emulate/dispatcher.cpp
  ${PT_ROOT}/tools/emulate/flash_layout.cpp ${PT_ROOT}/tools/emulate/peim_image.cpp)
target_link_libraries(fz_dispatch64 PUBLIC fz_symbols64)
pt_fuzzer(fuzz_dispatch_volume 64 dispatch_volume.cpp LIBS fz_dispatch64)

# The flash edits on the images the input carries, the PEIMs they insert
# made by the tests' own PE builder.
pt_fuzz_objects(fz_board64 64 HOSTED UNTRACED ${PT_ROOT}/tools/image/tests/board_image.cpp)
target_link_libraries(fz_board64 PUBLIC fz_tools64)
# The harness compares every byte of the image before and after each edit;
# it counts edges but does not trace its own comparisons (a callback per
# byte compared), as the engine's harness does.
pt_fuzzer(fuzz_flash_edit 64 flash_edit.cpp LIBS fz_board64
          HARNESS_COVERAGE -fsanitize-coverage=inline-8bit-counters,pc-table)

# The live reader's files.
pt_fuzzer(fuzz_live_file 64 live_file.cpp LIBS fz_tools64)

# The emulator's parts that need no machine: the GDB packet layer and the
# PEI services over plain memory.
pt_fuzz_objects(fz_host_emulate64 64 HOSTED
  ${PT_ROOT}/tools/emulate/gdb_packet.cpp ${PT_ROOT}/tools/emulate/gdb_remote.cpp
  ${PT_ROOT}/tools/emulate/pei_services.cpp ${PT_ROOT}/tools/emulate/hob_list.cpp
  ${PT_ROOT}/tools/emulate/ppi_database.cpp)
target_link_libraries(fz_host_emulate64 PUBLIC fz_tools64)
# The packet harness reads the stream byte by byte, twice, and every reply
# again: as above, its own comparisons are not traced.
pt_fuzzer(fuzz_gdb_packet 64 gdb_packet.cpp LIBS fz_host_emulate64
          HARNESS_COVERAGE -fsanitize-coverage=inline-8bit-counters,pc-table)
pt_fuzzer(fuzz_pei_services 64 pei_services.cpp LIBS fz_host_emulate64)

# The coverage writers (text and lcov) with what their file needs to link:
# Capstone, elfutils' libdw and LLVM's demangler, as in the main build.
pkg_check_modules(CAPSTONE REQUIRED IMPORTED_TARGET capstone)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
pt_fuzz_objects(fz_coverage64 64 HOSTED
  ${PT_ROOT}/tools/emulate/coverage.cpp ${PT_ROOT}/tools/emulate/disasm.cpp
  ${PT_ROOT}/tools/emulate/debug_info.cpp)
target_link_libraries(fz_coverage64 PUBLIC fz_symbols64 PkgConfig::CAPSTONE PkgConfig::LIBDW)
pt_fuzzer(fuzz_lcov 64 lcov.cpp LIBS fz_coverage64)
