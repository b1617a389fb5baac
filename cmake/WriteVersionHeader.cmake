# cmake -DSOURCE_DIR=... -DOUT=... -DVERSION=... [-DREVISION=...] -P WriteVersionHeader.cmake
#
# REVISION, when given, is used as it is (a source tree without git, e.g. one
# unpacked from an archive); otherwise git names the commit, "+dirty" marking
# uncommitted changes, and without git the revision is "unknown".
if(NOT REVISION)
  set(REVISION unknown)
  find_program(GIT_EXECUTABLE git)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND head)
      set(REVISION ${head})
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND changes)
        string(APPEND REVISION "+dirty")
      endif()
    endif()
  endif()
endif()
set(text "// Generated at build time; do not edit.\n#pragma once\n#define ZKM_VERSION \"${VERSION}\"\n#define ZKM_GIT_REVISION \"${REVISION}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
