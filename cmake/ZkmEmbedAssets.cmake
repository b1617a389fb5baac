# zkm_embed_assets(<target> FUNCTION <qualified name> BASE_DIR <dir> FILES <file> ...)
#
# Compiles web assets (HTML, CSS, JavaScript, SVG, ...) into <target> as
# constant arrays, so a program serves its pages without any file beside it.
# The generated source defines
#     std::span<const zkmweb::Asset> <qualified name>();
# listing every file with its URL path ("/" + the path below BASE_DIR) and its
# content type (from the extension; an unknown extension is an error).
# Declare that function in a header of the target's own. Needs the zkm_web
# library (tools/web/server.h) for the Asset type.
#
# The same file run as a script (-P) writes the source:
#   cmake -DOUT=<source> -DFUNCTION=<name> -DBASE_DIR=<dir> -DFILES=<a|b|...> -P ZkmEmbedAssets.cmake

set(ZKM_EMBED_ASSETS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(zkm_embed_assets target)
  cmake_parse_arguments(E "" "FUNCTION;BASE_DIR" "FILES" ${ARGN})
  if(NOT E_FUNCTION OR NOT E_BASE_DIR OR NOT E_FILES)
    message(FATAL_ERROR "zkm_embed_assets: FUNCTION, BASE_DIR and FILES are required")
  endif()
  get_filename_component(base "${E_BASE_DIR}" ABSOLUTE)
  set(paths)
  foreach(f ${E_FILES})
    get_filename_component(p "${f}" ABSOLUTE BASE_DIR "${base}")
    list(APPEND paths "${p}")
  endforeach()
  string(MAKE_C_IDENTIFIER "${E_FUNCTION}" stem)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${stem}_assets.cpp")
  string(REPLACE ";" "|" file_arg "${paths}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DFUNCTION=${E_FUNCTION}" "-DBASE_DIR=${base}" "-DFILES=${file_arg}"
            -P "${ZKM_EMBED_ASSETS_SCRIPT}"
    DEPENDS ${paths} "${ZKM_EMBED_ASSETS_SCRIPT}"
    COMMENT "Embedding web assets for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND OUT)
  cmake_policy(VERSION 3.20)
  # Text types are served as UTF-8.
  set(types .html=text/html .css=text/css .js=text/javascript .json=application/json .txt=text/plain
            .svg=image/svg+xml .png=image/png .ico=image/x-icon .woff2=font/woff2)
  set(text_types .html .css .js .json .txt)
  string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
  if(CMAKE_MATCH_1)
    set(ns "${CMAKE_MATCH_1}")
    set(fn "${CMAKE_MATCH_2}")
  else()
    set(ns "")
    set(fn "${FUNCTION}")
  endif()
  string(REPLACE "|" ";" FILES "${FILES}")
  set(text "// Generated from the web assets; do not edit.\n#include <span>\n\n#include \"tools/web/server.h\"\n\nnamespace {\n\n")
  set(table "")
  set(i 0)
  foreach(path ${FILES})
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "web asset missing: ${path}")
    endif()
    get_filename_component(ext "${path}" LAST_EXT)
    string(TOLOWER "${ext}" ext)
    set(type "")
    foreach(pair ${types})
      string(REPLACE "=" ";" kv "${pair}")
      list(GET kv 0 k)
      list(GET kv 1 v)
      if(k STREQUAL ext)
        set(type "${v}")
        if(ext IN_LIST text_types)
          string(APPEND type "; charset=utf-8")
        endif()
      endif()
    endforeach()
    if(NOT type)
      message(FATAL_ERROR "web asset ${path}: no content type known for \"${ext}\"")
    endif()
    file(RELATIVE_PATH rel "${BASE_DIR}" "${path}")
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    if(hexlen EQUAL 0)
      message(FATAL_ERROR "web asset ${path} is empty")
    endif()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n" hex "${hex}")
    string(APPEND text "const unsigned char kAsset${i}[] = {\n${hex}\n};\n\n")
    string(APPEND table "    {\"/${rel}\", \"${type}\", kAsset${i}, sizeof kAsset${i}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND text "const zkmweb::Asset kAssets[] = {\n${table}};\n\n}  // namespace\n\n")
  if(ns)
    string(APPEND text "namespace ${ns} {\n\nstd::span<const zkmweb::Asset> ${fn}() { return kAssets; }\n\n}  // namespace ${ns}\n")
  else()
    string(APPEND text "std::span<const zkmweb::Asset> ${fn}() { return kAssets; }\n")
  endif()
  file(WRITE "${OUT}.tmp" "${text}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
endif()
