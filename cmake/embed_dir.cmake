# Compiles a folder of files into the program as one C++ source.
#
# kelb_embed_dir(TARGET DIR OUT) at configure time: globs DIR (hidden files
# and editor backups left out), so that a file added or removed there
# reconfigures at the next build, and adds OUT to TARGET, made again by this
# script whenever a file of DIR changes.
#
# The script itself (cmake -DDIR=... -DLIST=... -DOUT=... -P embed_dir.cmake)
# writes OUT: the bytes of each file through the assembler's .incbin, which
# costs the compiler nothing whatever their size, and a table of
# kelb::server::Asset entries sorted by path, each with its size, its
# Content-Type (assetType) and a strong ETag from the SHA-256 of the bytes.
# The ETag is also what makes the source text change with the bytes, so a
# compiler cache never serves an object of older files.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(KELB_EMBED_DIR_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  function(kelb_embed_dir target dir out)
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
    list(FILTER _files EXCLUDE REGEX "(^|/)\\.|~$")
    list(SORT _files)
    set(_abs)
    foreach(_f IN LISTS _files)
      if(_f MATCHES "[\"\\\\\n]")
        message(FATAL_ERROR "embed: ${dir}/${_f}: a quote or backslash in a file name")
      endif()
      list(APPEND _abs ${dir}/${_f})
    endforeach()
    set(_list ${out}.files)
    string(REPLACE ";" "\n" _content "${_files}")
    file(CONFIGURE OUTPUT ${_list} CONTENT "${_content}\n" @ONLY)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DLIST=${_list} -DOUT=${out} -P ${KELB_EMBED_DIR_SCRIPT}
      DEPENDS ${_list} ${_abs} ${KELB_EMBED_DIR_SCRIPT}
      COMMENT "Embedding ${dir}")
    # Every file's bytes reach the object through the assembler, which the
    # compiler's dependency list does not name.
    set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON OBJECT_DEPENDS "${_abs}")
    target_sources(${target} PRIVATE ${out})
  endfunction()
  return()
endif()

file(STRINGS "${LIST}" _files)
set(_asm "")
set(_decl "")
set(_rows "")
set(_i 0)
foreach(_f IN LISTS _files)
  set(_path "${DIR}/${_f}")
  file(SIZE "${_path}" _size)
  file(SHA256 "${_path}" _sum)
  string(SUBSTRING "${_sum}" 0 32 _tag)
  set(_sym "kelb_static_${_i}")
  string(APPEND _asm "    \"${_sym}:\\n\"\n    \"\\t.incbin \\\"${_path}\\\"\\n\"\n")
  string(APPEND _decl "KELB_EMBED_LOCAL extern const char ${_sym}[];\n")
  string(APPEND _rows "    {\"${_f}\", std::string_view(${_sym}, ${_size}), assetType(\"${_f}\"), \"\\\"${_tag}\\\"\"},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
if(_i EQUAL 0)
  set(_table "std::span<const Asset> embeddedAssets() {\n  return {};\n}\n")
else()
  set(_table "namespace {\nconstexpr Asset kEmbedded[] = {\n${_rows}};\n}  // namespace\n\nstd::span<const Asset> embeddedAssets() {\n  return kEmbedded;\n}\n")
endif()

file(WRITE "${OUT}.tmp" "// Generated from ${DIR} by cmake/embed_dir.cmake; do not edit.
#include <span>
#include <string_view>

#include \"server/dashboard/assets.hpp\"

#if defined(_WIN32)
#define KELB_EMBED_SECTION \"\\t.pushsection .rdata,\\\"dr\\\"\\n\"
#define KELB_EMBED_LOCAL
#else
#define KELB_EMBED_SECTION \"\\t.pushsection .rodata.kelb_static,\\\"a\\\",@progbits\\n\"
#define KELB_EMBED_LOCAL __attribute__((visibility(\"hidden\")))
#endif

__asm__(KELB_EMBED_SECTION
    \"\\t.balign 16\\n\"
${_asm}    \"\\t.popsection\\n\");

extern \"C\" {
${_decl}}

namespace kelb::server {

${_table}
}  // namespace kelb::server
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
