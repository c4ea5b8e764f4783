// The connection loop: read a request head, parse it, route it, run the
// handler, frame and send the answer, and go on with the next request. The
// bytes are read here; what they mean is the request reader's. Below it, the
// cap on the connections open at once.
#include "server/http/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <functional>
#include <tuple>
#include <utility>

#include "server/http/framing.h"
#include "server/http/http_reader.h"
#include "server/lib/metrics.h"
#include "server/lib/net.h"
#include "server/lib/text.h"

namespace server::http {

namespace metrics = lib::metrics;
namespace platform = lib::platform;
namespace text = lib::text;

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::string_view_literals;

namespace {

using lib::net::use;
// The same for the wait of every request: awaited as an operation, it needs
// no coroutine frame of its own.
constexpr auto use_op = asio::as_tuple(asio::deferred);

constexpr std::size_t drain_limit = head_limit;
constexpr auto linger_time = std::chrono::milliseconds(500);

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view chunk_trailer = "\r\n0\r\n\r\n";
constexpr std::string_view text_plain = "text/plain; charset=utf-8";
constexpr std::string_view nothing;
// An error answer's: its length, "Connection: close", and the connection closes.
constexpr Framing closing_framing{.content_length = true, .close = true, .close_header = true};

// What decides an answer's head but for its length. An answer of the same
// kind as the one before, in the same second, reuses that answer's head.
struct HeadKind {
  std::time_t date = -1;
  bool http11 = false;
  unsigned code = 0;
  std::string_view reason;
  std::string_view content_type;
  Framing framing;
  bool operator==(const HeadKind&) const = default;
};

class Connection final : public Request {
 public:
  Connection(tcp::socket conn, const RouteTable& table, OpenConnections& open)
      : conn_(std::move(conn)), member_(open, conn_.native_handle()), table_(table) {}

  asio::awaitable<void> run();

  std::string_view query() const override { return target_query(reader_.head().target); }
  asio::awaitable<Body> read_body(std::size_t limit) override;

 private:
  using HeadStep = RequestReader::HeadStep;

  bool receiving() noexcept;
  asio::awaitable<bool> fill();
  asio::awaitable<BodyStatus> pump_body(error_code& ec);
  asio::awaitable<bool> finish_body();
  asio::awaitable<bool> serve_request();
  asio::awaitable<void> end_unanswered();
  bool send(const Outgoing& out, const Framing& f);
  void compose_head(const Framing& f, std::string_view content_type, std::string_view extra,
                    std::time_t now);
  bool write_answer(const Framing& f, std::string_view body);
  bool all_sent() const noexcept { return asio::buffer_size(unsent_) == 0; }
  asio::awaitable<bool> write_unsent();
  asio::awaitable<void> fail(std::string_view status, std::string_view reason);
  asio::awaitable<void> fail_body();
  asio::awaitable<void> linger_close();
  asio::awaitable<void> drain();
  bool waits_for_continue() const noexcept;

