#include "server/lib/host_names.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <utility>
#include <vector>

namespace lib = server::lib;
using boost::asio::ip::make_address;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// A resolver the test answers by hand: it keeps each lookup asked for.
struct Asked {
  std::vector<std::pair<std::string, lib::HostNames::Done>> lookups;

  lib::HostNames::Lookup lookup() {
    return [this](const boost::asio::ip::address& a, lib::HostNames::Done done) {
      lookups.emplace_back(a.to_string(), std::move(done));
    };
  }
  // Answers the lookup of `address` asked for last.
  void answer(const std::string& address, std::optional<std::string> name) {
    for (auto it = lookups.rbegin(); it != lookups.rend(); ++it) {
      if (it->first != address || !it->second) continue;
      auto done = std::exchange(it->second, nullptr);
      done(std::move(name));
      return;
    }
    ADD_FAILURE() << "no lookup of " << address << " waits";
  }
};

const auto t0 = lib::HostNames::Clock::now();

}  // namespace

TEST(host_names_test, answers_at_once_and_names_once_looked_up) {
  Asked asked;
  lib::HostNames names(asked.lookup());
  const auto a = make_address("10.0.0.7");
  EXPECT_EQ(names.name_of(a, t0), std::nullopt);
  EXPECT_EQ(names.name_of(a, t0 + seconds(1)), std::nullopt);  // still under way: no second lookup
  ASSERT_EQ(asked.lookups.size(), 1U);
  asked.answer("10.0.0.7", "pc-7.site.example");
  EXPECT_EQ(names.name_of(a, t0 + seconds(2)), "pc-7.site.example");
  EXPECT_EQ(names.pending(), 0U);

  // An address without a name shows none.
  const auto v6 = make_address("2001:db8::7");
  names.name_of(v6, t0);
  asked.answer("2001:db8::7", std::nullopt);
  EXPECT_EQ(names.name_of(v6, t0 + seconds(2)), std::nullopt);
  EXPECT_EQ(asked.lookups.size(), 2U);
}

TEST(host_names_test, answers_are_kept_for_their_time_limit) {
  Asked asked;
  lib::HostNames::Limits limits;
  limits.name_kept = minutes(10);
  limits.failure_kept = minutes(1);
  lib::HostNames names(asked.lookup(), limits);
  const auto a = make_address("10.0.0.7");
  names.name_of(a, t0);
  asked.answer("10.0.0.7", "pc-7");
  EXPECT_EQ(names.name_of(a, t0 + minutes(9)), "pc-7");
  EXPECT_EQ(asked.lookups.size(), 1U);
  // Past the limit: asked again, the old name shown meanwhile.
  EXPECT_EQ(names.name_of(a, t0 + minutes(10)), "pc-7");
  ASSERT_EQ(asked.lookups.size(), 2U);
  EXPECT_EQ(names.name_of(a, t0 + minutes(10) + seconds(1)), "pc-7");
  asked.answer("10.0.0.7", std::nullopt);
  // A failure is kept for its shorter limit, and then asked again.
  EXPECT_EQ(names.name_of(a, t0 + minutes(10) + seconds(59)), std::nullopt);
  EXPECT_EQ(asked.lookups.size(), 2U);
  names.name_of(a, t0 + minutes(11));
  EXPECT_EQ(asked.lookups.size(), 3U);
  asked.answer("10.0.0.7", "pc-7b");
  EXPECT_EQ(names.name_of(a, t0 + minutes(11)), "pc-7b");
}

TEST(host_names_test, addresses_and_lookups_are_bounded) {
  Asked asked;
  lib::HostNames::Limits limits;
  limits.addresses = 3;
  limits.lookups = 2;
  lib::HostNames names(asked.lookup(), limits);
  const char* texts[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  for (const char* t : texts) names.name_of(make_address(t), t0);
  // Two under way; the others are neither asked nor kept until there is room.
  EXPECT_EQ(asked.lookups.size(), 2U);
  EXPECT_EQ(names.size(), 2U);
  asked.answer("10.0.0.1", "one");
  asked.answer("10.0.0.2", "two");
  names.name_of(make_address("10.0.0.3"), t0);
  asked.answer("10.0.0.3", "three");
  EXPECT_EQ(names.size(), 3U);
  // Full: a new address takes the place of the one asked for least recently.
  EXPECT_EQ(names.name_of(make_address("10.0.0.1"), t0), "one");
  names.name_of(make_address("10.0.0.4"), t0);
  EXPECT_EQ(names.size(), 3U);
  asked.answer("10.0.0.4", "four");
  EXPECT_EQ(names.name_of(make_address("10.0.0.1"), t0), "one");
  EXPECT_EQ(names.name_of(make_address("10.0.0.4"), t0), "four");
  EXPECT_EQ(names.name_of(make_address("10.0.0.3"), t0), "three");
  EXPECT_EQ(names.name_of(make_address("10.0.0.2"), t0), std::nullopt);  // gone; asked again
  EXPECT_EQ(asked.lookups.size(), 5U);
}

TEST(host_names_test, lookups_may_answer_at_once_or_after_the_cache_is_gone) {
  lib::HostNames at_once(
      [](const boost::asio::ip::address&, lib::HostNames::Done done) { done("here"); });
  EXPECT_EQ(at_once.name_of(make_address("::1"), t0), std::nullopt);
  EXPECT_EQ(at_once.name_of(make_address("::1"), t0), "here");

  Asked asked;
  {
    lib::HostNames names(asked.lookup());
    names.name_of(make_address("10.0.0.9"), t0);
  }
  asked.answer("10.0.0.9", "late");  // nothing left to tell: no harm done
}

TEST(host_names_test, system_lookup_answers_on_its_context) {
  boost::asio::io_context ctx;
  lib::HostNames names(lib::system_lookup(ctx));
  const auto loopback = make_address("127.0.0.1");
  names.name_of(loopback, t0);
  EXPECT_EQ(names.pending(), 1U);
  ctx.run();
  EXPECT_EQ(names.pending(), 0U);
  // Whatever this machine calls it, a name is never the address in digits.
  std::optional<std::string> name = names.name_of(loopback, t0);
  if (name) {
    EXPECT_NE(*name, "127.0.0.1");
  }
}
