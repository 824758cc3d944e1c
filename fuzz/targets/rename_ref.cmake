# Renames every symbol a static library defines with the prefix PtRef, so a
# second copy of the same code can be linked beside the first; the engine's
# entry FormatCore becomes PtRefFormatCore, which the harness declares.
#   cmake -DIN=lib.a -DOUT=lib_ref.a -DNM=nm -DOBJCOPY=objcopy -P rename_ref.cmake
execute_process(COMMAND ${NM} -g --defined-only ${IN} OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${listing}")
set(map "")
set(found OFF)
foreach(line IN LISTS lines)
  # "00000000 T _Z10FormatCorePvjjPKvPc": functions and data, not the weak
  # type descriptors the sanitizers emit (duplicates of those are allowed).
  if(line MATCHES "^[0-9a-fA-F]+ [TDRB] (.+)$")
    set(symbol ${CMAKE_MATCH_1})
    if(symbol MATCHES "^_Z10FormatCore")
      string(APPEND map "${symbol} PtRefFormatCore\n")
      set(found ON)
    else()
      string(APPEND map "${symbol} PtRef${symbol}\n")
    endif()
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "${IN} defines no FormatCore")
endif()
file(WRITE ${OUT}.symbols "${map}")
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUT}.symbols ${IN} ${OUT} COMMAND_ERROR_IS_FATAL ANY)