  tcp::socket conn_;
  OpenConnections::Member member_;  // leaves the set before the socket closes
  const RouteTable& table_;
  RequestReader reader_;
  Answer answer_;
  std::string out_;                           // the answer's head
  std::size_t length_at_ = 0;                 // where in `out_` the body's length goes
  std::string head_end_;                      // the fields after the length, and the empty line
  HeadKind head_kind_;                        // of the head in `out_`; date -1 for none to reuse
  std::array<asio::const_buffer, 3> unsent_;  // what the socket has not taken yet
  std::string path_;
  std::string location_;
  bool continue_sent_ = false;
  bool body_failed_ = false;         // the body cannot be read on
  error_code body_error_;            // the body's framing is broken: 400
  int route_ = -1;                   // the route table's entry that answers, for the metrics
  std::uint64_t request_since_ = 0;  // when more of the request was first waited for; 0 not yet
  bool first_ = true;                // no request has arrived yet
};

asio::awaitable<void> Connection::run() {
  // Answers are written without waiting first (write_answer), and what has
  // arrived is read without waiting too.
  error_code ignored;
  conn_.non_blocking(true, ignored);
  for (;;) {
    route_ = -1;
    request_since_ = 0;
    // Read until the next request head is whole (or refused). Waiting with
    // no byte of it yet, the connection is idle and may be closed to make
    // room; a request already waiting in the socket is taken first, so it
    // never counts as idle. Here rather than in a coroutine of its own: it
    // runs once a request.
    error_code ec;
    HeadStep hs;
    while ((hs = reader_.next_head(ec)) == HeadStep::need_more) {
      const bool idle = reader_.empty();
      if (idle) {
        error_code rec;
        std::size_t n = conn_.read_some(reader_.space(), rec);
        if (!rec) {
          reader_.received(n);
          continue;
        }
        if (rec != asio::error::would_block) co_return;
        member_.idle(first_);
      } else if (!receiving()) {
        co_return;
      }
      auto [rec, n] = co_await conn_.async_read_some(reader_.space(), use_op);
      if (rec) co_return;  // the connection ended, even within a head
      reader_.received(n);
      if (idle && !member_.busy()) co_return;
    }
    if (request_since_ != 0 && !member_.busy()) co_return;
    if (auto refusal = reader_.refusal(hs, ec)) {
      co_await fail(refusal->status, refusal->reason);
      co_return;
    }
    first_ = false;
    if (!co_await serve_request()) co_return;
    reader_.release_buffer();
  }
}

// More of the request is waited for: from the first wait on, until the
// request is whole, the connection counts as receiving since then.
bool Connection::receiving() noexcept {
  if (request_since_ == 0) request_since_ = OpenConnections::now_ticks();
  return member_.receiving(request_since_);
}

// Reads what the client has sent into the reader's free space.
asio::awaitable<bool> Connection::fill() {
  auto [ec, n] = co_await conn_.async_read_some(reader_.space(), use);
  if (ec) co_return false;
  reader_.received(n);
  co_return true;
}

bool Connection::waits_for_continue() const noexcept {
  return reader_.head().expect_continue && !continue_sent_ && reader_.head().version >= 11;
}

// Decodes buffered and newly read body bytes until the body ends, goes over
// its limit, or cannot be read.
asio::awaitable<BodyStatus> Connection::pump_body(error_code& ec) {
  for (;;) {
    BodyStatus st = reader_.decode_body(ec);
    if (st == BodyStatus::malformed) body_error_ = ec;
    if (st != BodyStatus::need_more) {
      if (st != BodyStatus::ok) body_failed_ = true;
      co_return st;
    }
    if (waits_for_continue()) {
      continue_sent_ = true;
      auto [wec, n] = co_await asio::async_write(conn_, asio::buffer(continue_line), use);
      if (wec) {
        body_failed_ = true;
        co_return BodyStatus::failed;
      }
    }
    if (!receiving() || !co_await fill()) {
      body_failed_ = true;
      co_return BodyStatus::failed;
    }
  }
}

asio::awaitable<Body> Connection::read_body(std::size_t limit) {
  Body b;
  if (reader_.body_done()) co_return b;
  if (body_failed_) {
    b.status = body_error_ ? BodyStatus::malformed : BodyStatus::failed;
    co_return b;
  }
  error_code ec;
  b.status = reader_.start_body(&b.data, limit);
  if (b.status == BodyStatus::need_more) b.status = co_await pump_body(ec);
  // Closed meanwhile to make room: the connection is gone.
  if (request_since_ != 0 && !member_.busy()) b.status = BodyStatus::failed;
  reader_.start_body(nullptr, 0);
  co_return b;
}

// Drops what the handler left of the body, so the next request can be read.
// No when the body cannot be consumed: it failed, or the client still waits
// for "100 Continue" and may never send it.
asio::awaitable<bool> Connection::finish_body() {
  if (reader_.body_done()) co_return true;
  if (body_failed_ || waits_for_continue()) co_return false;
  reader_.start_body(nullptr, 0);
  error_code ec;
  const bool done = co_await pump_body(ec) == BodyStatus::ok;
  co_return member_.busy() && done;
}

// Serves the parsed request; yes when the connection goes on.
asio::awaitable<bool> Connection::serve_request() {
  const Head& head = reader_.head();
  bool keep_alive = reader_.keep_alive();
  continue_sent_ = false;
  body_failed_ = false;
  body_error_.clear();
  answer_.clear();

  const Routed routed = route(table_, head.method, head.target, path_, location_);
  route_ = routed.route;
  if (routed.kind == RouteKind::bad_target) {
    co_await fail("400 Bad Request", "invalid URL escape");
    co_return false;
  }
  if (routed.kind == RouteKind::handler) {
    co_await (*routed.handler)(answer_, *this);
    if (body_error_ || answer_.refused()) {
      co_await end_unanswered();
      co_return false;
    }
  }

  // The body goes before the answer, so a client that sends its whole body
  // before it reads never blocks us.
  if (!reader_.body_done() && !co_await finish_body()) keep_alive = false;
  if (body_error_) {
    co_await fail_body();
    co_return false;
  }

  // The path is no longer needed: it carries a redirect's Location line.
  const Outgoing out = choose_answer(routed, head.method, head.version, location_, answer_, path_);
  const Framing f =
      frame_answer(head.version, out.head, keep_alive && out.keep_alive, out.body.size());
  if (!send(out, f)) co_return false;
  if (!all_sent() && !co_await write_unsent()) co_return false;
  if (!f.close) co_return true;
  if (!reader_.body_done()) {
    co_await linger_close();
  } else {
    error_code ignored;
    conn_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  co_return false;
}

// Ends the exchange after a handler whose answer is not sent: the body
// cannot be parsed, or the handler refused the request.
asio::awaitable<void> Connection::end_unanswered() {
  if (body_error_) {
    // Whatever the handler made of it, a body that cannot be parsed is a
    // request that cannot be parsed.
    co_await fail_body();
    co_return;
  }
  unsigned code = answer_.refusal_status();
  if (code == 0) co_return;
  if (code < 100 || code > 599) code = 500;
  std::string status = std::to_string(code);
  status += ' ';
  boost::beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  status.append(reason.data(), reason.size());
  co_await fail(status, nothing);
}

// Writes the answer: status line, head and body in one gathered write, as
// much as the socket takes at once (write_answer).
bool Connection::send(const Outgoing& out, const Framing& f) {
  metrics::http_request(route_, out.code);
  const HeadKind kind{
      std::time(nullptr), reader_.head().version >= 11, out.code, out.reason, out.content_type, f};
  if (kind != head_kind_ || !out.extra.empty()) {
    out_.assign(kind.http11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
    text::append_integer(out_, out.code);
    out_ += ' ';
    out_ += out.reason;
    compose_head(f, out.content_type, out.extra, kind.date);
    head_kind_ = out.extra.empty() ? kind : HeadKind{};
  }
  return write_answer(f, out.body);
}

// Ends the status line in `out_` with the head's fields up to the body's
// length; the fields after it go to `head_end_`.
void Connection::compose_head(const Framing& f, std::string_view content_type,
                              std::string_view extra, std::time_t now) {
  out_ += "\r\nDate: "sv;
  out_ += text::once_a_second<append_http_date>(now);
  out_ += "\r\n"sv;
  out_ += extra;
  if (!content_type.empty()) {
    out_ += "Content-Type: "sv;
    out_ += content_type;
    out_ += "\r\n"sv;
  }
  head_end_.clear();
  if (f.content_length) {
    out_ += "Content-Length: "sv;
    head_end_ += "\r\n"sv;
  }
  length_at_ = out_.size();
  if (f.chunked) head_end_ += "Transfer-Encoding: chunked\r\n"sv;
  if (f.close_header) head_end_ += "Connection: close\r\n"sv;
  if (f.keep_alive_header) head_end_ += "Connection: keep-alive\r\n"sv;
  head_end_ += "\r\n"sv;
}

// Completes the head in `out_` with the body's length and writes it with the
// body as `f` frames it. The answer usually fits the socket's send buffer:
// it is written at once, and what does not fit is left in `unsent_` for
// write_unsent(). No when the socket failed.
bool Connection::write_answer(const Framing& f, std::string_view body) {
  out_.resize(length_at_);
  if (f.content_length) text::append_integer(out_, body.size());
  out_ += head_end_;

  // Unused parts stay empty buffers. A body short enough for its length to
  // be written goes into the head's buffer, so the socket takes one buffer.
  unsent_ = {};
  if (f.send_body && f.content_length) {
    out_ += body;
  } else if (f.send_body) {
    if (f.chunked) {
      text::append_integer(out_, body.size(), 16);
      out_ += "\r\n"sv;
      unsent_[2] = asio::buffer(chunk_trailer);
    }
    unsent_[1] = asio::buffer(body);
  }
  unsent_[0] = asio::buffer(out_);

  error_code ec;
  std::size_t sent = asio::buffer_size(unsent_) == out_.size() ? conn_.write_some(unsent_[0], ec)
                                                               : conn_.write_some(unsent_, ec);
  if (ec == asio::error::would_block) ec.clear();
  if (ec) return false;
  for (asio::const_buffer& b : unsent_) {
    std::size_t part = std::min(sent, b.size());
    b += part;
    sent -= part;
  }
  return true;
}

// Waits until the socket has taken the rest of the answer.
asio::awaitable<bool> Connection::write_unsent() {
  auto [ec, n] = co_await asio::async_write(conn_, unsent_, use);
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
  out_.assign("HTTP/1.1 "sv);
  out_ += status;
  compose_head(closing_framing, text_plain, nothing, std::time(nullptr));
  head_kind_ = {};
  if (!write_answer(closing_framing, body)) co_return;
  if (all_sent() || co_await write_unsent()) co_await linger_close();
}

// The body's framing broke: 400 with the parser's reason.
asio::awaitable<void> Connection::fail_body() {
  std::string reason = body_error_.message();
  co_await fail("400 Bad Request", reason);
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
    auto [ec, n] = co_await conn_.async_read_some(reader_.scratch(), use);
    if (ec) co_return;
    total += n;
  }
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::size_t derived_conn_cap(std::uint64_t open_files, std::int64_t sessions,
                             std::size_t threads) noexcept {
  // Standard streams 3, log 1, database and its journal 2, listeners 2,
  // the relays' pool 2, their name lookup (one at a time) 2, the wake-up
  // pair of their multi handle 2, the status page's host-name lookups 5
  // (their event loop 3, one lookup at a time 2), a connection being
  // admitted 1, and 16 to spare (inherited descriptors, sanitizer reports);
  // each thread holds its event loop's 3 (epoll, eventfd, timerfd), and
  // each but the relays' own its burst handle's 4 (wake-up pair, lookup).
  const std::uint64_t reserve = 32 + 7 * std::uint64_t{threads};
  const std::uint64_t presence = sessions > 0 ? static_cast<std::uint64_t>(sessions) + 1 : 1;
  if (open_files <= reserve + presence + 2) return 1;
  return static_cast<std::size_t>((open_files - reserve - presence) / 2);
}

OpenConnections::OpenConnections(asio::any_io_executor ex, std::size_t cap,
                                 std::chrono::steady_clock::duration slow)
    : cap_(cap == 0 ? 1 : cap),
      slow_(static_cast<std::uint64_t>(std::max(slow.count(), decltype(slow.count()){0}))),
      room_(ex, 1),
      slow_timer_(ex) {}

std::uint64_t OpenConnections::now_ticks() noexcept {
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ticks) & Member::time_bits);
}

asio::awaitable<void> OpenConnections::admit() {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (count_ < cap_) {
        ++count_;
        co_return;
      }
      // Set before the members are looked at: a member that goes idle or
      // starts receiving after the look sees it and wakes this task.
      waiting_ = true;
      // One connection closes at a time; its end makes the room.
      if (closing_ == 0) {
        std::uint64_t due = 0;
        if (Member* m = close_one(now_ticks(), due)) {
          ++closing_;
          // Under the lock the member exists, so its socket is still open.
          platform::shutdown_socket(m->socket_);
        } else if (due != 0) {
          wake_at(due);
        }
      }
    }
    co_await room_.async_receive(use);
  }
}

