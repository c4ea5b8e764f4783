// Answer framing: how an answer's body is delimited, what its head says,
// content-type sniffing, dates and the size limits.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "server/http/handler.h"
#include "server/http/routing.h"

namespace server::http {

// A handler's body up to this size goes out with "Content-Length"; a longer
// one chunked (HTTP/1.1) or ended by closing the connection (HTTP/1.0).
inline constexpr std::size_t buffered_body_limit = 2048;

// The longest request head served: request line, fields and the empty line.
inline constexpr std::size_t head_limit = 1052672;

struct Framing {
  bool content_length = false;     // "Content-Length" with the body's size
  bool chunked = false;            // "Transfer-Encoding: chunked"
  bool send_body = true;           // false for HEAD
  bool close = false;              // the connection closes after the answer
  bool close_header = false;       // "Connection: close" is written
  bool keep_alive_header = false;  // "Connection: keep-alive" (HTTP/1.0 that asked for it)
  bool operator==(const Framing&) const = default;
};
// `version` is 10 or 11 (HTTP/1.0, HTTP/1.1 and later 1.x); `keep_alive`
// whether the request lets the connection stay open.
Framing frame_answer(unsigned version, bool head, bool keep_alive, std::size_t body_size) noexcept;

// What the server answers to a request that was routed (and, for a route
// with a handler, answered by it): the status, the headers and the body.
// The texts point into the arguments of choose_answer().
struct Outgoing {
  unsigned code = 200;
  std::string_view reason = "OK";
  std::string_view content_type;  // no "Content-Type" when empty
  std::string_view extra;         // more header lines, each ending in CR LF
  std::string_view body;
  bool head = false;       // framed as the answer to HEAD: the body is not sent
  bool keep_alive = true;  // the route kind lets the connection stay open
};
// The answer to `method` for `routed`, with `location` the target of its
// redirect and `answer` what its handler wrote. The body of a redirect or a
// 404 is written into `answer`, the Location header line into `extra`.
Outgoing choose_answer(const Routed& routed, std::string_view method, unsigned version,
                       std::string_view location, Answer& answer, std::string& extra);

// The media type of a body, judged from its first 512 bytes: HTML and XML
// documents, a few binary signatures (PDF, PostScript, images, archives),
// UTF-16 and UTF-8 marks, bytes that never occur in text ("application/
// octet-stream"), otherwise "text/plain; charset=utf-8" (the empty body too).
std::string_view sniff_content_type(std::string_view body) noexcept;

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate) for `when`.
void append_http_date(std::string& out, std::time_t when);

}  // namespace server::http
