// The presence service: session workers fed by the accept loop, at most Max
// of them, so at most Max clients are served at once and the rest wait in the
// system's listen queue. A worker is made only when a connection finds every
// worker busy, and then kept for the connections after. A free worker is
// taken first and the connection is then accepted onto the worker's own
// context: no socket ever moves between contexts, which not every Windows
// (nor Wine) allows.
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "main/service.h"
#include "server/defines/defines.h"
#include "server/lib/logger.h"
#include "server/lib/metrics.h"
#include "server/lib/net.h"
#include "server/lib/platform.h"

namespace orvane {

namespace asio = boost::asio;
namespace api = server::api;
namespace d = server::defines;
namespace http = server::http;
namespace lib = server::lib;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

using lib::net::use;

// Chunks one session echoes in a row before the other sessions of its thread
// get their turn.
constexpr int chunks_per_turn = 16;

// The end step up to the close: the first entry `who` leaves the online
// list, and the departure is logged.
void leave(const std::string& who, SessionLoggers log) {
  {
    std::lock_guard guard(d::G_curUsersLock);
    auto it = std::find(d::G_curUsers.begin(), d::G_curUsers.end(), who);
    if (it != d::G_curUsers.end()) d::G_curUsers.erase(it);
  }
  lib::println_both(log.file, log.console, "[-] Offline:", who);
}

}  // namespace

void closeConn(PresenceConn& n, const std::string& who, SessionLoggers log) {
  leave(who, log);
  error_code ignored;
  n.close(ignored);
}

#ifdef ORVANE_EPOLL_PRESENCE
void closeConn(lib::platform::native_socket n, const std::string& who, SessionLoggers log) {
  leave(who, log);
  lib::platform::close_socket(n);
}

SessionServer::SessionServer(asio::io_context& ctx, SessionLoggers log, SessionRegistry& registry)
    : waiter_(lib::net::ReadyWaiter::of(ctx)), log_(log), registry_(registry), conn_(ctx) {}
#else
SessionServer::SessionServer(asio::io_context& ctx, SessionLoggers log, SessionRegistry& registry)
    : log_(log), registry_(registry), conn_(ctx) {}
#endif

void SessionRegistry::reportConnCount(std::int64_t change) {
  std::lock_guard guard(lock_);
  curConnNum_ += change;
  std::string curStatus = std::to_string(curConnNum_) + "/" + std::to_string(max_);
  lib::println_both(log_.file, log_.console, "[*] Online Count:", curStatus);
}

void SessionRegistry::arrive(const std::string& who, SessionLoggers log) {
  reportConnCount(+1);
  const auto since = std::chrono::system_clock::now();
  {
    std::lock_guard guard(d::G_curUsersLock);
    d::G_curUsers.push_back(who, since);
  }
  lib::metrics::session_begun();
  lib::println_both(log.file, log.console, "[+] Online:", who);
}

SessionServer::Entry::Entry(SessionServer& s) : s_(s), begun_(std::chrono::steady_clock::now()) {
  s.registry_.arrive(s.who_, s.log_);
}

SessionServer::Entry::~Entry() {
  s_.registry_.depart(std::chrono::steady_clock::now() - begun_, [this] { s_.close_connection(); });
}

void SessionServer::startServer(PresenceConn conn, const tcp::endpoint& peer) {
  conn_ = std::move(conn);
  who_ = lib::net::address_text(peer);
  entry_.emplace(*this);

  // Reads and writes never block: a read that finds nothing waits for the
  // socket, and an echo that the socket does not take at once is sent later.
#ifdef ORVANE_EPOLL_PRESENCE
  if (join_ready_set(peer.protocol())) return;
#endif
  error_code ec;
  conn_.non_blocking(true, ec);
  if (ec) return end();
  // What the client sent while it waited for a worker is read at once.
  echo();
}

