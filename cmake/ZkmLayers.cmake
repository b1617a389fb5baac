# The library's layers, lowest first. A layer may use (include and link) only
# the layers below it; `include` (the host's headers) may be used by any.
#
#   base        little-endian helpers, image slots, trace lines
#   platform    the operating system
#   transport   bytes to and from the phone: serial line or TCP bridge
#   package     the firmware package, its catalogue and download slots
#   payload     the Download Agent blocks the library carries
#   protocol    Boot ROM stage, agent connection, bootloader/NFB writers, block commands
#   nand        FS image layout, block mapping table, FS writer (reaches the agent through the block commands)
#   download    the download sequence: agent connection, writers, FS images, watchdog
#   plugin      exports, jobs, engines, status reporting
#
# zkm_check_layers() fails the configuration when a library target links one
# of a layer above its own or of the same layer in another folder, or when
# the links form a cycle; tests/layers checks the includes the same way.
set(ZKM_LAYERS base platform transport package payload protocol nand download plugin)

# The folders a layer may not reach although they sit below it.
set(ZKM_LAYER_FORBIDDEN_nand transport)

function(zkm_layer_of target out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "/.*" "" top "${rel}")
  list(FIND ZKM_LAYERS "${top}" index)
  set(${out} ${index} PARENT_SCOPE)
  set(${out}_NAME ${top} PARENT_SCOPE)
endfunction()

function(zkm_check_layers)
  set(libraries)
  foreach(layer ${ZKM_LAYERS})
    get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/${layer} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND libraries ${targets})
  endforeach()
  foreach(target ${libraries})
    zkm_layer_of(${target} from)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    foreach(link ${links})
      if(NOT TARGET ${link} OR NOT link IN_LIST libraries)
        continue()
      endif()
      zkm_layer_of(${link} to)
      if(to GREATER_EQUAL from AND NOT from_NAME STREQUAL to_NAME)
        message(FATAL_ERROR "layers: ${target} (${from_NAME}) links ${link} (${to_NAME}), a layer not below it")
      endif()
      if(to_NAME IN_LIST ZKM_LAYER_FORBIDDEN_${from_NAME})
        message(FATAL_ERROR "layers: ${target} (${from_NAME}) links ${link}: ${from_NAME} may not use ${to_NAME}")
      endif()
    endforeach()
  endforeach()
  # Within one folder, links between its libraries must not form a cycle.
  foreach(target ${libraries})
    set(seen)
    set(queue ${target})
    while(queue)
      list(POP_FRONT queue current)
      get_target_property(links ${current} LINK_LIBRARIES)
      if(NOT links)
        continue()
      endif()
      foreach(link ${links})
        if(NOT link IN_LIST libraries OR link IN_LIST seen)
          continue()
        endif()
        if(link STREQUAL target)
          message(FATAL_ERROR "layers: ${target} reaches itself through its links (a cycle)")
        endif()
        list(APPEND seen ${link})
        list(APPEND queue ${link})
      endforeach()
    endwhile()
  endforeach()
endfunction()
