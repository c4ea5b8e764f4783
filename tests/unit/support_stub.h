// A fake support web service on 127.0.0.1 for the relay tests: it records
// every request exactly (request line, header lines in order, body) and
// answers each with the reply the test chose for its path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/lib/relay.h"

namespace test_support {

// No proxy of the test runner's environment reaches a relay.
inline void clear_proxy_env() {
  for (const char* v :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(v);
}

// A relay client on a thread of its own, as the service runs one on a
// context of its pool.
class RelayThread {
 public:
  RelayThread() : client_(ctx_, {"orvane-license/2.2.20190308"}), thread_([this] { ctx_.run(); }) {}
  ~RelayThread() {
    ctx_.stop();
    thread_.join();
  }
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;
  server::lib::relay::RelayClient& client() noexcept { return client_; }

 private:
  boost::asio::io_context ctx_{1};
  server::lib::relay::RelayClient client_;
  std::thread thread_;
};

struct Recorded {
  std::string line;                  // "POST /support/util/stat/?license=7 HTTP/1.1"
  std::vector<std::string> headers;  // "Host: 127.0.0.1:4711", as sent
  std::string body;
  int connection = 0;                // which connection carried it, from 1
  std::string path() const {         // the target without its query
    auto a = line.find(' ') + 1;
    auto b = line.find(' ', a);
    auto t = line.substr(a, b - a);
    return t.substr(0, t.find('?'));
  }
  std::string header(const std::string& name) const {  // value of the first, "" if none
    for (const auto& h : headers)
      if (h.size() > name.size() && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0 && h[name.size()] == ':')
        return h.substr(name.size() + 2);
    return "";
  }
};

struct Script {
  Script() = default;
  Script(std::string r, int delay = 0, int after = 0, std::string t = "", bool c = false, bool rst = false)
      : reply(std::move(r)), delay_ms(delay), after_ms(after), tail(std::move(t)), close(c), reset(rst) {}
  std::string reply;       // raw bytes of the whole reply
  int delay_ms = 0;        // before anything is sent
  int after_ms = 0;        // after `reply`, before `tail`
  std::string tail;        // sent after the pause
  bool close = false;      // close the connection after the reply
  bool reset = false;      // reset the connection instead of replying
};

inline std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

class Stub {
 public:
  Stub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Stub() {
    {
      std::lock_guard g(lock_);
      stop_ = true;
    }
    cv_.notify_all();
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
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
    {
      std::lock_guard g(lock_);
      held_ = false;
    }
    cv_.notify_all();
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
  bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void pause(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void accept_loop() {
    int n = 0;
    while (!stop_) {
      if (!wait_readable(fd_, 50)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      {
        std::lock_guard g(lock_);
        ++open_;
      }
      connections_.emplace_back([this, c, id = ++n] { serve(c, id); });
    }
  }

  void serve(int c, int id) {
    std::string in;
    for (;;) {
      // Head, then a body of Content-Length bytes.
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(c, in)) return finish(c);
      }
      Recorded r;
      r.connection = id;
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      std::size_t pos = head.find("\r\n");
      r.line = head.substr(0, pos);
      while (pos != std::string::npos) {
        std::size_t next = head.find("\r\n", pos + 2);
        r.headers.push_back(head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2));
        pos = next;
      }
      std::size_t length = 0;
      if (auto v = r.header("Content-Length"); !v.empty()) length = std::stoul(v);
      while (in.size() < length) {
        if (!read_more(c, in)) return finish(c);
      }
      r.body = in.substr(0, length);
      in.erase(0, length);

      Script s;
      {
        std::unique_lock g(lock_);
        requests_.push_back(r);
        auto it = scripts_.find(r.path());
        s = it != scripts_.end() ? it->second : Script(reply(404, "none"));
        ++waiting_;
        cv_.wait_for(g, std::chrono::seconds(20), [this] { return !held_ || stop_; });
        --waiting_;
      }
      pause(s.delay_ms);
      if (s.reset) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return finish(c);
      }
      send_all(c, s.reply);
      if (!s.tail.empty() || s.after_ms > 0) {
        pause(s.after_ms);
        send_all(c, s.tail);
      }
      if (s.close) return finish(c);
    }
  }
  bool read_more(int c, std::string& in) {
    if (!wait_readable(c, 20000)) return false;
    char buf[65536];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  static void send_all(int c, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  void finish(int c) {
    ::close(c);
    std::lock_guard g(lock_);
    --open_;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool held_ = false;
  std::size_t waiting_ = 0;
  std::size_t open_ = 0;
  std::map<std::string, Script> scripts_;
  std::vector<Recorded> requests_;
};

// A loopback port where nothing listens.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace test_support
