# `emulate --dispatch --coverage` on the test volume: the text report names
# each module's functions with the calls into them; the lcov tracefile holds
# source lines, branches and functions of the modules' debug files, a
# function never entered shows 0, and Debian's genhtml renders it with the
# source beside the counts. On the memory volume, what the modules shadowed
# into permanent memory ran there is counted at their own source lines, and
# genhtml takes that tracefile too.
# cmake -DPT=pulsetrail -DIMAGE=peims.fv -DMEMORY_IMAGE=peims-memory.fv -DSRC=source-dir
#       -DBUILD=build-dir -DGENHTML=genhtml -DOUT=file
#       -P coverage_check.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE ${OUT} ${OUT}.info)
file(REMOVE_RECURSE ${OUT}-html)
execute_process(COMMAND ${PT} emulate --image ${IMAGE} --dispatch --port 0x80=post --port 0x3F8=uart
                        --coverage ${OUT}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the run ended with ${status}")
endif()
file(READ ${OUT} text)
file(READ ${OUT}.info lcov)
foreach(module hello producer consumer PulseTrail)
  if(NOT text MATCHES "${module}: [0-9]+ of [0-9]+ functions entered, [0-9]+ of [0-9]+ instructions executed, [0-9]+ of [0-9]+ source lines")
    message(FATAL_ERROR "the text report has no summary line for ${module}:\n${text}")
  endif()
endforeach()

# The record of one source file in the tracefile.
function(record source out)
  string(FIND "${lcov}" "SF:${SRC}/${source}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "the tracefile has no record for ${SRC}/${source}:\n${lcov}")
  endif()
  string(SUBSTRING "${lcov}" ${start} -1 rest)
  string(FIND "${rest}" "end_of_record" end)
  string(SUBSTRING "${rest}" 0 ${end} rest)
  set(${out} "${rest}" PARENT_SCOPE)
endfunction()

# Each module's entry was called once; consumer's PPI call ran producer's
# Answer once.
record(tests/peims/hello.cpp hello)
if(NOT hello MATCHES "\nFN:[0-9]+,_ModuleEntryPoint\n" OR NOT hello MATCHES "\nFNDA:1,_ModuleEntryPoint\n")
  message(FATAL_ERROR "hello's entry point is not counted as called once:\n${hello}")
endif()
record(tests/peims/producer.cpp producer)
if(NOT producer MATCHES "\nFNDA:1,[^\n]*Answer\n")
  message(FATAL_ERROR "producer's PPI function is not counted as called once:\n${producer}")
endif()
# Lines with their counts, and branches where the code has conditional
# jumps; the channel's line that checks for entry markers ran.
record(trail/boot_trail.cpp trail)
foreach(want "\nDA:[0-9]+,[1-9][0-9]*\n" "\nDA:[0-9]+,0\n" "\nLF:[1-9][0-9]*\nLH:[1-9][0-9]*\n"
             "\nBRDA:[0-9]+,[0-9]+,[01],[0-9]+\n" "\nBRF:[1-9][0-9]*\nBRH:[0-9]+\n")
  if(NOT trail MATCHES "${want}")
    message(FATAL_ERROR "boot_trail.cpp's record lacks ${want}:\n${trail}")
  endif()
endforeach()
# A function whose code never ran is not entered: 0 calls in the text and
# FNDA:0 in the tracefile (the run writes no digits, so Digits32 never runs).
if(NOT text MATCHES "\n +- +0/[0-9]+ +0 +0x[0-9A-F]+\\+[0-9]+ +Digits32  \\([^\n]*/print/number.cpp:[0-9]+\\)\n")
  message(FATAL_ERROR "Digits32 is not listed as never entered:\n${text}")
endif()
record(print/number.cpp number)
if(NOT number MATCHES "\nFNDA:0,Digits32\n")
  message(FATAL_ERROR "Digits32, never entered, is not FNDA:0:\n${number}")
endif()
# No data among the functions: the trail's slot map and the engine's texts.
if(lcov MATCHES "TRAIL_SLOT_MAP|TEXT_TABLE|PD Reset" OR text MATCHES "TRAIL_SLOT_MAP|TEXT_TABLE|PD Reset")
  message(FATAL_ERROR "data counted as functions:\n${text}")
endif()

# Debian's genhtml renders it, from the build folder, with the source.
execute_process(COMMAND ${GENHTML} --branch-coverage ${OUT}.info -o ${OUT}-html
                WORKING_DIRECTORY ${BUILD}
                RESULT_VARIABLE status OUTPUT_VARIABLE rendered ERROR_VARIABLE rendered)
if(NOT status EQUAL 0 OR NOT rendered MATCHES "lines\\.\\.\\.\\.\\.\\.: [0-9.]+% \\([0-9]+ of [0-9]+ lines\\)")
  message(FATAL_ERROR "genhtml did not render the tracefile (${status}):\n${rendered}")
endif()
# genhtml counts from the records themselves (FNDA, DA, BRDA); the
# tracefile's own summaries must add up to the same figures.
foreach(kind "functions:FNH:FNF" "lines:LH:LF" "branches:BRH:BRF")
  string(REPLACE ":" ";" kind "${kind}")
  list(GET kind 0 what)
  list(GET kind 1 hit_key)
  list(GET kind 2 found_key)
  foreach(key ${hit_key} ${found_key})
    set(sum_${key} 0)
    string(REGEX MATCHALL "\n${key}:[0-9]+" values "\n${lcov}")
    foreach(value ${values})
      string(REGEX REPLACE ".*:" "" value "${value}")
      math(EXPR sum_${key} "${sum_${key}} + ${value}")
    endforeach()
  endforeach()
  if(NOT rendered MATCHES "${what}\\.+: [0-9.]+% \\(${sum_${hit_key}} of ${sum_${found_key}} ${what}\\)")
    message(FATAL_ERROR "the tracefile's ${hit_key}/${found_key} add up to ${sum_${hit_key}} of "
                        "${sum_${found_key}}, genhtml reads otherwise:\n${rendered}")
  endif()
endforeach()
file(GLOB_RECURSE page ${OUT}-html/*boot_trail.cpp.gcov.html)
if(NOT page)
  message(FATAL_ERROR "genhtml wrote no page for boot_trail.cpp:\n${rendered}")
endif()
file(READ ${page} html)
if(NOT html MATCHES "FindEntryMarkers\\(Text, Length\\)")
  message(FATAL_ERROR "the page of boot_trail.cpp does not show its source")
endif()

# The memory volume: shadowed (TE) and shadowed32 (PE32, the same source)
# each run in place, then from a copy. The copies' runs count at
# shadowed.cpp's lines: the entry called four times, and the line only the
# second runs reach (Runs = 2) run.
set(OUT ${OUT}-memory)
file(REMOVE ${OUT} ${OUT}.info)
file(REMOVE_RECURSE ${OUT}-html)
execute_process(COMMAND ${PT} emulate --image ${MEMORY_IMAGE} --dispatch --port 0x80=post
                        --port 0x3F8=uart --coverage ${OUT}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the run of the memory volume ended with ${status}")
endif()
file(READ ${OUT} text)
file(READ ${OUT}.info lcov)
foreach(module shadowed shadowed32)
  if(NOT text MATCHES "(^|\n)${module}: [^\n]* source lines, with its copy at 0x[0-9A-F]+-0x[0-9A-F]+\n")
    message(FATAL_ERROR "the text report does not say ${module}'s copy is counted with it:\n${text}")
  endif()
endforeach()
file(STRINGS ${SRC}/tests/peims/shadowed.cpp lines)
list(FIND lines "  Runs = 2;" again)
if(again EQUAL -1)
  message(FATAL_ERROR "the line only the second run reaches is not in shadowed.cpp")
endif()
math(EXPR again "${again} + 1")
record(tests/peims/shadowed.cpp shadowed)
if(NOT shadowed MATCHES "\nFNDA:4,_ModuleEntryPoint\n" OR NOT shadowed MATCHES "\nDA:${again},2\n")
  message(FATAL_ERROR "the copies' runs are not counted at shadowed.cpp (entry four times, line "
                      "${again} twice):\n${shadowed}")
endif()
execute_process(COMMAND ${GENHTML} --branch-coverage ${OUT}.info -o ${OUT}-html
                WORKING_DIRECTORY ${BUILD}
                RESULT_VARIABLE status OUTPUT_VARIABLE rendered ERROR_VARIABLE rendered)
if(NOT status EQUAL 0 OR NOT EXISTS ${OUT}-html/index.html)
  message(FATAL_ERROR "genhtml did not render the memory volume's tracefile (${status}):\n${rendered}")
endif()
message(STATUS "coverage: calls per function, source lines and branches, rendered by genhtml; "
               "shadowed copies counted at their source")
