#include "server/lib/engine.h"

#include <algorithm>

namespace server::lib {

Engine::Engine(unsigned threads) {
  threads = std::max(threads, 1U);
  for (unsigned i = 0; i < threads; ++i) {
    // One thread runs each context: Asio may skip the locking that sharing needs.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
}

boost::asio::io_context& Engine::next() noexcept {
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  return *contexts_[i % contexts_.size()];
}

void Engine::run() {
  for (std::size_t i = 1; i < contexts_.size(); ++i) threads_.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
  contexts_[0]->run();
}

}  // namespace server::lib
