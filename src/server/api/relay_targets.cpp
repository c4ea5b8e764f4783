#include "server/api/relay_targets.h"

namespace server::api {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%6Cicense" -> "license"; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string with_license(std::string target, std::int64_t id) {
  target += std::to_string(id);
  return target;
}

}  // namespace

std::string stat_target(std::string_view base, std::int64_t id) {
  return with_license(std::string(base) + "/support/util/stat/?license=", id);
}

std::string report_target(std::string_view base, std::int64_t id) {
  return with_license(std::string(base) + "/support/util/report/?license=", id);
}

std::string valid_target(std::string_view base, std::string_view query, std::int64_t id) {
  return with_license(std::string(base) + "/support/util/valid/?" + clean_valid_query(query) + "&license=", id);
}

std::string clean_valid_query(std::string_view query) {
  std::string kept;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = query.find('&', start);
    std::string_view pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view key = pair.substr(0, pair.find('='));
    if (percent_decode(key) != "license") {
      if (!first) kept += '&';
      kept += pair;
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  out.reserve(kept.size());
  for (char c : kept) {
    if (c == '#')
      out += "%23";
    else
      out += c;
  }
  return out;
}

}  // namespace server::api
