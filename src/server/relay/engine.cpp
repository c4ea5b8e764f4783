#include "server/relay/engine.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "server/lib/platform.h"

namespace server::relay {

namespace asio = boost::asio;

Engine::Engine(asio::io_context& ctx, std::chrono::seconds idle_age, bool pool)
    : ctx_(ctx),
      pool_(pool),
      idle_(ctx, idle_age, {lib::platform::shutdown_socket, [this] { sweep(); }}),
      timer_(ctx),
      multi_(curl_multi_init()) {
  auto set = [this](CURLMoption option, auto value) {
    return curl_multi_setopt(multi_.get(), option, value) == CURLM_OK;
  };
  // Without every one of these no call can be made: each then fails.
  ready_ = multi_ && set(CURLMOPT_MAXCONNECTS, IdleKeeper::pool_size) &&
           set(CURLMOPT_SOCKETFUNCTION, on_socket) && set(CURLMOPT_SOCKETDATA, this) &&
           set(CURLMOPT_TIMERFUNCTION, on_timer) && set(CURLMOPT_TIMERDATA, this);
}

// Cleaning the multi handle up closes its pooled connections (on_close).
Engine::~Engine() {
  for (auto& [easy, r] : running_)
    static_cast<void>(curl_multi_remove_handle(multi_.get(), easy));  // going anyway
  running_.clear();
  multi_.reset();
}

void Engine::start(curl::Easy easy, Ended ended, bool serial) {
  // The connection sockets are followed from their making to their closing.
  curl::Options set(easy.get());
  set(CURLOPT_OPENSOCKETFUNCTION, on_open)(CURLOPT_OPENSOCKETDATA, this);
  set(CURLOPT_CLOSESOCKETFUNCTION, on_close)(CURLOPT_CLOSESOCKETDATA, this);
  set(CURLOPT_MAXAGE_CONN, idle_.max_age());
  if (!pool_)
    set(CURLOPT_FRESH_CONNECT, 1L)(CURLOPT_FORBID_REUSE, 1L);
  else if (serial && idle_.idle() == 0)
    set(CURLOPT_FRESH_CONNECT, 1L);
  if (!set.ok()) return ended(easy.get(), CURLE_FAILED_INIT);
  add(std::move(easy), std::move(ended));
}

void Engine::add(curl::Easy easy, Ended ended) {
  CURL* e = easy.get();
  if (!ready_ || curl_multi_add_handle(multi_.get(), e) != CURLM_OK)
    return ended(e, CURLE_FAILED_INIT);
  running_.emplace(e, Running{std::move(easy), std::move(ended), nullptr});
  // Its connection is made now, not with all those started before the next
  // timeout, so that a burst of calls does not hold the thread in one go.
  act(CURL_SOCKET_TIMEOUT, 0);
}

void Engine::act(curl_socket_t fd, int events) {
  int running = 0;
  if (socket_action(fd, events, &running) != CURLM_OK) return fail_all();
  reap();
}

void Engine::reap() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) end(msg->easy_handle, msg->data.result);
  }
}

void Engine::end(CURL* easy, CURLcode result) {
  auto node = running_.extract(easy);
  // The connection it leaves in the pool: the last one it waited on, unless
  // closed meanwhile. One that never had to wait is asked for (libcurl then
  // looks through all its connections).
  std::shared_ptr<Socket> kept = node.empty() ? nullptr : node.mapped().socket;
  if (!kept || kept->closed) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    auto s = curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK ? sockets_.find(fd)
                                                                             : sockets_.end();
    kept = s == sockets_.end() ? nullptr : s->second;
  }
  bool removed = curl_multi_remove_handle(multi_.get(), easy) == CURLM_OK;
  if (kept) idle_.fell_idle(kept);
  if (!node.empty()) node.mapped().ended(easy, result);
  // A multi handle that cannot let go of a transfer is in a state unknown.
  if (!removed) fail_all();
}

void Engine::fail_all() {
  auto running = std::move(running_);
  running_.clear();
  for (auto& [easy, r] : running) {
    static_cast<void>(curl_multi_remove_handle(multi_.get(), easy));  // failing already
    r.ended(easy, CURLE_FAILED_INIT);
  }
}

int Engine::on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket) {
  auto* e = static_cast<Engine*>(self);
  auto* s = static_cast<Socket*>(socket);
  if (s == nullptr) {
    auto found = e->sockets_.find(fd);
    if (found == e->sockets_.end()) return 0;  // none of ours is never watched
    s = found->second.get();
    // Not handed back when this fails: the next call finds it by its descriptor again.
    if (what != CURL_POLL_REMOVE) static_cast<void>(curl_multi_assign(e->multi_.get(), fd, s));
  }
  if (what == CURL_POLL_REMOVE) {
    e->idle_.watched(*s, false);
    s->wanted = 0;
    if (s->reading || s->writing) {
      ++s->watch;
      s->reading = s->writing = false;
      boost::system::error_code ignored;
      s->socket.cancel(ignored);
    }
    return 0;
  }
  e->idle_.watched(*s, true);
  if (auto r = e->running_.find(easy); r != e->running_.end())
    r->second.socket = s->shared_from_this();
  s->wanted = what;
  e->arm(s->shared_from_this());
  return 0;
}

