# cmake -DDIR=builtin -DOUTPUT=file.cpp -P embed_playbooks.cmake
# Writes a C++ source holding every "*.yaml" file of DIR as bytes, with a lookup by file name
# for `tarnwick::deployment::BuiltinPlaybook`.
file(GLOB files RELATIVE "${DIR}" "${DIR}/*.yaml")
list(SORT files)
set(arrays "")
set(rows "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${DIR}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char file${i}[${size} + 1] = {\n${bytes}\n0};\n")
  string(APPEND rows "    {\"${f}\", std::string_view(reinterpret_cast<const char*>(file${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${DIR}; do not edit.\n"
  "#include <string_view>\n"
  "#include <utility>\n"
  "#include \"src/deployment/builtin.h\"\n"
  "namespace tarnwick::deployment {\n"
  "namespace {\n"
  "${arrays}"
  "const std::pair<std::string_view, std::string_view> kFiles[] = {\n${rows}};\n"
  "}  // namespace\n"
  "std::optional<std::string_view> BuiltinPlaybook(std::string_view name) {\n"
  "  for (const auto& [n, data] : kFiles)\n"
  "    if (n == name) return data;\n"
  "  return std::nullopt;\n"
  "}\n"
  "std::vector<std::string_view> BuiltinPlaybookNames() {\n"
  "  std::vector<std::string_view> out;\n"
  "  for (const auto& f : kFiles) out.push_back(f.first);\n"
  "  return out;\n"
  "}\n"
  "}  // namespace tarnwick::deployment\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
