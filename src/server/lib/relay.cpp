#include "server/lib/relay.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "server/lib/curl_handles.h"
#include "server/lib/platform.h"
#include "server/lib/text.h"

namespace server::lib::relay {

namespace asio = boost::asio;

namespace {

// The value of the upper-case name, else of the lower-case one; where names
// ignore case both are one variable, read once.
std::string first_set(const Getenv& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
    if (platform::env_names_ignore_case) break;
  }
  return {};
}

using text::starts_with_nocase;

// "http://127.0.0.1:8080" of "http://127.0.0.1:8080/support/?a": the scheme
// and host a connection for `url` is made to.
std::string_view origin_of(std::string_view url) {
  auto host = url.find("://");
  host = host == std::string_view::npos ? 0 : host + 3;
  return url.substr(0, url.find_first_of("/?#", host));
}

}  // namespace

// The idle connections of all the client's multi handles, as one pool. Each
// handle says when one of its connections falls idle and when one is taken
// again or closed; the pool says which handle holds one for a call's host,
// and which ones to close so that at most 2 per host stay idle. A handful of
// entries at most, under one lock.
class RelayClient::Pool {
 public:
  // An idle connection: the handle that holds it, its socket, and which
  // idle spell of that socket this is.
  struct Idle {
    Multi* multi = nullptr;
    curl_socket_t fd = CURL_SOCKET_BAD;
    std::uint64_t spell = 0;
  };

  explicit Pool(std::chrono::seconds idle_age) { set_idle_age(idle_age); }

  // `conn` has fallen idle after a call to `origin`. Gives the idle ones
  // beyond 2 for that host, the longest idle first: they are to be closed.
  std::vector<Idle> fell_idle(const Idle& conn, std::string_view origin) {
    std::vector<Idle> over;
    std::lock_guard guard(lock_);
    drop(conn.multi, conn.fd);
    entries_.push_back({conn, std::string(origin), false});
    auto same = [&](const Entry& e) { return text::iequals(e.origin, origin); };
    auto held = static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), same));
    for (auto e = entries_.begin(); held > per_host;) {
      if (!same(*e)) {
        ++e;
        continue;
      }
      over.push_back(e->conn);
      e = entries_.erase(e);
      --held;
    }
    size_.store(entries_.size(), std::memory_order_relaxed);
    return over;
  }

  // The connection of `multi` on `fd` is idle no more: in use, shut or closed.
  void gone(Multi* multi, curl_socket_t fd) {
    std::lock_guard guard(lock_);
    drop(multi, fd);
    size_.store(entries_.size(), std::memory_order_relaxed);
  }

  // The idle connection to `origin` idle for the shortest time that no call
  // has been sent to yet, now marked as sent to; none when there is none.
  std::optional<Idle> claim(std::string_view origin) {
    if (size_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::lock_guard guard(lock_);
    for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
      if (e->claimed || !text::iequals(e->origin, origin)) continue;
      e->claimed = true;
      return e->conn;
    }
    return std::nullopt;
  }

  // The call sent to `conn` has ended; if it left `conn` idle, another may
  // be sent to it.
  void unclaim(const Idle& conn) {
    std::lock_guard guard(lock_);
    for (Entry& e : entries_) {
      if (e.conn.multi == conn.multi && e.conn.fd == conn.fd && e.conn.spell == conn.spell)
        e.claimed = false;
    }
  }

  void set_idle_age(std::chrono::seconds age) {
    idle_age_s_ = std::max<long>(1, static_cast<long>(age.count()));
  }
  long idle_age_s() const { return idle_age_s_.load(); }

 private:
  static constexpr std::size_t per_host = 2;
  struct Entry {
    Idle conn;
    std::string origin;
    bool claimed;  // a call has been sent to its handle for it
  };

  void drop(Multi* multi, curl_socket_t fd) {
    std::erase_if(entries_,
                  [&](const Entry& e) { return e.conn.multi == multi && e.conn.fd == fd; });
  }

  std::mutex lock_;
  std::vector<Entry> entries_;        // the longest idle first
  std::atomic<std::size_t> size_{0};  // of entries_, read without the lock
  std::atomic<long> idle_age_s_{90};  // how long an idle connection is kept
};

