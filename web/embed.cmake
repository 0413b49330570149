# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=symbol -P embed.cmake
# Writes a C++ source defining `tarnwick::web::NAME` as a std::string_view over the file's bytes.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"web/embedded.h\"\n"
  "namespace tarnwick::web {\n"
  "namespace {\n"
  "const unsigned char data[${size} + 1] = {\n${bytes}\n0};\n"
  "}  // namespace\n"
  "const std::string_view ${NAME}(reinterpret_cast<const char*>(data), ${size});\n"
  "}  // namespace tarnwick::web\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
