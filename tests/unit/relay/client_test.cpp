#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "../support_stub.h"
#include "server/lib/platform.h"
#include "server/relay/relay.h"

namespace relay = server::relay;
namespace asio = boost::asio;
using test_support::reply;
using test_support::Script;
using test_support::Stub;

namespace {

const std::string gzip_ok(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\xcf\x06\x00\x47\xdd\xdc\x79\x02\x00\x00\x00", 22);

// Runs the calls at once on one io_context and gives their replies in order.
std::vector<relay::Reply> perform_all(relay::RelayClient& client, std::vector<relay::Call> calls) {
  asio::io_context ctx;
  std::vector<relay::Reply> replies(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          relay::Call call = std::move(calls[i]);
          replies[i] = co_await client.perform(std::move(call));
        },
        asio::detached);
  }
  ctx.run();
  return replies;
}

// `text` deflated, in the gzip format (`window_bits` 16 + 15) or zlib's (15).
std::string compressed(std::string_view text, int window_bits = 16 + MAX_WBITS) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

relay::Reply perform_one(relay::RelayClient& client, relay::Call call) {
  std::vector<relay::Call> calls;
  calls.push_back(std::move(call));
  return perform_all(client, std::move(calls)).front();
}

relay::Call get(std::string url, long timeout_ms = 2000) {
  relay::Call c;
  c.url = std::move(url);
  c.timeout_ms = timeout_ms;
  return c;
}

relay::Call post(std::string url, std::string body) {
  relay::Call c;
  c.url = std::move(url);
  c.post = true;
  c.body = std::move(body);
  return c;
}

}  // namespace

// Each relay reads no proxy of the test runner's environment.
class relay_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_support::clear_proxy_env(); }
  relay::RelayClient& client() { return relays.client(); }
  Stub stub;
  test_support::RelayThread relays;
};

TEST_F(relay_test, post_sends_exactly_the_body_and_our_headers) {
  const std::string body("a=1&b=%20\0\xff+x", 13);
  stub.on("/p", Script{reply(200, "ok")});
  relay::Reply r = perform_one(client(), post(stub.base() + "/p?license=7", body));
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.body, "ok");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].line, "POST /p?license=7 HTTP/1.1");
  EXPECT_EQ(seen[0].body, body);
  std::map<std::string, std::string> want = {
      {"Host", "127.0.0.1:" + std::to_string(stub.port())},
      {"User-Agent", "orvane-license/2.2.20190308"},
      {"Accept-Encoding", "gzip"},
      {"Content-Length", "13"},
      {"Content-Type", "application/x-www-form-urlencoded"},
  };
  std::map<std::string, std::string> got;
  for (const auto& h : seen[0].headers) got[h.substr(0, h.find(':'))] = h.substr(h.find(':') + 2);
  EXPECT_EQ(got, want);
}

TEST_F(relay_test, get_and_empty_post_headers) {
  stub.on("/g", Script{reply(200, "ok")});
  perform_one(client(), get(stub.base() + "/g?&license=7"));
  perform_one(client(), post(stub.base() + "/g", ""));
  const std::string big(200000, 'b');  // libcurl would ask "Expect: 100-continue" for it
  perform_one(client(), post(stub.base() + "/g", big));
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[2].headers.size(), 5U);
  EXPECT_EQ(seen[2].header("Expect"), "");
  EXPECT_EQ(seen[2].body, big);
  EXPECT_EQ(seen[0].line, "GET /g?&license=7 HTTP/1.1");
  EXPECT_EQ(seen[0].headers.size(), 3U);  // Host, User-Agent, Accept-Encoding
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[0].header("Accept"), "");
  EXPECT_EQ(seen[1].line, "POST /g HTTP/1.1");
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[1].header("Expect"), "");
  EXPECT_EQ(seen[1].body, "");
  // The pool kept the connection: one connection for all calls.
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[0].connection, seen[2].connection);
}