// The addresses of the host names that the calls connect to. One lookup
// runs at a time for the whole client, on the resolver's own thread (the
// system's lookup blocks); a call to a name that is being looked up waits for
// that lookup, and a name found is kept for a minute. So a burst of calls to
// a slow name costs one lookup's descriptors, not a lookup's for each call.
class RelayClient::Names {
 public:
  // Told whether the name was found, on the executor it was asked from.
  using Done = std::function<void(bool found)>;

  explicit Names(asio::io_context& ctx) : resolver_(ctx) {}

  // The addresses of `host` as libcurl takes them ("127.0.0.1,[::1]"),
  // when it was found in the last minute.
  std::optional<std::string> known(const std::string& host) {
    std::lock_guard guard(lock_);
    auto k = known_.find(host);
    if (k == known_.end() || k->second.until < std::chrono::steady_clock::now())
      return std::nullopt;
    return k->second.addresses;
  }

  // Looks `host` up after the lookups asked for before it, or joins its
  // lookup under way; `done` runs on `ex` once it has ended.
  void look_up(const std::string& host, asio::any_io_executor ex, Done done) {
    std::lock_guard guard(lock_);
    auto& waiting = waiting_[host];
    waiting.emplace_back(std::move(ex), std::move(done));
    if (waiting.size() == 1) queued_.push_back(host);
    next();
  }

 private:
  static constexpr auto keep = std::chrono::seconds(60);

  // Starts the next lookup unless one is under way; under the lock.
  void next() {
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

  void ended(const std::string& host, std::string addresses) {
    std::vector<std::pair<asio::any_io_executor, Done>> waiting;
    bool found = !addresses.empty();
    {
      std::lock_guard guard(lock_);
      auto now = std::chrono::steady_clock::now();
      std::erase_if(known_, [&](const auto& k) { return k.second.until < now; });
      if (found) known_[host] = {std::move(addresses), now + keep};
      auto w = waiting_.find(host);
      if (w != waiting_.end()) {
        waiting = std::move(w->second);
        waiting_.erase(w);
      }
      busy_ = false;
      next();
    }
    for (auto& [ex, done] : waiting) asio::post(ex, [d = std::move(done), found] { d(found); });
  }

  static std::string addresses_of(const asio::ip::tcp::resolver::results_type& found) {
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

  struct Known {
    std::string addresses;
    std::chrono::steady_clock::time_point until;
  };

  std::mutex lock_;
  asio::ip::tcp::resolver resolver_;
  std::unordered_map<std::string, Known> known_;
  std::deque<std::string> queued_;  // names whose lookup has not begun, in turn
  std::unordered_map<std::string, std::vector<std::pair<asio::any_io_executor, Done>>> waiting_;
  bool busy_ = false;  // a lookup is under way
};

// One call on its way through the client. The completion handler of the
// relay that waits for it lives in the derived class.
class RelayClient::Job {
 public:
  explicit Job(Call call)
      : call_(std::move(call)),
        reader_(call_.reply_limit),
        url_(call_.url),
        post_(call_.post),
        deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(call_.timeout_ms)) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  virtual ~Job() = default;

  // Hands the reply to the waiting relay, on the relay's executor.
  virtual void complete(Reply reply) = 0;

  Call call_;
  ReplyReader reader_;
  // The request under way: the first or one that follows a redirect.
  std::string url_;
  std::string referer_;
  bool post_;
  int requests_ = 0;
  // A request has gone out and no reply head has come back since.
  bool awaiting_head_ = false;
  std::chrono::steady_clock::time_point deadline_;
  // The idle connection the call was sent to its handle for.
  std::optional<Pool::Idle> claim_;
  // The addresses of the names the request's connection needs, for libcurl.
  curl::List resolve_;
};

namespace {

using Job = RelayClient::Job;

template <class Handler>
class JobFor final : public Job {
 public:
  JobFor(Call call, Handler handler)
      : Job(std::move(call)),
        handler_(std::move(handler)),
        work_(asio::make_work_guard(handler_)) {}

  // The work guard stays with the job and ends only after post() has
  // returned: ended inside the handler, it could let the relay's io_context
  // run out of work and be destroyed while this thread is still in post().
  void complete(Reply reply) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), r = std::move(reply)]() mutable {
      std::move(h)(std::move(r));
    });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  std::size_t bytes = size * n;
  auto* job = static_cast<Job*>(user);
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) job->awaiting_head_ = false;
  job->reader_.header(line);
  return bytes;
}

