# Writes a C++ source that carries every file below SOURCE_DIR as a string
# literal, plus a gzip form for text-like files. Run with
#   cmake -DSOURCE_DIR=<dir> -DOUTPUT=<file.cpp> -P embed.cmake
# The output is rewritten only when the input files changed, so a rebuild of
# the page that produced the same bytes does not recompile the program.
cmake_minimum_required(VERSION 3.25)

if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "embed: ${SOURCE_DIR} is not a directory")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
list(SORT files)

set(signature "")
foreach(rel IN LISTS files)
  file(SHA256 "${SOURCE_DIR}/${rel}" sum)
  string(APPEND signature "${rel}:${sum};")
endforeach()
string(SHA256 signature "${SOURCE_DIR}|${signature}")
set(marker "// embed-signature: ${signature}")

if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" first LIMIT_COUNT 1)
  if(first STREQUAL marker)
    return()
  endif()
endif()

get_filename_component(outdir "${OUTPUT}" DIRECTORY)
set(workdir "${outdir}/embed.tmp")
file(REMOVE_RECURSE "${workdir}")
file(MAKE_DIRECTORY "${workdir}")

# Every byte as a \xNN escape: no escape can swallow the character after it.
function(to_literal path out)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" lit "${hex}")
  set(${out} "\"${lit}\"" PARENT_SCOPE)
endfunction()

set(compressible html htm js mjs css json map svg txt xml wasm ico)
set(body "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  to_literal("${SOURCE_DIR}/${rel}" data)
  string(APPEND body "const char d${i}[] = ${data};\n")
  set(gz "std::string_view()")
  get_filename_component(ext "${rel}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  string(REGEX REPLACE "^\\." "" ext "${ext}")
  file(SIZE "${SOURCE_DIR}/${rel}" rawsize)
  if(ext IN_LIST compressible AND rawsize GREATER 256)
    # ARCHIVE_CREATE archives relative to the working directory's view of PATHS;
    # copy first so the stored name carries no build path.
    file(COPY_FILE "${SOURCE_DIR}/${rel}" "${workdir}/f${i}")
    file(ARCHIVE_CREATE OUTPUT "${workdir}/f${i}.gz" PATHS "${workdir}/f${i}"
         FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
    file(SIZE "${workdir}/f${i}.gz" gzsize)
    math(EXPR limit "${rawsize} * 9 / 10")
    if(gzsize LESS limit)
      to_literal("${workdir}/f${i}.gz" zdata)
      string(APPEND body "const char g${i}[] = ${zdata};\n")
      set(gz "std::string_view(g${i}, sizeof(g${i}) - 1)")
    endif()
  endif()
  string(APPEND table "    {\"${rel}\", std::string_view(d${i}, sizeof(d${i}) - 1), ${gz}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "${marker}
// Generated from ${SOURCE_DIR}; do not edit.
#include \"shell/embedded_files.hpp\"

namespace quillot::shell {
namespace {
${body}
const EmbeddedFile kFiles[] = {
${table}    {std::string_view(), std::string_view(), std::string_view()},
};
}  // namespace

std::span<const EmbeddedFile> EmbeddedFiles() { return {kFiles, ${i}}; }

}  // namespace quillot::shell
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE_RECURSE "${workdir}")
