// The connection loop: read a request head, parse it, route it, run the
// handler, frame and send the answer, and go on with the next request.
//
// The head is found in the connection's own buffer before the parser sees it,
// so its limit holds to the byte; the parser keeps only the few fields the
// server needs, so a field of any length costs nothing but its bytes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "server/lib/http.h"
#include "server/lib/metrics.h"

namespace server::lib::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t initial_buffer = 8192;
constexpr std::size_t min_read = 4096;
constexpr std::size_t kept_buffer = 65536;  // a larger buffer is given back after its request
constexpr std::size_t drain_limit = head_limit;
constexpr auto linger_time = std::chrono::milliseconds(500);

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view chunk_trailer = "\r\n0\r\n\r\n";
constexpr std::string_view text_plain = "text/plain; charset=utf-8";
constexpr std::string_view nothing;

std::string_view sv(boost::beast::string_view s) noexcept { return {s.data(), s.size()}; }

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void append_number(std::string& out, std::size_t v, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, end);
}

// The current time as an IMF-fixdate, formatted once a second per thread.
std::string_view current_date() {
  thread_local std::time_t cached_when = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_when) {
    cached.clear();
    append_http_date(cached, now);
    cached_when = now;
  }
  return cached;
}

// What the server keeps of a request's head. The texts keep their capacity
// from one request to the next.
struct Head {
  std::string method;
  std::string target;
  unsigned version = 11;
  int hosts = 0;
  bool transfer_encoding = false;
  bool chunked_last = false;  // the last coding of Transfer-Encoding is "chunked"
  bool content_length = false;
  bool expect_continue = false;

  void reset() noexcept {
    method.clear();
    target.clear();
    version = 11;
    hosts = 0;
    transfer_encoding = chunked_last = content_length = expect_continue = false;
  }
};