// Under the lock: marks the member to close for a newcomer as closing and
// answers it, or null when none may close yet; then `due` is when one may,
// or 0 for never. The member idle longest goes first, then the request
// arriving longest. A connection that has not sent its first request yet
// is idle only after a grace time, as its request may be on the way. One
// whose next request has arrived in its socket meanwhile is not idle: it is
// skipped and the next longest looked at, a few times.
OpenConnections::Member* OpenConnections::close_one(std::uint64_t now,
                                                    std::uint64_t& due) noexcept {
  constexpr int skips = 8;
  const auto older = [](std::uint64_t s, const Member* m, std::uint64_t than_s,
                        const Member* than) {
    return s < than_s || (s == than_s && std::less<>{}(m, than));
  };
  for (;;) {
    due = 0;
    Member* idle = nullptr;
    std::uint64_t idle_state = 0;
    Member* slow = nullptr;
    std::uint64_t slow_state = 0;
    // Idle members no older than (after_state, after): the ones skipped so
    // far are older.
    std::uint64_t after_state = 0;
    const Member* after = nullptr;
    for (int look = 0; look <= skips; ++look) {
      idle = nullptr;
      for (Member* m = first_; m != nullptr; m = m->next_) {
        const std::uint64_t s = m->state_;
        if (s == 0 || s == Member::closing) continue;
        const std::uint64_t since = s & Member::time_bits;
        const bool receiving = (s & Member::receiving_bit) != 0;
        const std::uint64_t wait = receiving                      ? slow_
                                   : (s & Member::fresh_bit) != 0 ? fresh_grace
                                                                  : 0;
        if (receiving && wait == 0) continue;  // never closed
        if (now < since || now - since < wait) {
          if (look == 0 && (due == 0 || since + wait < due)) due = since + wait;
          continue;
        }
        if (receiving) {
          if (look == 0 &&
              (slow == nullptr || older(since, m, slow_state & Member::time_bits, slow)))
            std::tie(slow, slow_state) = std::pair(m, s);
          continue;
        }
        if (look > 0 && older(since, m, after_state & Member::time_bits, after)) continue;
        if (m == after) continue;
        if (idle == nullptr || older(since, m, idle_state & Member::time_bits, idle))
          std::tie(idle, idle_state) = std::pair(m, s);
      }
      if (idle == nullptr || platform::bytes_waiting(idle->socket_) == 0) break;
      std::tie(after, after_state) = std::pair(idle, idle_state);
      idle = nullptr;
    }
    Member* best = idle != nullptr ? idle : slow;
    std::uint64_t state = idle != nullptr ? idle_state : slow_state;
    if (best == nullptr || best->state_.compare_exchange_strong(state, Member::closing)) {
      if (best != nullptr) due = 0;
      return best;
    }
    // It changed state meanwhile: look again.
  }
}

