#include "server/api/relay_targets.h"

#include "server/lib/text.h"

namespace server::api {

namespace {

// "%6Cicense" -> "license"; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  lib::text::percent_decode(text, out, lib::text::BrokenEscape::keep);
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
  return with_license(
      std::string(base) + "/support/util/valid/?" + clean_valid_query(query) + "&license=", id);
}

std::string clean_valid_query(std::string_view query) {
  std::string kept;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = query.find('&', start);
    std::string_view pair =
        query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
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
