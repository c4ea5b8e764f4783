#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "server/relay/engine.h"

namespace relay = server::relay;
namespace asio = boost::asio;
using Conn = relay::IdleKeeper::Conn;
using std::chrono::milliseconds;

namespace {

// A keeper with an age of 1 s whose shuts and sweeps are written down.
struct Keeper {
  asio::io_context ctx;
  std::vector<curl_socket_t> shut;
  int sweeps = 0;
  relay::IdleKeeper keeper{
      ctx,
      std::chrono::seconds(1),
      {[this](curl_socket_t fd) { shut.push_back(fd); }, [this] { ++sweeps; }}};
  std::shared_ptr<Conn> conn(curl_socket_t fd) { return std::make_shared<Conn>(ctx, fd); }
  void run_for(milliseconds d) {
    ctx.restart();
    ctx.run_for(d);
  }
};

}  // namespace

TEST(idle_keeper_test, shuts_a_connection_idle_for_its_age_then_sweeps) {
  Keeper k;
  auto a = k.conn(7), b = k.conn(8), c = k.conn(9);
  k.keeper.watched(*c, true);
  k.keeper.fell_idle(a);
  k.keeper.fell_idle(b);
  k.keeper.fell_idle(c);  // another transfer waits on it already
  k.run_for(milliseconds(500));
  k.keeper.watched(*b, true);  // taken again before its age
  k.run_for(milliseconds(700));
  EXPECT_EQ(k.shut, std::vector<curl_socket_t>{7});
  EXPECT_EQ(k.sweeps, 1);

  // While the shut one is not closed, a sweep follows each second; once it
  // is, none.
  k.keeper.swept();
  k.run_for(milliseconds(1100));
  EXPECT_EQ(k.sweeps, 2);
  k.keeper.closed(*a);
  k.keeper.swept();
  k.run_for(milliseconds(1100));
  EXPECT_EQ(k.sweeps, 2);
  EXPECT_EQ(k.shut, std::vector<curl_socket_t>{7});
}

TEST(idle_keeper_test, an_age_starts_anew_each_time_a_connection_falls_idle) {
  Keeper k;
  auto a = k.conn(7);
  k.keeper.fell_idle(a);
  k.run_for(milliseconds(600));
  k.keeper.watched(*a, true);
  k.keeper.watched(*a, false);
  k.keeper.fell_idle(a);
  k.run_for(milliseconds(600));
  EXPECT_TRUE(k.shut.empty());
  k.run_for(milliseconds(600));
  EXPECT_EQ(k.shut, std::vector<curl_socket_t>{7});

  // One closed by libcurl before its age is never shut.
  auto b = k.conn(8);
  k.keeper.fell_idle(b);
  k.keeper.closed(*b);
  k.run_for(milliseconds(1200));
  EXPECT_EQ(k.shut, std::vector<curl_socket_t>{7});
}

TEST(idle_keeper_test, age_in_whole_seconds_at_least_one) {
  asio::io_context ctx;
  for (auto [age, max_age] : {std::pair{0, 0L}, {1, 0L}, {90, 89L}}) {
    relay::IdleKeeper keeper(ctx, std::chrono::seconds(age), {});
    EXPECT_EQ(keeper.max_age(), max_age) << age;
  }
}