// Under the lock: tells a waiting admit() to look again.
void OpenConnections::wake() noexcept {
  if (!waiting_) return;
  waiting_ = false;
  room_.try_send(error_code{});
}

// Under the lock, on the admitting task: admit() looks again at `due`, when
// a request being received turns slow.
void OpenConnections::wake_at(std::uint64_t due) {
  if (slow_due_ != 0 && slow_due_ <= due) return;
  slow_due_ = due;
  using clock = std::chrono::steady_clock;
  slow_timer_.expires_at(clock::time_point(clock::duration(static_cast<clock::rep>(due))));
  slow_timer_.async_wait([this](error_code ec) {
    if (ec) return;  // set anew
    std::lock_guard guard(lock_);
    slow_due_ = 0;
    wake();
  });
}

OpenConnections::Member::Member(OpenConnections& set, platform::native_socket socket) noexcept
    : set_(set), socket_(socket) {
  std::lock_guard guard(set_.lock_);
  prev_ = set_.last_;
  (prev_ != nullptr ? prev_->next_ : set_.first_) = this;
  set_.last_ = this;
}

OpenConnections::Member::~Member() {
  std::lock_guard guard(set_.lock_);
  (prev_ != nullptr ? prev_->next_ : set_.first_) = next_;
  (next_ != nullptr ? next_->prev_ : set_.last_) = prev_;
  --set_.count_;
  if (state_ == closing) --set_.closing_;
  set_.wake();
}

