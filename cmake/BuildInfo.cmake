# Run as a script at every build (cmake -P): writes the version and the git
# commit of the source tree into a C++ file, touching it only when they
# change, so `pulsetrail --version` names the commit it was built from
# without rebuilding anything when nothing changed.
#   -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=...
find_package(Git QUIET)
set(commit "unknown")
if(GIT_FOUND AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed)
    set(commit ${head})
    # Uncommitted changes to tracked files make the build differ from the commit.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} diff-index --quiet HEAD --
                    RESULT_VARIABLE dirty ERROR_QUIET)
    if(dirty)
      set(commit "${commit}-modified")
    endif()
  endif()
endif()
set(text "// Written by cmake/BuildInfo.cmake at build time.
#include \"tools/common/build_info.h\"

namespace pulsetrail {

std::string_view BuildVersion() { return \"${VERSION}\"; }
std::string_view BuildCommit() { return \"${commit}\"; }

}  // namespace pulsetrail
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
