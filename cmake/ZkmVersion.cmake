# The build's version header, generated/zkm_version.h: the project version and
# the git revision of the sources. It is rewritten on every build, but only
# when its text changes, so an unchanged revision rebuilds nothing.
set(ZKM_VERSION_HEADER ${PROJECT_BINARY_DIR}/generated/zkm_version.h)
add_custom_target(zkm_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${ZKM_VERSION_HEADER}
          -DVERSION=${PROJECT_VERSION} -DREVISION=${ZKM_GIT_REVISION}
          -P ${PROJECT_SOURCE_DIR}/cmake/WriteVersionHeader.cmake
  BYPRODUCTS ${ZKM_VERSION_HEADER}
  COMMENT "" VERBATIM)
