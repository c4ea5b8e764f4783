// What a request handler sees: the request it serves (its query and body) and
// the answer it writes; the status line, the headers and the framing are the
// server's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace server::http {

// Where a request body stands. A handler sees it once the body is read, so
// never need_more: that is only the request reader's word to the connection
// loop for a body that has not ended yet.
enum class BodyStatus {
  ok,         // the whole body is in `data`
  too_large,  // the body is longer than the limit asked for
  malformed,  // the chunked framing is broken: the server answers 400
  failed,     // the connection failed before the body's end
  need_more,  // the body goes on: read more
};
struct Body {
  BodyStatus status = BodyStatus::ok;
  std::string data;
};

// One request as a handler sees it.
class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view query() const = 0;  // after the first "?", raw; empty without one
  // Reads the whole body, at most `limit` bytes; a client that asked with
  // "Expect: 100-continue" is told to go on first.
  virtual boost::asio::awaitable<Body> read_body(std::size_t limit) = 0;
};

// What a handler answers: the body it writes; the status, the headers and the
// framing are the server's. A handler may instead refuse the request.
class Answer {
 public:
  void write(std::string_view bytes) { body_.append(bytes); }
  // The answer's "Content-Type", a text that lives as long as the process;
  // without one the server judges it from the body.
  void content_type(std::string_view type) noexcept { content_type_ = type; }
  std::string_view content_type() const noexcept { return content_type_; }
  // Ends the exchange without the handler's answer: `status` (such as 413)
  // with "Connection: close", or for 0 no answer at all; the connection closes.
  void refuse(unsigned status) noexcept {
    refused_ = true;
    refusal_status_ = status;
  }

  const std::string& body() const noexcept { return body_; }
  std::string& body() noexcept { return body_; }
  bool refused() const noexcept { return refused_; }
  unsigned refusal_status() const noexcept { return refusal_status_; }
  void clear() noexcept {
    body_.clear();
    content_type_ = {};
    refused_ = false;
    refusal_status_ = 0;
  }

 private:
  std::string body_;
  std::string_view content_type_;
  bool refused_ = false;
  unsigned refusal_status_ = 0;
};

// A route's handler, with whatever it needs bound in when the route is added.
using Handler = std::function<boost::asio::awaitable<void>(Answer&, Request&)>;

}  // namespace server::http
