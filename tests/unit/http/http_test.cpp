#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/http/framing.h"
#include "server/http/http_reader.h"
#include "server/http/routing.h"
#include "server/http/server.h"
#include "server/lib/metrics.h"
#include "server/lib/net.h"

namespace http = server::http;
using boost::asio::awaitable;

namespace {

awaitable<void> users(http::Answer&, http::Request&) { co_return; }
awaitable<void> version(http::Answer&, http::Request&) { co_return; }
awaitable<void> deep(http::Answer&, http::Request&) { co_return; }

// The plain function a route's handler holds, null for none.
using HandlerFn = awaitable<void> (*)(http::Answer&, http::Request&);
HandlerFn handler_of(const http::Routed& r) {
  if (r.handler == nullptr) return nullptr;
  const HandlerFn* fn = r.handler->target<HandlerFn>();
  return fn ? *fn : nullptr;
}

http::RouteTable table() {
  http::RouteTable t;
  t.add("/users/", users);
  t.add("/version/", version);
  t.add("/users/deep/", deep);
  return t;
}

}  // namespace

TEST(clean_path_test, forms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//a//b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../a/", "/a/"},
      {"/./", "/"},
      {"/.", "/"},
      {"/a/..b/", "/a/..b/"},
      {"/a/.b", "/a/.b"},
      {"/log//", "/log/"},
      {"/x/../log/", "/log/"},
  };
  std::string out;
  for (const auto& c : cases) {
    http::clean_path(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(route_test, table_of_targets) {
  const http::RouteTable t = table();
  using K = http::RouteKind;
  struct Case {
    const char* method;
    const char* target;
    K kind;
    HandlerFn handler;
    const char* location;
  } cases[] = {
      {"GET", "/users/", K::handler, users, ""},
      {"GET", "/users/a/b?x", K::handler, users, ""},
      {"GET", "/users/deep/x", K::handler, deep, ""},  // the longest pattern wins
      {"GET", "/users/deep", K::handler, users,
       ""},  // "/users/deep" is no bare form: "/users/" matches it
      {"GET", "/Users/", K::not_found, nullptr, ""},
      {"GET", "/users", K::redirect, nullptr, "/users/"},
      {"GET", "/users?a=1", K::redirect, nullptr, "/users/"},
      {"GET", "/version//?a=1&b", K::redirect, nullptr, "/version/?a=1&b"},
      {"GET", "/a/../version/", K::redirect, nullptr, "/version/"},
      {"GET", "/users%2f", K::handler, users, ""},
      {"GET", "/%75sers/", K::handler, users, ""},
      {"GET", "/a%zz", K::bad_target, nullptr, ""},
      {"GET", "/a%4", K::bad_target, nullptr, ""},
      {"GET", "http://h:1/version/?q", K::handler, version, ""},
      {"GET", "http://h", K::redirect, nullptr, "/"},
      {"GET", "version/", K::redirect, nullptr, "/version/"},
      {"GET", "/x%0d%0aSet-Cookie:%20a//", K::redirect, nullptr, "/x%0D%0ASet-Cookie:%20a/"},
      {"GET", "/a b\x7f\x80//?q=\x01 \x7f\x80", K::redirect, nullptr,
       "/a%20b%7F%80/?q=%01%20%7F%80"},
      {"GET", "/%3F%23%25//", K::redirect, nullptr, "/%3F%23%25/"},
      {"CONNECT", "/users//", K::handler, users, ""},  // CONNECT paths are not cleaned
      {"CONNECT", "h:443", K::not_found, nullptr, ""},
      {"OPTIONS", "*", K::options_star, nullptr, ""},
      {"GET", "*", K::bad_star, nullptr, ""},
      {"GET", "/", K::not_found, nullptr, ""},
  };
  std::string path, location;
  for (const auto& c : cases) {
    location.clear();
    http::Routed r = http::route(t, c.method, c.target, path, location);
    EXPECT_EQ(r.kind, c.kind) << c.method << " " << c.target;
    EXPECT_EQ(handler_of(r), c.handler) << c.target;
    if (c.kind == K::redirect) {
      EXPECT_EQ(location, c.location) << c.target;
    }
  }
}

TEST(html_escape_test, link_text) {
  std::string out;
  http::append_html_escaped(out, "/a'b\"<c>&d");
  EXPECT_EQ(out, "/a&#39;b&#34;&lt;c&gt;&amp;d");
}

TEST(frame_answer_test, decisions) {
  struct Case {
    unsigned version;
    bool head, keep_alive;
    std::size_t size;
    bool content_length, chunked, send_body, close, close_header, keep_alive_header;
  } cases[] = {
      {11, false, true, 0, true, false, true, false, false, false},
      {11, false, true, 2048, true, false, true, false, false, false},
      {11, false, true, 2049, false, true, true, false, false, false},
      {11, false, false, 12, true, false, true, true, true, false},
      {11, true, true, 12, true, false, false, false, false, false},
      {11, true, true, 5000, false, false, false, false, false, false},
      {10, false, false, 12, true, false, true, true, false, false},
      {10, false, true, 12, true, false, true, false, false, true},
      {10, false, true, 2049, false, false, true, true, false, false},  // ends with the close
      {10, true, true, 2049, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    http::Framing f = http::frame_answer(c.version, c.head, c.keep_alive, c.size);
    SCOPED_TRACE(testing::Message() << c.version << " head=" << c.head << " keep=" << c.keep_alive
                                    << " size=" << c.size);
    EXPECT_EQ(f.content_length, c.content_length);
    EXPECT_EQ(f.chunked, c.chunked);
    EXPECT_EQ(f.send_body, c.send_body);
    EXPECT_EQ(f.close, c.close);
    EXPECT_EQ(f.close_header, c.close_header);
    EXPECT_EQ(f.keep_alive_header, c.keep_alive_header);
  }
}

TEST(sniff_test, bodies) {
  struct Case {
    std::string body;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"ok", "text/plain; charset=utf-8"},
      {"2.2.20190308", "text/plain; charset=utf-8"},
      {"Orvane\\License\\log\\debug.log", "text/plain; charset=utf-8"},
      {R"({"ips":["[::1]:5"],"max":10,"on":1})", "text/plain; charset=utf-8"},
      {"\xE6\x9C\x8D\xE5\x8A\xA1\n\t\r", "text/plain; charset=utf-8"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\nxx", "image/png"},
      {std::string("a\0b", 3), "application/octet-stream"},
      {std::string(600, 'a') + std::string(1, '\0'),
       "text/plain; charset=utf-8"},  // past the first 512
  };
  for (const auto& c : cases) EXPECT_EQ(http::sniff_content_type(c.body), c.type) << c.body;
}

TEST(http_date_test, imf_fixdate) {
  std::string out;
  http::append_http_date(out, 784111777);
  EXPECT_EQ(out, "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(check_head_test, host_and_body_framing_rules) {
  // One head per row; `te` sets both what the field said and what the
  // parser made of it, unless `parser_chunked` differs.
  struct Case {
    const char* name;
    unsigned version;
    int hosts;
    bool te, chunked_last, parser_chunked, content_length;
    const char* refusal;  // "status: reason", or "" when served
  } cases[] = {
      {"1.1 with one Host", 11, 1, false, false, false, false, ""},
      {"1.1 chunked", 11, 1, true, true, true, false, ""},
      {"1.1 length", 11, 1, false, false, false, true, ""},
      {"1.0 without Host", 10, 0, false, false, false, false, ""},
      {"1.1 without Host", 11, 0, false, false, false, false,
       "400 Bad Request: missing required Host header"},
      {"two Hosts", 10, 2, false, false, false, false, "400 Bad Request: too many Host headers"},
      {"HTTP/2.0", 20, 1, false, false, false, false, "505 HTTP Version Not Supported: "},
      {"HTTP/0.9", 9, 1, false, false, false, false, "505 HTTP Version Not Supported: "},
      {"coding in 1.0", 10, 1, true, true, true, false,
       "400 Bad Request: Transfer-Encoding in an HTTP/1.0 request"},
      {"coding and length", 11, 1, true, true, true, true,
       "400 Bad Request: both Transfer-Encoding and Content-Length"},
      {"coding not ending in chunked", 11, 1, true, false, false, false,
       "400 Bad Request: unsupported Transfer-Encoding"},
      {"parser does not read chunks", 11, 1, true, true, false, false,
       "400 Bad Request: unsupported Transfer-Encoding"},
      {"coding checked before Host", 11, 0, true, false, false, false,
       "400 Bad Request: unsupported Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    http::Head h;
    h.version = c.version;
    h.hosts = c.hosts;
    h.transfer_encoding = c.te;
    h.chunked_last = c.chunked_last;
    h.chunked = c.parser_chunked;
    h.content_length = c.content_length;
    std::optional<http::Refusal> r = http::check_head(h);
    std::string got = r ? std::string(r->status) + ": " + std::string(r->reason) : "";
    EXPECT_EQ(got, c.refusal) << c.name;
  }
}

// One row a case: the table reads better unwrapped.
// clang-format off
TEST(choose_answer_test, per_route_kind) {
  using K = http::RouteKind;
  struct Case {
    const char* name;
    http::Routed routed;
    const char* method;
    unsigned version;
    const char* handler_type;  // what the handler set, "" for none
    const char* handler_body;
    // status line, Content-Type, extra lines, body, framed as HEAD, keep-alive allowed
    std::string status, type, extra, body;
    bool head, keep_alive;
  } cases[] = {
      {"handler, sniffed", {K::handler}, "GET", 11, "", "<html><p>", "200 OK", "text/html; charset=utf-8", "",
       "<html><p>", false, true},
      {"handler, its own type", {K::handler}, "GET", 11, "application/json", "{}", "200 OK", "application/json", "",
       "{}", false, true},
      {"handler, HEAD", {K::handler}, "HEAD", 10, "", "ok", "200 OK", "text/plain; charset=utf-8", "", "ok", true,
       true},
      {"OPTIONS *", {K::options_star}, "OPTIONS", 11, "", "", "200 OK", "", "", "", false, true},
      {"GET * in 1.1", {K::bad_star}, "GET", 11, "", "", "400 Bad Request", "", "", "", false, false},
      {"GET * in 1.0", {K::bad_star}, "GET", 10, "", "", "400 Bad Request", "", "", "", false, true},
      {"HEAD * is not framed as HEAD", {K::bad_star}, "HEAD", 11, "", "", "400 Bad Request", "", "", "", false,
       false},
      {"301 for GET", {K::redirect, nullptr, 2, 301}, "GET", 11, "", "", "301 Moved Permanently",
       "text/html; charset=utf-8", "Location: /a&b\r\n", "<a href=\"/a&amp;b\">Moved Permanently</a>.\n", false,
       true},
      {"302 for HEAD", {K::redirect, nullptr, 2, 302}, "HEAD", 11, "", "", "302 Found", "text/html; charset=utf-8",
       "Location: /a&b\r\n", "<a href=\"/a&amp;b\">Found</a>.\n", true, true},
      {"301 for POST: no body", {K::redirect, nullptr, 2, 301}, "POST", 11, "", "", "301 Moved Permanently", "",
       "Location: /a&b\r\n", "", false, true},
      {"not found", {K::not_found}, "GET", 11, "", "", "404 Not Found", "text/plain; charset=utf-8",
       "X-Content-Type-Options: nosniff\r\n", "404 page not found\n", false, true},
      {"not found, HEAD", {K::not_found}, "HEAD", 11, "", "", "404 Not Found", "text/plain; charset=utf-8",
       "X-Content-Type-Options: nosniff\r\n", "404 page not found\n", true, true},
  };
  http::Answer answer;
  std::string extra;
  for (const auto& c : cases) {
    answer.clear();
    answer.write(c.handler_body);
    if (*c.handler_type != '\0') answer.content_type(c.handler_type);
    http::Outgoing out = http::choose_answer(c.routed, c.method, c.version, "/a&b", answer, extra);
    EXPECT_EQ(std::to_string(out.code) + " " + std::string(out.reason), c.status) << c.name;
    EXPECT_EQ(out.content_type, c.type) << c.name;
    EXPECT_EQ(out.extra, c.extra) << c.name;
    EXPECT_EQ(out.body, c.body) << c.name;
    EXPECT_EQ(out.head, c.head) << c.name;
    EXPECT_EQ(out.keep_alive, c.keep_alive) << c.name;
  }
}
// clang-format on

TEST(accept_wait_test, doubles_to_one_second) {
  using std::chrono::milliseconds;
  std::vector<std::string> texts;
  milliseconds w{0};
  for (int i = 0; i < 10; ++i) {
    w = server::lib::net::next_accept_wait(w);
    texts.push_back(http::duration_text(w));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s", "1s"}));
}

namespace {

// One line per request read: method and target, then the error answer, the
// body's state when not whole, and the body.
std::string summary(const std::vector<http::ReadRequest>& requests) {
  std::string out;
  for (const auto& r : requests) {
    std::string line = r.method.empty() ? "" : r.method + " " + r.target;
    auto add = [&line](const std::string& part) { line += (line.empty() ? "" : " ") + part; };
    if (!r.error.empty()) add("[" + r.error + "]");
    if (r.body_status == http::BodyStatus::too_large) add("{too large}");
    if (r.body_status == http::BodyStatus::malformed) add("{malformed}");
    if (r.body_status == http::BodyStatus::failed) add("{failed}");
    if (!r.body.empty()) add("<" + r.body + ">");
    out += line + "\n";
  }
  return out;
}

}  // namespace

TEST(read_requests_test, framing_in_any_pieces) {
  const std::string post = "POST /r HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t head_limit;
    std::string want;
  } cases[] = {
      {"pipelined",
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" + post + "Content-Length: 3\r\n\r\nabc" + chunked +
           "2\r\nde\r\n1;x=y\r\nf\r\n0\r\nT: 1\r\n\r\nGET /b HTTP/1.0\r\n\r\nGET /c "
           "HTTP/1.1\r\n\r\n",
       http::head_limit, "GET /a\nPOST /r <abc>\nPOST /r <def>\nGET /b\n"},
      {"at the body limit", chunked + "5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n", http::head_limit,
       "POST /r <1234567890>\n"},
      {"empty, last chunk alone", chunked + "0\r\n\r\n", http::head_limit, "POST /r\n"},
      {"length over the limit", post + "Content-Length: 11\r\n\r\n", http::head_limit,
       "POST /r {too large}\n"},
      {"chunks over the limit", chunked + "5\r\n12345\r\n6\r\n67890a\r\n0\r\n\r\n",
       http::head_limit, "POST /r {too large} <12345>\n"},
      {"chunk over the limit, no data yet", chunked + "ffffffffffffffff\r\n", http::head_limit,
       "POST /r {too large}\n"},
      {"bad chunk size", chunked + "zz\r\nab\r\n0\r\n\r\n", http::head_limit,
       "POST /r [400 Bad Request: bad chunk] {malformed}\n"},
      {"chunk size overflow", chunked + "10000000000000000\r\n", http::head_limit,
       "POST /r [400 Bad Request: bad chunk] {malformed}\n"},
      {"missing CRLF", chunked + "2\r\nabc\r\n0\r\n\r\n", http::head_limit,
       "POST /r [400 Bad Request: bad chunk] {malformed} <ab>\n"},
      {"bad trailer", chunked + "0\r\nno colon\r\n\r\n", http::head_limit,
       "POST /r [400 Bad Request: bad field] {malformed}\n"},
      {"endless chunk line", chunked + "1;" + std::string(100, 'e'), 64,
       "POST /r [400 Bad Request: header limit exceeded] {malformed}\n"},
      {"chunk line over the limit in one read",
       chunked + "1;" + std::string(70, 'e') + "\r\nx\r\n0\r\n\r\n", 64,
       "POST /r [400 Bad Request: header limit exceeded] {malformed}\n"},
      {"trailer over the limit in one read",
       chunked + "0\r\nT: " + std::string(70, 't') + "\r\n\r\n", 64,
       "POST /r [400 Bad Request: header limit exceeded] {malformed}\n"},
      {"body cut short", post + "Content-Length: 5\r\n\r\nab", http::head_limit,
       "POST /r {failed} <ab>\n"},
      {"head cut short", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n", http::head_limit,
       "GET /a\n"},
      {"bare line feed", "GET /a HTTP/1.1\nHost: x\n\n", http::head_limit,
       "[400 Bad Request: bare line feed in the request head]\n"},
      {"head at the limit", "GET /a HTTP/1.1\r\nHost: x\r\nP: " + std::string(31, 'p') + "\r\n\r\n",
       64, "GET /a\n"},
      {"head over the limit",
       "GET /a HTTP/1.1\r\nHost: x\r\nP: " + std::string(32, 'p') + "\r\n\r\n", 64,
       "[431 Request Header Fields Too Large]\n"},
      {"coding and length", post + "Transfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx",
       http::head_limit, "POST /r [400 Bad Request: both Transfer-Encoding and Content-Length]\n"},
      // Chunk data ending in "0" that arrives with its CRLF alone is data,
      // not a last chunk held back.
      {"data ending in 0 cut short",
       chunked + "5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n" + chunked + "5\r\n12345\r\n5\r\n67890\r\n",
       http::head_limit, "POST /r <1234567890>\nPOST /r {failed} <1234567890>\n"},
  };
  const std::vector<std::vector<std::size_t>> piecings = {
      {}, {1}, {2, 3, 5, 7}, {3, 1, 2}, {4096, 1}};
  for (const auto& c : cases) {
    for (const auto& pieces : piecings) {
      auto got = http::read_requests(c.bytes, pieces, 10, c.head_limit);
      EXPECT_EQ(summary(got), c.want)
          << c.name << ", pieces of " << (pieces.empty() ? 0 : pieces[0]);
    }
  }
}

TEST(derived_conn_cap_test, leaves_presence_its_descriptors) {
  // Reserve for 15 threads: 32 + 105.
  EXPECT_EQ(http::derived_conn_cap(20000, 10, 15), (20000U - 137 - 11) / 2);
  EXPECT_EQ(http::derived_conn_cap(256, 8, 15), (256U - 137 - 9) / 2);
  EXPECT_EQ(http::derived_conn_cap(256, -3, 15), (256U - 137 - 1) / 2);  // no sessions served
  EXPECT_EQ(http::derived_conn_cap(128, 10, 15), 1U);
  EXPECT_EQ(http::derived_conn_cap(1000, 2000000, 2), 1U);
}

namespace {

awaitable<void> admit_one(http::OpenConnections& open, int& admitted) {
  co_await open.admit();
  ++admitted;
}

}  // namespace

TEST(open_connections_test, idle_longest_makes_room) {
  using Member = http::OpenConnections::Member;
  const auto no_socket = static_cast<server::lib::platform::native_socket>(-1);
  boost::asio::io_context ctx;
  http::OpenConnections open(ctx.get_executor(), 2);
  int admitted = 0;
  auto poll = [&] {
    ctx.restart();
    ctx.poll();
  };
  auto admit = [&] {
    boost::asio::co_spawn(ctx, admit_one(open, admitted), boost::asio::detached);
    poll();
  };
  admit();
  admit();
  ASSERT_EQ(admitted, 2);
  auto a = std::make_unique<Member>(open, no_socket);
  auto b = std::make_unique<Member>(open, no_socket);
  a->idle(false);
  b->idle(false);

  // At the cap the one idle longest is closed, and its end makes the room.
  admit();
  EXPECT_EQ(admitted, 2);
  EXPECT_TRUE(b->busy());
  EXPECT_FALSE(a->busy());
  a.reset();
  poll();
  EXPECT_EQ(admitted, 3);

  // None idle: the next waits, and no busy connection is closed for it.
  auto c = std::make_unique<Member>(open, no_socket);
  admit();
  EXPECT_EQ(admitted, 3);
  // c goes idle between requests: it makes room.
  c->idle(false);
  poll();
  EXPECT_FALSE(c->busy());
  EXPECT_TRUE(b->busy());
  c.reset();
  poll();
  EXPECT_EQ(admitted, 4);
  b.reset();
}

// A new connection's first request may be on its way, and a request still
// arriving may be merely slow: at the cap each is closed only once its time
// has passed, the new one after a moment, the slow one after the bound.
TEST(open_connections_test, fresh_and_slow_close_only_when_their_time_is_up) {
  using Member = http::OpenConnections::Member;
  using namespace std::chrono_literals;
  const auto no_socket = static_cast<server::lib::platform::native_socket>(-1);
  boost::asio::io_context ctx;
  http::OpenConnections open(ctx.get_executor(), 2, 300ms);
  int admitted = 0;
  auto admit = [&] {
    boost::asio::co_spawn(ctx, admit_one(open, admitted), boost::asio::detached);
  };
  admit();
  admit();
  ctx.run();
  ASSERT_EQ(admitted, 2);
  auto slow = std::make_unique<Member>(open, no_socket);
  auto fresh = std::make_unique<Member>(open, no_socket);
  ASSERT_TRUE(slow->receiving(http::OpenConnections::now_ticks()));
  fresh->idle(true);

  admit();
  ctx.restart();
  ctx.run_for(50ms);
  EXPECT_EQ(admitted, 2);
  // The new connection's moment passes first.
  ctx.restart();
  ctx.run_for(200ms);
  EXPECT_FALSE(fresh->busy());
  EXPECT_TRUE(slow->receiving(1));
  fresh.reset();
  ctx.restart();
  ctx.run_for(10ms);
  EXPECT_EQ(admitted, 3);

  // Then the slow request, once it has arrived for longer than the bound.
  auto next = std::make_unique<Member>(open, no_socket);
  admit();
  ctx.restart();
  ctx.run_for(500ms);
  EXPECT_TRUE(next->busy());
  EXPECT_FALSE(slow->busy());
  slow.reset();
  ctx.restart();
  ctx.run_for(10ms);
  EXPECT_EQ(admitted, 4);
  next.reset();
}

// A connection that goes idle and busy on its own thread while a new one
// waits at the cap is closed in one of its idle moments, never while busy.
TEST(open_connections_test, closes_a_connection_idle_on_another_thread) {
  using Member = http::OpenConnections::Member;
  const auto no_socket = static_cast<server::lib::platform::native_socket>(-1);
  boost::asio::io_context ctx;
  http::OpenConnections open(ctx.get_executor(), 1);
  int admitted = 0;
  boost::asio::co_spawn(ctx, admit_one(open, admitted), boost::asio::detached);
  ctx.run();
  ASSERT_EQ(admitted, 1);
  std::atomic<long> requests = 0;
  std::thread session([&] {
    Member m(open, no_socket);
    for (;;) {
      m.idle(false);
      if (!m.busy()) return;  // closed to make room: the connection ends
      ++requests;
    }
  });
  while (requests < 1000) std::this_thread::yield();
  boost::asio::co_spawn(ctx, admit_one(open, admitted), boost::asio::detached);
  ctx.restart();
  ctx.run_for(std::chrono::seconds(10));
  session.join();
  EXPECT_EQ(admitted, 2);
}

TEST(route_test, admin_entries_after_the_seven) {
  http::RouteTable t = table();
  t.add("/metrics", version);
  t.add("/status/", users);
  t.add("/status/data", deep);
  t.add_redirect("/", "/status/");
  using K = http::RouteKind;
  struct Case {
    const char* target;
    K kind;
    HandlerFn handler;
    int route;
    unsigned status;
    const char* location;
  } cases[] = {
      {"/metrics", K::handler, version, 3, 0, ""},
      {"/metrics/", K::not_found, nullptr, -1, 0, ""},
      {"/status/", K::handler, users, 4, 0, ""},
      {"/status/data", K::handler, deep, 5, 0, ""},     // longer than "/status/"
      {"/status/data/x", K::handler, users, 4, 0, ""},  // an exact path has nothing below it
      {"/status", K::redirect, nullptr, 4, 301, "/status/"},
      {"/", K::redirect, nullptr, 6, 302, "/status/"},
      {"/?a=1", K::redirect, nullptr, 6, 302, "/status/"},
      {"//", K::redirect, nullptr, -1, 301, "/"},  // cleaned first
      {"/x", K::not_found, nullptr, -1, 0, ""},
      {"/users/", K::handler, users, 0, 0, ""},
      {"/users", K::redirect, nullptr, 0, 301, "/users/"},
  };
  std::string path, location;
  for (const auto& c : cases) {
    location.clear();
    http::Routed r = http::route(t, "GET", c.target, path, location);
    EXPECT_EQ(r.kind, c.kind) << c.target;
    EXPECT_EQ(handler_of(r), c.handler) << c.target;
    EXPECT_EQ(r.route, c.route) << c.target;
    if (c.kind == K::redirect) {
      EXPECT_EQ(r.status, c.status) << c.target;
      EXPECT_EQ(location, c.location) << c.target;
    }
  }
  EXPECT_EQ(t.size(), 7U);
  EXPECT_EQ(t.pattern(6), "/");
}

namespace {

awaitable<void> throwing(http::Answer&, http::Request&) {
  throw std::runtime_error("no memory for the answer");
  co_return;
}

// The value of the one sample of `name` in /metrics.
std::string metric(std::string_view name) {
  const std::string_view no_routes[] = {"/"};
  std::string text = server::lib::metrics::expose(no_routes, "v", 1);
  std::size_t at = text.find("\n" + std::string(name) + " ");
  if (at == std::string::npos) return "missing";
  at += name.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

awaitable<void> serve_one(boost::asio::ip::tcp::acceptor& listener, const http::RouteTable& table,
                          http::OpenConnections& open) {
  auto [ec, conn] = co_await listener.async_accept(server::lib::net::use);
  if (ec) co_return;
  co_await open.admit();
  co_await http::serve_connection(std::move(conn), table, open);
}

}  // namespace

// A handler that fails inside the service ends its connection without an
// answer, and /metrics counts the failure.
TEST(serve_connection_test, a_failure_inside_ends_the_connection_and_is_counted) {
  using boost::asio::ip::tcp;
  boost::asio::io_context ctx;
  http::RouteTable t;
  t.add("/boom/", throwing);
  http::OpenConnections open(ctx.get_executor(), 4);
  tcp::acceptor listener(ctx, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string before = metric("orvane_http_connection_errors_total");
  boost::asio::co_spawn(ctx, serve_one(listener, t, open), boost::asio::detached);
  std::thread server([&] { ctx.run(); });

  boost::asio::io_context client_ctx;
  tcp::socket client(client_ctx);
  client.connect(listener.local_endpoint());
  boost::asio::write(
      client, boost::asio::buffer(std::string_view("GET /boom/ HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string got;
  boost::system::error_code ec;
  boost::asio::async_read(client, boost::asio::dynamic_buffer(got),
                          [&ec](boost::system::error_code e, std::size_t) { ec = e; });
  client_ctx.run_for(std::chrono::seconds(10));
  client.close();
  server.join();
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_EQ(got, "");
  EXPECT_EQ(before, "0");
  EXPECT_EQ(metric("orvane_http_connection_errors_total"), "1");
}
