// The targets of the three relays on the support web service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace server::api {

// base + "/support/util/stat/?license=" + id
std::string stat_target(std::string_view base, std::int64_t id);
// base + "/support/util/report/?license=" + id
std::string report_target(std::string_view base, std::int64_t id);
// base + "/support/util/valid/?" + clean_valid_query(query) + "&license=" + id
std::string valid_target(std::string_view base, std::string_view query, std::int64_t id);

// The client's query as it goes on: byte for byte, except that every "#"
// becomes "%23" (the rest would otherwise be cut off as a fragment) and every
// pair whose percent-decoded key is exactly "license" is dropped, so the
// installation number added after it is the only one.
//   "a=1&license=9&b=%23" -> "a=1&b=%23"      "x=#1" -> "x=%231"
std::string clean_valid_query(std::string_view query);

}  // namespace server::api
