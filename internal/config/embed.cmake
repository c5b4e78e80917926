# Writes OUTPUT: a C++ map from "defaults/<name>" to the bytes of each file in FILES.
set(body "")
set(index 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "    static const unsigned char f${index}[] = {${bytes}0};\n")
  string(APPEND body "    files->emplace(\"defaults/${name}\", std::string(reinterpret_cast<const char*>(f${index}), ${size}));\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}" "// Generated from internal/config/defaults; do not edit.
#include <string>

#include \"modules/config/loader.h\"

namespace config {

const Filesystem& EmbeddedDefaults() {
  static const Filesystem* set = [] {
    auto* files = new Filesystem;
${body}    return files;
  }();
  return *set;
}

}  // namespace config
")
