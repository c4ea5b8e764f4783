// libcurl's multi handle on an io_context: libcurl names the sockets it
// wants watched and when it wants a timer, Asio waits for them, and only the
// sockets that are ready go back to it. A transfer the multi handle refuses
// ends at once; when a call on the multi handle fails, which leaves unknown
// what it left half-done, every transfer on it ends: none is left waiting.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "server/lib/curl_handles.h"

namespace server::relay {

namespace curl = lib::curl;

// The idle connections of the pool. libcurl keeps `pool_size` (the relays
// talk to one host: that many to it) and looks at their age only when a
// later call looks for one to reuse, so with no further call one would stay
// open for good. The keeper shuts one down once idle for the idle age, then
// sweeps: a call that gets no socket has libcurl look at its pool and close
// the dead one. libcurl looks at most once a second, so while a connection
// shut is left, the keeper sweeps again a second later.
class IdleKeeper {
 public:
  static constexpr long pool_size = 2;

  struct Hooks {
    std::function<void(curl_socket_t)> shut;  // shuts the connection's socket down
    std::function<void()> sweep;              // starts a sweep; swept() follows it
  };

  // What the keeper knows of one connection, from its opening to its closing.
  struct Conn {
    Conn(boost::asio::io_context& ctx, curl_socket_t s) : fd(s), timer(ctx) {}
    curl_socket_t fd;
    boost::asio::steady_timer timer;
    std::uint64_t spell = 0;  // the idle spell the timer waits for; 0 for none
    bool watched = false;     // a transfer waits on it
    bool shut = false;
  };

  IdleKeeper(boost::asio::io_context& ctx, std::chrono::seconds age, Hooks hooks);

  void watched(Conn& c, bool yes);  // a transfer waits on it, or no more
  // A transfer that ended left it in the pool: its idle age starts, unless
  // another transfer already waits on it.
  void fell_idle(const std::shared_ptr<Conn>& c);
  void closed(Conn& c);
  void swept();

  // libcurl drops a connection idle for more whole seconds than this
  // (CURLOPT_MAXAGE_CONN), a second before the keeper would shut it.
  long max_age() const { return age_s_ - 1; }
  std::size_t idle() const { return idle_; }  // connections whose idle age runs

 private:
  void expire(Conn& c, std::uint64_t spell);
  void end_spell(Conn& c);
  void sweep();

  Hooks hooks_;
  long age_s_;  // in whole seconds, at least 1
  std::uint64_t spells_ = 0;
  std::size_t idle_ = 0;       // connections with a spell
  std::size_t shut_left_ = 0;  // connections shut that libcurl has not closed yet
  bool sweeping_ = false;
  boost::asio::steady_timer sweep_timer_;
};

class Engine {
 public:
  // An engine that does not `pool` takes a new connection for each
  // transfer, and closes it once the transfer ends.
  Engine(boost::asio::io_context& ctx, std::chrono::seconds idle_age, bool pool = true);
  virtual ~Engine();  // once the context runs no more
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Told of the transfer's result (CURLE_FAILED_INIT when the multi handle
  // refused it or failed), `easy` out of the multi handle, still readable.
  // A `serial` transfer (HTTP/1.x: one request at a time on a connection)
  // can only take an idle connection of the pool: with none there, libcurl
  // is spared looking through those in use.
  using Ended = std::function<void(CURL* easy, CURLcode result)>;
  void start(curl::Easy easy, Ended ended, bool serial = false);  // on the context's thread
  bool ready() const { return ready_; }  // the multi handle took every option

 protected:
  // curl_multi_socket_action, which a test makes fail.
  virtual CURLMcode socket_action(curl_socket_t fd, int events, int* running) {
    return curl_multi_socket_action(multi_.get(), fd, events, running);
  }

 private:
  // A connection socket of libcurl's, opened here on the engine's context so
  // Asio can wait on it without it ever changing hands, and closed through
  // on_close; libcurl hands it to the socket callback (curl_multi_assign).
  struct Socket : IdleKeeper::Conn, std::enable_shared_from_this<Socket> {
    Socket(boost::asio::io_context& ctx, boost::asio::ip::tcp::socket s)
        : Conn(ctx, static_cast<curl_socket_t>(s.native_handle())), socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    int wanted = 0;                         // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false, writing = false;  // a wait is under way
    std::uint64_t watch = 0;  // counts libcurl's watches: waits of an earlier one are stale
    bool closed = false;
  };
  struct Running {
    curl::Easy easy;
    Ended ended;
    std::shared_ptr<Socket> socket;  // the last one it waited on
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void* socket);
  static int on_timer(CURLM*, long timeout_ms, void* self);
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* self, curl_socket_t fd);
  void arm(const std::shared_ptr<Socket>& s);
  void ready(const std::shared_ptr<Socket>& s, std::uint64_t spell,
             const boost::system::error_code& ec, int direction);
  void act(curl_socket_t fd, int events);  // then the transfers that ended
  void reap();
  void add(curl::Easy easy, Ended ended);
  void end(CURL* easy, CURLcode result);
  void fail_all();
  void sweep();

  boost::asio::io_context& ctx_;
  bool pool_;
  IdleKeeper idle_;
  boost::asio::steady_timer timer_;
  bool timeout_posted_ = false;
  curl::Multi multi_;
  bool ready_ = false;  // every option of the multi handle was taken
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, Running> running_;
};

}  // namespace server::relay
