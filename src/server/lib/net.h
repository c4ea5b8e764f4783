// Listening sockets and address texts shared by the presence port and the
// HTTP API.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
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

// accept(2) failures that say nothing about the listener itself: out of
// descriptors or memory, or a network error of the connection being
// accepted. Such a failure is waited out and accepting goes on.
bool accept_error_temporary(const boost::system::error_code& ec) noexcept;

// The wait before the next accept: 5 ms, doubled for each failure in a row,
// at most 1 s.
std::chrono::milliseconds next_accept_wait(std::chrono::milliseconds previous) noexcept;

}  // namespace server::lib::net