// A timeout of 0 ("at once", asked for on every new transfer) is one
// handler queued behind those already waiting, not a timer.
int Engine::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* e = static_cast<Engine*>(self);
  e->timer_.cancel();
  if (timeout_ms < 0) return 0;
  if (timeout_ms == 0) {
    if (e->timeout_posted_) return 0;
    e->timeout_posted_ = true;
    asio::post(e->ctx_, [e] {
      e->timeout_posted_ = false;
      e->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  e->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  e->timer_.async_wait([e](const boost::system::error_code& ec) {
    if (!ec) e->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t Engine::on_open(void* self, curlsocktype purpose, curl_sockaddr* address) {
  auto* e = static_cast<Engine*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM) return CURL_SOCKET_BAD;
  asio::ip::tcp::socket socket(e->ctx_);
  boost::system::error_code ec;
  socket.open(address->family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
  if (ec) return CURL_SOCKET_BAD;
  auto s = std::make_shared<Socket>(e->ctx_, std::move(socket));
  e->sockets_[s->fd] = s;
  return s->fd;
}

int Engine::on_close(void* self, curl_socket_t fd) {
  auto* e = static_cast<Engine*>(self);
  auto found = e->sockets_.find(fd);
  if (found == e->sockets_.end()) return lib::platform::close_socket(fd);
  Socket& s = *found->second;
  s.closed = true;
  e->idle_.closed(s);
  boost::system::error_code ec;
  s.socket.close(ec);
  e->sockets_.erase(found);
  return ec ? -1 : 0;
}

// Waits for what libcurl wants of the socket, once per direction.
void Engine::arm(const std::shared_ptr<Socket>& s) {
  auto wait = [&](asio::socket_base::wait_type type, int direction) {
    s->socket.async_wait(
        type, [this, s, spell = s->watch, direction](const boost::system::error_code& ec) {
          ready(s, spell, ec, direction);
        });
  };
  if ((s->wanted & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    wait(asio::socket_base::wait_read, CURL_CSELECT_IN);
  }
  if ((s->wanted & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    wait(asio::socket_base::wait_write, CURL_CSELECT_OUT);
  }
}

void Engine::ready(const std::shared_ptr<Socket>& s, std::uint64_t spell,
                   const boost::system::error_code& ec, int direction) {
  if (s->closed || spell != s->watch) return;
  (direction == CURL_CSELECT_IN ? s->reading : s->writing) = false;
  if (ec == asio::error::operation_aborted) return;
  act(s->fd, ec ? CURL_CSELECT_ERR : direction);
  if (!s->closed && s->watch == spell) arm(s);
}

// Has libcurl look at its pool (and drop what is dead or too old) with a
// call that gets no socket.
void Engine::sweep() {
  curl::Easy easy(curl_easy_init());
  curl::Options set(easy.get());
  set(CURLOPT_URL, "http://127.0.0.1/")(CURLOPT_NOSIGNAL, 1L)(CURLOPT_PROTOCOLS_STR, "http");
  set(CURLOPT_PROXY, "")(CURLOPT_FRESH_CONNECT, 1L)(CURLOPT_MAXAGE_CONN, idle_.max_age());
  // It gets no socket: it ends before connecting.
  set(
      CURLOPT_OPENSOCKETFUNCTION,
      +[](void*, curlsocktype, curl_sockaddr*) -> curl_socket_t { return CURL_SOCKET_BAD; });
  // One that cannot be made is tried again, as after one that found the
  // shut connection not yet dead.
  if (!easy || !set.ok()) return idle_.swept();
  add(std::move(easy), [this](CURL*, CURLcode) { idle_.swept(); });
}

IdleKeeper::IdleKeeper(boost::asio::io_context& ctx, std::chrono::seconds age, Hooks hooks)
    : hooks_(std::move(hooks)),
      age_s_(std::max<long>(1, static_cast<long>(age.count()))),
      sweep_timer_(ctx) {}

void IdleKeeper::watched(Conn& c, bool yes) {
  c.watched = yes;
  if (yes) end_spell(c);
}

void IdleKeeper::fell_idle(const std::shared_ptr<Conn>& c) {
  if (c->watched || c->shut) return;
  if (c->spell == 0) ++idle_;
  std::uint64_t spell = c->spell = ++spells_;
  c->timer.expires_after(std::chrono::seconds(age_s_));
  c->timer.async_wait([this, c, spell](const boost::system::error_code& ec) {
    if (!ec) expire(*c, spell);
  });
}

void IdleKeeper::expire(Conn& c, std::uint64_t spell) {
  if (c.spell != spell) return;
  end_spell(c);
  c.shut = true;
  ++shut_left_;
  hooks_.shut(c.fd);
  sweep();
}

void IdleKeeper::closed(Conn& c) {
  end_spell(c);
  if (c.shut) --shut_left_;
  c.shut = false;
}

// The connection is idle no more: taken, shut or closed.
void IdleKeeper::end_spell(Conn& c) {
  if (c.spell == 0) return;
  c.spell = 0;
  --idle_;
  c.timer.cancel();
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