// A request parser that stores nothing of the fields but what `Head` holds,
// and hands body bytes to a sink or drops them.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Head& head) : head_(head) {
    // The connection checks the head's size itself, exactly.
    header_limit(std::numeric_limits<std::uint32_t>::max());
    // No limit here: a handler asks for its own, and an unread body is dropped.
    body_limit(boost::none);
  }

  // Body bytes from here on go to `sink` while it stays within `limit`; a
  // null sink drops them.
  void collect(std::string* sink, std::size_t limit) noexcept {
    sink_ = sink;
    limit_ = limit;
    overflow_ = false;
  }
  bool overflow() const noexcept { return overflow_; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code&) override {
    head_.method.assign(method.data(), method.size());
    head_.target.assign(target.data(), target.size());
    head_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, boost::beast::string_view, boost::beast::string_view value,
                     error_code&) override {
    switch (name) {
      case bhttp::field::host:
        ++head_.hosts;
        break;
      case bhttp::field::content_length:
        head_.content_length = true;
        break;
      case bhttp::field::transfer_encoding: {
        // The list's last coding, across repeated fields; a field without
        // any coding ends the list in nothing.
        head_.transfer_encoding = true;
        std::string_view rest = sv(value);
        bool any = false;
        bool last = false;
        while (true) {
          std::size_t comma = rest.find(',');
          std::string_view item = trim(rest.substr(0, comma));
          if (!item.empty()) {
            any = true;
            last = iequals(item, "chunked");
          }
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        head_.chunked_last = any && last;
        break;
      }
      case bhttp::field::expect:
        if (iequals(trim(sv(value)), "100-continue")) head_.expect_continue = true;
        break;
      default:
        break;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    deliver(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    deliver(body);
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  void deliver(boost::beast::string_view data) {
    if (sink_ == nullptr) return;
    if (data.size() > limit_ - sink_->size()) {
      overflow_ = true;
      sink_ = nullptr;
      return;
    }
    sink_->append(data.data(), data.size());
  }

  Head& head_;
  std::string* sink_ = nullptr;
  std::size_t limit_ = 0;
  bool overflow_ = false;
};

class Connection final : public Request {
 public:
  Connection(tcp::socket conn, const RouteTable& table) : conn_(std::move(conn)), table_(table) {}

  asio::awaitable<void> run();

  std::string_view method() const override { return head_.method; }
  std::string_view target() const override { return head_.target; }
  std::string_view query() const override { return target_query(head_.target); }
  asio::awaitable<Body> read_body(std::size_t limit) override;

 private:
  enum class HeadStatus { ok, closed, too_large, bad_line_end };

  asio::awaitable<HeadStatus> read_head(std::size_t& length);
  asio::awaitable<bool> fill();
  asio::awaitable<BodyStatus> pump_body();
  asio::awaitable<bool> finish_body();
  asio::awaitable<bool> serve_request();
  asio::awaitable<void> fail(std::string_view status, std::string_view reason);
  asio::awaitable<bool> send(unsigned code, std::string_view reason, const Framing& f, std::string_view content_type,
                             std::string_view extra, std::string_view body);
  asio::awaitable<void> linger_close();
  asio::awaitable<void> drain();
  void release_buffer();

  tcp::socket conn_;
  const RouteTable& table_;
  std::string in_;          // received bytes: in_[begin_, end_) not yet used
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // how far past begin_ the head has been searched
  Head head_;
  std::optional<RequestParser> parser_;
  Answer answer_;
  std::string out_;  // the answer's head
  std::string path_;
  std::string location_;
  bool continue_sent_ = false;
  bool body_failed_ = false;
  int route_ = -1;  // the route table's entry that answers, for the metrics
};

asio::awaitable<void> Connection::run() {
  in_.resize(initial_buffer);
  for (;;) {
    route_ = -1;
    // Read a request head.
    std::size_t length = 0;
    HeadStatus hs = co_await read_head(length);
    if (hs == HeadStatus::closed) co_return;
    if (hs == HeadStatus::too_large) {
      co_await fail("431 Request Header Fields Too Large", nothing);
      co_return;
    }
    if (hs == HeadStatus::bad_line_end) {
      co_await fail("400 Bad Request", "bare line feed in the request head");
      co_return;
    }

    // Parse it.
    head_.reset();
    parser_.emplace(head_);
    parser_->eager(false);
    error_code ec;
    std::size_t used = parser_->put(asio::buffer(in_.data() + begin_, length), ec);
    if (!ec && (used != length || !parser_->is_header_done())) ec = bhttp::error::partial_message;
    if (ec) {
      std::string reason = ec.message();
      co_await fail("400 Bad Request", reason);
      co_return;
    }
    begin_ += length;
    parser_->eager(true);

    if (!co_await serve_request()) co_return;
    release_buffer();
  }
}

// Finds the end of the next head in the buffer, reading as needed. A head
// ends with an empty line; every line ends in CR LF.
asio::awaitable<Connection::HeadStatus> Connection::read_head(std::size_t& length) {
  for (;;) {
    const std::size_t avail = end_ - begin_;
    const std::size_t stop = std::min(avail, head_limit);
    const char* base = in_.data() + begin_;
    while (scanned_ < stop) {
      const void* nl = std::memchr(base + scanned_, '\n', stop - scanned_);
      if (nl == nullptr) {
        scanned_ = stop;
        break;
      }
      std::size_t i = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      if (i == 0 || base[i - 1] != '\r') {
        scanned_ = 0;
        co_return HeadStatus::bad_line_end;
      }
      scanned_ = i + 1;
      if (i >= 3 && base[i - 2] == '\n' && base[i - 3] == '\r') {
        length = i + 1;
        scanned_ = 0;
        co_return HeadStatus::ok;
      }
    }
    if (avail >= head_limit) co_return HeadStatus::too_large;
    // A connection that ends, even within a head, just ends.
    if (!co_await fill()) co_return HeadStatus::closed;
  }
}

// Reads what the client has sent into the buffer's free space.
asio::awaitable<bool> Connection::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (in_.size() - end_ < min_read) {
    if (begin_ > 0) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (in_.size() - end_ < min_read) {
      in_.resize(std::min(std::max(in_.size() * 2, end_ + min_read), head_limit + min_read));
    }
  }
  auto [ec, n] = co_await conn_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_), use);
  if (ec) co_return false;
  end_ += n;
  co_return true;
}

