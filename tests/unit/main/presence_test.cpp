#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <list>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "../portable.h"
#include "main/service.h"
#include "server/defines/defines.h"
#include "server/lib/net.h"

namespace asio = boost::asio;
namespace d = server::defines;
namespace lib = server::lib;
using asio::ip::tcp;
using orvane::SessionLoggers;

namespace {

// A logger writing to a temporary file, and the messages it wrote: each line
// without its prefix and time stamp.
class CapturedLogger {
 public:
  // Each line starts with `prefix` and a stamp such as "2019/03/08 09:05:07 ".
  explicit CapturedLogger(std::string prefix)
      : skip_(prefix.size() + 20), logger_(file_.fd(), std::move(prefix)) {}
  lib::Logger& logger() { return logger_; }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream lines(file_.text());
    for (std::string line; std::getline(lines, line);)
      out.push_back(line.substr(std::min(skip_, line.size())));
    return out;
  }

 private:
  test_support::CapturedFile file_;
  std::size_t skip_;
  lib::Logger logger_;
};

// Sends `text` and answers its echo.
std::string round_trip(tcp::socket& s, std::string_view text) {
  asio::write(s, asio::buffer(text));
  std::string got(text.size(), '\0');
  asio::read(s, asio::buffer(got));
  return got;
}

// All the peer sends until it closes the connection.
std::string read_to_end(tcp::socket& s) {
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

// A session server that counts how often its session ended.
class CountedSession final : public orvane::SessionServer {
 public:
  using SessionServer::SessionServer;
  int ends = 0;

 private:
  void ended() override { ++ends; }
};

// Runs the service's side of `client` for at most `limit`. A service still
// busy then has a session stuck open: the client's socket is shut, so that a
// client waiting for the service's close fails the test instead of hanging.
void serve_for(asio::io_context& service_ctx, tcp::socket& client, std::chrono::seconds limit) {
  service_ctx.run_for(limit);
  if (service_ctx.stopped()) return;
  ADD_FAILURE() << "the session was still open after " << limit.count() << " s";
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_both, ignored);
}

// A registry of sessions whose count lines go to loggers of their own.
struct Registry {
  CapturedLogger file{"[INFO]"}, console{""};
  orvane::SessionRegistry sessions{SessionLoggers{file.logger(), console.logger()}, 2};
};

// A loopback pair: the client's end, and the service's end with its peer.
struct Pair {
  tcp::socket client;
  orvane::PresenceConn served;
  tcp::endpoint peer;
};
Pair connect_pair(asio::io_context& service_ctx, asio::io_context& client_ctx) {
  tcp::acceptor acceptor(service_ctx, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(client_ctx);
  client.connect(acceptor.local_endpoint());
  tcp::endpoint peer;
  orvane::PresenceConn served = acceptor.accept(service_ctx, peer);
  return {std::move(client), std::move(served), peer};
}

}  // namespace

// One row per way a session ends. Each runs startServer on the service's end
// of a loopback pair while the client plays its part.
TEST(presence_test, every_way_out_runs_the_end_step_once) {
  struct Case {
    const char* name;
    bool shut_service_side;               // the echo write cannot succeed
    std::string (*client)(tcp::socket&);  // what the client does; answers what it read back
    const char* echo;
    const char* send_error;  // the console line before the departure, if any
  };
  // A write to a connection shut for sending: EPIPE, or WSAESHUTDOWN on Windows.
#ifdef _WIN32
  const boost::system::error_code write_error = asio::error::shut_down;
#else
  const boost::system::error_code write_error = asio::error::broken_pipe;
#endif
  const std::string send_error_line = "Error Send Reply: " + write_error.message();
  const char* send_after_shutdown = send_error_line.c_str();
  const Case cases[] = {
      {"client closes", false,
       [](tcp::socket& c) {
         std::string got = round_trip(c, "abc");
         c.close();
         return got;
       },
       "abc", nullptr},
      {"client shuts down its sending side after data", false,
       [](tcp::socket& c) {
         asio::write(c, asio::buffer("bye", 3));
         c.shutdown(tcp::socket::shutdown_send);
         return read_to_end(c);  // the echo, then the service's close
       },
       "bye", nullptr},
      {"client resets", false,
       [](tcp::socket& c) {
         std::string got = round_trip(c, "hi");
         c.set_option(asio::socket_base::linger(true, 0));  // the close sends a reset
         c.close();
         return got;
       },
       "hi", nullptr},
      {"echo write fails", true,
       [](tcp::socket& c) {
         asio::write(c, asio::buffer("x", 1));
         return read_to_end(c);
       },
       "", send_after_shutdown},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context service_ctx, client_ctx;
    auto [client, served, peer] = connect_pair(service_ctx, client_ctx);
    if (c.shut_service_side) served.shutdown(tcp::socket::shutdown_send);

    // Another session of the same address text is listed already: only one
    // of the two entries may go.
    const std::string who = lib::net::address_text(peer);
    d::G_curUsers = {who, "10.0.0.9:4000"};
    CapturedLogger file("[INFO]"), console("");
    SessionLoggers log{file.logger(), console.logger()};
    Registry registry;
    CountedSession session_server(service_ctx, log, registry.sessions);
    asio::post(service_ctx, [&] { session_server.startServer(std::move(served), peer); });
    std::thread session([&] { serve_for(service_ctx, client, std::chrono::seconds(10)); });
    std::string echoed;
    try {
      echoed = c.client(client);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "client: " << e.what();
    }
    session.join();

    EXPECT_EQ(session_server.ends, 1);
    EXPECT_EQ(echoed, c.echo);
    EXPECT_EQ(d::G_curUsers, (std::list<std::string>{"10.0.0.9:4000", who}));
    EXPECT_EQ(file.messages(),
              (std::vector<std::string>{"[+] Online: " + who, "[-] Offline: " + who}));
    std::vector<std::string> console_lines{"[+] Online: " + who};
    if (c.send_error) console_lines.push_back(c.send_error);
    console_lines.push_back("[-] Offline: " + who);
    EXPECT_EQ(console.messages(), console_lines);
    // The +1 before the listing and the -1 after the end step, once each.
    const std::vector<std::string> counts{"[*] Online Count: 1/2", "[*] Online Count: 0/2"};
    EXPECT_EQ(registry.file.messages(), counts);
    EXPECT_EQ(registry.console.messages(), counts);
  }
  d::G_curUsers.clear();
}

