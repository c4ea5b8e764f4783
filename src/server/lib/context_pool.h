// The threads that run every task: one io_context per thread, so a session's
// reads and writes stay on the thread whose epoll set holds its socket.
// Coroutines on different contexts meet over concurrent channels.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace server::lib {

class ContextPool {
 public:
  explicit ContextPool(unsigned threads);
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;
  // Stops every context and joins its thread.
  ~ContextPool();

  // How many contexts, one per thread.
  std::size_t size() const noexcept { return contexts_.size(); }
  boost::asio::io_context& at(std::size_t i) noexcept { return *contexts_[i % contexts_.size()]; }
  // The contexts in turn, to spread connections over the threads.
  boost::asio::io_context& next() noexcept;

  // Runs context 0 on the calling thread and every other on a thread of its
  // own; returns only once context 0 is stopped, and then stops the others
  // and joins their threads.
  void run();

 private:
  void stop_and_join() noexcept;

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace server::lib