// libcurl calls this before each request it sends, on a new connection or a
// pooled one. A request while the one before still waits for its reply head
// is libcurl sending the call again by itself, after the pooled connection
// it went out on died: the support service may have taken it already, so
// the call fails instead.
int on_request(void* user, char*, char*, int, int) {
  auto* job = static_cast<Job*>(user);
  if (job->awaiting_head_) return CURL_PREREQFUNC_ABORT;
  job->awaiting_head_ = true;
  return CURL_PREREQFUNC_OK;
}

// Fewer bytes than given end the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  std::size_t bytes = size * n;
  return static_cast<Job*>(user)->reader_.body(std::string_view(data, bytes)) ? bytes : 0;
}

// Sets options of an easy handle in turn until libcurl refuses one.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class T>
  Options& operator()(CURLoption option, T value) {
    if (ok_) ok_ = curl_easy_setopt(easy_, option, value) == CURLE_OK;
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  CURL* easy_;
  bool ok_ = true;
};

// A host name that a request's connection needs looked up, and the port
// that the connection goes to.
struct Peer {
  std::string host;  // in lower case, an international name in punycode
  std::string port;
};

// The host of `url` and its port (`default_port` when it names none, else
// its scheme's), when the host is a name; nothing for an address, which
// needs no lookup, or for what cannot be read as a URL.
std::optional<Peer> named_peer(const std::string& url, const char* default_port = nullptr) {
  curl::Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                         CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  curl::Text host = curl::url_part(u.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  curl::Text port =
      curl::url_part(u.get(), CURLUPART_PORT, default_port ? 0U : unsigned{CURLU_DEFAULT_PORT});
  if (!host || *host.get() == '\0' || *host.get() == '[') return std::nullopt;
  boost::system::error_code ec;
  asio::ip::make_address_v4(host.get(), ec);
  if (!ec) return std::nullopt;
  Peer peer{host.get(), port ? port.get() : default_port ? default_port : ""};
  if (peer.port.empty()) return std::nullopt;
  std::transform(peer.host.begin(), peer.host.end(), peer.host.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return peer;
}

// How a request for `url` goes out, given the proxy for its scheme.
struct Route {
  ProxyChoice proxy;        // what libcurl is handed: none for a direct call
  std::vector<Peer> peers;  // the names its connection needs looked up here
};

Route route_for(const std::string& url, const ProxyChoice& proxy) {
  Route route;
  std::optional<Peer> target = named_peer(url);
  if (!target) {
    // libcurl decides for an address whether NO_PROXY sends it past the
    // proxy (by address ranges too), and then looks the proxy's name up
    // itself; with no NO_PROXY the proxy's name is looked up here.
    route.proxy = proxy;
    if (!proxy.no_proxy.empty()) return route;
  } else if (proxy.proxy.empty() || bypasses_proxy(target->host, proxy.no_proxy)) {
    route.peers.push_back(std::move(*target));
    return route;
  } else {
    route.proxy.proxy = proxy.proxy;
  }
  if (proxy.proxy.empty()) return route;
  // A proxy's port is 1080 unless it names one (443 for an https proxy).
  // SOCKS proxies other than socks4a and socks5h have the client look the
  // URL's name up.
  bool https = starts_with_nocase(proxy.proxy, "https:");
  if (auto p = named_peer(proxy.proxy, https ? "443" : "1080")) route.peers.push_back(*p);
  bool local_names =
      starts_with_nocase(proxy.proxy, "socks4:") || starts_with_nocase(proxy.proxy, "socks5:");
  if (local_names && target) route.peers.push_back(std::move(*target));
  return route;
}

}  // namespace

// A thousand calls under way cost no more per event than one: only the
// sockets that are ready are handed back to libcurl.
class RelayClient::Multi {
 public:
  // `proxies` for http and https, as read from the environment by the client.
  Multi(asio::io_context& ctx, Pool& pool, Names& names, std::string user_agent,
        const std::pair<ProxyChoice, ProxyChoice>& proxies)
      : ctx_(ctx),
        pool_(pool),
        names_(names),
        timer_(ctx_),
        sweep_timer_(ctx_),
        work_(asio::make_work_guard(ctx_)),
        http_(proxies.first),
        https_(proxies.second),
        user_agent_(std::move(user_agent)) {
    multi_.reset(curl_multi_init());
    // Without every one of these no call can be made: each then fails.
    ready_ = multi_ != nullptr &&
             curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 2L) == CURLM_OK &&
             curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, on_socket) == CURLM_OK &&
             curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
             curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, on_timer) == CURLM_OK &&
             curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this) == CURLM_OK;
    // libcurl sends "Accept: */*", "Expect: 100-continue" and to a proxy
    // "Proxy-Connection: Keep-Alive" of its own. The offer of gzip is ours,
    // so that libcurl undoes no coding: only gzip is undone, by the reader.
    for (const char* h : {"Accept:", "Expect:", "Proxy-Connection:", "Accept-Encoding: gzip"})
      headers_.reset(curl_slist_append(headers_.release(), h));
  }

  // Once the context runs no more: cleaning up the multi handle has libcurl
  // close its pooled connections through on_close.
  ~Multi() {
    if (sweep_easy_) curl_multi_remove_handle(multi_.get(), sweep_easy_.get());
    sweep_easy_.reset();
    multi_.reset();
  }

  // Whether this thread runs the handle's context.
  bool here() const { return ctx_.get_executor().running_in_this_thread(); }

  // Queues the job's start, at once when called on the handle's own thread.
  void submit(std::unique_ptr<Job> job) {
    Step step{std::move(job), nullptr, 0, 0};
    if (here()) return queue(std::move(step));
    asio::post(ctx_, [this, s = std::move(step)]() mutable { queue(std::move(s)); });
  }

  // Closes `conn` if it is still idle in the same spell.
  void close_idle(const Pool::Idle& conn) {
    asio::post(ctx_, [this, conn] { expire(conn.fd, conn.spell); });
  }

 private:
  // A connection socket of libcurl's, from its making to its closing. It is
  // opened here, on the engine's context, so Asio can wait on it without it
  // ever changing hands; libcurl closes it through on_close.
  //
  // libcurl looks at a pooled connection's age only when a later call looks
  // for one to reuse, so with no further call it would stay open for good:
  // one that has waited in the pool for the idle age is shut down here, and
  // libcurl, finding it dead, closes it.
  struct Conn {
    explicit Conn(asio::io_context& ctx) : socket(ctx), timer(ctx) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false, writing = false;
    std::uint64_t watch =
        0;  // counts the spells libcurl watches it; waits of an earlier spell are stale
    std::uint64_t idle = 0;  // the idle spell the timer waits for; 0 for none
    bool watched = false;    // a transfer waits on it
    bool shut = false;
    bool closed = false;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Multi*>(self)->watch(fd, what);
    return 0;
  }

  // A timeout of 0 ("as soon as you can") is queued as a step without a
  // timer: libcurl asks for one on every new transfer.
  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* e = static_cast<Multi*>(self);
    if (timeout_ms < 0) {
      e->timer_.cancel();
      return 0;
    }
    if (timeout_ms == 0) {
      e->queue_timeout();
      return 0;
    }
    e->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    e->timer_.async_wait([e](const boost::system::error_code& ec) {
      if (!ec) e->queue_timeout();
    });
    return 0;
  }

  // libcurl's work waits here for its turn, in order: a call to start, a
  // socket that is ready, libcurl's timeout. It runs in slices of about
  // `slice` each, one slice per turn of the context's event loop, so that a
  // burst of relays does not keep the sessions on this thread waiting for
  // the whole of it: each slice goes behind the events that came meanwhile.
  struct Step {
    std::unique_ptr<Job> job;    // a call to start,
    std::shared_ptr<Conn> conn;  // else the socket that is ready, in spell `spell`,
    std::uint64_t spell = 0;
    int what = 0;  // as CURL_CSELECT_IN, _OUT or _ERR; libcurl's timeout without either
  };
  static constexpr auto slice = std::chrono::microseconds(200);

  void queue(Step step) {
    steps_.push_back(std::move(step));
    if (stepping_) return;
    stepping_ = true;
    asio::post(ctx_, [this] { run_steps(); });
  }

  void queue_timeout() {
    if (timeout_queued_) return;
    timeout_queued_ = true;
    queue(Step{});
  }

  void run_steps() {
    auto until = std::chrono::steady_clock::now() + slice;
    do {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      take(std::move(step));
    } while (!steps_.empty() && std::chrono::steady_clock::now() < until);
    if (steps_.empty()) {
      stepping_ = false;
      return;
    }
    asio::post(ctx_, [this] { run_steps(); });
  }

  void take(Step step) {
    int running = 0;
    if (step.job) {
      // Its connection is made now, within this slice, not with the others
      // started before the next timeout.
      start(std::move(step.job));
      curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    } else if (step.conn) {
      const std::shared_ptr<Conn>& c = step.conn;
      if (c->closed || step.spell != c->watch) return;
      auto fd = static_cast<curl_socket_t>(c->socket.native_handle());
      curl_multi_socket_action(multi_.get(), fd, step.what, &running);
      reap();
      if (!c->closed && c->watch == step.spell) arm(c);
      return;
    } else {
      timeout_queued_ = false;
      curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    }
    reap();
  }

  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* e = static_cast<Multi*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM) return CURL_SOCKET_BAD;
    auto conn = std::make_shared<Conn>(e->ctx_);
    boost::system::error_code ec;
    conn->socket.open(address->family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
    if (ec) return CURL_SOCKET_BAD;
    auto fd = static_cast<curl_socket_t>(conn->socket.native_handle());
    e->conns_[fd] = std::move(conn);
    return fd;
  }

  static int on_close(void* self, curl_socket_t fd) {
    auto* e = static_cast<Multi*>(self);
    auto c = e->conns_.find(fd);
    if (c == e->conns_.end()) return platform::close_socket(fd);
    if (c->second->idle != 0) e->pool_.gone(e, fd);
    c->second->closed = true;
    boost::system::error_code ec;
    c->second->socket.close(ec);
    c->second->timer.cancel();
    e->conns_.erase(c);
    return ec ? -1 : 0;
  }

  // The sweep's call gets no socket: it ends before connecting.
  static curl_socket_t no_socket(void*, curlsocktype, curl_sockaddr*) { return CURL_SOCKET_BAD; }

  void watch(curl_socket_t fd, int what) {
    auto c = conns_.find(fd);
    if (c == conns_.end()) return;
    Conn& conn = *c->second;
    if (what == CURL_POLL_REMOVE) {
      conn.watched = false;
      conn.wanted = 0;
      if (conn.reading || conn.writing) {
        ++conn.watch;
        conn.reading = conn.writing = false;
        boost::system::error_code ignored;
        conn.socket.cancel(ignored);
      }
      return;
    }
    conn.watched = true;
    if (conn.idle != 0) pool_.gone(this, fd);
    conn.idle = 0;
    conn.wanted = what;
    arm(c->second);
  }

  // Waits for what libcurl wants of the socket, once per direction.
  void arm(const std::shared_ptr<Conn>& c) {
    if ((c->wanted & CURL_POLL_IN) && !c->reading) {
      c->reading = true;
      c->socket.async_wait(asio::socket_base::wait_read,
                           [this, c, spell = c->watch](const boost::system::error_code& ec) {
                             ready(c, spell, ec, CURL_CSELECT_IN);
                           });
    }
    if ((c->wanted & CURL_POLL_OUT) && !c->writing) {
      c->writing = true;
      c->socket.async_wait(asio::socket_base::wait_write,
                           [this, c, spell = c->watch](const boost::system::error_code& ec) {
                             ready(c, spell, ec, CURL_CSELECT_OUT);
                           });
    }
  }

  void ready(const std::shared_ptr<Conn>& c, std::uint64_t spell,
             const boost::system::error_code& ec, int direction) {
    if (c->closed || spell != c->watch) return;
    (direction == CURL_CSELECT_IN ? c->reading : c->writing) = false;
    if (ec == asio::error::operation_aborted) return;
    queue(Step{nullptr, c, spell, ec ? CURL_CSELECT_ERR : direction});
  }

  // A transfer that ended has handed its connection back to the pool: its
  // idle age starts, unless another transfer already waits on it. (A call
  // whose reply is there at once may use a pooled connection without its
  // socket ever being watched, so the hand-back is what counts.)
  // The pool may then want idle ones of any handle closed, to keep 2 per host.
  void back_in_pool(curl_socket_t fd, std::string_view origin) {
    auto p = conns_.find(fd);
    if (p == conns_.end() || p->second->watched || p->second->shut) return;
    std::uint64_t spell = ++spells_;
    p->second->idle = spell;
    p->second->timer.expires_after(std::chrono::seconds(pool_.idle_age_s()));
    p->second->timer.async_wait([this, fd, spell](const boost::system::error_code& ec) {
      if (!ec) expire(fd, spell);
    });
    for (const Pool::Idle& over : pool_.fell_idle({this, fd, spell}, origin))
      over.multi->close_idle(over);
  }

  // Shuts an idle connection, at its age or when the pool holds too many.
  void expire(curl_socket_t fd, std::uint64_t spell) {
    auto p = conns_.find(fd);
    if (p == conns_.end() || p->second->idle != spell) return;  // in use again, or closed
    pool_.gone(this, fd);
    p->second->idle = 0;
    p->second->shut = true;
    platform::shutdown_socket(fd);
    sweep();
  }

  // Has libcurl drop the dead connections from its pool, which it does
  // whenever a call looks for a connection, at most once a second: a call
  // that gets no socket does only that. While a shut connection is left,
  // it tries again a second later.
  void sweep() {
    if (sweeping_) return;
    curl::Easy easy(curl_easy_init());
    if (!easy) return;
    Options set(easy.get());
    set(CURLOPT_URL, "http://127.0.0.1/")(CURLOPT_NOSIGNAL, 1L)(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_PROXY, "")(CURLOPT_FRESH_CONNECT, 1L)(CURLOPT_OPENSOCKETFUNCTION, no_socket);
    set(CURLOPT_MAXAGE_CONN, max_age());
    if (!set.ok() || curl_multi_add_handle(multi_.get(), easy.get()) != CURLM_OK) return;
    sweep_easy_ = std::move(easy);
    sweeping_ = true;
  }

  void swept() {
    bool left =
        std::any_of(conns_.begin(), conns_.end(), [](const auto& p) { return p.second->shut; });
    if (!left) {
      sweeping_ = false;
      return;
    }
    sweep_timer_.expires_after(std::chrono::seconds(1));
    sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
      sweeping_ = false;
      if (!ec) sweep();
    });
  }

  // libcurl drops a connection idle for more whole seconds than this.
  long max_age() const { return pool_.idle_age_s() - 1; }

  // Finishes the transfers that have ended.
  void reap() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
  }

  static void fail(std::unique_ptr<Job> job) { job->complete(Reply{}); }

  // The options of one request, made through `proxy`; false when libcurl
  // refuses one.
  bool configure(CURL* easy, Job& job, long left_ms, const ProxyChoice& proxy) {
    Options set(easy);
    set(CURLOPT_URL, job.url_.c_str())(CURLOPT_PRIVATE, &job)(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https")(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_TIMEOUT_MS, left_ms);
    // Redirects are followed here rather than by libcurl, whose automatic
    // Referer would also go from https to http.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    if (!job.referer_.empty()) set(CURLOPT_REFERER, job.referer_.c_str());
    // The body comes as sent; the reader undoes gzip alone.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_USERAGENT, user_agent_.c_str())(CURLOPT_HTTPHEADER, headers_.get());
    set(CURLOPT_MAXAGE_CONN, max_age());
    // The replies that count are a few bytes: a small receive buffer spares
    // touching 16 KiB of fresh memory for each call of a burst.
    set(CURLOPT_BUFFERSIZE, 1024L);
    // Set even when empty, so libcurl reads no proxy variable of its own.
    set(CURLOPT_PROXY, proxy.proxy.c_str())(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    // The names looked up here: libcurl looks none up itself.
    set(CURLOPT_RESOLVE, job.resolve_.get());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, on_header)(CURLOPT_HEADERDATA, &job);
    set(CURLOPT_PREREQFUNCTION, on_request)(CURLOPT_PREREQDATA, &job);
    set(CURLOPT_WRITEFUNCTION, on_body)(CURLOPT_WRITEDATA, &job);
    // The connection sockets are followed from their making to their closing.
    set(CURLOPT_OPENSOCKETFUNCTION, on_open)(CURLOPT_OPENSOCKETDATA, this);
    set(CURLOPT_CLOSESOCKETFUNCTION, on_close)(CURLOPT_CLOSESOCKETDATA, this);
    if (job.post_) {
      // POSTFIELDS brings "Content-Type: application/x-www-form-urlencoded"
      // and "Content-Length"; a redirect turned into a GET drops both.
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.call_.body.size()));
      set(CURLOPT_POSTFIELDS, job.call_.body.data());
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    return set.ok();
  }

  // Starts the job's next request on an easy handle of its own, with what is
  // left of its time, rounded up to whole milliseconds so that the call never
  // ends before its deadline. A request that cannot be made fails the call.
  void start(std::unique_ptr<Job> job) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(job->deadline_ -
                                                             std::chrono::steady_clock::now());
    if (!ready_ || left.count() <= 0) return fail(std::move(job));
    const ProxyChoice& proxy = starts_with_nocase(job->url_, "https:") ? https_ : http_;
    Route route = route_for(job->url_, proxy);
    curl::List resolve;
    for (const Peer& peer : route.peers) {
      std::optional<std::string> addresses = names_.known(peer.host);
      if (!addresses) return await_name(std::move(job), peer.host);
      std::string entry = "+" + peer.host + ":" + peer.port + ":" + *addresses;
      curl_slist* more = curl_slist_append(resolve.get(), entry.c_str());
      if (more == nullptr) return fail(std::move(job));
      (void)resolve.release();
      resolve.reset(more);
    }
    job->resolve_ = std::move(resolve);
    curl::Easy easy(curl_easy_init());
    if (!easy) return fail(std::move(job));
    ++job->requests_;
    if (!configure(easy.get(), *job, static_cast<long>(left.count()), route.proxy) ||
        curl_multi_add_handle(multi_.get(), easy.get()) != CURLM_OK)
      return fail(std::move(job));
    // Both are the multi handle's until finish(): the job through CURLOPT_PRIVATE.
    easy.release();
    job.release();
  }

  // A job whose request waits for the lookup of a name, given up at its
  // deadline if the lookup has not ended by then.
  struct Waiting {
    Waiting(asio::io_context& ctx, std::unique_ptr<Job> j) : job(std::move(j)), timer(ctx) {}
    std::unique_ptr<Job> job;
    asio::steady_timer timer;
  };

  // Starts the job again once `host` has been looked up; a name not found
  // fails the call.
  void await_name(std::unique_ptr<Job> job, const std::string& host) {
    auto waiting = std::make_shared<Waiting>(ctx_, std::move(job));
    waiting->timer.expires_at(waiting->job->deadline_);
    waiting->timer.async_wait([waiting](const boost::system::error_code& ec) {
      if (!ec && waiting->job) fail(std::move(waiting->job));
    });
    names_.look_up(host, ctx_.get_executor(), [this, waiting](bool found) {
      if (!waiting->job) return;
      waiting->timer.cancel();
      if (!found) return fail(std::move(waiting->job));
      start(std::move(waiting->job));
    });
  }

  void finish(CURL* easy, CURLcode result) {
    char* p = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
    std::unique_ptr<Job> job(reinterpret_cast<Job*>(p));
    // The socket of the connection this transfer left in the pool, if any.
    curl_socket_t kept = CURL_SOCKET_BAD;
    if (job && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept) != CURLE_OK)
      kept = CURL_SOCKET_BAD;
    std::string next;
    if (job && job->reader_.redirect()) {
      char* url = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &url) == CURLE_OK && url != nullptr)
        next = url;
    }
    curl_multi_remove_handle(multi_.get(), easy);
    if (!job) {
      sweep_easy_.reset();
      return swept();
    }
    curl_easy_cleanup(easy);
    if (job->claim_) pool_.unclaim(*job->claim_);
    job->claim_.reset();
    if (kept != CURL_SOCKET_BAD) back_in_pool(kept, origin_of(job->url_));
    if (job->reader_.redirect()) {
      // Ten requests in all; the time limit covers them together.
      if (next.empty() || job->requests_ >= 10 || result == CURLE_OPERATION_TIMEDOUT)
        return fail(std::move(job));
      long status = job->reader_.status();
      if (status == 301 || status == 302 || status == 303) {
        job->post_ = false;  // goes on as a GET without body
        job->call_.body.clear();
      }
      job->referer_ = referer_for(job->url_, next);
      job->url_ = std::move(next);
      job->reader_.restart();
      return start(std::move(job));
    }
    job->complete(job->reader_.finish());
  }

  asio::io_context& ctx_;
  Pool& pool_;
  Names& names_;
  asio::steady_timer timer_;
  asio::steady_timer sweep_timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  curl::Multi multi_;
  bool ready_ = false;
  ProxyChoice http_, https_;
  curl::List headers_;
  std::string user_agent_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Conn>> conns_;
  std::deque<Step> steps_;
  bool stepping_ = false;        // a slice is posted
  bool timeout_queued_ = false;  // a timeout step waits in steps_
  std::uint64_t spells_ = 0;
  bool sweeping_ = false;
  curl::Easy sweep_easy_;  // the sweep's call while it is under way
};

