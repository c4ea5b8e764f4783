// The request side of a connection: head search and limit, head parser, body
// framing (Content-Length and chunked, with extensions and trailers) and the
// body limit, over any bytes a client may send.
//
// The first three bytes choose the body limit, the head limit and how the
// rest is cut into pieces; the rest is what the connection receives. Beyond
// not crashing: what is read must not depend on where the bytes were cut,
// a body never holds more than its limit, and a request that ends the
// connection is the last one read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http_reader.h"

namespace http = server::http;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "http_head_fuzz: %s\n", what);
  std::abort();
}

bool same(const http::ReadRequest& a, const http::ReadRequest& b) {
  return a.method == b.method && a.target == b.target && a.version == b.version &&
         a.error == b.error && a.body_status == b.body_status && a.body == b.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t body_limit = data[0];
  // Mostly a small head limit, so inputs of a few KiB reach it.
  const std::size_t head_limit = (data[1] & 3) == 0 ? http::head_limit : 16 + data[1];
  const std::vector<std::size_t> pieces = {1U + data[2] % 7, 1U + data[2] / 7 % 5,
                                           1U + data[2] / 35 % 9};
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);

  const std::vector<http::ReadRequest> whole =
      http::read_requests(bytes, {}, body_limit, head_limit);
  const std::vector<std::size_t> ones = {1};
  for (const auto& cut : {pieces, ones}) {
    const std::vector<http::ReadRequest> cut_up =
        http::read_requests(bytes, cut, body_limit, head_limit);
    check(cut_up.size() == whole.size(), "the number of requests depends on the pieces");
    for (std::size_t i = 0; i < whole.size(); ++i)
      check(same(cut_up[i], whole[i]), "a request depends on the pieces");
  }

  for (std::size_t i = 0; i < whole.size(); ++i) {
    const http::ReadRequest& r = whole[i];
    const bool last = i + 1 == whole.size();
    check(r.body.size() <= body_limit, "a body over its limit");
    check(last || (r.error.empty() && r.body_status == http::BodyStatus::ok),
          "a request read after the end");
    if (r.body_status == http::BodyStatus::malformed) {
      check(r.error.starts_with("400 Bad Request: "), "a broken body without its 400");
    } else if (r.body_status != http::BodyStatus::ok) {
      check(r.error.empty(), "an error answer for a body over its limit or cut short");
    }
    if (r.error.empty()) {
      check(!r.method.empty() && !r.target.empty(), "a request served without method or target");
      check(r.version == 10 || r.version == 11, "a request served with another version");
      check(r.method.size() + r.target.size() + 14 <= head_limit, "a head over its limit");
    } else {
      check(
          r.error.starts_with("400 ") || r.error.starts_with("431 ") || r.error.starts_with("505 "),
          "an error answer with another status");
    }
  }
  return 0;
}
