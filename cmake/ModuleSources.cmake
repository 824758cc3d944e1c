# The module's sources, grouped as the image and the host builds need them.
# Included by the main build and by the fuzz project (fuzz/targets), so the
# lists are kept here once.
get_filename_component(PT_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(GLOB MODULE_SOURCES CONFIGURE_DEPENDS ${PT_SOURCE_ROOT}/module/*.cpp)
file(GLOB TRAIL_SOURCES CONFIGURE_DEPENDS ${PT_SOURCE_ROOT}/trail/*.cpp)
file(GLOB PRINT_SOURCES CONFIGURE_DEPENDS ${PT_SOURCE_ROOT}/print/*.cpp)
# Device drivers over the platform interface: built with the module on
# either backend.
set(PLATFORM_DRIVER_SOURCES ${PT_SOURCE_ROOT}/platform/cmos.cpp)
set(PLATFORM_HARDWARE_SOURCES ${PT_SOURCE_ROOT}/platform/hardware.cpp)
# The host device model, and the simulated backend the IA-32 host tests link
# in place of platform/hardware.cpp.
set(SIM_MODEL_SOURCES ${PT_SOURCE_ROOT}/sim/access.cpp ${PT_SOURCE_ROOT}/sim/cmos.cpp
                      ${PT_SOURCE_ROOT}/sim/devices.cpp)
set(SIM_BACKEND_SOURCES ${PT_SOURCE_ROOT}/sim/simulated.cpp)
# The fingerprint rule of the debug channel, built natively for the trail
# reader so that it computes fingerprints with the very code the module runs.
set(FINGERPRINT_SOURCES ${PT_SOURCE_ROOT}/trail/fingerprint.cpp)
