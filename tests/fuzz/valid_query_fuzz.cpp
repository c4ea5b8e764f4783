// The validation relay's query rewrite: any bytes a client puts after "?".
// Beyond not crashing, the rewrite must keep the client's pairs byte for byte
// and in order (a "#" written as "%23"), only ever drop pairs, and be stable
// when applied to its own output.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/api/relay_targets.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> pairs_of(std::string_view query) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    std::size_t end = query.find('&', start);
    out.emplace_back(
        query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string hash_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '#')
      out += "%23";
    else
      out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  std::string cleaned = server::api::clean_valid_query(query);

  check(cleaned.find('#') == std::string::npos);
  check(server::api::clean_valid_query(cleaned) == cleaned);

  // What is left is a subsequence of the client's own pairs.
  if (!cleaned.empty()) {
    std::vector<std::string> given = pairs_of(query);
    std::size_t next = 0;
    for (const std::string& kept : pairs_of(cleaned)) {
      while (next < given.size() && hash_escaped(given[next]) != kept) ++next;
      check(next < given.size());
      ++next;
    }
  }
  // With nothing to escape or drop, the query goes on unchanged.
  if (query.find_first_of("#%") == std::string_view::npos &&
      query.find("license") == std::string_view::npos)
    check(cleaned == query);

  std::string target = server::api::valid_target("http://s", query, INT64_MIN);
  check(target == "http://s/support/util/valid/?" + cleaned + "&license=-9223372036854775808");
  return 0;
}