void SessionServer::echo() {
  // Only while a read completes does a session need the receive buffer.
  thread_local std::array<char, 1024> buf;
  for (int turn = 0; turn < chunks_per_turn; ++turn) {
    error_code ec;
    std::size_t n = conn_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) return wait_readable();
    if (ec) return end();  // end of stream or a failed read
    std::size_t sent = conn_.write_some(asio::buffer(buf.data(), n), ec);
    if (ec == asio::error::would_block) {
      ec.clear();
      sent = 0;
    }
    if (ec) {
      log_.console.Println("Error Send Reply:", ec);
      return end();
    }
    if (sent < n) {
      rest_.assign(buf.data() + sent, n - sent);
      return send_rest();
    }
    // A short read took all the socket held: wait rather than read again
    // only to find nothing. The wait completes at once when more has come
    // (or the end) in between.
    if (n < buf.size()) return wait_readable();
  }
  asio::post(conn_.get_executor(), [this] { echo(); });
}

void SessionServer::wait_readable() {
  conn_.async_wait(tcp::socket::wait_read, [this](const error_code& ec) {
    if (ec) return end();
    echo();
  });
}

void SessionServer::send_rest() {
  asio::async_write(conn_, asio::buffer(rest_), [this](const error_code& ec, std::size_t) {
    std::string().swap(rest_);
    if (ec) {
      log_.console.Println("Error Send Reply:", ec);
      return end();
    }
    echo();
  });
}

#ifdef ORVANE_EPOLL_PRESENCE

// The connection leaves Asio's reactor for the thread's ready set until its
// end step, and is echoed from there; false, with the connection still in
// conn_, when the set cannot take it.
bool SessionServer::join_ready_set(tcp protocol) {
  if (!waiter_.usable()) return false;
  error_code ec;
  lib::platform::native_socket fd = conn_.release(ec);
  if (ec) return false;
  std::error_code set;
  if (!lib::platform::set_non_blocking(fd, set) || !waiter_.add(fd, *this, ec)) {
    give_back(fd, protocol);
    return false;
  }
  fd_ = fd;
  filled_ = ending_ = false;
  ready(false);
  return true;
}

// echo() for a connection in the ready set: each chunk one read and one
// write. The set reports a connection once for each change, so reading stops
// early only while no report has told of the input's end: then a short read
// has taken all there is, and so has a full one that left nothing.
void SessionServer::ready(bool ending) {
  ending_ = ending_ || ending;
  if (!rest_.empty() && !send_rest_now()) return;
  thread_local std::array<char, 1024> buf;
  for (int turn = 0; turn < chunks_per_turn; ++turn) {
    // After a full read the next one asks for the count of bytes left.
    const bool counted = filled_ && !ending_;
    bool more = true;
    std::error_code ec;
    std::ptrdiff_t n =
        lib::platform::receive(fd_, buf.data(), buf.size(), counted ? &more : nullptr, ec);
    // Nothing to read: the set reports the connection when more comes.
    if (n < 0 && ec == std::errc::operation_would_block) return;
    if (n <= 0) return end();  // end of stream or a failed read
    const auto got = static_cast<std::size_t>(n);
    std::ptrdiff_t sent = lib::platform::send_some(fd_, buf.data(), got, ec);
    if (sent < 0 && ec == std::errc::operation_would_block) sent = 0;
    if (sent < 0) {
      log_.console.Println("Error Send Reply:", ec);
      return end();
    }
    if (static_cast<std::size_t>(sent) < got) {
      // No more reading until the socket has taken the rest.
      rest_.assign(buf.data() + sent, got - static_cast<std::size_t>(sent));
      error_code watch;
      if (!waiter_.watch_writable(fd_, *this, true, watch)) return end();
      return;
    }
    filled_ = got == buf.size();
    if (!ending_ && (!filled_ || (counted && !more))) return;
  }
  waiter_.again(*this);
}

bool SessionServer::send_rest_now() {
  std::error_code ec;
  std::ptrdiff_t sent = lib::platform::send_some(fd_, rest_.data(), rest_.size(), ec);
  if (sent < 0 && ec == std::errc::operation_would_block) return false;
  if (sent < 0) {
    log_.console.Println("Error Send Reply:", ec);
    end();
    return false;
  }
  rest_.erase(0, static_cast<std::size_t>(sent));
  if (!rest_.empty()) return false;
  std::string().swap(rest_);
  error_code watch;
  if (waiter_.watch_writable(fd_, *this, false, watch)) return true;
  end();
  return false;
}

