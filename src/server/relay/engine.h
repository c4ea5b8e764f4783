// libcurl's multi handle on an io_context: libcurl names the sockets it
// wants watched and when it wants a timer, Asio waits for them, and only the
// sockets that are ready are handed back to it, so a thousand transfers
// under way cost no more per event than one. Every libcurl call's result is
// checked: a transfer the multi handle refuses ends at once, and when a call
// on the multi handle itself fails, which leaves unknown which transfers it
// left half-done, every transfer on it ends, none is left waiting.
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
#include "server/relay/idle.h"

namespace server::relay {

namespace curl = lib::curl;

class Engine {
 public:
  Engine(boost::asio::io_context& ctx, std::chrono::seconds idle_age);
  // Once the context runs no more: cleaning the multi handle up has libcurl
  // close its pooled connections.
  virtual ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Told that the transfer on `easy` has ended with `result`
  // (CURLE_FAILED_INIT when the multi handle refused it or failed); `easy`
  // is out of the multi handle and still open for curl_easy_getinfo.
  using Ended = std::function<void(CURL* easy, CURLcode result)>;

  // Runs `easy` until it ends, on the context's thread.
  void start(curl::Easy easy, Ended ended);
  IdleKeeper& idle() noexcept { return idle_; }

 protected:
  // curl_multi_socket_action, which a test makes fail.
  virtual CURLMcode socket_action(curl_socket_t fd, int events, int* running) {
    return curl_multi_socket_action(multi_.get(), fd, events, running);
  }

 private:
  // A connection socket of libcurl's, from its making to its closing. It is
  // opened here, on the engine's context, so Asio can wait on it without it
  // ever changing hands; libcurl closes it through on_close. libcurl hands
  // it back to the socket callback (curl_multi_assign).
  struct Socket : IdleKeeper::Conn, std::enable_shared_from_this<Socket> {
    Socket(boost::asio::io_context& ctx, boost::asio::ip::tcp::socket s)
        : Conn(ctx, static_cast<curl_socket_t>(s.native_handle())), socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false, writing = false;
    // Counts the spells libcurl watches it; waits of an earlier one are stale.
    std::uint64_t watch = 0;
    bool closed = false;
  };
  struct Running {
    curl::Easy easy;
    Ended ended;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void* socket);
  static int on_timer(CURLM*, long timeout_ms, void* self);
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* self, curl_socket_t fd);
  void arm(const std::shared_ptr<Socket>& s);
  void ready(const std::shared_ptr<Socket>& s, std::uint64_t spell,
             const boost::system::error_code& ec, int direction);
  // curl_multi_socket_action on `fd`, then the transfers that ended.
  void act(curl_socket_t fd, int events);
  void reap();
  void add(curl::Easy easy, Ended ended);
  void end(CURL* easy, CURLcode result);
  void fail_all();
  void shut(curl_socket_t fd);
  void sweep();

  boost::asio::io_context& ctx_;
  IdleKeeper idle_;
  boost::asio::steady_timer timer_;
  bool timeout_posted_ = false;
  curl::Multi multi_;
  bool ready_ = false;  // every option of the multi handle was taken
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, Running> running_;
};

}  // namespace server::relay