TEST_F(relay_test, replies) {
  struct Case {
    const char* name;
    Script script;
    bool answered;
    std::string body;
  } cases[] = {
      {"ok", {reply(200, "ok")}, true, "ok"},
      {"ok_500", {reply(500, "ok")}, true, "ok"},
      {"upper", {reply(200, "OK")}, true, "OK"},
      {"line_feed", {reply(200, "ok\n")}, true, "ok\n"},
      {"empty", {reply(200, "")}, true, ""},
      {"gzip", {reply(200, gzip_ok, "Content-Encoding: gzip\r\n")}, true, "ok"},
      {"chunked",
       {"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n1\r\no\r\n1\r\nk\r\n0\r\n\r\n"},
       true,
       "ok"},
      {"cut_after_ok",
       {"HTTP/1.1 200 X\r\nContent-Length: 9\r\n\r\nok", 0, 0, "", true},
       true,
       "ok"},
      {"limit_after_head",
       {"HTTP/1.1 200 X\r\nContent-Length: 9\r\n\r\nok", 0, 1500, "-", false},
       true,
       "ok"},
      {"limit_before_head", {reply(200, "ok"), 1500}, false, ""},
      {"reset_before_head", {"", 0, 0, "", false, true}, false, ""},
      {"large", {reply(200, std::string(1 << 20, 'x'))}, true, "xxx"},
      {"endless", {"HTTP/1.1 200 X\r\n\r\nokokokokok", 0, 1500, "ok", false}, true, "oko"},
      {"interim_100", {"HTTP/1.1 100 Continue\r\n\r\n" + reply(200, "ok")}, true, "ok"},
  };
  std::vector<relay::Call> calls;
  for (const auto& c : cases) {
    stub.on(std::string("/") + c.name, c.script);
    calls.push_back(get(stub.base() + "/" + c.name, 500));
  }
  auto replies = perform_all(client(), std::move(calls));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(replies[i].answered, cases[i].answered) << cases[i].name;
    EXPECT_EQ(replies[i].body, cases[i].body) << cases[i].name;
  }
}

// Calls that fail, each with the reason libcurl or the client gave.
TEST_F(relay_test, failed_calls_and_their_reasons) {
  stub.on("/silent", Script{reply(200, "ok"), 1000});
  stub.on("/reset", Script{"", 0, 0, "", false, true});
  stub.on("/ftp", Script{reply(302, "", "Location: ftp://127.0.0.1/x\r\n")});
  stub.on("/no", Script{reply(200, "no")});
  stub.on("/long", Script{reply(200, "okay")});
  stub.on("/no_colon", Script{"HTTP/1.1 200 X\r\nContent-Length: 2\r\nbad\r\n\r\nok"});
  stub.on("/http09", Script{"SSH-2.0-OpenSSH\r\n", 0, 0, "", true});
  for (int i = 1; i <= 10; ++i) {
    std::string next = "Location: /r" + std::to_string(i + 1) + "\r\n";
    stub.on("/r" + std::to_string(i), Script{reply(302, "", next)});
  }
  stub.on("/r11", Script{reply(200, "ok")});
  const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  struct Case {
    std::string url;
    bool answered;
    relay::RelayFailure why;
  } cases[] = {
      {closed + "/x", false, relay::RelayFailure::refused},
      {stub.base() + "/silent", false, relay::RelayFailure::timed_out},
      {stub.base() + "/reset", false, relay::RelayFailure::connection_lost},
      {stub.base() + "/no_colon", false, relay::RelayFailure::bad_reply},
      {stub.base() + "/http09", false, relay::RelayFailure::bad_reply},
      {stub.base() + "/r1", false, relay::RelayFailure::too_many_redirects},
      {stub.base() + "/ftp", false, relay::RelayFailure::bad_url},
      {"ftp://127.0.0.1/x", false, relay::RelayFailure::bad_url},
      {"http://[::1/x", false, relay::RelayFailure::bad_url},
      {"", false, relay::RelayFailure::bad_url},
      {stub.base() + "/no", true, relay::RelayFailure::reply_not_ok},
      {stub.base() + "/long", true, relay::RelayFailure::reply_too_long},
  };
  std::vector<relay::Call> calls;
  for (const auto& c : cases) calls.push_back(get(c.url, 500));
  auto replies = perform_all(client(), std::move(calls));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(replies[i].answered, cases[i].answered) << cases[i].url;
    EXPECT_EQ(replies[i].body, cases[i].answered ? replies[i].body : "") << cases[i].url;
    EXPECT_EQ(replies[i].failure, cases[i].why) << cases[i].url;
  }
  EXPECT_EQ(perform_one(client(), get(stub.base() + "/r2")).failure, std::nullopt)
      << "nine redirects are followed";
}

