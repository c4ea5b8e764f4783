#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "../support_stub.h"
#include "server/api/relay_targets.h"
#include "server/api/transferMSG.h"
#include "server/defines/defines.h"

namespace api = server::api;
namespace d = server::defines;
namespace http = server::http;
namespace asio = boost::asio;
using test_support::reply;
using test_support::Script;
using test_support::Stub;

namespace {

class FakeRequest : public http::Request {
 public:
  std::string method_ = "POST", target_ = "/", query_;
  http::Body body_;
  std::size_t asked_limit = 0;
  int reads = 0;

  std::string_view query() const override { return query_; }
  asio::awaitable<http::Body> read_body(std::size_t limit) override {
    ++reads;
    asked_limit = limit;
    co_return body_;
  }
};

struct Outcome {
  http::Answer answer;
  std::string out;  // the confirmation lines, which the service prints to standard output
};

using RelayHandler = asio::awaitable<void> (*)(const api::RelayContext&, http::Answer&,
                                               http::Request&);

}  // namespace

TEST(relay_targets_test, targets) {
  EXPECT_EQ(api::stat_target("http://s", 7), "http://s/support/util/stat/?license=7");
  EXPECT_EQ(api::report_target("https://s:8443", -42),
            "https://s:8443/support/util/report/?license=-42");
  EXPECT_EQ(api::valid_target("http://s", "", 7), "http://s/support/util/valid/?&license=7");
  EXPECT_EQ(api::valid_target("http://s", "name=a%20b&k=1", -1),
            "http://s/support/util/valid/?name=a%20b&k=1&license=-1");
  EXPECT_EQ(api::stat_target("http://s", INT64_MIN),
            "http://s/support/util/stat/?license=-9223372036854775808");
}

TEST(relay_targets_test, clean_valid_query) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"", ""},
      {"name=a%20b&k=1", "name=a%20b&k=1"},
      {"a=1&&b=&c", "a=1&&b=&c"},  // untouched: empty pairs, bare keys
      {"q=x+y%2B;z", "q=x+y%2B;z"},
      {"x=#1", "x=%231"},
      {"a=1#frag&license=5", "a=1%23frag"},
      {"license=5", ""},
      {"a=1&license=5&b=2", "a=1&b=2"},
      {"license=5&a=1&license&license=", "a=1"},
      {"%6Cicense=5&licens%65=6&a=1", "a=1"},  // decoded key is "license"
      {"License=5&license2=6&xlicense=7", "License=5&license2=6&xlicense=7"},
      {"license%3D5=1", "license%3D5=1"},  // key "license=5"
      {"a=license", "a=license"},
      {"bad=%zz&%", "bad=%zz&%"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::clean_valid_query(c.query), c.want) << c.query;
}

class relay_handlers_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_support::clear_proxy_env(); }
  void SetUp() override {
    d::G_DevSrv = stub.base();
    d::ServiceSettings.Id = 7;
    d::ServiceSettings.SrvId = "srv-1";
    d::G_Settings.relay_body_limit = 1 << 20;
  }
  Outcome run(RelayHandler h, FakeRequest& r) {
    Outcome o;
    const api::RelayContext context{relays.client(),
                                    [&o](std::string_view line) { o.out += line; }};
    asio::io_context ctx;
    asio::co_spawn(ctx, h(context, o.answer, r), asio::detached);
    ctx.run();
    return o;
  }

  Stub stub;
  test_support::RelayThread relays;
};

