#include "server/lib/net.h"

#include <gtest/gtest.h>

namespace net = server::lib::net;
using boost::asio::ip::make_address;

TEST(address_text_test, forms) {
  struct Case {
    const char* address;
    unsigned short port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 50123, "127.0.0.1:50123"},
      {"::ffff:10.1.2.3", 7, "10.1.2.3:7"},
      {"::1", 443, "[::1]:443"},
      {"2001:db8:0:0:1:0:0:1", 80, "[2001:db8::1:0:0:1]:80"},
      {"fe80::1%1", 9, nullptr},  // the zone is the interface's name
  };
  for (const auto& c : cases) {
    std::string text = net::address_text({make_address(c.address), c.port});
    if (c.text == nullptr) {
      EXPECT_TRUE(text.starts_with("[fe80::1%")) << text;
      EXPECT_TRUE(text.ends_with("]:9")) << text;
    } else {
      EXPECT_EQ(text, c.text) << c.address;
    }
  }
}