RelayClient::RelayClient(const std::vector<asio::io_context*>& contexts, ClientOptions options)
    : contexts_(contexts), user_agent_(std::move(options.user_agent)) {
  for (asio::io_context* ctx : contexts_) running_.push_back(asio::make_work_guard(*ctx));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto env = [](const char* name) -> const char* { return std::getenv(name); };
  proxies_ = {choose_proxy("http://", env), choose_proxy("https://", env)};
  pool_ = std::make_unique<Pool>(options.idle_age);
  names_ = std::make_unique<Names>(*contexts_.front());
  multis_.resize(contexts_.size());
  multis_.front() =
      std::make_unique<Multi>(*contexts_.front(), *pool_, *names_, user_agent_, proxies_);
}

RelayClient::RelayClient(asio::io_context& ctx, ClientOptions options)
    : RelayClient(std::vector<asio::io_context*>{&ctx}, std::move(options)) {}

// The handles go before the pool: cleaning each up closes its idle connections.
RelayClient::~RelayClient() {
  multis_.clear();
  curl_global_cleanup();
}

void RelayClient::set_idle_age(std::chrono::seconds age) { pool_->set_idle_age(age); }

RelayClient::Multi& RelayClient::own() {
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    if (!contexts_[i]->get_executor().running_in_this_thread()) continue;
    if (!multis_[i])
      multis_[i] = std::make_unique<Multi>(*contexts_[i], *pool_, *names_, user_agent_, proxies_);
    return *multis_[i];
  }
  return *multis_.front();
}

