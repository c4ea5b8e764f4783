#include "server/lib/settings.h"

#include <toml++/toml.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

#include "server/lib/curl_handles.h"

namespace server::lib {
namespace {

constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// The most client sessions, and HTTP connections, a service may be asked to
// serve at once. Workers are made only as connections need them, so a large
// Max costs nothing until it is used; each connection takes a descriptor, and
// a million is past what a host grants one process.
constexpr std::int64_t kMaxSessions = 1'000'000;

enum class Kind { integer, text, url, boolean };
// Whether the status data carries a setting of the service's own.
enum class Status { hidden, shown };

// One row of the table that drives --help, the TOML keys and the flags.
// Adding a setting is a field in Settings and a row in make_settings().
struct Setting {
  const char* key;   // TOML key
  const char* flag;  // command-line flag
  const char* what;  // for --help
  Kind kind;
  std::int64_t min, max;                                   // what an integer allows
  std::variant<std::int64_t*, std::string*, bool*> value;  // the field it sets
  Status status = Status::hidden;
  std::string given{};  // the flag's value as typed
  CLI::Option* option = nullptr;
};

std::vector<Setting> make_settings(Settings& all) {
  Installation& s = all.installation;
  return {
      {"id", "--id", "installation number, sent to the support service", Kind::integer, kMinInt,
       kMaxInt, &s.Id},
      {"max", "--max", "client sessions served at once (0 or less serves none)", Kind::integer,
       kMinInt, kMaxSessions, &s.Max},
      {"srv_id", "--srv-id", "server identifier, printed by the relays", Kind::text, 0, 0,
       &s.SrvId},
      {"http_port", "--http-port", "TCP port of the HTTP API", Kind::integer, 0, 65535,
       &s.HttpPort},
      {"tcp_port", "--tcp-port", "TCP port of the presence service", Kind::integer, 0, 65535,
       &s.TcpPort},
      {"support_url", "--support-url", "base URL of the support web service", Kind::url, 0, 0,
       &all.support_url},
      {"keepalive", "--keepalive", "idle seconds before presence connections are probed (0: never)",
       Kind::integer, 0, 32767, &all.keepalive, Status::shown},
      {"relay_body_limit", "--relay-body-limit", "largest request body a relay forwards, in bytes",
       Kind::integer, 0, std::int64_t{1} << 30, &all.relay_body_limit, Status::shown},
      {"http_max_conns", "--http-max-conns",
       "HTTP connections open at once (0: derived from the open-file limit)", Kind::integer, 0,
       kMaxSessions, &all.http_max_conns},
      {"http_slow_request", "--http-slow-request",
       "at the HTTP connection cap, seconds after which a request still arriving may be closed "
       "for a new connection (0: never)",
       Kind::integer, 0, 86400, &all.http_slow_request},
      {"admin_routes", "--admin-routes",
       "serve /metrics, the status page /status/ and the redirect of /", Kind::boolean, 0, 0,
       &all.admin_routes},
      {"host_names", "--host-names",
       "show the host names of clients' addresses on the status page (reverse lookups)",
       Kind::boolean, 0, 0, &all.host_names, Status::shown},
  };
}

std::string allowed(const Setting& s) {
  std::string out;
  if (s.kind == Kind::url) return "an http:// or https:// URL with a host and no trailing slash";
  if (s.kind == Kind::boolean) return "true or false";
  out = "an integer";
  if (s.min == kMinInt && s.max == kMaxInt) return out + " of 64 bits";
  if (s.min == kMinInt) return out + " of at most " + std::to_string(s.max);
  return out + " from " + std::to_string(s.min) + " to " + std::to_string(s.max);
}

// Checks `value` against the setting; answers the problem, or nothing.
std::optional<std::string> check_integer(const Setting& s, std::int64_t value) {
  if (value < s.min || value > s.max)
    return std::to_string(value) + " is out of range: allowed is " + allowed(s);
  return std::nullopt;
}

std::optional<std::string> apply_text(Setting& s, const std::string& value) {
  if (s.kind == Kind::integer) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size())
      return "\"" + value + "\" is not valid: allowed is " + allowed(s);
    if (auto problem = check_integer(s, v)) return problem;
    *std::get<std::int64_t*>(s.value) = v;
    return std::nullopt;
  }
  if (s.kind == Kind::boolean) {
    if (value != "true" && value != "false")
      return "\"" + value + "\" is not valid: allowed is " + allowed(s);
    *std::get<bool*>(s.value) = value == "true";
    return std::nullopt;
  }
  if (s.kind == Kind::url) {
    if (auto problem = support_url_problem(value)) return "\"" + value + "\" " + *problem;
  }
  *std::get<std::string*>(s.value) = value;
  return std::nullopt;
}

// The problem as one line: control characters a value or key brought in are
// shown escaped, so the error never spans lines.
std::string one_line(std::string_view problem) {
  std::string line;
  for (char c : problem) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      line += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      line += escaped;
    }
  }
  return line;
}

LoadedSettings bad(std::string_view problem) {
  LoadedSettings loaded;
  loaded.status = 1;
  loaded.error = "orvane-license: " + one_line(problem) + "\n";
  return loaded;
}