void Connection::release_buffer() {
  if (in_.size() <= kept_buffer || end_ - begin_ > initial_buffer - min_read) return;
  std::string fresh(initial_buffer, '\0');
  std::memcpy(fresh.data(), in_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  in_.swap(fresh);
}

// Feeds buffered and newly read body bytes to the parser until the body ends,
// the sink overflows, or the body cannot be read.
asio::awaitable<BodyStatus> Connection::pump_body() {
  for (;;) {
    while (begin_ < end_ && !parser_->is_done() && !parser_->overflow()) {
      error_code ec;
      std::size_t used = parser_->put(asio::buffer(in_.data() + begin_, end_ - begin_), ec);
      begin_ += used;
      if (ec == bhttp::error::need_more) {
        // A chunk line or trailer that never ends would fill the memory.
        if (used == 0 && end_ - begin_ >= head_limit) ec = bhttp::error::header_limit;
        else break;
      }
      if (ec) {
        body_failed_ = true;
        co_return BodyStatus::failed;
      }
    }
    if (parser_->is_done()) co_return BodyStatus::ok;
    if (parser_->overflow()) co_return BodyStatus::too_large;
    if (head_.expect_continue && !continue_sent_ && head_.version >= 11) {
      continue_sent_ = true;
      auto [ec, n] = co_await asio::async_write(conn_, asio::buffer(continue_line), use);
      if (ec) {
        body_failed_ = true;
        co_return BodyStatus::failed;
      }
    }
    if (!co_await fill()) {
      body_failed_ = true;
      co_return BodyStatus::failed;
    }
  }
}

asio::awaitable<Body> Connection::read_body(std::size_t limit) {
  Body b;
  if (!parser_ || parser_->is_done()) co_return b;
  if (body_failed_) {
    b.status = BodyStatus::failed;
    co_return b;
  }
  if (auto left = parser_->content_length_remaining(); left && *left > limit) {
    b.status = BodyStatus::too_large;
    co_return b;
  }
  parser_->collect(&b.data, limit);
  b.status = co_await pump_body();
  parser_->collect(nullptr, 0);
  co_return b;
}

// Drops what the handler left of the body, so the next request can be read.
// No when the body cannot be consumed: it failed, or the client still waits
// for "100 Continue" and may never send it.
asio::awaitable<bool> Connection::finish_body() {
  if (parser_->is_done()) co_return true;
  if (body_failed_) co_return false;
  if (head_.expect_continue && !continue_sent_ && head_.version >= 11) co_return false;
  parser_->collect(nullptr, 0);
  BodyStatus st = co_await pump_body();
  co_return st == BodyStatus::ok;
}

// Serves the parsed request; yes when the connection goes on.
asio::awaitable<bool> Connection::serve_request() {
  const unsigned version = head_.version;
  if (version / 10 != 1) {
    co_await fail("505 HTTP Version Not Supported", nothing);
    co_return false;
  }
  // A body whose end the parser might see otherwise than a proxy before us
  // could smuggle a request: only a coding list that ends in chunked, never
  // together with a length, and none of it from an HTTP/1.0 client.
  if (head_.transfer_encoding) {
    std::string_view reason;
    if (version == 10) {
      reason = "Transfer-Encoding in an HTTP/1.0 request";
    } else if (head_.content_length) {
      reason = "both Transfer-Encoding and Content-Length";
    } else if (!head_.chunked_last || !parser_->chunked()) {
      reason = "unsupported Transfer-Encoding";
    }
    if (!reason.empty()) {
      co_await fail("400 Bad Request", reason);
      co_return false;
    }
  }
  if (version >= 11 && head_.hosts == 0) {
    co_await fail("400 Bad Request", "missing required Host header");
    co_return false;
  }
  if (head_.hosts > 1) {
    co_await fail("400 Bad Request", "too many Host headers");
    co_return false;
  }

  const bool is_head = head_.method == "HEAD";
  const bool is_get = head_.method == "GET";
  bool keep_alive = parser_->keep_alive();
  continue_sent_ = false;
  body_failed_ = false;
  answer_.clear();

  Routed routed = route(table_, head_.method, head_.target, path_, location_);
  route_ = routed.route;
  if (routed.kind == RouteKind::bad_target) {
    co_await fail("400 Bad Request", "invalid URL escape");
    co_return false;
  }
  if (routed.kind == RouteKind::handler) {
    co_await routed.handler(answer_, *this);
    if (answer_.refused()) {
      unsigned code = answer_.refusal_status();
      if (code == 0) co_return false;
      if (code < 100 || code > 599) code = 500;
      std::string status = std::to_string(code);
      status += ' ';
      boost::beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
      status.append(reason.data(), reason.size());
      co_await fail(status, nothing);
      co_return false;
    }
  }

  // The body goes before the answer, so a client that sends its whole body
  // before it reads never blocks us.
  if (!co_await finish_body()) keep_alive = false;

  bool sent = false;
  switch (routed.kind) {
    case RouteKind::handler: {
      const std::string& body = answer_.body();
      Framing f = frame_answer(version, is_head, keep_alive, body.size());
      std::string_view type = answer_.content_type();
      if (type.empty()) type = sniff_content_type(body);
      sent = co_await send(200, "OK", f, type, nothing, body);
      keep_alive = !f.close;
      break;
    }
    case RouteKind::options_star: {
      Framing f = frame_answer(version, false, keep_alive, 0);
      sent = co_await send(200, "OK", f, nothing, nothing, nothing);
      keep_alive = !f.close;
      break;
    }
    case RouteKind::bad_star: {
      Framing f = frame_answer(version, false, keep_alive && version == 10, 0);
      sent = co_await send(400, "Bad Request", f, nothing, nothing, nothing);
      keep_alive = !f.close;
      break;
    }
    case RouteKind::redirect: {
      std::string& body = answer_.body();
      std::string& extra = path_;  // the path is no longer needed: it carries the header
      extra.assign("Location: ");
      extra += location_;
      extra += "\r\n";
      std::string_view type;
      std::string_view reason = routed.status == 302 ? "Found" : "Moved Permanently";
      if (is_get || is_head) {
        body.assign("<a href=\"");
        append_html_escaped(body, location_);
        body += "\">";
        body += reason;
        body += "</a>.\n";
        type = "text/html; charset=utf-8";
      }
      Framing f = frame_answer(version, is_head, keep_alive, body.size());
      sent = co_await send(routed.status, reason, f, type, extra, body);
      keep_alive = !f.close;
      break;
    }
    case RouteKind::not_found:
    case RouteKind::bad_target: {
      std::string& body = answer_.body();
      body.assign("404 page not found\n");
      Framing f = frame_answer(version, is_head, keep_alive, body.size());
      sent = co_await send(404, "Not Found", f, text_plain, "X-Content-Type-Options: nosniff\r\n", body);
      keep_alive = !f.close;
      break;
    }
  }
  if (!sent) co_return false;
  if (!keep_alive) {
    if (!parser_->is_done()) {
      co_await linger_close();
    } else {
      error_code ignored;
      conn_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return false;
  }
  co_return true;
}

// Writes the answer: head and body in one gathered write.
asio::awaitable<bool> Connection::send(unsigned code, std::string_view reason, const Framing& f,
                                       std::string_view content_type, std::string_view extra, std::string_view body) {
  metrics::http_request(route_, code);
  out_.assign(head_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  append_number(out_, code);
  out_ += ' ';
  out_ += reason;
  out_ += "\r\nDate: ";
  out_ += current_date();
  out_ += "\r\n";
  out_ += extra;
  if (!content_type.empty()) {
    out_ += "Content-Type: ";
    out_ += content_type;
    out_ += "\r\n";
  }
  if (f.content_length) {
    out_ += "Content-Length: ";
    append_number(out_, body.size());
    out_ += "\r\n";
  }
  if (f.chunked) out_ += "Transfer-Encoding: chunked\r\n";
  if (f.close_header) out_ += "Connection: close\r\n";
  if (f.keep_alive_header) out_ += "Connection: keep-alive\r\n";
  out_ += "\r\n";

  // Unused parts stay empty buffers.
  std::array<asio::const_buffer, 3> buffers;
  if (f.send_body) {
    if (f.chunked) {
      append_number(out_, body.size(), 16);
      out_ += "\r\n";
      buffers[2] = asio::buffer(chunk_trailer);
    }
    buffers[1] = asio::buffer(body);
  }
  buffers[0] = asio::buffer(out_);
  auto [ec, n] = co_await asio::async_write(conn_, buffers, use);
  co_return !ec;
}

// An error answer: the status line's text is the body too, with ": " and the
// reason when there is one; the connection closes.
asio::awaitable<void> Connection::fail(std::string_view status, std::string_view reason) {
  metrics::http_request(route_, status);
  std::string& body = answer_.body();
  body.assign(status);
  if (!reason.empty()) {
    body += ": ";
    body += reason;
  }
  out_.assign("HTTP/1.1 ");
  out_ += status;
  out_ += "\r\nDate: ";
  out_ += current_date();
  out_ += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  append_number(out_, body.size());
  out_ += "\r\n\r\n";
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(conn_, buffers, use);
  if (!ec) co_await linger_close();
}

// Closes after an answer while the client may still be sending: our side is
// shut first and what arrives is read and dropped for a moment, so the
// client's unread bytes do not turn into a reset that loses the answer.
asio::awaitable<void> Connection::linger_close() {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  conn_.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(conn_.get_executor());
  timer.expires_after(linger_time);
  co_await (drain() || timer.async_wait(use));
}

asio::awaitable<void> Connection::drain() {
  std::size_t total = 0;
  while (total < drain_limit) {
    auto [ec, n] = co_await conn_.async_read_some(asio::buffer(in_.data(), in_.size()), use);
    if (ec) co_return;
    total += n;
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket conn, const RouteTable& table) {
  Connection c(std::move(conn), table);
  try {
    co_await c.run();
  } catch (const std::exception&) {
    // Out of memory within one connection: that connection ends, the server goes on.
  }
}

}  // namespace server::lib::http
