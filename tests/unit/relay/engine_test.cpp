#include "server/relay/engine.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../support_stub.h"

namespace relay = server::relay;
namespace curl = server::lib::curl;
namespace asio = boost::asio;
using test_support::reply;
using test_support::Script;
using test_support::Stub;

namespace {

// Keeps each transfer's result in `out`.
relay::Engine::Ended record(std::vector<CURLcode>& out) {
  return [&out](CURL*, CURLcode result) { out.push_back(result); };
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

curl::Easy get(const std::string& url) {
  curl::Easy easy(curl_easy_init());
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_PROXY, ""), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discard), CURLE_OK);
  return easy;
}

// Runs `ctx` until `done` or 5 s have passed.
bool run_until(asio::io_context& ctx, const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < until) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

// An engine whose next call of curl_multi_socket_action fails when told to.
class FailingEngine : public relay::Engine {
 public:
  using Engine::Engine;
  bool fail_next = false;

 protected:
  CURLMcode socket_action(curl_socket_t fd, int events, int* running) override {
    if (fail_next) {
      fail_next = false;
      return CURLM_INTERNAL_ERROR;
    }
    return Engine::socket_action(fd, events, running);
  }
};

}  // namespace

TEST(engine_test, each_transfer_ends_with_its_result) {
  Stub stub;
  stub.on("/ok", Script{reply(200, "ok")});
  asio::io_context ctx;
  relay::Engine engine(ctx, std::chrono::seconds(90));
  std::vector<CURLcode> ended;
  engine.start(get(stub.base() + "/ok"), record(ended));
  ASSERT_TRUE(run_until(ctx, [&] { return ended.size() == 1; }));
  engine.start(get("http://127.0.0.1:" + std::to_string(test_support::closed_port())),
               record(ended));
  ASSERT_TRUE(run_until(ctx, [&] { return ended.size() == 2; }));
  EXPECT_EQ(ended, (std::vector<CURLcode>{CURLE_OK, CURLE_COULDNT_CONNECT}));

  // One that the multi handle refuses (it is in another one) ends at once.
  curl::Multi other(curl_multi_init());
  curl::Easy taken = get(stub.base() + "/ok");
  ASSERT_EQ(curl_multi_add_handle(other.get(), taken.get()), CURLM_OK);
  engine.start(std::move(taken), record(ended));
  ASSERT_EQ(ended.size(), 3U);
  EXPECT_EQ(ended.back(), CURLE_FAILED_INIT);
}

// A failed call on the multi handle ends every transfer on it, none is left
// waiting; the engine goes on serving later ones.
TEST(engine_test, a_failed_multi_call_ends_every_transfer) {
  Stub stub;
  stub.on("/ok", Script{reply(200, "ok")});
  stub.hold();
  asio::io_context ctx;
  FailingEngine engine(ctx, std::chrono::seconds(90));
  std::vector<CURLcode> ended;
  for (int i = 0; i < 3; ++i) engine.start(get(stub.base() + "/ok"), record(ended));
  ASSERT_TRUE(run_until(ctx, [&] { return stub.waiting() == 3; }));
  engine.fail_next = true;
  stub.release();
  ASSERT_TRUE(run_until(ctx, [&] { return ended.size() == 3; }));
  EXPECT_EQ(ended, std::vector<CURLcode>(3, CURLE_FAILED_INIT));

  engine.start(get(stub.base() + "/ok"), record(ended));
  ASSERT_TRUE(run_until(ctx, [&] { return ended.size() == 4; }));
  EXPECT_EQ(ended.back(), CURLE_OK);
}
