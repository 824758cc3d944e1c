# Sources of pt_trailread, kept once for the main build and the fuzz project.
set(PT_TRAILREAD_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/decode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trail_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trail_json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/names.cpp
    ${CMAKE_CURRENT_LIST_DIR}/volume_names.cpp
    ${CMAKE_CURRENT_LIST_DIR}/live.cpp)
