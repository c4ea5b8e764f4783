// HTTP serving: the handler contract, the route table and the connection loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/lib/platform.h"

namespace server::lib::http {

enum class BodyStatus {
  ok,         // the whole body is in `data`
  too_large,  // the body is longer than the limit asked for
  malformed,  // the chunked framing is broken: the server answers 400
  failed,     // the connection failed before the body's end
};
struct Body {
  BodyStatus status = BodyStatus::ok;
  std::string data;
};

// One request as a handler sees it.
class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view query() const = 0;   // after the first "?", raw; empty without one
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

using Handler = boost::asio::awaitable<void> (*)(Answer&, Request&);

// ---------------------------------------------------------------------------
// The route table: path patterns in the order they were added. A pattern that
// ends in "/" matches every path that begins with it, any other pattern only
// itself; the longest matching pattern wins; matching is case-sensitive.
// A pattern "/p/" also answers its bare form "/p" with a redirect to "/p/".
class RouteTable {
 public:
  void add(std::string pattern, Handler handler);
  // Exactly `path`, and no path below it, answers 302 to `location`.
  void add_redirect(std::string path, std::string location);
  void clear() noexcept { routes_.clear(); }
  std::size_t size() const noexcept { return routes_.size(); }
  std::string_view pattern(std::size_t i) const noexcept { return routes_[i].pattern; }

  struct Match {
    Handler handler = nullptr;    // the route's handler, or null
    std::string_view redirect;    // for a bare form: the pattern to go to; else the redirect's location
    unsigned status = 301;        // of the redirect
    int route = -1;               // the index of the entry that decided, -1 for none
  };
  Match match(std::string_view path) const noexcept;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    std::string location;  // of a redirect entry
  };
  std::vector<Route> routes_;
};

// The process-wide table, filled once before serving starts.
RouteTable& routes() noexcept;

// "" -> "/", "a" -> "/a", "/a/./b/../c//" -> "/a/c/"; the final "/" stays.
void clean_path(std::string_view path, std::string& out);

// The value of a Location header: `path` percent-encoded where a path may not
// hold the byte as it is, then "?" and `query` (its bytes outside 0x21..0x7E
// encoded) when `query` is not empty. Never holds a control byte or a blank.
void append_location(std::string& out, std::string_view path, std::string_view query);

// `text` with & < > " ' written as HTML character references.
void append_html_escaped(std::string& out, std::string_view text);

// What the route table makes of one request.
enum class RouteKind {
  handler,       // call `handler`
  options_star,  // OPTIONS *: 200, "Content-Length: 0"
  bad_star,      // "*" with another method: 400
  redirect,      // 301 to `location`
  not_found,     // 404
  bad_target,    // the target cannot be decoded: 400
};
struct Routed {
  RouteKind kind = RouteKind::not_found;
  Handler handler = nullptr;
  int route = -1;         // the route table's entry that decided, -1 for none
  unsigned status = 301;  // of a redirect
};
// Routes `target` (origin form, absolute form, "*" or a CONNECT authority).
// `path` and `location` are scratch texts the caller keeps between requests;
// `location` holds the redirect's target for RouteKind::redirect.
Routed route(const RouteTable& table, std::string_view method, std::string_view target,
             std::string& path, std::string& location);

// The raw query of a target: after its first "?", empty without one.
std::string_view target_query(std::string_view target) noexcept;

// ---------------------------------------------------------------------------
// Answer framing.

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
};
// `version` is 10 or 11 (HTTP/1.0, HTTP/1.1 and later 1.x); `keep_alive`
// whether the request lets the connection stay open.
Framing frame_answer(unsigned version, bool head, bool keep_alive, std::size_t body_size) noexcept;

// The media type of a body, judged from its first 512 bytes: HTML and XML
// documents, a few binary signatures (PDF, PostScript, images, archives),
// UTF-16 and UTF-8 marks, bytes that never occur in text ("application/
// octet-stream"), otherwise "text/plain; charset=utf-8" (the empty body too).
std::string_view sniff_content_type(std::string_view body) noexcept;

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate) for `when`.
void append_http_date(std::string& out, std::time_t when);

// ---------------------------------------------------------------------------
// Reading requests without a socket.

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

// ---------------------------------------------------------------------------
// Accepting.

// "5ms", "640ms", "1s".
std::string duration_text(std::chrono::milliseconds d);

// The HTTP connections served at once when the setting leaves it to the
// service: the open-file limit less the presence sessions (`sessions`, and
// one more being handed to a worker) and a reserve for the rest of the
// process (standard streams, log, database, both listeners, three
// descriptors per thread, the relays' pool), at two descriptors a connection:
// its own and that of a relay it may run. At least 1.
std::size_t derived_conn_cap(std::uint64_t open_files, std::int64_t sessions, std::size_t threads) noexcept;

// The HTTP connections open at once, at most `cap`. A connection counts from
// its admission to its end. It is idle while it waits for the first byte of
// a request, its first or the next; at the cap the connection idle longest
// is closed to make room for a new one. A connection that is reading or
// answering a request is never closed for one.
class OpenConnections {
 public:
  // `ex` runs the admitting task.
  OpenConnections(boost::asio::any_io_executor ex, std::size_t cap);
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;

  std::size_t cap() const noexcept { return cap_; }

  // Waits for a place for one more connection: there is one under the cap;
  // else the connection idle longest is closed and its end waited for; with
  // none idle, the first connection that ends or goes idle is waited for.
  boost::asio::awaitable<void> admit();

  // One admitted connection, from its first step to its end. Each step is a
  // few pointer moves under the set's lock.
  class Member {
   public:
    // `socket` is the connection's; a closing member shuts it from the
    // admitting thread, so it must stay open until this member is gone.
    Member(OpenConnections& set, platform::native_socket socket) noexcept : set_(set), socket_(socket) {}
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ~Member();
    // Before the wait for a request's first byte.
    void idle() noexcept;
    // That byte has arrived: no when the connection was closed meanwhile to
    // make room, and must end.
    bool busy() noexcept;

   private:
    friend class OpenConnections;
    OpenConnections& set_;
    platform::native_socket socket_;
    Member* prev_ = nullptr;  // the idle list, oldest first
    Member* next_ = nullptr;
    bool linked_ = false;
    bool closing_ = false;
  };

 private:
  void unlink(Member& m) noexcept;
  void wake() noexcept;

  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::size_t cap_;
  Signal room_;
  std::mutex lock_;
  std::size_t count_ = 0;    // connections admitted and not ended
  std::size_t closing_ = 0;  // of those, closed to make room and not ended yet
  bool waiting_ = false;     // admit() waits for room
  Member* oldest_ = nullptr;
  Member* newest_ = nullptr;
};

// Serves one connection until the client closes it, asks to close, or the
// exchange fails; requests are answered one after another, in order. The
// connection is a member of `open`, admitted before.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket conn, const RouteTable& table,
                                              OpenConnections& open);

}  // namespace server::lib::http
