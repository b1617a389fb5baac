# The build's embedding of files as byte arrays (cmake/ZkmEmbedAssets.cmake),
# run as the build runs it: the bytes come out as they are in the file, a
# Download Agent block of the wrong size or a missing one stops the build
# naming the file, and web assets get their path and content type.
#   cmake -DSCRIPT=<ZkmEmbedAssets.cmake> -DWORK=<empty folder> -P embed_test.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/page")

# Fails the test (after the other checks) unless `haystack` holds `needle`.
function(expect_in haystack needle what)
  string(FIND "${haystack}" "${needle}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "embed: ${what}: no\n  ${needle}\nin\n  ${haystack}")
  endif()
endfunction()
function(expect_ok value what)
  if(NOT value)
    message(SEND_ERROR "embed: ${what}: failed")
  endif()
endfunction()
function(expect_failure value what)
  if(value)
    message(SEND_ERROR "embed: ${what}: did not fail")
  endif()
endfunction()

# Runs the script; sets ok, output and text (the generated source) in the caller.
function(embed)
  file(REMOVE "${WORK}/out.cpp")
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} "-DOUT=${WORK}/out.cpp" -P "${SCRIPT}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "")
  if(EXISTS "${WORK}/out.cpp")
    file(READ "${WORK}/out.cpp" text)
  endif()
  if(rc EQUAL 0)
    set(ok TRUE PARENT_SCOPE)
  else()
    set(ok FALSE PARENT_SCOPE)
  endif()
  string(REGEX REPLACE "[ \n]+" " " err "${err}")  # CMake wraps its messages
  set(output "${err}" PARENT_SCOPE)
  set(text "${text}" PARENT_SCOPE)
endfunction()

# 17 bytes: a line of sixteen, then one.
string(ASCII 65 66 67 68 69 70 71 72 73 74 75 76 77 78 79 80 10 block)
file(WRITE "${WORK}/block.bin" "${block}")
embed(-DMODE=files "-DFILES=${WORK}/block.bin" -DSYMBOLS=kBlock -DSIZES=17 "-DWHAT=Download Agent block")
expect_ok(${ok} "a block of its size")
expect_in("${text}"
          "extern const uint8_t kBlock[17] = {\n0x41,0x42,0x43,0x44,0x45,0x46,0x47,0x48,0x49,0x4a,0x4b,0x4c,0x4d,0x4e,0x4f,0x50,\n0x0a,\n};"
          "the block's bytes as they are in the file, sixteen to a line")

embed(-DMODE=files "-DFILES=${WORK}/block.bin" -DSYMBOLS=kBlock -DSIZES=18 "-DWHAT=Download Agent block")
expect_failure(${ok} "a block of another size")
expect_in("${output}" "${WORK}/block.bin is 17 bytes; the Download Agent block must be exactly 18"
          "the size failure names the file and both sizes")

embed(-DMODE=files "-DFILES=${WORK}/none.bin" -DSYMBOLS=kBlock -DSIZES=17 "-DWHAT=Download Agent block")
expect_failure(${ok} "a missing block")
expect_in("${output}" "Download Agent block missing: ${WORK}/none.bin" "the missing block is named")

# Web assets: the URL path below the base folder and the type from the extension.
file(WRITE "${WORK}/page/index.html" "<p>\n")
file(WRITE "${WORK}/page/icon.svg" "<svg/>")
embed(-DMODE=assets -DFUNCTION=page::Assets "-DBASE_DIR=${WORK}" "-DFILES=${WORK}/page/index.html|${WORK}/page/icon.svg")
expect_ok(${ok} "web assets")
foreach(expected "const uint8_t kAsset0[4] = {\n0x3c,0x70,0x3e,0x0a,\n};"
                 "{\"/page/index.html\", \"text/html; charset=utf-8\", kAsset0, sizeof kAsset0}"
                 "{\"/page/icon.svg\", \"image/svg+xml\", kAsset1, sizeof kAsset1}"
                 "namespace page {\n\nstd::span<const zkmweb::Asset> Assets() { return kAssets; }")
  expect_in("${text}" "${expected}" "the asset source")
endforeach()

file(WRITE "${WORK}/page/data.bin" "x")
file(WRITE "${WORK}/page/empty.css" "")
foreach(bad data.bin empty.css)
  embed(-DMODE=assets -DFUNCTION=page::Assets "-DBASE_DIR=${WORK}" "-DFILES=${WORK}/page/${bad}")
  expect_failure(${ok} "the asset ${bad} (unknown type, empty)")
endforeach()
