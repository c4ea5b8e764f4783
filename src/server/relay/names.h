// The addresses of the host names that the calls connect to. One lookup
// runs at a time, on the resolver's own thread (the system's lookup blocks);
// a call to a name being looked up waits for that lookup, and a name found
// is kept for a minute. So a burst of calls to a slow name costs one
// lookup's descriptors, not a lookup's for each call. Used on the client's
// context alone.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace server::relay {

class Names {
 public:
  using Done = std::function<void(bool found)>;

  explicit Names(boost::asio::io_context& ctx) : resolver_(ctx) {}

  // The addresses of `host` as libcurl takes them ("127.0.0.1,[::1]"),
  // when it was found in the last minute.
  std::optional<std::string> known(const std::string& host) const;
  // After the names asked for before it, or joining its lookup under way.
  void look_up(const std::string& host, Done done);

 private:
  void next();
  void ended(std::string addresses);

  struct Known {
    std::string addresses;
    std::chrono::steady_clock::time_point until;
  };
  boost::asio::ip::tcp::resolver resolver_;
  std::unordered_map<std::string, Known> known_;
  // The names to look up in turn, each with the calls waiting for it; the
  // first is under way when `busy_`.
  std::deque<std::pair<std::string, std::vector<Done>>> queue_;
  bool busy_ = false;
};

}  // namespace server::relay
