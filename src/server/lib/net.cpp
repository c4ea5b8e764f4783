#include "server/lib/net.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>

#include "server/lib/platform.h"

namespace server::lib::net {

namespace asio = boost::asio;

std::string address_text(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string out;
  if (a.is_v6()) {
    out = "[" + a.to_string() + "]";
  } else {
    out = a.to_string();
  }
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

std::optional<tcp::endpoint> parse_address_text(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned short number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  boost::system::error_code bad;
  asio::ip::address address = asio::ip::make_address(std::string(host), bad);
  if (bad || address.is_v6() != bracketed) return std::nullopt;
  return tcp::endpoint(address, number);
}

namespace {

// Sets `options` on a connection, or on a listener whose connections inherit them.
template <class Socket>
void set_options(Socket& socket, const ConnOptions& options, boost::system::error_code& ec) {
  socket.set_option(tcp::no_delay(true), ec);
  if (!ec && options.keepalive_idle_s > 0)
    platform::set_keepalive(socket.native_handle(), options.keepalive_idle_s,
                            options.keepalive_interval_s, options.keepalive_count);
}

bool listen_on(tcp::acceptor& acceptor, const tcp::endpoint& at, const ConnOptions& options,
               boost::system::error_code& ec) {
  acceptor.open(at.protocol(), ec);
  if (!ec && at.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  std::error_code set;
  if (!ec && !platform::prepare_listener(acceptor.native_handle(), set))
    ec.assign(set.value(), boost::system::system_category());
  if (!ec && platform::accepted_inherit_tcp_options()) set_options(acceptor, options, ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(platform::max_listen_backlog(), ec);
  return !ec;
}

bool no_ipv6(const boost::system::error_code& ec) {
  return ec == asio::error::address_family_not_supported ||
         ec == asio::error::operation_not_supported ||
         ec == boost::system::errc::address_not_available || ec == asio::error::invalid_argument ||
         ec == asio::error::no_protocol_option;
}

}  // namespace

Listener open_listener(asio::io_context& ctx, std::uint16_t port, const ConnOptions& options,
                       boost::system::error_code& ec) {
  Listener listener{tcp::acceptor(ctx), options};
  if (listen_on(listener.acceptor, {tcp::v6(), port}, options, ec)) return listener;
  if (!no_ipv6(ec)) return listener;
  boost::system::error_code ignored;
  listener.acceptor.close(ignored);
  listen_on(listener.acceptor, {tcp::v4(), port}, options, ec);
  return listener;
}

bool accept_error_temporary(const boost::system::error_code& ec) noexcept {
  namespace error = asio::error;
  namespace errc = boost::system::errc;
  if (ec.category() != boost::system::system_category()) return false;
  // Out of descriptors or memory, interrupted, or a network error of the
  // connection being accepted (accept(2) passes those on).
  return ec == error::no_descriptors || ec == errc::too_many_files_open_in_system ||
         ec == error::no_buffer_space || ec == error::no_memory ||
         ec == error::connection_aborted || ec == error::interrupted || ec == error::would_block ||
         ec == error::try_again || ec == error::no_permission || ec == errc::protocol_error ||
         ec == error::no_protocol_option || ec == error::host_unreachable ||
         ec == error::operation_not_supported || ec == error::network_unreachable ||
         ec == error::network_down || ec == error::timed_out || ec == error::connection_reset ||
         platform::accept_error_of_peer(ec.value());
}

std::chrono::milliseconds next_accept_wait(std::chrono::milliseconds previous) noexcept {
  using std::chrono::milliseconds;
  if (previous.count() <= 0) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

asio::awaitable<boost::system::error_code> accept_loop(Listener& listener, AcceptHooks hooks) {
  asio::steady_timer backoff(listener.acceptor.get_executor());
  std::chrono::milliseconds wait{0};
  for (;;) {
    tcp::endpoint peer;
    boost::asio::io_context* ctx = co_await hooks.serving_context();
    auto [ec, conn] = co_await listener.acceptor.async_accept(*ctx, peer, use);
    if (ec) {
      if (!accept_error_temporary(ec)) co_return ec;
      wait = next_accept_wait(wait);
      hooks.retrying(ec, wait);
      metrics::accept_retry(hooks.listener);
      backoff.expires_after(wait);
      co_await backoff.async_wait(use);
      continue;
    }
    wait = std::chrono::milliseconds(0);
    if (!platform::accepted_inherit_tcp_options()) {
      boost::system::error_code ignored;
      set_options(conn, listener.options, ignored);
    }
    co_await hooks.take(std::move(conn), peer);
  }
}

#ifdef ORVANE_EPOLL_PRESENCE

ReadyWaiter& ReadyWaiter::of(asio::io_context& ctx) { return asio::use_service<ReadyWaiter>(ctx); }

ReadyWaiter::ReadyWaiter(asio::io_context& ctx) : service(ctx), ctx_(ctx), wait_(ctx) {}

bool ReadyWaiter::usable() {
  if (wait_.is_open()) return true;
  std::error_code set_ec;
  boost::system::error_code ec;
  if (!set_.is_open() && !set_.open(set_ec)) return false;
  wait_.assign(set_.handle(), ec);
  return !ec;
}

// The set closes its own descriptor.
ReadyWaiter::~ReadyWaiter() {
  if (wait_.is_open()) wait_.release();
}

bool ReadyWaiter::add(platform::native_socket fd, Member& m, boost::system::error_code& ec) {
  std::error_code set_ec;
  if (!set_.add(fd, &m, set_ec)) {
    ec.assign(set_ec.value(), boost::system::system_category());
    return false;
  }
  ++members_;
  arm();
  return true;
}

bool ReadyWaiter::watch_writable(platform::native_socket fd, Member& m, bool write,
                                 boost::system::error_code& ec) {
  std::error_code set_ec;
  if (set_.watch(fd, &m, write, set_ec)) return true;
  ec.assign(set_ec.value(), boost::system::system_category());
  return false;
}

void ReadyWaiter::leave(Member& m) {
  std::erase(again_, &m);
  std::erase(again_now_, &m);
  // The last member gone, the pending wait goes too: a context with no
  // connection has no work.
  if (--members_ == 0 && armed_) wait_.cancel();
}

void ReadyWaiter::again(Member& m) {
  if (again_.empty()) asio::post(ctx_, [this] { run_again(); });
  again_.push_back(&m);
}

void ReadyWaiter::arm() {
  if (armed_) return;
  armed_ = true;
  wait_.async_wait(asio::posix::stream_descriptor::wait_read,
                   [this](const boost::system::error_code& ec) { on_ready(ec); });
}

// One batch per wake, so that the context's other work gets its turn in
// between; members still ready make the next wait complete at once.
void ReadyWaiter::on_ready(const boost::system::error_code& ec) {
  armed_ = false;
  if (!ec) serve();
  if (members_ > 0) arm();
}

void ReadyWaiter::serve() {
  served_ = std::chrono::steady_clock::now();
  platform::ReadySet::Report reports[256];
  std::size_t n = set_.take(reports, 256);
  for (std::size_t i = 0; i < n; ++i)
    static_cast<Member*>(reports[i].tag)->ready(reports[i].ending);
  auto took = std::chrono::steady_clock::now() - served_;
  next_ = std::clamp<std::chrono::steady_clock::duration>(4 * took, shortest, spell);
}

// A batch served between handlers takes the members that the pending wait
// would have reported; that wait then finds none, and waits on.
void ReadyWaiter::run(asio::io_context& ctx) {
  ReadyWaiter& w = of(ctx);
  while (ctx.run_one()) {
    if (w.members_ > 0 && std::chrono::steady_clock::now() - w.served_ >= w.next_) w.serve();
  }
}

void ReadyWaiter::run_again() {
  again_now_.swap(again_);
  // A member may leave, or ask for another turn, while the others run.
  while (!again_now_.empty()) {
    Member* m = again_now_.back();
    again_now_.pop_back();
    m->ready(false);
  }
}

#endif

}  // namespace server::lib::net
