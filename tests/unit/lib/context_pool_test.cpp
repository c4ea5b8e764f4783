#include "server/lib/context_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <latch>
#include <thread>

namespace lib = server::lib;

// run() returns once context 0 is stopped, with every other context stopped
// and its thread joined: nothing runs on the pool's threads after it, and
// the pool is then destroyed cleanly.
TEST(context_pool_test, run_ends_with_every_thread_joined) {
  lib::ContextPool pool(3);
  ASSERT_EQ(pool.size(), 3U);
  std::latch others(2);
  std::thread::id ids[3];
  for (std::size_t i = 1; i < 3; ++i) {
    boost::asio::post(pool.at(i), [&, i] {
      ids[i] = std::this_thread::get_id();
      others.count_down();
    });
  }
  boost::asio::post(pool.at(0), [&] {
    ids[0] = std::this_thread::get_id();
    others.wait();
    pool.at(0).stop();
  });
  pool.run();
  EXPECT_EQ(ids[0], std::this_thread::get_id());
  EXPECT_NE(ids[1], ids[0]);
  EXPECT_NE(ids[2], ids[1]);
  EXPECT_TRUE(pool.at(1).stopped());
  EXPECT_TRUE(pool.at(2).stopped());
}
