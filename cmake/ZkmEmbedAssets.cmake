# Files compiled into a program as constant byte arrays, so that it needs no
# file beside it. One function makes every array (zkm_byte_array); two build
# steps use it:
#
# zkm_embed_files(<target> SOURCE <file name> FILES <file> ... SYMBOLS <name> ... [SIZES <bytes> ...]
#                 [WHAT <text>])
#
#   Defines `extern const uint8_t <name>[<bytes>]` for each file, in a
#   source <file name> generated into <target>. With SIZES each file must be
#   exactly that long; WHAT names the files in the build's errors. Declare the
#   arrays where they are used.
#
# zkm_embed_assets(<target> FUNCTION <qualified name> BASE_DIR <dir> FILES <file> ...)
#
#   Web assets (HTML, CSS, JavaScript, SVG, ...). The generated source defines
#       std::span<const zkmweb::Asset> <qualified name>();
#   listing every file with its URL path ("/" + the path below BASE_DIR) and
#   its content type (from the extension; an unknown extension is an error).
#   Declare that function in a header of the target's own. Needs the zkm_web
#   library (tools/web/server.h) for the Asset type.
#
# The same file run as a script (-P) writes the sources, at build time:
#   cmake -DMODE=files -DOUT=<source> -DFILES=<a|b|...> -DSYMBOLS=<a|b|...> [-DSIZES=<a|b|...>] [-DWHAT=<text>]
#         -P ZkmEmbedAssets.cmake
#   cmake -DMODE=assets -DOUT=<source> -DFUNCTION=<name> -DBASE_DIR=<dir> -DFILES=<a|b|...> -P ZkmEmbedAssets.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.20)  # run as a script, before the functions below are defined
endif()
set(ZKM_EMBED_ASSETS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# zkm_byte_array(<out var> <path> <symbol> [SIZE <bytes>] [WHAT <text>])
# Sets <out var> to the C++ definition `const uint8_t <symbol>[<bytes>] = {...};`
# of the file's bytes, sixteen to a line. Fails when the file is missing,
# empty, or not SIZE bytes long.
function(zkm_byte_array out path symbol)
  cmake_parse_arguments(A "" "SIZE;WHAT" "" ${ARGN})
  if(NOT A_WHAT)
    set(A_WHAT "embedded file")
  endif()
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${A_WHAT} missing: ${path}")
  endif()
  file(SIZE "${path}" size)
  if(NOT "${A_SIZE}" STREQUAL "" AND NOT size EQUAL A_SIZE)
    message(FATAL_ERROR "${path} is ${size} bytes; the ${A_WHAT} must be exactly ${A_SIZE}")
  endif()
  if(size EQUAL 0)
    message(FATAL_ERROR "${A_WHAT} ${path} is empty")
  endif()
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  # CMake's expressions know no {n}: sixteen bytes spelled out.
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
                       hex "${hex}")
  set(${out} "const uint8_t ${symbol}[${size}] = {\n${hex}\n};\n" PARENT_SCOPE)
endfunction()

# Writes the text to the file only when it changes, so nothing rebuilds
# without need.
function(zkm_write_if_changed path text)
  file(WRITE "${path}.tmp" "${text}")
  file(COPY_FILE "${path}.tmp" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.tmp")
endfunction()

# The files, given relative to the folder `base`, made absolute.
function(zkm_absolute_paths out base)
  set(paths)
  foreach(f ${ARGN})
    get_filename_component(p "${f}" ABSOLUTE BASE_DIR "${base}")
    list(APPEND paths "${p}")
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# In a function that parsed its arguments with the prefix E: fails unless
# each of the named ones was given.
macro(_zkm_require function)
  foreach(_zkm_name ${ARGN})
    if(NOT E_${_zkm_name})
      message(FATAL_ERROR "${function}: ${_zkm_name} is required")
    endif()
  endforeach()
endmacro()

# Makes <out> in the build folder at build time, running this file as a
# script with the given -D settings (lists joined with "|"), and compiles it
# into <target>. The inputs make it again when they change.
function(_zkm_embed_step target out comment)
  cmake_parse_arguments(S "" "" "INPUTS;SETTINGS" ${ARGN})
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} ${S_SETTINGS} "-DOUT=${out}" -P "${ZKM_EMBED_ASSETS_SCRIPT}"
    DEPENDS ${S_INPUTS} "${ZKM_EMBED_ASSETS_SCRIPT}"
    COMMENT "${comment}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

