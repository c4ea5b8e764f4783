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

#include "server/defines/defines.h"
#include "server/lib/settings.h"

namespace d = server::defines;
namespace lib = server::lib;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Defaults {
  d::ServiceSettingsRecord settings = d::ServiceSettings;
  std::string support_url = d::G_DevSrv;
  std::int64_t keepalive = d::G_KeepAlive;
  std::int64_t relay_body_limit = d::G_RelayBodyLimit;

  void restore() const {
    d::ServiceSettings = settings;
    d::G_DevSrv = support_url;
    d::G_KeepAlive = keepalive;
    d::G_RelayBodyLimit = relay_body_limit;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Defaults defaults;
  defaults.restore();  // every run starts from the built-in values

  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto problem = lib::load_settings(text, "fuzz.toml")) {
    check(problem->starts_with("fuzz.toml:"));
    for (char c : *problem) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    return 0;
  }
  const auto& s = d::ServiceSettings;
  check(s.Max <= 1'000'000);
  check(s.HttpPort >= 0 && s.HttpPort <= 65535 && s.TcpPort >= 0 && s.TcpPort <= 65535);
  check(d::G_KeepAlive >= 0 && d::G_KeepAlive <= 32767);
  check(d::G_RelayBodyLimit >= 0 && d::G_RelayBodyLimit <= std::int64_t{1} << 30);
  check(!lib::support_url_problem(d::G_DevSrv));
  return 0;
}