// The descriptor back into the socket, for Asio to serve.
void SessionServer::give_back(lib::platform::native_socket fd, tcp protocol) {
  error_code ec;
  conn_.assign(protocol, fd, ec);
  if (ec) lib::platform::close_socket(fd);
}

#endif

void SessionServer::end() {
  entry_.reset();
  ended();
}

void SessionServer::close_connection() {
#ifdef ORVANE_EPOLL_PRESENCE
  if (fd_ >= 0) {
    waiter_.leave(*this);
    std::string().swap(rest_);
    return closeConn(std::exchange(fd_, -1), who_, log_);
  }
#endif
  closeConn(conn_, who_, log_);
}

namespace {

// The keep-alive probes of presence connections, when the setting asks for them.
lib::net::ConnOptions presence_options() {
  const auto idle = static_cast<int>(d::G_Settings.keepalive);
  return idle > 0 ? lib::net::ConnOptions{idle, 10, 6} : lib::net::ConnOptions{};
}

// Those of HTTP connections: a probe every 3 minutes.
constexpr lib::net::ConnOptions http_options{180, 180, 0};

class Workers;

// One session worker: made when the accept loop first needs it, then kept
// for as long as the process; it serves its connections on its own context.
class ConnWorker final : public SessionServer {
 public:
  ConnWorker(asio::io_context& ctx, std::size_t thread, Workers& pool, SessionRegistry& registry)
      : SessionServer(ctx, SessionLoggers{*d::G_logger, lib::console()}, registry),
        thread_(thread),
        pool_(pool) {}

  // runConnWorker for one connection: the session, its +1 and -1 reported
  // by its entry in the registry.
  void runConnWorker(PresenceConn conn, const tcp::endpoint& peer) {
    startServer(std::move(conn), peer);
  }

 private:
  void ended() override;

  std::size_t thread_;  // the index of its context
  Workers& pool_;
};

// The workers, at most Max: a connection takes a free one, or makes one while
// fewer than Max exist, or else waits, not yet accepted, until a worker's
// session ends and the worker is handed to the accept loop. Each connection
// goes to the thread with the fewest sessions, so they spread over all.
class Workers {
 public:
  Workers(lib::ContextPool& contexts, std::int64_t max, SessionRegistry& registry)
      : contexts_(contexts),
        max_(max),
        registry_(registry),
        free_(contexts.size()),
        busy_(contexts.size()),
        handed_(contexts.at(0), 1) {}

  // The worker for the next connection, waiting while all Max are busy.
  asio::awaitable<ConnWorker*> take() {
    if (ConnWorker* w = free_or_new()) co_return w;
    for (;;) {
      auto [ec, w] = co_await handed_.async_receive(use);
      if (!ec && w) co_return w;
    }
  }

  // A worker whose session has ended: to the accept loop if it waits for
  // one, else among the free of its thread.
  void release(ConnWorker* w, std::size_t thread) {
    {
      std::lock_guard guard(lock_);
      if (!waiting_) {
        --busy_[thread];
        free_[thread].push_back(w);
        return;
      }
      waiting_ = false;  // and the worker stays busy with the next connection
    }
    handed_.try_send(error_code{}, w);
  }

 private:
  // A free worker, or a new one, on the thread with the fewest sessions
  // (the threads in turn among equals); else none, and the accept loop is
  // then waiting.
  ConnWorker* free_or_new() {
    std::unique_lock guard(lock_);
    const bool can_make = made_ < max_;
    const std::size_t n = free_.size();
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t t = (turn_ + i) % n;
      if (free_[t].empty() && !can_make) continue;
      if (best == n || load(t) < load(best)) best = t;
    }
    if (best == n) {
      waiting_ = true;
      return nullptr;
    }
    turn_ = best + 1;
    ++busy_[best];
    if (!free_[best].empty()) {
      ConnWorker* w = free_[best].back();
      free_[best].pop_back();
      return w;
    }
    ++made_;
    guard.unlock();
    return new ConnWorker(contexts_.at(best), best, *this, registry_);
  }

  // The sessions of thread `t` as counted here. The first thread also runs
  // the accept loop for every connection: it counts two more, so that under
  // churn the others take a little more of the new sessions, while many
  // long sessions still spread evenly.
  std::size_t load(std::size_t t) const { return t == 0 ? busy_[t] + 2 : busy_[t]; }

