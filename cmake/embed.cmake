# cmake -DIN=file -DOUT=file.cpp -DNAME=ns::symbol -P embed.cmake
# Writes a C++ source that defines `std::string_view symbol` holding the
# bytes of IN, so that a file kept beside the code is compiled into the binary.
file(READ "${IN}" _hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
string(REGEX MATCH "^(.*)::([^:]+)$" _m "${NAME}")
set(_ns "${CMAKE_MATCH_1}")
set(_sym "${CMAKE_MATCH_2}")
string(LENGTH "${_hex}" _hexlen)
math(EXPR _len "${_hexlen} / 2")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace ${_ns} {\n\nnamespace {\nconstexpr char kBytes[] = {\n    ${_bytes}'\\0'};\n}  // namespace\n\nextern const std::string_view ${_sym};\nconst std::string_view ${_sym}(kBytes, ${_len});\n\n}  // namespace ${_ns}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
