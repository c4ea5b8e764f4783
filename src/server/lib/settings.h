// The installation's settings: built-in defaults, then the TOML file named by
// --config, then the command-line flags, each overriding the one before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace server::lib {

// The installation's five settings, kept process-wide as ServiceSettings.
struct Installation {
  std::int64_t Id = 0;    // installation number, sent as "license"
  std::int64_t Max = 10;  // client sessions served at once
  std::string SrvId;      // server identifier, printed by the relays
  std::int64_t HttpPort = 27080;
  std::int64_t TcpPort = 27081;
};

// Every setting with its built-in default. A new one is a field here and a
// row in the table of settings.cpp, which gives it its flag, its TOML key,
// its help and what it allows.
struct Settings {
  Installation installation;
  // Base URL of the support web service: scheme and host, no trailing slash.
  std::string support_url = "http://127.0.0.1:27090";
  // The service's own.
  std::int64_t keepalive = 60;              // presence probes: idle seconds, 0 = off
  std::int64_t relay_body_limit = 1 << 20;  // largest request body a relay forwards
  std::int64_t http_max_conns = 0;  // HTTP connections open at once, 0 = from the open-file limit
  // At the HTTP cap, seconds a request may take to arrive before it may be
  // closed for a newcomer when no connection is idle; 0 = never.
  std::int64_t http_slow_request = 60;
  bool admin_routes = true;  // /metrics, the status page and the redirect of "/"
  bool host_names = true;    // the status page names clients' machines by reverse lookups
};

// What reading the settings came to: the settings to go on with, or the
// exit status with what goes out first (the help or version text for
// standard output, or the one error line for standard error).
struct LoadedSettings {
  std::optional<Settings> settings;
  int status = 0;
  std::string out;    // for standard output, after --help or --version
  std::string error;  // for standard error, line feed included, after a bad setting
};

// Reads the flags in argv (and the file --config names) over the defaults;
// `version` is what --version shows. Touches no file but the TOML file it
// reads, writes nothing and never ends the process.
LoadedSettings load_settings(int argc, const char* const* argv, std::string_view version);

// Applies the TOML text `text` as the file `file` over `settings`, as
// --config does: answers the one error line (without the program's name),
// or nothing.
std::optional<std::string> load_settings(std::string_view text, const std::string& file,
                                         Settings& settings);

// One of the service's own settings as the status data shows it.
struct ShownSetting {
  std::string_view key;  // the TOML key, "keepalive"
  std::variant<std::int64_t, bool, std::string> value;
};
// The settings of `s` beyond the installation's five and the support URL
// that the table marks for the status data, in the table's order.
std::vector<ShownSetting> shown_settings(const Settings& s);

// Whether `url` can serve as the support service's base: http:// or
// https://, a host, no trailing slash, no query or fragment. Answers the
// reason it cannot, or nothing.
std::optional<std::string> support_url_problem(std::string_view url);

}  // namespace server::lib
