# orvane_embed(FILE NAMESPACE NAME OUT): writes OUT, a C++ source that
# defines `extern const std::string_view NAMESPACE::NAME` holding FILE's bytes.
# FILE is a configure dependency, so a change to it is built in like a source.
function(orvane_embed file namespace name out)
  get_filename_component(file_name ${file} NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One source line per line of the file.
  string(REPLACE "0x0a," "0x0a,\n" bytes "${bytes}")
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated from ${file_name} by cmake/Embed.cmake; do not edit.
#include <string_view>

namespace ${namespace} {
namespace {
const unsigned char bytes[] = {
${bytes}};
}  // namespace
extern const std::string_view ${name};
const std::string_view ${name}(reinterpret_cast<const char*>(bytes), sizeof bytes);
}  // namespace ${namespace}
" @ONLY)
endfunction()
