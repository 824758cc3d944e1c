# Freestanding compilation of the module's sources for host builds.
#   pt_module_library(<name> <32|64> <sources>...)
# 32 builds IA-32 objects (-m32), the product's architecture; 64 builds
# native objects for benchmarks and sanitizers.
set(PT_FREESTANDING_FLAGS
    -std=c++17 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-stack-protector
    -Wall -Wextra -Werror=return-type)

function(pt_module_library name bits)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PT_FREESTANDING_FLAGS})
  if(bits STREQUAL "32")
    target_compile_options(${name} PRIVATE -m32)
    target_link_options(${name} INTERFACE -m32)
  endif()
endfunction()

# Checks that the host compiler can build and link IA-32 programs.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -m32)
set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
check_cxx_source_compiles("#include <vector>\nint main(){std::vector<int> v(1);return v[0];}" PT_HAVE_M32)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT PT_HAVE_M32)
  message(FATAL_ERROR "The host compiler cannot build IA-32 programs (-m32). Install g++-multilib.")
endif()