void OpenConnections::Member::idle(bool first) noexcept {
  std::uint64_t busy = 0;
  const std::uint64_t since = now_ticks() | (first ? fresh_bit : 0);
  if (!state_.compare_exchange_strong(busy, since)) return;  // closed to make room
  if (set_.waiting_) {
    std::lock_guard guard(set_.lock_);
    set_.wake();
  }
}

bool OpenConnections::Member::receiving(std::uint64_t since) noexcept {
  std::uint64_t s = state_;
  do {
    if (s == closing) return false;
    if ((s & receiving_bit) != 0) return true;
  } while (!state_.compare_exchange_weak(s, since | receiving_bit));
  // A waiting admit() may close it once it turns slow: let it know the time.
  if (set_.slow_ != 0 && set_.waiting_) {
    std::lock_guard guard(set_.lock_);
    set_.wake();
  }
  return true;
}

bool OpenConnections::Member::busy() noexcept {
  std::uint64_t s = state_;
  while (s != closing && !state_.compare_exchange_weak(s, 0)) {
  }
  return s != closing;
}

asio::awaitable<void> serve_connection(tcp::socket conn, const RouteTable& table,
                                       OpenConnections& open) {
  Connection c(std::move(conn), table, open);
  try {
    co_await c.run();
  } catch (const std::exception&) {
    // Out of memory within one connection, say: that connection ends, the
    // server goes on, and /metrics counts it.
    metrics::http_connection_failed();
  }
}

}  // namespace server::http
