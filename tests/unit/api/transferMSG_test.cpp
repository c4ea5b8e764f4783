#include "server/api/transferMSG.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace api = server::api;
namespace d = server::defines;
namespace http = server::http;

namespace {

// A request with no body; the status handlers look at nothing of it.
class NoRequest final : public http::Request {
 public:
  std::string_view query() const override { return {}; }
  boost::asio::awaitable<http::Body> read_body(std::size_t) override { co_return http::Body{}; }
};

std::string answer_of(http::Handler handler) {
  boost::asio::io_context ctx;
  http::Answer w;
  NoRequest r;
  boost::asio::co_spawn(ctx, handler(w, r), boost::asio::detached);
  ctx.run();
  return w.body();
}

}  // namespace

TEST(encode_test, online_user_json) {
  struct Case {
    d::OnlineUser users;
    const char* json;
  } cases[] = {
      {{{}, 10, 0}, R"({"max":10,"on":0})"},
      {{{"10.0.0.7:50123", "[::1]:7"}, 10, 2},
       R"({"ips":["10.0.0.7:50123","[::1]:7"],"max":10,"on":2})"},
      {{{"a\"b\\c\n\x01"}, -1, 1}, R"({"ips":["a\"b\\c\n\u0001"],"max":-1,"on":1})"},
      {{{}, 9223372036854775807, 0}, R"({"max":9223372036854775807,"on":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::encode(c.users), c.json);
}

TEST(status_handlers_test, bodies) {
  d::ServiceSettings.Max = 10;
  {
    std::lock_guard guard(d::G_curUsersLock);
    d::G_curUsers.clear();
  }
  EXPECT_EQ(answer_of(api::UserList), R"({"max":10,"on":0})");
  {
    std::lock_guard guard(d::G_curUsersLock);
    d::G_curUsers = {"127.0.0.1:5", "127.0.0.1:6", "127.0.0.1:5"};
  }
  EXPECT_EQ(answer_of(api::UserList),
            R"({"ips":["127.0.0.1:5","127.0.0.1:6","127.0.0.1:5"],"max":10,"on":3})");
  {
    std::lock_guard guard(d::G_curUsersLock);
    d::G_curUsers.clear();
  }
  EXPECT_EQ(answer_of(api::Version), "2.2.20190308");
  EXPECT_EQ(answer_of(api::UpdateHistory), "");
  EXPECT_EQ(answer_of(api::OperHistory), "Orvane\\License\\log\\debug.log");
}
