# What a module linking the channel library relies on, read off the archive
# with llvm-nm:
#  - no writable data (data, BSS or common symbols): the library keeps no
#    state in memory, whatever module links it;
#  - every name a member refers to is defined by a member: no compiler
#    helper (64-bit division, stack checks) and no C library is needed;
#  - the entry points of the header are there with C linkage.
# cmake -DNM=llvm-nm -DLIBRARY=... -DEXPORTS="TrailDebugPrint;..." -P check_library.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} --format=posix ${LIBRARY} OUTPUT_VARIABLE listing
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(defined)
set(undefined)
set(faults)
foreach(line ${lines})
  # "NAME TYPE [VALUE [SIZE]]"; member headers end with ':' or ']:'.
  if(line MATCHES "^([^ ]+) ([A-Za-z?-]) ?")
    set(name ${CMAKE_MATCH_1})
    set(type ${CMAKE_MATCH_2})
    if(type STREQUAL "U")
      list(APPEND undefined ${name})
    elseif(type MATCHES "^[DdBbCGgSsVv]$")
      list(APPEND faults "writable data: ${name} (${type})")
      list(APPEND defined ${name})
    else()
      list(APPEND defined ${name})
    endif()
  endif()
endforeach()
foreach(name ${undefined})
  if(NOT name IN_LIST defined)
    list(APPEND faults "needs a name no member defines: ${name}")
  endif()
endforeach()
foreach(name ${EXPORTS})
  if(NOT name IN_LIST defined)
    list(APPEND faults "does not define ${name}")
  endif()
endforeach()
if(faults)
  list(REMOVE_DUPLICATES faults)
  string(REPLACE ";" "\n  " text "${faults}")
  message(FATAL_ERROR "${LIBRARY}:\n  ${text}")
endif()
message(STATUS "${LIBRARY}: no writable data, self-contained, exports ${EXPORTS}")
