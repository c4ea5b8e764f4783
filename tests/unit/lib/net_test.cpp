#include "server/lib/net.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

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

TEST(address_text_test, parses_back) {
  for (const char* address : {"127.0.0.1", "10.1.2.3", "::1", "2001:db8::1:0:0:1", "fe80::1%1"}) {
    net::tcp::endpoint ep(make_address(address), 50123);
    std::optional<net::tcp::endpoint> back = net::parse_address_text(net::address_text(ep));
    ASSERT_TRUE(back) << address;
    EXPECT_EQ(*back, ep) << address;
  }
  for (const char* text : {"", "10.0.0.1", "10.0.0.1:", "10.0.0.1:x", "10.0.0.1:65536", "::1:80",
                           "[10.0.0.1]:80", "[::1]80", "host:80", "10.0.0.1:80 "})
    EXPECT_FALSE(net::parse_address_text(text)) << text;
}

TEST(accept_error_test, waited_out_or_final) {
  namespace error = boost::asio::error;
  using boost::system::error_code;
  using boost::system::system_category;
  const error_code temporary[] = {
      error::no_descriptors,
      error::no_buffer_space,
      error::no_memory,
      error::connection_aborted,
      error::interrupted,
      error::would_block,
      error::no_permission,
      error::network_down,
      error::host_unreachable,
      error::timed_out,
      error::connection_reset,
#ifndef _WIN32
      {ENFILE, system_category()},
      {EPROTO, system_category()},
      {EHOSTDOWN, system_category()},
      {ENONET, system_category()},
#endif
  };
  for (const auto& ec : temporary) EXPECT_TRUE(net::accept_error_temporary(ec)) << ec.message();
  // The listener itself is broken or closed; end of file is no system error.
  const error_code final[] = {error::bad_descriptor, error::invalid_argument,
                              error::operation_aborted, error::not_socket, error::eof};
  for (const auto& ec : final) EXPECT_FALSE(net::accept_error_temporary(ec)) << ec.message();
}