  lib::ContextPool& contexts_;
  const std::int64_t max_;
  SessionRegistry& registry_;
  std::mutex lock_;
  std::vector<std::vector<ConnWorker*>> free_;  // per thread
  std::vector<std::size_t> busy_;               // sessions per thread
  std::size_t turn_ = 0;
  std::int64_t made_ = 0;
  bool waiting_ = false;  // the accept loop waits on handed_
  asio::experimental::concurrent_channel<void(error_code, ConnWorker*)> handed_;
};

void ConnWorker::ended() { pool_.release(this, thread_); }

// Accepts until accepting fails for good, and then ends the process with
// status 1: the end of serving is a failure, and says so to whatever
// watches the process. A connection is accepted only once a worker is there for it, and straight
// onto that worker's context, where the worker then starts on its own
// thread: while all Max workers are busy further clients wait in the listen
// queue.
asio::awaitable<void> accept_presence(lib::net::Listener& listener, Workers& workers) {
  ConnWorker* worker = nullptr;  // taken, and not yet handed a connection
  lib::net::AcceptHooks hooks;
  hooks.listener = lib::metrics::Listener::presence;
  hooks.serving_context = [&worker, &workers]() -> asio::awaitable<asio::io_context*> {
    if (!worker) worker = co_await workers.take();
    co_return &worker->context();
  };
  hooks.retrying = [](const error_code& ec, std::chrono::milliseconds) {
    lib::println_both(*d::G_logger, lib::console(), "Error Accept:", ec);
  };
  hooks.take = [&worker](PresenceConn conn, tcp::endpoint peer) -> asio::awaitable<void> {
    ConnWorker* w = std::exchange(worker, nullptr);
    asio::post(w->context(), [w, conn = std::move(conn), peer]() mutable {
      w->runConnWorker(std::move(conn), peer);
    });
    co_return;
  };
  error_code ec = co_await lib::net::accept_loop(listener, std::move(hooks));
  lib::println_both(*d::G_logger, lib::console(), "Error Accept:", ec);
  // The sessions still running are cut off.
  lib::platform::exit_now(1);
}

}  // namespace

int run_service(lib::ContextPool& e, server::relay::RelayClient& relays) {
  lib::console().Println("[*] Server Listening:", d::ServiceSettings.HttpPort);
  error_code ec;
  lib::net::Listener listener = lib::net::open_listener(
      e.at(0), static_cast<std::uint16_t>(d::ServiceSettings.TcpPort), presence_options(), ec);
  if (ec) {
    lib::println_both(lib::console(), *d::G_logger, "Error Listening:", ec);
    return 1;
  }
  d::G_logger->Println("[*] Server Listening:", d::ServiceSettings.HttpPort);
  lib::metrics::presence_listener(listener.acceptor.native_handle());
#ifdef ORVANE_EPOLL_PRESENCE
  lib::platform::report_bytes_left(listener.acceptor.native_handle());
#endif

  // "0.0.0.0:" + HttpPort, taking IPv6 too on a dual-stack socket. When it
  // cannot be opened, presence serves on without it.
  error_code http_ec;
  lib::net::Listener http_listener = lib::net::open_listener(
      e.at(0), static_cast<std::uint16_t>(d::ServiceSettings.HttpPort), http_options, http_ec);

  static SessionRegistry registry(SessionLoggers{*d::G_logger, lib::console()},
                                  d::ServiceSettings.Max);
  static Workers workers(e, d::ServiceSettings.Max, registry);

  lib::printf_both(lib::console(), *d::G_logger, "[*] Wait For User ,Max Loaded:[%d]... ",
                   d::ServiceSettings.Max);

  // The routes, and what their handlers use, outlive every connection:
  // e.run() returns only once every thread has ended.
  const api::RelayContext relay_context{relays};
  http::RouteTable routes;
  add_routes(routes, relay_context, e.at(0));

  if (http_ec) {
    served_no_more(http_ec);
  } else {
    asio::co_spawn(e.at(0), httpAPI(http_listener, routes, e), asio::detached);
  }
  asio::co_spawn(e.at(0), accept_presence(listener, workers), asio::detached);
  e.run();
  return 0;
}

}  // namespace orvane
