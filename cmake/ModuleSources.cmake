# The module's sources, grouped as the image and the host builds need them.
# Included by the main build and by the fuzz project (fuzz/targets), so the
# lists are kept here once.
get_filename_component(PT_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(GLOB MODULE_SOURCES CONFIGURE_DEPENDS ${PT_SOURCE_ROOT}/module/*.cpp)
file(GLOB TRAIL_SOURCES CONFIGURE_DEPENDS ${PT_SOURCE_ROOT}/trail/*.cpp)
file(GLOB PRINT_SOURCES CONFIGURE_DEPENDS ${PT_SOURCE_ROOT}/print/*.cpp)
set(PLATFORM_HARDWARE_SOURCES ${PT_SOURCE_ROOT}/platform/hardware.cpp)
set(PLATFORM_SIMULATED_SOURCES ${PT_SOURCE_ROOT}/platform/simulated.cpp)
# The fingerprint rule of the debug channel, built natively for the trail
# reader so that it computes fingerprints with the very code the module runs.
set(FINGERPRINT_SOURCES ${PT_SOURCE_ROOT}/trail/fingerprint.cpp)
