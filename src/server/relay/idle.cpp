#include "server/relay/idle.h"

#include <algorithm>
#include <utility>

namespace server::relay {

IdleKeeper::IdleKeeper(boost::asio::io_context& ctx, std::chrono::seconds age, Hooks hooks)
    : hooks_(std::move(hooks)), sweep_timer_(ctx) {
  set_age(age);
}

void IdleKeeper::set_age(std::chrono::seconds age) {
  age_s_ = std::max<long>(1, static_cast<long>(age.count()));
}

void IdleKeeper::watched(Conn& c, bool yes) {
  c.watched = yes;
  if (yes && c.spell != 0) {
    c.spell = 0;
    c.timer.cancel();
  }
}

void IdleKeeper::fell_idle(const std::shared_ptr<Conn>& c) {
  if (c->watched || c->shut) return;
  std::uint64_t spell = ++spells_;
  c->spell = spell;
  c->timer.expires_after(std::chrono::seconds(age_s_.load()));
  c->timer.async_wait([this, c, spell](const boost::system::error_code& ec) {
    if (!ec) expire(*c, spell);
  });
}

// Shuts the connection down if it is still idle in the same spell.
void IdleKeeper::expire(Conn& c, std::uint64_t spell) {
  if (c.spell != spell) return;
  c.spell = 0;
  c.shut = true;
  ++shut_left_;
  hooks_.shut(c.fd);
  sweep();
}

void IdleKeeper::closed(Conn& c) {
  c.spell = 0;
  c.timer.cancel();
  if (c.shut) --shut_left_;
  c.shut = false;
}

void IdleKeeper::sweep() {
  if (sweeping_) return;
  sweeping_ = true;
  hooks_.sweep();
}

void IdleKeeper::swept() {
  if (shut_left_ == 0) {
    sweeping_ = false;
    return;
  }
  sweep_timer_.expires_after(std::chrono::seconds(1));
  sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
    sweeping_ = false;
    if (!ec) sweep();
  });
}

}  // namespace server::relay