function(zkm_embed_files target)
  cmake_parse_arguments(E "" "SOURCE;WHAT" "FILES;SYMBOLS;SIZES" ${ARGN})
  _zkm_require(zkm_embed_files SOURCE FILES SYMBOLS)
  list(LENGTH E_FILES files)
  list(LENGTH E_SYMBOLS symbols)
  list(LENGTH E_SIZES sizes)
  if(NOT files EQUAL symbols OR (E_SIZES AND NOT files EQUAL sizes))
    message(FATAL_ERROR "zkm_embed_files: one symbol (and one size, if any) per file")
  endif()
  if(NOT E_WHAT)
    set(E_WHAT "embedded file")
  endif()
  zkm_absolute_paths(paths "${CMAKE_CURRENT_SOURCE_DIR}" ${E_FILES})
  list(JOIN paths "|" file_arg)
  list(JOIN E_SYMBOLS "|" symbol_arg)
  list(JOIN E_SIZES "|" size_arg)
  _zkm_embed_step(${target} "${CMAKE_CURRENT_BINARY_DIR}/${E_SOURCE}" "Embedding ${E_WHAT}s for ${target}"
                  INPUTS ${paths}
                  SETTINGS -DMODE=files "-DFILES=${file_arg}" "-DSYMBOLS=${symbol_arg}" "-DSIZES=${size_arg}"
                           "-DWHAT=${E_WHAT}")
endfunction()

function(zkm_embed_assets target)
  cmake_parse_arguments(E "" "FUNCTION;BASE_DIR" "FILES" ${ARGN})
  _zkm_require(zkm_embed_assets FUNCTION BASE_DIR FILES)
  get_filename_component(base "${E_BASE_DIR}" ABSOLUTE)
  zkm_absolute_paths(paths "${base}" ${E_FILES})
  list(JOIN paths "|" file_arg)
  string(MAKE_C_IDENTIFIER "${E_FUNCTION}" stem)
  _zkm_embed_step(${target} "${CMAKE_CURRENT_BINARY_DIR}/${stem}_assets.cpp" "Embedding web assets for ${target}"
                  INPUTS ${paths}
                  SETTINGS -DMODE=assets "-DFUNCTION=${E_FUNCTION}" "-DBASE_DIR=${base}" "-DFILES=${file_arg}")
endfunction()

# ---- script mode: the generated sources -----------------------------------------

# The arrays of zkm_embed_files.
function(_zkm_write_files)
  string(REPLACE "|" ";" files "${FILES}")
  string(REPLACE "|" ";" symbols "${SYMBOLS}")
  string(REPLACE "|" ";" sizes "${SIZES}")
  set(text "// Generated by zkm_embed_files (cmake/ZkmEmbedAssets.cmake); do not edit.\n#include <cstdint>\n\n")
  list(LENGTH files count)
  if(count EQUAL 0)
    message(FATAL_ERROR "ZkmEmbedAssets.cmake: no FILES to embed")
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET files ${i} path)
    list(GET symbols ${i} symbol)
    set(size_arg)
    if(sizes)
      list(GET sizes ${i} size)
      set(size_arg SIZE ${size})
    endif()
    zkm_byte_array(array "${path}" ${symbol} ${size_arg} WHAT "${WHAT}")
    string(APPEND text "extern ${array}\n")
  endforeach()
  zkm_write_if_changed("${OUT}" "${text}")
endfunction()

# The arrays and the asset table of zkm_embed_assets.
function(_zkm_write_assets)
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
  string(REPLACE "|" ";" files "${FILES}")
  set(text "// Generated from the web assets; do not edit.\n#include <cstdint>\n#include <span>\n\n")
  string(APPEND text "#include \"tools/web/server.h\"\n\nnamespace {\n\n")
  set(table "")
  set(i 0)
  foreach(path ${files})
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
    zkm_byte_array(array "${path}" kAsset${i} WHAT "web asset")
    string(APPEND text "${array}\n")
    string(APPEND table "    {\"/${rel}\", \"${type}\", kAsset${i}, sizeof kAsset${i}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND text "const zkmweb::Asset kAssets[] = {\n${table}};\n\n}  // namespace\n\n")
  if(ns)
    string(APPEND text "namespace ${ns} {\n\nstd::span<const zkmweb::Asset> ${fn}() { return kAssets; }\n\n}  // namespace ${ns}\n")
  else()
    string(APPEND text "std::span<const zkmweb::Asset> ${fn}() { return kAssets; }\n")
  endif()
  zkm_write_if_changed("${OUT}" "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND OUT)
  if(MODE STREQUAL "files")
    _zkm_write_files()
  elseif(MODE STREQUAL "assets")
    _zkm_write_assets()
  else()
    message(FATAL_ERROR "ZkmEmbedAssets.cmake: MODE is files or assets, not \"${MODE}\"")
  endif()
endif()
