# Install layout (GNUInstallDirs) and the per-tool install rule.
#
#   zkm_install_tool(<target> "<one-line description>"
#                    [SUBCOMMANDS "<name> <one-line description>" ...])
#
# installs the tool into bin and, when help2man is there, a man page made
# from the tool's --help and --version at build time (and one per subcommand
# named): the options come from --help, the rest of the page (DESCRIPTION,
# FILES, EXIT STATUS, EXAMPLES, SEE ALSO) from packaging/man/<page>.h2m,
# written for people. A new tool calls it from its own CMakeLists.txt and
# adds its .h2m file.
include(GNUInstallDirs)

# System files whose place does not follow the prefix on Debian: for the
# prefix /usr (the package) they go where udev, systemd and the services read
# them (/lib/..., /etc, /var); for any other prefix they stay inside it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(zkm_system_lib_default /lib)
  set(ZKM_CONFIG_INSTALL_DIR /etc/zkm410)
  set(ZKM_CONFIG_DIR /etc/zkm410)
  set(ZKM_LOGROTATE_INSTALL_DIR /etc/logrotate.d)
  set(ZKM_LOGROTATE_DIR /etc/logrotate.d)
  set(ZKM_VAR_DIR /var)
  # Those places are absolute: a different prefix at install time would put
  # them on this machine's own system folders. DESTDIR (CPack's, or one's own)
  # keeps them inside a staging folder.
  install(CODE "
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      message(FATAL_ERROR \"This tree is configured for the prefix /usr, whose /etc, /lib/udev and \"
                          \"/lib/systemd files do not move with --prefix: install it with DESTDIR=<folder>, \"
                          \"or configure another tree with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX}\")
    endif()")
else()
  set(zkm_system_lib_default lib)
  set(ZKM_CONFIG_INSTALL_DIR ${CMAKE_INSTALL_SYSCONFDIR}/zkm410)
  set(ZKM_CONFIG_DIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/zkm410)
  set(ZKM_LOGROTATE_INSTALL_DIR ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d)
  set(ZKM_LOGROTATE_DIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d)
  set(ZKM_VAR_DIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LOCALSTATEDIR})
endif()
set(ZKM_UDEV_RULES_DIR ${zkm_system_lib_default}/udev/rules.d CACHE STRING "Where the udev rules go")
set(ZKM_SYSTEMD_UNIT_DIR ${zkm_system_lib_default}/systemd/system CACHE STRING "Where the systemd units go")
# What the services use at run time.
set(ZKM_STATE_DIR ${ZKM_VAR_DIR}/lib/zkm410)
set(ZKM_LOG_DIR ${ZKM_VAR_DIR}/log/zkm410)

find_program(ZKM_HELP2MAN help2man)
find_program(ZKM_GZIP gzip)
if(ZKM_HELP2MAN AND ZKM_GZIP AND NOT CMAKE_CROSSCOMPILING)
  set(zkm_man_default ON)
else()
  set(zkm_man_default OFF)
endif()
option(ZKM_MAN_PAGES "Generate the tools' man pages from their --help (needs help2man and gzip)" ${zkm_man_default})

function(zkm_install_tool target description)
  cmake_parse_arguments(T "" "" "SUBCOMMANDS" ${ARGN})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT ZKM_MAN_PAGES)
    return()
  endif()
  # One page for the tool and one for each subcommand with a --help of its own
  # (zkm-bridge learn-slots: zkm-bridge-learn-slots(1)).
  set(pages)
  foreach(sub "" ${T_SUBCOMMANDS})
    if(sub STREQUAL "")
      set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
      set(name ${description})
      set(ask)
    else()
      string(FIND "${sub}" " " blank)
      math(EXPR after "${blank} + 1")
      string(SUBSTRING "${sub}" ${after} -1 name)
      string(SUBSTRING "${sub}" 0 ${blank} sub)
      set(page ${PROJECT_BINARY_DIR}/man/${target}-${sub}.1)
      set(ask "--help-option=${sub} --help" "--version-option=${sub} --version")
    endif()
    get_filename_component(page_name ${page} NAME_WE)
    set(include ${PROJECT_SOURCE_DIR}/packaging/man/${page_name}.h2m)
    if(NOT EXISTS ${include})
      message(FATAL_ERROR "${page_name}(1) has no ${include}: its FILES, EXIT STATUS and EXAMPLES")
    endif()
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${ZKM_HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${name} ${ask}
              --include=${include} --output=${page} $<TARGET_FILE:${target}>
      COMMAND ${ZKM_GZIP} -9nf ${page}
      DEPENDS ${target} ${include}
      COMMENT "Man page ${page}" VERBATIM)
    list(APPEND pages ${page}.gz)
  endforeach()
  add_custom_target(${target}_man ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
