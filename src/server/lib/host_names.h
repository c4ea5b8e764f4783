// Host names of client addresses for the status page, from reverse lookups:
//
//   HostNames names(system_lookup(ctx));
//   names.name_of(make_address("10.0.0.7"), now)  ->  nothing at first
//   ... once the lookup has answered ...
//   names.name_of(make_address("10.0.0.7"), now)  ->  "pc-7.site.example"
//
// Asking never waits: it answers what is known and starts a lookup for what
// is not (or no longer) known. Answers are kept per address for a time limit,
// failures for a shorter one, and only so many addresses and lookups at once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace server::lib {

class HostNames {
 public:
  using Clock = std::chrono::steady_clock;
  // Answers the name found for an address, or nothing; called once, on any thread.
  using Done = std::function<void(std::optional<std::string> name)>;
  // Starts a lookup of one address; must not wait for its end.
  using Lookup = std::function<void(const boost::asio::ip::address& address, Done done)>;

  struct Limits {
    std::size_t addresses = 4096;  // kept, named or not
    std::size_t lookups = 32;      // under way at once
    Clock::duration name_kept = std::chrono::minutes(10);
    Clock::duration failure_kept = std::chrono::minutes(1);
  };

  explicit HostNames(Lookup lookup) : HostNames(std::move(lookup), Limits{}) {}
  HostNames(Lookup lookup, Limits limits);
  HostNames(const HostNames&) = delete;
  HostNames& operator=(const HostNames&) = delete;
  ~HostNames();

  // The name of `address` as known at `now`, or nothing while its first
  // lookup is under way or after a failed one. An address not known yet, or
  // known for longer than its time limit, gets a lookup started when fewer
  // than Limits::lookups are under way; while a name is looked up again the
  // old one is answered.
  std::optional<std::string> name_of(const boost::asio::ip::address& address,
                                     Clock::time_point now);

  // How many addresses are kept, and how many of them are being looked up.
  std::size_t size() const;
  std::size_t pending() const;

 private:
  struct Entry {
    std::string key;  // the address's text
    std::optional<std::string> name;
    Clock::time_point asked{};  // when its latest lookup was started
    Clock::duration kept{};     // how long its answer holds
    bool pending = false;
  };
  // Shared with the lookups under way, which may end after the cache.
  struct State {
    std::mutex lock;
    Limits limits;
    std::list<Entry> entries;  // the most recently asked first
    std::unordered_map<std::string, std::list<Entry>::iterator> by_key;
    std::size_t pending = 0;
  };
  static void answered(const std::weak_ptr<State>& state, const std::string& key,
                       std::optional<std::string> name);

  Lookup lookup_;
  std::shared_ptr<State> state_;
};

// Lookups through the system's resolver (getnameinfo), which Asio runs on a
// thread of its own for `ctx`: never on a thread that serves connections.
// An address without a name answers nothing.
HostNames::Lookup system_lookup(boost::asio::io_context& ctx);

}  // namespace server::lib
