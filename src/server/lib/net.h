// Listening sockets and address texts shared by the presence port and the
// HTTP API.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

namespace server::lib::net {

using boost::asio::ip::tcp;

// "a.b.c.d:port" for IPv4 (IPv4-mapped IPv6 included), "[addr%zone]:port" for IPv6.
std::string address_text(const tcp::endpoint& ep);

// A listener on every local address: one dual-stack IPv6 socket where the
// host takes IPv4-mapped addresses, else one IPv4 socket. The listen queue is
// the longest the system grants. `ec` tells why it could not be opened.
tcp::acceptor open_listener(boost::asio::io_context& ctx, std::uint16_t port, boost::system::error_code& ec);

}  // namespace server::lib::net