TEST_F(relay_test, redirects) {
  auto to = [&](int status, const std::string& where) {
    return Script{reply(status, "moved", "Location: " + where + "\r\n")};
  };
  stub.on("/ok", Script{reply(200, "ok")});
  stub.on("/302", to(302, "/ok"));
  stub.on("/307", to(307, stub.base() + "/ok"));
  stub.on("/300", to(300, "/ok"));
  for (int i = 1; i <= 10; ++i)
    stub.on("/r" + std::to_string(i), to(302, "/r" + std::to_string(i + 1)));
  stub.on("/r11", Script{reply(200, "ok")});

  // Each call: the requests it makes and the last of them. A 302 turns a
  // POST into a GET without body or body headers, with a Referer; a 307
  // sends the POST again, body and all; a 300 is not followed, its body is
  // the reply; nine redirects are followed, a tenth fails the call.
  struct Hops {
    relay::Call call;
    bool answered;
    const char* body;
    std::size_t requests;
    std::string last_line, last_body, content_type, content_length, referer;
  } hops[] = {
      {post(stub.base() + "/302", "k=v"), true, "ok", 2, "GET /ok HTTP/1.1", "", "", "",
       stub.base() + "/302"},
      {post(stub.base() + "/307", "k=v"), true, "ok", 2, "POST /ok HTTP/1.1", "k=v",
       "application/x-www-form-urlencoded", "3", stub.base() + "/307"},
      {get(stub.base() + "/300"), true, "mov", 1, "GET /300 HTTP/1.1", "", "", "", ""},
      {get(stub.base() + "/r2"), true, "ok", 10, "GET /r11 HTTP/1.1", "", "", "",
       stub.base() + "/r10"},
      {get(stub.base() + "/r1"), false, "", 10, "GET /r10 HTTP/1.1", "", "", "",
       stub.base() + "/r9"},
  };
  for (auto& h : hops) {
    const std::string url = h.call.url;
    const std::size_t before = stub.requests().size();
    relay::Reply r = perform_one(client(), std::move(h.call));
    EXPECT_EQ(r.answered, h.answered) << url;
    EXPECT_EQ(r.body, h.body) << url;
    auto seen = stub.requests();
    ASSERT_EQ(seen.size() - before, h.requests) << url;
    const auto& last = seen.back();
    EXPECT_EQ(last.line, h.last_line) << url;
    EXPECT_EQ(last.body, h.last_body) << url;
    EXPECT_EQ(last.header("Content-Type"), h.content_type) << url;
    EXPECT_EQ(last.header("Content-Length"), h.content_length) << url;
    EXPECT_EQ(last.header("Referer"), h.referer) << url;
    EXPECT_EQ(last.header("User-Agent"), "orvane-license/2.2.20190308") << url;
  }

  // The time limit covers the hops together; only http and https are followed.
  stub.on("/h1", Script(reply(302, "", "Location: /h2\r\n"), 300));
  stub.on("/h2", Script(reply(200, "ok"), 300));
  stub.on("/ftp", to(302, "ftp://127.0.0.1/x"));
  EXPECT_FALSE(perform_one(client(), get(stub.base() + "/h1", 500)).answered);
  EXPECT_EQ(perform_one(client(), get(stub.base() + "/h1", 2000)).body, "ok");
  EXPECT_FALSE(perform_one(client(), get(stub.base() + "/ftp")).answered);
}

