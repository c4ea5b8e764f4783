#include "server/relay/request.h"

#include <gtest/gtest.h>

#include <map>

#include "server/lib/platform.h"
#include "server/lib/text.h"

namespace relay = server::relay;
using relay::RelayFailure;

TEST(choose_proxy_test, from_environment) {
  struct Case {
    const char* url;
    std::map<std::string, std::string> env;
    relay::ProxyChoice want;
  } cases[] = {
      {"http://h", {}, {"", ""}},
      {"http://h",
       {{"HTTP_PROXY", "http://P:1"}, {"http_proxy", "http://p:2"}},
       {"http://P:1", ""}},
      {"http://h", {{"http_proxy", "http://p:2"}}, {"http://p:2", ""}},
      {"http://h", {{"HTTP_PROXY", ""}, {"http_proxy", "http://p:2"}}, {"http://p:2", ""}},
      {"http://h", {{"HTTPS_PROXY", "http://s:3"}}, {"", ""}},
      {"https://h",
       {{"HTTPS_PROXY", "http://s:3"}, {"HTTP_PROXY", "http://P:1"}},
       {"http://s:3", ""}},
      {"https://h", {{"https_proxy", "http://s:4"}}, {"http://s:4", ""}},
      {"http://h",
       {{"HTTP_PROXY", "http://P:1"}, {"NO_PROXY", "h,.x"}, {"no_proxy", "y"}},
       {"http://P:1", "h,.x"}},
      {"http://h", {{"no_proxy", "*"}}, {"", "*"}},
  };
  // Where names ignore case (Windows) the environment does so too, and
  // holds no two names that differ in case alone.
  constexpr bool one_case = server::lib::platform::env_names_ignore_case;
  auto same = [](const std::string& a, const std::string& b) {
    return one_case ? server::lib::text::iequals(a, b) : a == b;
  };
  for (const auto& c : cases) {
    bool impossible = false;
    for (auto a = c.env.begin(); a != c.env.end(); ++a)
      for (auto b = std::next(a); b != c.env.end(); ++b)
        impossible = impossible || same(a->first, b->first);
    if (impossible) continue;
    std::vector<std::string> asked;
    auto env = [&](const char* name) -> const char* {
      for (const auto& a : asked) EXPECT_FALSE(same(a, name)) << name << " is read twice";
      asked.emplace_back(name);
      for (const auto& [key, value] : c.env)
        if (same(key, name)) return value.c_str();
      return nullptr;
    };
    EXPECT_EQ(relay::choose_proxy(c.url, env), c.want) << c.url << " " << c.env.size();
  }
}

