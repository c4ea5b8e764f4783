/*
 * Turns host names into address lists through a queue worked off one lookup at a time. look_up
 * adds a callback to its name's entry, next starts the front entry unless one is running, and
 * ended takes that entry off, stores what was found and calls back. Callbacks get only a flag;
 * known gives the addresses.
 */
#include "server/relay/names.h"

#include <algorithm>

namespace server::relay {

namespace asio = boost::asio;

namespace {

// "127.0.0.1,[::1]": each address once, in the order found.
std::string addresses_of(const asio::ip::tcp::resolver::results_type& found) {
  std::string out;
  for (const auto& entry : found) {
    asio::ip::address a = entry.endpoint().address();
    std::string text = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    if (("," + out + ",").find("," + text + ",") != std::string::npos) continue;
    out += (out.empty() ? "" : ",") + text;
  }
  return out;
}

}  // namespace

std::optional<std::string> Names::known(const std::string& host) const {
  auto k = known_.find(host);
  if (k == known_.end() || k->second.until < std::chrono::steady_clock::now()) return std::nullopt;
  return k->second.addresses;
}

void Names::look_up(const std::string& host, Done done) {
  auto q =
      std::find_if(queue_.begin(), queue_.end(), [&](const auto& e) { return e.first == host; });
  if (q == queue_.end()) q = queue_.insert(queue_.end(), {host, {}});
  q->second.push_back(std::move(done));
  next();
}

void Names::next() {
  if (busy_ || queue_.empty()) return;
  busy_ = true;
  resolver_.async_resolve(queue_.front().first, "",
                          [this](const boost::system::error_code& ec,
                                 const asio::ip::tcp::resolver::results_type& found) {
                            ended(ec ? std::string() : addresses_of(found));
                          });
}

void Names::ended(std::string addresses) {
  auto [host, waiting] = std::move(queue_.front());
  queue_.pop_front();
  busy_ = false;
  bool found = !addresses.empty();
  auto now = std::chrono::steady_clock::now();
  // known skips expired entries but cannot erase them, so they are dropped here.
  std::erase_if(known_, [&](const auto& k) { return k.second.until < now; });
  if (found) known_[host] = {std::move(addresses), now + std::chrono::minutes(1)};
  next();
  // Runs last, on a list already moved out of the queue, so a callback may call look_up again.
  for (Done& done : waiting) done(found);
}

}  // namespace server::relay
