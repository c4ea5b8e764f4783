// The request side of one HTTP connection, without its socket: the bytes
// received, the search for each request head's end, a parser that keeps only
// what the server needs of the head, and the decoding of the body. The
// connection loop feeds it what it reads from the socket; read_requests()
// feeds it bytes from memory.
//
// The head is found in the reader's own buffer before the parser sees it, so
// its limit holds to the byte; the parser keeps only the few fields the
// server needs, so a field of any length costs nothing but its bytes.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/framing.h"
#include "server/http/handler.h"

namespace server::http {

// What the server keeps of a request's head. The texts keep their capacity
// from one request to the next.
struct Head {
  std::string method;
  std::string target;
  unsigned version = 11;
  int hosts = 0;
  bool transfer_encoding = false;
  bool chunked_last = false;  // the last coding of Transfer-Encoding is "chunked"
  bool chunked = false;       // the parser reads the body as chunked
  bool content_length = false;
  bool expect_continue = false;

  void reset() noexcept;
};

// Why a request cannot be served: the status line's text and the reason of
// its error answer (empty for none).
struct Refusal {
  std::string_view status;
  std::string reason;
};

// Why a parsed head cannot be served, or nothing for a head that can be.
// Checks the version, the Host fields, and Transfer-Encoding against
// Content-Length.
std::optional<Refusal> check_head(const Head& head);

// A request parser that stores nothing of the fields but what `Head` holds,
// and hands body bytes to a sink or drops them.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Head& head);

  // Body bytes from here on go to `sink` while it stays within `limit`; a
  // null sink drops them. A body over the limit stops the parser with
  // error::body_limit.
  void collect(std::string* sink, std::size_t limit) noexcept;
  // A chunk line has been read: the body no longer begins with its last chunk.
  bool chunk_begun() const noexcept { return chunk_begun_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}
  std::size_t deliver(string_view data, error_code& ec);

  Head& head_;
  std::string* sink_ = nullptr;
  std::size_t limit_ = 0;
  bool chunk_begun_ = false;
};

class RequestReader {
 public:
  // `limit` is the longest head served (request line, fields and the empty
  // line); it also bounds a chunk line and the trailer of a chunked body.
  explicit RequestReader(std::size_t limit = head_limit);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // The free space to read into next (at least a few KiB), and how much of
  // it a read filled.
  boost::asio::mutable_buffer space();
  void received(std::size_t n) noexcept { end_ += n; }
  // No byte of a next request has arrived: the connection is between requests.
  bool empty() const noexcept { return begin_ == end_; }
  // The buffer to read into when the bytes read are dropped.
  boost::asio::mutable_buffer scratch() noexcept { return boost::asio::buffer(in_); }

  enum class HeadStep {
    ok,            // head() holds it, and its body (if any) comes next
    need_more,     // the head has not ended yet: read more
    too_large,     // the head is over the limit: 431
    bad_line_end,  // a line of the head ends in a bare line feed: 400
    bad_head,      // the parser refused it, `ec` says why: 400
  };
  HeadStep next_head(boost::system::error_code& ec);
  const Head& head() const noexcept { return head_; }
  bool keep_alive() const noexcept { return parser_->keep_alive(); }

  // Why a request cannot be served after next_head() answered `step` and
  // `ec`; nothing for a head that can be served.
  std::optional<Refusal> refusal(HeadStep step, const boost::system::error_code& ec) const;

  // Starts handing the body to `sink` (null drops it), at most `limit` bytes:
  // ok when it has ended, need_more, or too_large at once for a
  // Content-Length over the limit.
  BodyStatus start_body(std::string* sink, std::size_t limit) noexcept;
  // Decodes the body bytes received so far: ok once the body has ended,
  // need_more, too_large past the limit, or malformed (`ec` says how). Never
  // failed: whether more can be read is the caller's to know.
  BodyStatus decode_body(boost::system::error_code& ec);
  bool body_done() const noexcept { return parser_->is_done(); }

  // A buffer grown for a large request is given back once the request is done.
  void release_buffer();

 private:
  std::size_t limit_;
  std::string in_;  // received bytes: in_[begin_, end_) not yet used
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // how far past begin_ the head has been searched
  Head head_;
  std::optional<RequestParser> parser_;
};

// What the connection loop makes of one request.
struct ReadRequest {
  std::string method;
  std::string target;
  unsigned version = 0;
  // The body of the error answer that ends the connection ("400 Bad Request:
  // bad chunk"), or empty.
  std::string error;
  BodyStatus body_status = BodyStatus::ok;
  std::string body;
};
// Reads `bytes` as a connection receives them, in pieces of the sizes in
// `pieces` taken in turn (none: as much as the buffer takes), and each body
// as a relay reads it, at most `body_limit` bytes. Lists each request up to
// the one that ends the connection; bytes that end within a head list
// nothing more, within a body the request with BodyStatus::failed. `limit`
// is the longest head.
std::vector<ReadRequest> read_requests(std::string_view bytes, std::span<const std::size_t> pieces,
                                       std::size_t body_limit, std::size_t limit = head_limit);

}  // namespace server::http