// One worker serves one connection after another. The first client sends
// far more than the service's small send buffer takes before it reads, so the echo
// must wait for the socket and resume reading afterwards; the second
// session starts clean and is listed under its own address.
TEST(presence_test, a_session_server_serves_connections_one_after_another) {
  asio::io_context service_ctx, client_ctx;
  CapturedLogger file("[INFO]"), console("");
  Registry registry;
  CountedSession session_server(service_ctx, SessionLoggers{file.logger(), console.logger()},
                                registry.sessions);
  std::vector<std::string> online;
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{5}}) {
    SCOPED_TRACE(size);
    auto [client, served, peer] = connect_pair(service_ctx, client_ctx);
    served.set_option(asio::socket_base::send_buffer_size(4096));
    online.push_back("[+] Online: " + lib::net::address_text(peer));
    online.push_back("[-] Offline: " + lib::net::address_text(peer));
    asio::post(service_ctx, [&] { session_server.startServer(std::move(served), peer); });
    std::thread session([&] {
      service_ctx.restart();
      serve_for(service_ctx, client, std::chrono::seconds(20));
    });
    std::string sent(size, '\0');
    for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 7 + i / 1000);
    std::thread writer([&] {
      boost::system::error_code ec;
      asio::write(client, asio::buffer(sent), ec);
      client.shutdown(tcp::socket::shutdown_send, ec);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string echoed = read_to_end(client);
    writer.join();
    session.join();
    EXPECT_TRUE(echoed == sent) << "echoed " << echoed.size() << " of " << size << " bytes";
  }
  EXPECT_EQ(session_server.ends, 2);
  EXPECT_EQ(file.messages(), online);
  EXPECT_TRUE(d::G_curUsers.empty());
}

// Data and the end of the client's input arrive together while the session
// waits for its connection: it echoes the data and sees the end, though no
// later arrival wakes it again.
TEST(presence_test, data_and_the_end_arriving_together_are_both_served) {
  asio::io_context service_ctx, client_ctx;
  auto [client, served, peer] = connect_pair(service_ctx, client_ctx);
  CapturedLogger file("[INFO]"), console("");
  Registry registry;
  CountedSession session_server(service_ctx, SessionLoggers{file.logger(), console.logger()},
                                registry.sessions);
  asio::post(service_ctx, [&] { session_server.startServer(std::move(served), peer); });
  service_ctx.poll();  // listed, and waiting: nothing has come yet
  asio::write(client, asio::buffer("bye", 3));
  client.shutdown(tcp::socket::shutdown_send);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both there before it looks
  std::thread session([&] { serve_for(service_ctx, client, std::chrono::seconds(10)); });
  std::string echoed = read_to_end(client);
  session.join();
  EXPECT_EQ(echoed, "bye");
  EXPECT_EQ(session_server.ends, 1);
  EXPECT_TRUE(d::G_curUsers.empty());
}

// The end step alone: the first matching entry goes, a missing one changes
// nothing; the departure is logged and the connection closed either way.
TEST(presence_test, close_conn_removes_the_first_match_only) {
  const struct {
    std::list<std::string> before, after;
  } cases[] = {
      {{"a:1", "b:2", "a:1"}, {"b:2", "a:1"}},
      {{"b:2"}, {"b:2"}},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    orvane::PresenceConn conn(ctx, tcp::v4());
    CapturedLogger file("[INFO]"), console("");
    d::G_curUsers = c.before;
    orvane::closeConn(conn, "a:1", SessionLoggers{file.logger(), console.logger()});
    EXPECT_EQ(d::G_curUsers, c.after);
    EXPECT_FALSE(conn.is_open());
    EXPECT_EQ(file.messages(), std::vector<std::string>{"[-] Offline: a:1"});
    EXPECT_EQ(console.messages(), std::vector<std::string>{"[-] Offline: a:1"});
  }
  d::G_curUsers.clear();
}
