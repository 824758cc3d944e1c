# GoogleTest built from Debian's sources twice: gtest32 for the IA-32 tests of
# the module, gtest64 for the native tests of the host tools.
set(PT_GTEST_ROOT /usr/src/googletest/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${PT_GTEST_ROOT}/src/gtest-all.cc)
  message(FATAL_ERROR "GoogleTest sources not found under ${PT_GTEST_ROOT} (Debian package googletest)")
endif()
find_package(Threads REQUIRED)

foreach(bits 32 64)
  add_library(gtest${bits} STATIC ${PT_GTEST_ROOT}/src/gtest-all.cc ${PT_GTEST_ROOT}/src/gtest_main.cc)
  target_include_directories(gtest${bits} SYSTEM PUBLIC ${PT_GTEST_ROOT}/include)
  target_include_directories(gtest${bits} PRIVATE ${PT_GTEST_ROOT})
  target_link_libraries(gtest${bits} PUBLIC Threads::Threads)
  if(bits STREQUAL "32")
    target_compile_options(gtest${bits} PUBLIC -m32)
    target_link_options(gtest${bits} PUBLIC -m32)
  endif()
endforeach()

# pt_test(<name> <32|64> SOURCES ... LIBS ...): a GoogleTest program run by ctest.
include(GoogleTest)
function(pt_test name bits)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest${bits})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