TEST(bypasses_proxy_test, names) {
  struct Case {
    const char* host;
    const char* no_proxy;
    bool past;
  } cases[] = {
      {"example.com", "", false},
      {"example.com", "*", true},
      {"example.com", "example.com", true},
      {"EXAMPLE.com.", "example.COM", true},
      {"www.example.com", "example.com", true},
      {"www.example.com", ".example.com.", true},
      {"nonexample.com", "example.com", false},
      {"example.com", "www.example.com", false},
      {"b.test", "a.test, b.test", true},
      {"b.test", "a.test,,\tb.test ,c", true},
      {"b.test", "a.test b.test", false},  // blanks alone end the list
      {"b.test", "*,b", false},
      {"b.test", ".", false},
      {"", "*", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay::bypasses_proxy(c.host, c.no_proxy), c.past)
        << "'" << c.host << "' '" << c.no_proxy << "'";
}

TEST(referer_for_test, forms) {
  struct Case {
    const char* from;
    const char* to;
    const char* want;
  } cases[] = {
      {"http://s:8/a/?license=7", "http://s:8/b", "http://s:8/a/?license=7"},
      {"http://s/a", "https://t/b", "http://s/a"},
      {"https://s/a", "https://t/b", "https://s/a"},
      {"https://s/a", "http://s/b", ""},
      {"HTTPS://s/a", "HTTP://s/b", ""},
      {"http://u:p@s/a#frag", "http://s/b", "http://s/a"},
      {"http:///u:p@s/a", "http://s/b", "http://s/a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay::referer_for(c.from, c.to), c.want) << c.from << " -> " << c.to;
}

TEST(route_for_test, what_is_looked_up_here) {
  struct Case {
    const char* url;
    relay::ProxyChoice proxy;
    const char* proxy_handed;  // to libcurl
    std::vector<std::string> names;
  } cases[] = {
      {"http://127.0.0.1:8/x", {}, "", {}},
      {"http://Support.Example:8/x", {}, "", {"support.example:8"}},
      {"https://support.example/x", {}, "", {"support.example:443"}},
      {"http://support.example/x",
       {"http://proxy.example:3128", ""},
       "http://proxy.example:3128",
       {"proxy.example:3128"}},
      {"http://support.example/x",
       {"http://proxy.example", ".example"},
       "",
       {"support.example:80"}},
      {"http://support.example/x",
       {"socks5://proxy.example", ""},
       "socks5://proxy.example",
       {"proxy.example:1080", "support.example:80"}},
      {"http://support.example/x",
       {"socks5h://proxy.example", ""},
       "socks5h://proxy.example",
       {"proxy.example:1080"}},
      {"http://support.example/x",
       {"https://proxy.example", ""},
       "https://proxy.example",
       {"proxy.example:443"}},
      // For an address libcurl applies NO_PROXY itself, and then looks the
      // proxy's name up on its own.
      {"http://10.0.0.1/x", {"http://proxy.example", "10.0.0.0/8"}, "http://proxy.example", {}},
      {"http://10.0.0.1/x",
       {"http://proxy.example", ""},
       "http://proxy.example",
       {"proxy.example:1080"}},
  };
  for (const auto& c : cases) {
    relay::Route route = relay::route_for(c.url, c.proxy);
    EXPECT_EQ(route.proxy.proxy, c.proxy_handed) << c.url;
    std::vector<std::string> names;
    for (const auto& p : route.peers) names.push_back(p.host + ":" + p.port);
    EXPECT_EQ(names, c.names) << c.url << " via " << c.proxy.proxy;
  }
}

// What libcurl reported, and what the reply came to, as the reason a relay
// gives the admin.
TEST(failure_of_test, reasons) {
  relay::ReplyReader plain(2), long_body(2), damaged(2);
  for (relay::ReplyReader* r : {&plain, &long_body, &damaged}) {
    r->header("HTTP/1.1 200 OK\r\n");
    if (r == &damaged) r->header("Content-Encoding: gzip\r\n");
    r->header("\r\n");
  }
  plain.body("no");
  long_body.body("okay");
  damaged.body("not gzip");
  const long refused = boost::asio::error::connection_refused;
  const long unreachable = boost::asio::error::host_unreachable;
  struct Case {
    CURLcode result;
    long os_error;
    const relay::ReplyReader& reader;
    RelayFailure want;
    bool unanswered = false;
  } cases[] = {
      {CURLE_OK, 0, plain, RelayFailure::reply_not_ok},
      {CURLE_WRITE_ERROR, 0, long_body, RelayFailure::reply_too_long},
      {CURLE_WRITE_ERROR, 0, damaged, RelayFailure::bad_reply},
      {CURLE_COULDNT_CONNECT, refused, plain, RelayFailure::refused},
      {CURLE_COULDNT_CONNECT, unreachable, plain, RelayFailure::unreachable},
      {CURLE_COULDNT_RESOLVE_HOST, 0, plain, RelayFailure::name_not_found},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, plain, RelayFailure::name_not_found},
      {CURLE_OPERATION_TIMEDOUT, 0, plain, RelayFailure::timed_out},
      {CURLE_SSL_CONNECT_ERROR, 0, plain, RelayFailure::tls},
      {CURLE_PEER_FAILED_VERIFICATION, 0, plain, RelayFailure::tls},
      {CURLE_TOO_MANY_REDIRECTS, 0, plain, RelayFailure::too_many_redirects},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, plain, RelayFailure::bad_url},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, plain, RelayFailure::bad_reply, true},  // HTTP/0.9
      {CURLE_URL_MALFORMAT, 0, plain, RelayFailure::bad_url},
      {CURLE_RECV_ERROR, 0, plain, RelayFailure::connection_lost},
      {CURLE_GOT_NOTHING, 0, plain, RelayFailure::connection_lost},
      {CURLE_ABORTED_BY_CALLBACK, 0, plain, RelayFailure::connection_lost},
      {CURLE_WEIRD_SERVER_REPLY, 0, plain, RelayFailure::bad_reply},
      {CURLE_OUT_OF_MEMORY, 0, plain, RelayFailure::other},
      {CURLE_FAILED_INIT, 0, plain, RelayFailure::other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay::failure_of(c.result, c.os_error, c.reader, c.unanswered), c.want)
        << curl_easy_strerror(c.result);
}

// A transfer the engine could not run, or whose multi handle failed, fails
// the call with the empty answer, even after the head of a redirect.
TEST(request_test, a_transfer_that_was_not_run_fails_the_call) {
  relay::Call call;
  call.url = "http://127.0.0.1:9/x";
  relay::Request request(std::move(call));
  std::optional<relay::Reply> reply = request.after(nullptr, CURLE_FAILED_INIT);
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->answered);
  EXPECT_EQ(reply->failure, RelayFailure::other);
}