// The time limit is never cut short: a silent peer's call ends no sooner
// than the limit from the moment it was handed over, call after call.
TEST_F(relay_test, time_limit_never_ends_early) {
  using clock = std::chrono::steady_clock;
  stub.on("/silent", Script{reply(200, "ok"), 5000});
  constexpr long limit_ms = 15;
  asio::io_context ctx;
  std::vector<clock::duration> took;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          auto started = clock::now();
          relay::Call call = get(stub.base() + "/silent", limit_ms);
          relay::Reply r = co_await client().perform(std::move(call));
          took.push_back(clock::now() - started);
          EXPECT_FALSE(r.answered);
        }
      },
      asio::detached);
  ctx.run();
  ASSERT_EQ(took.size(), 100U);
  EXPECT_GE(*std::min_element(took.begin(), took.end()), std::chrono::milliseconds(limit_ms));
}

// A host name is looked up by the client and the call goes to its address,
// named as given.
TEST_F(relay_test, host_names) {
  stub.on("/ok", Script{reply(200, "ok")});
  const std::string base = "http://LocalHost:" + std::to_string(stub.port());
  std::vector<relay::Call> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(get(base + "/ok"));
  for (const relay::Reply& r : perform_all(client(), std::move(calls))) EXPECT_EQ(r.body, "ok");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 20U);
  EXPECT_EQ(seen[0].header("Host"), "LocalHost:" + std::to_string(stub.port()));
}