void RelayClient::submit(std::unique_ptr<Job> job) {
  Multi* multi = nullptr;
  if (contexts_.size() > 1) {
    job->claim_ = pool_->claim(origin_of(job->url_));
    if (job->claim_) multi = job->claim_->multi;
  }
  if (multi == nullptr) multi = &own();
  multi->submit(std::move(job));
}

namespace {

template <class Token>
auto async_perform(RelayClient& client, Call call, Token&& token) {
  return asio::async_initiate<Token, void(Reply)>(
      [&client](auto handler, Call c) {
        using H = decltype(handler);
        client.submit(std::make_unique<JobFor<H>>(std::move(c), std::move(handler)));
      },
      token, std::move(call));
}

}  // namespace

std::string referer_for(std::string_view from, std::string_view to) {
  if (starts_with_nocase(from, "https:") && starts_with_nocase(to, "http:")) return {};
  curl::Url u(curl_url());
  std::string copy(from);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return {};
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  curl::Text text = curl::url_part(u.get(), CURLUPART_URL);
  return text ? std::string(text.get()) : std::string();
}

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
  if (host.empty() || no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  if (host.back() == '.') host.remove_suffix(1);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t at = 0;
  auto pass_blanks = [&] {
    while (at < no_proxy.size() && blank(no_proxy[at])) ++at;
  };
  while (at < no_proxy.size()) {
    pass_blanks();
    std::size_t from = at;
    while (at < no_proxy.size() && !blank(no_proxy[at]) && no_proxy[at] != ',') ++at;
    std::string_view name = no_proxy.substr(from, at - from);
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (!name.empty() && name.front() == '.') name.remove_prefix(1);
    if (!name.empty()) {
      if (name.size() == host.size() && text::iequals(name, host)) return true;
      if (name.size() < host.size() && host[host.size() - name.size() - 1] == '.' &&
          text::iequals(host.substr(host.size() - name.size()), name))
        return true;
    }
    // Names are separated by commas; anything else after blanks ends the list.
    pass_blanks();
    if (at >= no_proxy.size() || no_proxy[at] != ',') break;
    while (at < no_proxy.size() && no_proxy[at] == ',') ++at;
  }
  return false;
}

ProxyChoice choose_proxy(std::string_view url, const Getenv& getenv) {
  ProxyChoice choice;
  if (starts_with_nocase(url, "https:"))
    choice.proxy = first_set(getenv, "HTTPS_PROXY", "https_proxy");
  else
    choice.proxy = first_set(getenv, "HTTP_PROXY", "http_proxy");
  choice.no_proxy = first_set(getenv, "NO_PROXY", "no_proxy");
  return choice;
}

asio::awaitable<Reply> RelayClient::perform(Call call) {
  Reply reply = co_await async_perform(*this, std::move(call), asio::use_awaitable);
  co_return reply;
}

}  // namespace server::lib::relay
