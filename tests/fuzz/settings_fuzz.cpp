// Fuzz target for the TOML settings loader: any text as the --config file
// either gives settings within their allowed ranges or one error line naming
// the file, and never ends the process.
//
// Link the toml++ shared library as the service does (TOML_HEADER_ONLY=0,
// TOML_SHARED_LIB=1). Compiled into the target by clang, toml++ 3.3.0 stops
// at an internal assertion on "[\n" and reaches a branch it marks unreachable
// on a letter such as U+0412 outside a string; the shared library answers both
// with a parse error (rows of the settings end-to-end tests).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/lib/settings.h"

namespace lib = server::lib;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lib::Settings s;  // every run starts from the built-in values
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto problem = lib::load_settings(text, "fuzz.toml", s)) {
    check(problem->starts_with("fuzz.toml:"));
    for (char c : *problem) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    return 0;
  }
  check(s.installation.Max <= 1'000'000);
  const lib::Installation& i = s.installation;
  check(i.HttpPort >= 0 && i.HttpPort <= 65535 && i.TcpPort >= 0 && i.TcpPort <= 65535);
  check(s.keepalive >= 0 && s.keepalive <= 32767);
  check(s.relay_body_limit >= 0 && s.relay_body_limit <= std::int64_t{1} << 30);
  check(!lib::support_url_problem(s.support_url));
  return 0;
}