TEST_F(relay_handlers_test, relays_and_answers) {
  struct Case {
    const char* name;
    RelayHandler handler;
    const char* path;   // on the support service
    const char* reply;  // its body; nullptr: no support service
    const char* answer;
    const char* line;
  } cases[] = {
      {"stat ok", api::MardoCommandStat, "/support/util/stat/", "ok", "ok",
       "[.] MardoCommandStat: srv-1 ...\n"},
      {"report ok", api::MardoUserReport, "/support/util/report/", "ok", "ok",
       "[.] MardoUserReport : srv-1 ...\n"},
      {"valid ok", api::MardoUserValid, "/support/util/valid/", "ok", "ok",
       "[.] MardoUserValid: srv-1 ... \n"},
      {"stat OK", api::MardoCommandStat, "/support/util/stat/", "OK", "failed", ""},
      {"report ok\\n", api::MardoUserReport, "/support/util/report/", "ok\n", "failed", ""},
      {"valid empty", api::MardoUserValid, "/support/util/valid/", "", "failed", ""},
      {"stat down", api::MardoCommandStat, "/support/util/stat/", nullptr, "", ""},
      {"report down", api::MardoUserReport, "/support/util/report/", nullptr, "", ""},
      {"valid down", api::MardoUserValid, "/support/util/valid/", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    if (c.reply != nullptr)
      stub.on(c.path, Script{reply(200, c.reply)});
    else
      d::G_DevSrv = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
    FakeRequest r;
    Outcome o = run(c.handler, r);
    EXPECT_FALSE(o.answer.refused()) << c.name;
    EXPECT_EQ(o.answer.body(), c.answer) << c.name;
    EXPECT_EQ(o.out, c.line) << c.name;
    d::G_DevSrv = stub.base();
  }
}

TEST_F(relay_handlers_test, targets_and_bodies) {
  for (const char* p : {"/support/util/stat/", "/support/util/report/", "/support/util/valid/"})
    stub.on(p, Script{reply(200, "ok")});
  d::ServiceSettings.Id = -12;
  d::ServiceSettings.SrvId = "";

  FakeRequest stat;
  stat.body_.data = std::string("x=1&y=\0#", 8);
  stat.query_ = "license=1";  // only the validation relay passes a query on
  Outcome o = run(api::MardoCommandStat, stat);
  EXPECT_EQ(o.out, "[.] MardoCommandStat:  ...\n");
  EXPECT_EQ(stat.asked_limit, 1U << 20);

  FakeRequest report;
  report.target_ = "/report/deeper?a=1";
  report.query_ = "a=1";
  o = run(api::MardoUserReport, report);
  EXPECT_EQ(o.out, "[.] MardoUserReport :  ...\n");

  FakeRequest valid;
  valid.method_ = "POST";
  valid.query_ = "name=a%20b#x&license=3";
  valid.body_.data = "ignored";
  o = run(api::MardoUserValid, valid);
  EXPECT_EQ(o.out, "[.] MardoUserValid:  ... \n");
  EXPECT_EQ(valid.reads, 0);

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].line, "POST /support/util/stat/?license=-12 HTTP/1.1");
  EXPECT_EQ(seen[0].body, stat.body_.data);
  EXPECT_EQ(seen[1].line, "POST /support/util/report/?license=-12 HTTP/1.1");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[2].line, "GET /support/util/valid/?name=a%20b%23x&license=-12 HTTP/1.1");
  EXPECT_EQ(seen[2].body, "");
}

TEST_F(relay_handlers_test, bodies_not_relayed) {
  stub.on("/support/util/stat/", Script{reply(200, "ok")});
  d::G_Settings.relay_body_limit = 10;
  struct Case {
    http::BodyStatus status;
    unsigned refusal;
  } cases[] = {{http::BodyStatus::too_large, 413},
               {http::BodyStatus::malformed, 400},
               {http::BodyStatus::failed, 0}};
  for (const auto& c : cases) {
    for (RelayHandler h : {api::MardoCommandStat, api::MardoUserReport}) {
      FakeRequest r;
      r.body_.status = c.status;
      r.body_.data = "partial";
      Outcome o = run(h, r);
      EXPECT_EQ(r.asked_limit, 10U);
      EXPECT_TRUE(o.answer.refused());
      EXPECT_EQ(o.answer.refusal_status(), c.refusal);
      EXPECT_EQ(o.answer.body(), "");
      EXPECT_EQ(o.out, "");
    }
  }
  EXPECT_EQ(stub.requests().size(), 0U);
}
