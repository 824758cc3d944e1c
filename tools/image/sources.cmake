# Sources of pt_image, kept once for the main build and the fuzz project.
set(PT_IMAGE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bytes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/te.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reloc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ffs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/known_guids.cpp
    ${CMAKE_CURRENT_LIST_DIR}/map_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/load.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pack.cpp
    ${CMAKE_CURRENT_LIST_DIR}/inspect.cpp)