// Reads the TOML file `file` (or `text` in its place) into the settings;
// answers the problem, or nothing.
std::optional<std::string> apply_file(std::vector<Setting>& settings, const std::string& file,
                                      const std::string_view* text = nullptr) {
  toml::table table;
  try {
    table = text ? toml::parse(*text, file) : toml::parse_file(file);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    if (where.line == 0) return "--config: " + file + ": " + std::string(e.description());
    return file + ":" + std::to_string(where.line) + ": " + std::string(e.description());
  }
  for (auto&& [key, node] : table) {
    std::string at = file + ":" + std::to_string(node.source().begin.line) + ": ";
    std::string_view name = key.str();  // clang 14 lambdas cannot capture a structured binding
    auto it = std::find_if(settings.begin(), settings.end(),
                           [&](const Setting& s) { return name == s.key; });
    if (it == settings.end()) {
      std::string known;
      for (const auto& s : settings) known += (known.empty() ? "" : ", ") + std::string(s.key);
      return at + "unknown key \"" + std::string(name) + "\": allowed are " + known;
    }
    Setting& s = *it;
    if (s.kind == Kind::integer) {
      auto v = node.value_exact<std::int64_t>();
      if (!v) return at + s.key + ": allowed is " + allowed(s);
      if (auto problem = check_integer(s, *v)) return at + s.key + ": " + *problem;
      *std::get<std::int64_t*>(s.value) = *v;
    } else if (s.kind == Kind::boolean) {
      auto v = node.value_exact<bool>();
      if (!v) return at + s.key + ": allowed is " + allowed(s);
      *std::get<bool*>(s.value) = *v;
    } else {
      auto v = node.value_exact<std::string>();
      if (!v)
        return at + s.key + ": allowed is " +
               (s.kind == Kind::url ? allowed(s) : std::string("a string"));
      if (auto problem = apply_text(s, *v)) return at + s.key + ": " + *problem;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> support_url_problem(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return "does not start with http:// or https://";
  if (url.ends_with('/')) return "ends in a slash";
  curl::Url h(curl_url());
  std::string copy(url);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK)
    return "is not a valid URL";
  curl::Text host = curl::url_part(h.get(), CURLUPART_HOST);
  if (!host || *host == '\0') return "has no host";
  if (curl::url_part(h.get(), CURLUPART_QUERY)) return "has a query";
  if (curl::url_part(h.get(), CURLUPART_FRAGMENT)) return "has a fragment";
  return std::nullopt;
}

LoadedSettings load_settings(int argc, const char* const* argv, std::string_view version) {
  LoadedSettings loaded;
  Settings values;
  std::vector<Setting> settings = make_settings(values);
  CLI::App app{"Orvane license service: presence port, HTTP API and support relays.",
               "orvane-license"};
  app.set_version_flag("--version", "orvane-license " + std::string(version));
  std::string config;
  app.add_option("--config", config, "TOML file of settings (keys as the flags, with _ for -)");
  for (auto& s : settings) {
    std::string hint = s.kind == Kind::integer ? "N" : s.kind == Kind::url ? "URL" : "TEXT";
    if (s.kind == Kind::boolean) hint = "true|false";
    // The help shows each setting's default and what it allows.
    std::string shown = std::visit(
        [](auto* field) -> std::string {
          using T = std::remove_pointer_t<decltype(field)>;
          if constexpr (std::is_same_v<T, bool>)
            return *field ? "true" : "false";
          else if constexpr (std::is_same_v<T, std::string>)
            return *field;
          else
            return std::to_string(*field);
        },
        s.value);
    std::string what =
        std::string(s.what) + "; allowed: " + (s.kind == Kind::text ? "any text" : allowed(s));
    s.option = app.add_option(s.flag, s.given, what)
                   ->type_name(hint)
                   ->default_str(shown)
                   ->allow_extra_args(false);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    loaded.out = app.help();
    return loaded;
  } catch (const CLI::CallForVersion& e) {
    loaded.out = std::string(e.what()) + "\n";
    return loaded;
  } catch (const CLI::ParseError& e) {
    return bad(std::string(e.what()) + " (see --help)");
  }
  if (!config.empty())
    if (auto problem = apply_file(settings, config)) return bad(*problem);
  for (auto& s : settings) {
    if (s.option->count() == 0) continue;
    if (auto problem = apply_text(s, s.given)) return bad(std::string(s.flag) + ": " + *problem);
  }
  loaded.settings = std::move(values);
  return loaded;
}

std::vector<ShownSetting> shown_settings(const Settings& s) {
  Settings copy = s;  // the table's rows point at fields they may set
  std::vector<ShownSetting> shown;
  for (const Setting& row : make_settings(copy)) {
    if (row.status != Status::shown) continue;
    std::visit([&](auto* field) { shown.push_back({row.key, *field}); }, row.value);
  }
  return shown;
}

std::optional<std::string> load_settings(std::string_view text, const std::string& file,
                                         Settings& values) {
  std::vector<Setting> settings = make_settings(values);
  std::optional<std::string> problem = apply_file(settings, file, &text);
  if (problem) return one_line(*problem);
  return std::nullopt;
}

}  // namespace server::lib
