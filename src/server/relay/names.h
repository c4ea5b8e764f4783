// The addresses of the host names that the calls connect to. One lookup
// runs at a time for the whole client, on the resolver's own thread (the
// system's lookup blocks); a call to a name that is being looked up waits
// for that lookup, and a name found is kept for a minute. So a burst of
// calls to a slow name costs one lookup's descriptors, not a lookup's for
// each call. Used on the client's context alone.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace server::relay {

class Names {
 public:
  // Told whether the name was found.
  using Done = std::function<void(bool found)>;

  explicit Names(boost::asio::io_context& ctx) : resolver_(ctx) {}

  // The addresses of `host` as libcurl takes them ("127.0.0.1,[::1]"),
  // when it was found in the last minute.
  std::optional<std::string> known(const std::string& host);

  // Looks `host` up after the lookups asked for before it, or joins its
  // lookup under way; `done` runs on the context once it has ended.
  void look_up(const std::string& host, Done done);

  // "127.0.0.1,[::1]": each address once, in the order found.
  static std::string addresses_of(const boost::asio::ip::tcp::resolver::results_type& found);

 private:
  void next();
  void ended(const std::string& host, std::string addresses);

  struct Known {
    std::string addresses;
    std::chrono::steady_clock::time_point until;
  };
  boost::asio::ip::tcp::resolver resolver_;
  std::unordered_map<std::string, Known> known_;
  std::deque<std::string> queued_;  // names whose lookup has not begun, in turn
  std::unordered_map<std::string, std::vector<Done>> waiting_;
  bool busy_ = false;  // a lookup is under way
};

}  // namespace server::relay
