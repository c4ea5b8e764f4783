/*
 * Remembers the names of addresses and starts reverse lookups for those it lacks. One lock guards
 * a list ordered by last use, an index from address text to list entry, and the count of lookups
 * under way. name_of() answers from them and reserves a lookup slot, then calls the lookup with
 * the lock released. The answer comes back through answered(), which finds the state by a weak
 * pointer and so does nothing once the cache is gone.
 */
#include "server/lib/host_names.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>

namespace server::lib {

namespace asio = boost::asio;

HostNames::HostNames(Lookup lookup, Limits limits)
    : lookup_(std::move(lookup)), state_(std::make_shared<State>()) {
  state_->limits = limits;
}

HostNames::~HostNames() = default;

std::optional<std::string> HostNames::name_of(const asio::ip::address& address,
                                              Clock::time_point now) {
  std::string key = address.to_string();
  std::optional<std::string> name;
  {
    std::lock_guard guard(state_->lock);
    State& s = *state_;
    auto found = s.by_key.find(key);
    if (found != s.by_key.end()) {
      auto it = found->second;
      // Splicing moves the node without invalidating its iterator, so the one in by_key stays
      // good.
      s.entries.splice(s.entries.begin(), s.entries, it);
      name = it->name;
      // With no slot free, an outdated name is answered and `asked` stays as it was, so a later
      // call tries again. Age counts from the lookup's start: kept for 10 minutes, a name is
      // looked up again at exactly 10.
      if (it->pending || now - it->asked < it->kept || s.pending >= s.limits.lookups) return name;
      it->pending = true;
      it->asked = now;
    } else {
      if (s.pending >= s.limits.lookups || s.limits.addresses == 0) return name;
      if (s.entries.size() >= s.limits.addresses) {
        // Room is made by the address asked for least recently, unless all
        // that are kept are being looked up.
        auto last = std::find_if(s.entries.rbegin(), s.entries.rend(),
                                 [](const Entry& e) { return !e.pending; });
        if (last == s.entries.rend()) return name;
        // The index entry goes first, because its key is read from the list entry erased next.
        s.by_key.erase(last->key);
        s.entries.erase(std::next(last).base());
      }
      s.entries.push_front(Entry{key, std::nullopt, now, {}, true});
      s.by_key.emplace(key, s.entries.begin());
    }
    ++s.pending;
  }
  // Outside the lock: a lookup may answer before it returns.
  std::weak_ptr<State> state = state_;
  lookup_(address, [state, key](std::optional<std::string> found) {
    answered(state, key, std::move(found));
  });
  return name;
}

void HostNames::answered(const std::weak_ptr<State>& state, const std::string& key,
                         std::optional<std::string> name) {
  std::shared_ptr<State> s = state.lock();
  if (!s) return;
  std::lock_guard guard(s->lock);
  // The slot is given back before the entry is searched for, so it is freed in either case.
  --s->pending;
  auto found = s->by_key.find(key);
  if (found == s->by_key.end()) return;
  Entry& e = *found->second;
  e.pending = false;
  e.kept = name ? s->limits.name_kept : s->limits.failure_kept;
  e.name = std::move(name);
}

std::size_t HostNames::size() const {
  std::lock_guard guard(state_->lock);
  return state_->entries.size();
}

std::size_t HostNames::pending() const {
  std::lock_guard guard(state_->lock);
  return state_->pending;
}

HostNames::Lookup system_lookup(asio::io_context& ctx) {
  return [&ctx](const asio::ip::address& address, HostNames::Done done) {
    // One resolver per lookup, kept until it answers: Asio's resolvers share
    // the context's resolver thread, and a resolver destroyed early would
    // cancel its lookup.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(ctx);
    resolver->async_resolve(
        asio::ip::tcp::endpoint(address, 0),
        [resolver, done = std::move(done)](const boost::system::error_code& ec,
                                           const asio::ip::tcp::resolver::results_type& found) {
          if (ec || found.empty()) return done(std::nullopt);
          // Without a name the system answers the address itself.
          std::string name = found.begin()->host_name();
          boost::system::error_code numeric;
          asio::ip::make_address(name, numeric);
          if (name.empty() || !numeric) return done(std::nullopt);
          done(std::move(name));
        });
  };
}

}  // namespace server::lib
