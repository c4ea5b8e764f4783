#include "server/relay/names.h"

#include <algorithm>
#include <utility>

namespace server::relay {

namespace asio = boost::asio;

namespace {
constexpr auto keep = std::chrono::seconds(60);
}  // namespace

std::optional<std::string> Names::known(const std::string& host) {
  auto k = known_.find(host);
  if (k == known_.end() || k->second.until < std::chrono::steady_clock::now()) return std::nullopt;
  return k->second.addresses;
}

void Names::look_up(const std::string& host, Done done) {
  auto& waiting = waiting_[host];
  waiting.push_back(std::move(done));
  if (waiting.size() == 1) queued_.push_back(host);
  next();
}

// Starts the next lookup unless one is under way.
void Names::next() {
  if (busy_ || queued_.empty()) return;
  busy_ = true;
  std::string host = std::move(queued_.front());
  queued_.pop_front();
  resolver_.async_resolve(host, "",
                          [this, host](const boost::system::error_code& ec,
                                       const asio::ip::tcp::resolver::results_type& found) {
                            ended(host, ec ? std::string() : addresses_of(found));
                          });
}

void Names::ended(const std::string& host, std::string addresses) {
  bool found = !addresses.empty();
  auto now = std::chrono::steady_clock::now();
  std::erase_if(known_, [&](const auto& k) { return k.second.until < now; });
  if (found) known_[host] = {std::move(addresses), now + keep};
  std::vector<Done> waiting;
  if (auto w = waiting_.find(host); w != waiting_.end()) {
    waiting = std::move(w->second);
    waiting_.erase(w);
  }
  busy_ = false;
  next();
  for (Done& done : waiting) done(found);
}

std::string Names::addresses_of(const asio::ip::tcp::resolver::results_type& found) {
  std::vector<std::string> seen;
  std::string out;
  for (const auto& entry : found) {
    asio::ip::address a = entry.endpoint().address();
    std::string text = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    if (!out.empty()) out += ',';
    out += text;
    seen.push_back(std::move(text));
  }
  return out;
}

}  // namespace server::relay
