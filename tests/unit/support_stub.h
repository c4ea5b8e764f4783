// A fake support web service on 127.0.0.1 for the relay tests: it records
// every request exactly (request line, header lines in order, body) and
// answers each with the reply the test chose for its path. It runs on a
// thread of its own, one coroutine per connection.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "portable.h"
#include "server/lib/text.h"
#include "server/relay/relay.h"

namespace test_support {

// No proxy of the test runner's environment reaches a relay.
inline void clear_proxy_env() {
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                        "no_proxy", "ALL_PROXY", "all_proxy"})
    unset_env(v);
}
// A relay client on a thread of its own, as the service runs one on a
// context of its pool.
class RelayThread {
 public:
  explicit RelayThread(std::chrono::seconds idle_age = std::chrono::seconds(90))
      : client_(ctx_, {"orvane-license/2.2.20190308", idle_age}), thread_([this] { ctx_.run(); }) {}
  ~RelayThread() {
    ctx_.stop();
    thread_.join();
  }
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;
  server::relay::RelayClient& client() noexcept { return client_; }

 private:
  boost::asio::io_context ctx_{1};
  server::relay::RelayClient client_;
  std::thread thread_;
};

struct Recorded {
  std::string line;                  // "POST /support/util/stat/?license=7 HTTP/1.1"
  std::vector<std::string> headers;  // "Host: 127.0.0.1:4711", as sent
  std::string body;
  int connection = 0;         // which connection carried it, from 1
  std::string path() const {  // the target without its query
    auto a = line.find(' ') + 1;
    auto b = line.find(' ', a);
    auto t = line.substr(a, b - a);
    return t.substr(0, t.find('?'));
  }
  std::string header(const std::string& name) const {  // value of the first, "" if none
    for (const auto& h : headers)
      if (h.size() > name.size() && h[name.size()] == ':' &&
          server::lib::text::iequals(h.substr(0, name.size()), name))
        return h.substr(name.size() + 2);
    return "";
  }
};

struct Script {
  Script() = default;
  Script(std::string r, int delay = 0, int after = 0, std::string t = "", bool c = false,
         bool rst = false)
      : reply(std::move(r)),
        delay_ms(delay),
        after_ms(after),
        tail(std::move(t)),
        close(c),
        reset(rst) {}
  std::string reply;   // raw bytes of the whole reply
  int delay_ms = 0;    // before anything is sent
  int after_ms = 0;    // after `reply`, before `tail`
  std::string tail;    // sent after the pause
  bool close = false;  // close the connection after the reply
  bool reset = false;  // reset the connection instead of replying
};

inline std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

class Stub {
 public:
  Stub() : acceptor_(ctx_, {boost::asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(ctx_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~Stub() {
    ctx_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // The reply for requests whose path (without query) is `path`; others get 404.
  void on(const std::string& path, Script s) {
    std::lock_guard g(lock_);
    scripts_[path] = std::move(s);
  }
  std::vector<Recorded> requests() {
    std::lock_guard g(lock_);
    return requests_;
  }
  // Requests are held before their reply until released (at most 20 s).
  void hold() {
    std::lock_guard g(lock_);
    held_ = true;
  }
  void release() {
    std::lock_guard g(lock_);
    held_ = false;
  }
  std::size_t waiting() {
    std::lock_guard g(lock_);
    return waiting_;
  }
  // Connections accepted and not yet closed (by either side).
  std::size_t open_connections() {
    std::lock_guard g(lock_);
    return open_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  static constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> pause(int ms) {
    boost::asio::steady_timer t(ctx_, std::chrono::milliseconds(ms));
    co_await t.async_wait(use);
  }
  bool held() {
    std::lock_guard g(lock_);
    return held_;
  }

  boost::asio::awaitable<void> accept_loop() {
    for (int n = 1;; ++n) {
      auto [ec, c] = co_await acceptor_.async_accept(use);
      if (ec) continue;
      {
        std::lock_guard g(lock_);
        ++open_;
      }
      boost::asio::co_spawn(ctx_, serve(std::move(c), n), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket c, int id) {
    std::string in;
    for (;;) {
      // Head, then a body of Content-Length bytes.
      auto [hec, end] = co_await boost::asio::async_read_until(c, boost::asio::dynamic_buffer(in),
                                                               "\r\n\r\n", use);
      if (hec) break;
      Recorded r;
      r.connection = id;
      std::string head = in.substr(0, end - 4);
      in.erase(0, end);
      std::size_t pos = head.find("\r\n");
      r.line = head.substr(0, pos);
      while (pos != std::string::npos) {
        std::size_t next = head.find("\r\n", pos + 2);
        r.headers.push_back(
            head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2));
        pos = next;
      }
      std::size_t length = 0;
      if (auto v = r.header("Content-Length"); !v.empty()) length = std::stoul(v);
      if (in.size() < length) {
        auto [bec, got] = co_await boost::asio::async_read(
            c, boost::asio::dynamic_buffer(in), boost::asio::transfer_exactly(length - in.size()),
            use);
        if (bec) break;
      }
      r.body = in.substr(0, length);
      in.erase(0, length);

      Script s;
      {
        std::lock_guard g(lock_);
        requests_.push_back(r);
        auto it = scripts_.find(r.path());
        s = it != scripts_.end() ? it->second : Script(reply(404, "none"));
        ++waiting_;
      }
      for (int waited = 0; waited < 20000 && held(); waited += 5) co_await pause(5);
      {
        std::lock_guard g(lock_);
        --waiting_;
      }
      co_await pause(s.delay_ms);
      boost::system::error_code ignored;
      if (s.reset) {
        c.set_option(tcp::socket::linger(true, 0), ignored);
        break;
      }
      co_await boost::asio::async_write(c, boost::asio::buffer(s.reply), use);
      if (!s.tail.empty() || s.after_ms > 0) {
        co_await pause(s.after_ms);
        co_await boost::asio::async_write(c, boost::asio::buffer(s.tail), use);
      }
      if (s.close) break;
    }
    boost::system::error_code ignored;
    c.close(ignored);
    std::lock_guard g(lock_);
    --open_;
  }

  boost::asio::io_context ctx_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  bool held_ = false;
  std::size_t waiting_ = 0;
  std::size_t open_ = 0;
  std::map<std::string, Script> scripts_;
  std::vector<Recorded> requests_;
};

// A loopback port where nothing listens.
inline int closed_port() {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

}  // namespace test_support