// A pooled connection that dies once the support service has read a whole
// request, before any reply, fails the call: the request is not sent again,
// neither a POST nor a GET, nor one that follows a redirect.
TEST_F(relay_test, a_request_is_never_sent_twice) {
  stub.on("/ok", Script{reply(200, "ok")});
  stub.on("/hang_up", Script{"", 0, 0, "", true});
  stub.on("/reset", Script{"", 0, 0, "", false, true});
  stub.on("/307", Script{reply(307, "", "Location: /hang_up\r\n")});
  stub.on("/closing", Script{reply(200, "ok"), 0, 0, "", true});
  struct Case {
    relay::Call call;
    std::vector<std::string> paths;  // the requests the stub sees
  } cases[] = {
      {post(stub.base() + "/hang_up", "k=v"), {"/hang_up"}},
      {post(stub.base() + "/reset", "k=v"), {"/reset"}},
      {get(stub.base() + "/hang_up"), {"/hang_up"}},
      {get(stub.base() + "/reset"), {"/reset"}},
      {post(stub.base() + "/307", "k=v"), {"/307", "/hang_up"}},
  };
  for (auto& c : cases) {
    const std::string url = c.call.url;
    ASSERT_EQ(perform_one(client(), get(stub.base() + "/ok")).body, "ok");
    const std::size_t before = stub.requests().size();
    const int pooled = stub.requests().back().connection;
    relay::Reply r = perform_one(client(), std::move(c.call));
    EXPECT_FALSE(r.answered) << url;
    auto seen = stub.requests();
    std::vector<std::string> paths;
    for (std::size_t i = before; i < seen.size(); ++i) paths.push_back(seen[i].path());
    EXPECT_EQ(paths, c.paths) << url;
    ASSERT_GT(seen.size(), before);
    EXPECT_EQ(seen[before].connection, pooled) << url << ": sent on the pooled connection";
  }

  // A pooled connection found closed before anything is sent on it is
  // replaced by a new one: the call goes out once and is answered.
  ASSERT_EQ(perform_one(client(), get(stub.base() + "/closing")).body, "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the closing arrives
  const std::size_t before = stub.requests().size();
  EXPECT_EQ(perform_one(client(), post(stub.base() + "/ok", "k=v")).body, "ok");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_GT(seen.back().connection, seen[before - 1].connection);
}

// A call that ends before connecting (a redirect to another scheme) leaves
// nothing behind for the next: their heads and bodies over 1 KiB arrive whole.
TEST_F(relay_test, calls_after_a_redirect_to_another_scheme) {
  const std::string pad(3000, 'p');
  stub.on("/big_head", Script{reply(200, "ok", "X-Pad: " + pad + "\r\n")});
  stub.on("/big_body", Script{reply(200, pad)});
  for (const char* where : {"ftp://127.0.0.1/x", "file:///etc/hostname", "gopher://127.0.0.1/x"}) {
    stub.on("/away", Script{reply(302, "", std::string("Location: ") + where + "\r\n")});
    EXPECT_FALSE(perform_one(client(), get(stub.base() + "/away")).answered) << where;
    EXPECT_EQ(perform_one(client(), get(stub.base() + "/big_head")).body, "ok") << where;
    EXPECT_FALSE(perform_one(client(), get(stub.base() + "/away")).answered) << where;
    EXPECT_EQ(perform_one(client(), get(stub.base() + "/big_body")).body, "ppp") << where;
  }
}

// A reply whose first header line is folded, after a reply on the same pool.
TEST_F(relay_test, folded_first_header_line_after_a_reply) {
  stub.on("/ok", Script{reply(200, "ok")});
  stub.on("/folded",
          Script{"HTTP/1.1 200 OK\r\n Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(perform_one(client(), get(stub.base() + "/ok")).body, "ok");
    relay::Reply r = perform_one(client(), get(stub.base() + "/folded"));
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(r.body, "");
  }
}

// Only a reply labelled exactly gzip is decoded, within the same cap; any
// other coding reaches the "ok" test as it came.
TEST_F(relay_test, content_codings) {
  const std::string ok = compressed("ok");
  std::string bad_crc = ok;
  bad_crc[bad_crc.size() - 8] ^= 0x55;
  std::string chunked_ok;
  for (std::size_t i = 0; i < ok.size(); i += 5) {
    std::string piece = ok.substr(i, 5);
    chunked_ok += std::to_string(piece.size()) + "\r\n" + piece + "\r\n";
  }
  chunked_ok += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string coding;  // header lines
    std::string body;
    std::string want;
  } cases[] = {
      {"gzip", "Content-Encoding: gzip\r\n", ok, "ok"},
      {"gzip_case_and_blanks", "Content-Encoding:   GZip \t\r\n", ok, "ok"},
      {"x_gzip", "Content-Encoding: x-gzip\r\n", ok, ok.substr(0, 3)},
      {"list", "Content-Encoding: gzip, identity\r\n", ok, ok.substr(0, 3)},
      {"two_fields", "Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", "ok", "ok"},
      {"folded_list", "Content-Encoding: gzip\r\n , br\r\n", "ok", "ok"},
      {"deflate_plain", "Content-Encoding: deflate\r\n", "ok", "ok"},
      {"deflate_real", "Content-Encoding: deflate\r\n", compressed("ok", MAX_WBITS),
       compressed("ok", MAX_WBITS).substr(0, 3)},
      {"br", "Content-Encoding: br\r\n", "ok", "ok"},
      {"zstd", "Content-Encoding: zstd\r\n", "ok", "ok"},
      {"unknown", "Content-Encoding: orvane-pack\r\n", "ok", "ok"},
      {"empty_coding", "Content-Encoding:\r\n", "ok", "ok"},
      // Damaged gzip: what was decoded before the damage counts.
      {"bad_crc", "Content-Encoding: gzip\r\n", bad_crc, "ok"},
      {"no_trailer", "Content-Encoding: gzip\r\n", ok.substr(0, ok.size() - 8), "ok"},
      {"trailing_junk", "Content-Encoding: gzip\r\n", ok + "junk", "ok"},
      {"not_gzip", "Content-Encoding: gzip\r\n", "ok", ""},
      {"empty_body", "Content-Encoding: gzip\r\n", "", ""},
      {"two_members", "Content-Encoding: gzip\r\n", compressed("o") + compressed("k"), "ok"},
      {"cap", "Content-Encoding: gzip\r\n", compressed(std::string(1 << 20, 'x')), "xxx"},
  };
  std::vector<relay::Call> calls;
  for (const auto& c : cases) {
    stub.on(std::string("/") + c.name, Script{reply(200, c.body, c.coding)});
    calls.push_back(get(stub.base() + "/" + c.name));
  }
  stub.on("/chunked",
          Script{"HTTP/1.1 200 X\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 chunked_ok});
  calls.push_back(get(stub.base() + "/chunked"));
  auto replies = perform_all(client(), std::move(calls));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(replies[i].answered) << cases[i].name;
    EXPECT_EQ(replies[i].body, cases[i].want) << cases[i].name;
  }
  EXPECT_EQ(replies.back().body, "ok") << "chunked";
}

// An idle pooled connection closes once it has been idle for the pool's age,
// with no call after it; one used again starts its age anew. The call that
// takes one again half a second before the other's age runs out keeps libcurl
// from looking at its pool then: the other closes on time all the same.
TEST_F(relay_test, idle_connections_close_at_their_age_without_further_calls) {
  using clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  auto closed_to = [&](std::size_t n, clock::time_point until) {
    while (stub.open_connections() > n && clock::now() < until)
      std::this_thread::sleep_for(milliseconds(5));
    return stub.open_connections() == n;
  };
  test_support::RelayThread short_lived(std::chrono::seconds(2));
  relay::RelayClient& client = short_lived.client();
  stub.on("/ok", Script{reply(200, "ok")});
  std::vector<relay::Call> two;
  two.push_back(get(stub.base() + "/ok"));
  two.push_back(get(stub.base() + "/ok"));
  perform_all(client, std::move(two));
  auto first = clock::now();
  EXPECT_EQ(stub.open_connections(), 2U);
  auto descriptors = [] { return server::lib::platform::process_stats().open_fds; };
  auto open_at_first = descriptors();

  std::this_thread::sleep_until(first + milliseconds(1500));
  EXPECT_EQ(perform_one(client, get(stub.base() + "/ok")).body, "ok");  // takes one of them again
  auto again = clock::now();
  EXPECT_EQ(stub.open_connections(), 2U);

  EXPECT_TRUE(closed_to(1, first + milliseconds(2700))) << "the other one closes at its age";
  EXPECT_GE(clock::now() - first, milliseconds(1900));
  EXPECT_TRUE(closed_to(0, again + milliseconds(3000)))
      << "the one used again closes at its own age";
  EXPECT_GE(clock::now() - again, milliseconds(1900));
  // Both ends of both connections let go of their descriptors (Wine
  // counts no handles).
  while (!test_support::on_wine() && descriptors() > open_at_first - 4 &&
         clock::now() < again + milliseconds(5000))
    std::this_thread::sleep_for(milliseconds(10));
  if (!test_support::on_wine()) {
    EXPECT_EQ(descriptors(), open_at_first - 4);
  }

  // A call afterwards makes a new connection.
  EXPECT_EQ(perform_one(client, get(stub.base() + "/ok")).body, "ok");
  EXPECT_EQ(stub.requests().back().connection, 3);
}

// A burst needs a connection for each call; once over, the pool keeps two,
// and the calls after it go on those, one after the other or two at once.
TEST_F(relay_test, after_a_burst_the_pool_keeps_two_and_they_are_used_again) {
  stub.on("/ok", Script{reply(200, "ok")});
  std::vector<relay::Call> burst;
  for (int i = 0; i < 12; ++i) burst.push_back(get(stub.base() + "/ok"));
  for (const relay::Reply& r : perform_all(client(), std::move(burst))) EXPECT_EQ(r.body, "ok");
  const int made = stub.requests().back().connection;
  EXPECT_GE(made, 2);
  for (int round = 0; round < 3; ++round) {
    std::vector<relay::Call> calls;
    for (int i = 0; i <= round % 2; ++i) calls.push_back(get(stub.base() + "/ok"));
    for (const relay::Reply& r : perform_all(client(), std::move(calls))) EXPECT_EQ(r.body, "ok");
  }
  for (const auto& seen : stub.requests()) EXPECT_LE(seen.connection, made) << "a pooled one";
  EXPECT_EQ(stub.open_connections(), 2U);
}

TEST_F(relay_test, many_calls_wait_at_once_without_holding_the_io_thread) {
  stub.on("/slow", Script{reply(200, "ok")});
  stub.hold();
  asio::io_context ctx;
  int done = 0;
  bool timer_fired_while_waiting = false;
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          relay::Call call = get(stub.base() + "/slow", 10000);
          relay::Reply r = co_await client().perform(std::move(call));
          if (r.body == "ok") ++done;
        },
        asio::detached);
  }
  // The same thread keeps serving: a timer task sees all 200 waiting, then lets them go.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(ctx);
        for (int i = 0; i < 500 && stub.waiting() < 200; ++i) {
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
        timer_fired_while_waiting = stub.waiting() == 200 && done == 0;
        stub.release();
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(timer_fired_while_waiting);
  EXPECT_EQ(done, 200);
}

