// The installation's settings: built-in defaults, then the TOML file named by
// --config, then the command-line flags, each overriding the one before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server::lib {

// Fills ServiceSettings, G_DevSrv and the service's own settings. Answers
// nothing to go on, or the exit status: 0 after --help or --version, 1 after
// a bad setting (its one line is on standard error). Touches no file but the
// TOML file it reads.
std::optional<int> load_settings(int argc, const char* const* argv);

// Applies the TOML text `text` as the file `file` over the settings, as
// --config does, without ending the process: answers the one error line
// (without the program's name), or nothing.
std::optional<std::string> load_settings(std::string_view text, const std::string& file);

// Whether `url` can serve as the support service's base: http:// or
// https://, a host, no trailing slash, no query or fragment. Answers the
// reason it cannot, or nothing.
std::optional<std::string> support_url_problem(std::string_view url);

}  // namespace server::lib
