#include "server/lib/context_pool.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/lib/net.h"

namespace server::lib {

ContextPool::ContextPool(unsigned threads) {
  threads = std::max(threads, 1U);
  for (unsigned i = 0; i < threads; ++i) {
    // One thread runs each context: Asio may skip the locking that sharing needs.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Make each context's reactor now: made later, on a first socket or timer,
    // it would need descriptors just when they may have run out, and throw.
    boost::asio::ip::tcp::socket socket_service(*contexts_.back());
    boost::asio::steady_timer timer_service(*contexts_.back());
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

boost::asio::io_context& ContextPool::next() noexcept {
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  return *contexts_[i % contexts_.size()];
}

ContextPool::~ContextPool() { stop_and_join(); }

namespace {

// The presence sessions that a context serves from its ready set get their
// turn at least once a spell, however much other work there is.
void run_context(boost::asio::io_context& ctx) {
#ifdef ORVANE_EPOLL_PRESENCE
  net::ReadyWaiter::run(ctx);
#else
  ctx.run();
#endif
}

}  // namespace

void ContextPool::run() {
  for (std::size_t i = 1; i < contexts_.size(); ++i)
    threads_.emplace_back([ctx = contexts_[i].get()] { run_context(*ctx); });
  run_context(*contexts_[0]);
  stop_and_join();
}

void ContextPool::stop_and_join() noexcept {
  // A stopped context returns from run() once the handler it runs returns;
  // the work guards would otherwise keep it waiting for work.
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace server::lib