// While the pooling handle has a burst's worth of calls in flight, a call
// made on another of the client's contexts goes on that context's own
// handle: it is sent even while the pooling handle's thread is held up, and
// its connection closes once it is over, so the pool alone stays open.
TEST(relay_spill_test, a_burst_spills_over_to_the_callers_thread) {
  test_support::clear_proxy_env();
  Stub stub;
  stub.on("/ok", Script{reply(200, "ok")});
  asio::io_context pooling(1), other(1);
  relay::RelayClient client({&pooling, &other}, {"orvane-license/2.2.20190308"});
  std::thread pooling_thread([&] { pooling.run(); });
  std::thread other_thread([&] { other.run(); });
  auto wait_until = [](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };

  stub.hold();
  std::atomic<int> ok{0};
  auto call_on = [&](asio::io_context& ctx) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          relay::Reply r = co_await client.perform(get(stub.base() + "/ok", 20000));
          if (r.body == "ok") ++ok;
        },
        asio::detached);
  };
  asio::io_context outside;
  for (std::size_t i = 0; i < relay::RelayClient::spill_at; ++i) call_on(outside);
  std::thread outside_thread([&] { outside.run(); });
  const std::size_t burst = relay::RelayClient::spill_at;
  ASSERT_TRUE(wait_until([&] { return stub.waiting() == burst; }));

  std::atomic<bool> hold_up{true};
  asio::post(pooling, [&] {
    while (hold_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  for (int i = 0; i < 8; ++i) call_on(other);
  EXPECT_TRUE(wait_until([&] { return stub.waiting() == burst + 8; }))
      << "the calls waited for the pooling handle";
  hold_up = false;
  stub.release();
  EXPECT_TRUE(wait_until([&] { return ok == static_cast<int>(burst) + 8; }));
  EXPECT_TRUE(wait_until([&] { return stub.open_connections() == 2U; }))
      << stub.open_connections() << " open";

  // Once the burst is over, a call made there goes on a pooled connection.
  const int made = stub.requests().back().connection;
  call_on(other);
  EXPECT_TRUE(wait_until([&] { return ok == static_cast<int>(burst) + 9; }));
  EXPECT_LE(stub.requests().back().connection, made);

  outside_thread.join();
  pooling.stop();
  other.stop();
  pooling_thread.join();
  other_thread.join();
}
