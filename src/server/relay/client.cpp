#include <algorithm>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "server/lib/platform.h"
#include "server/lib/text.h"
#include "server/relay/engine.h"
#include "server/relay/names.h"
#include "server/relay/relay.h"
#include "server/relay/request.h"

namespace server::relay {

namespace asio = boost::asio;

namespace {

// A call on its way: its requests, and in the derived class the completion
// handler of the relay that waits for it.
class Job : public Request {
 public:
  // Counted in `calls` while it exists.
  Job(Call call, std::atomic<std::size_t>& calls) : Request(std::move(call)), calls_(calls) {
    calls_.fetch_add(1, std::memory_order_relaxed);
  }
  virtual ~Job() { calls_.fetch_sub(1, std::memory_order_relaxed); }
  // Hands the reply to the waiting relay, on the relay's executor.
  virtual void complete(Reply reply) = 0;

 private:
  std::atomic<std::size_t>& calls_;
};

template <class Handler>
class JobFor final : public Job {
 public:
  JobFor(Call call, std::atomic<std::size_t>& calls, Handler handler)
      : Job(std::move(call), calls),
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

}  // namespace

// The calls' way: the names their connection needs, then each request on
// the engine, until the call is over.
class RelayClient::Impl {
 public:
  // Without libcurl's global set-up (`usable` false) every call fails; one
  // that does not `pool` keeps no connection once its call has ended.
  Impl(asio::io_context& ctx, const ClientOptions& options, bool usable, bool pool)
      : usable_(usable),
        ctx_(ctx),
        common_(options.user_agent, [](const char* name) { return std::getenv(name); }),
        names_(ctx),
        engine_(ctx, options.idle_age, pool) {}

  bool ready() const { return usable_ && engine_.ready(); }
  // The calls made on it and not yet over, from any thread.
  std::atomic<std::size_t>& calls() { return calls_; }

  void submit(std::shared_ptr<Job> job) {
    if (!usable_) return job->complete(failed(RelayFailure::other));
    asio::dispatch(ctx_, [this, job] { start(job); });
  }

 private:
  // Starts the job's next request, once the names its connection needs are
  // known, on an easy handle of its own with what is left of its time.
  void start(const std::shared_ptr<Job>& job) {
    if (job->left_ms() <= 0) return job->complete(failed(RelayFailure::timed_out));
    // The calls go to a URL or two: the route of the last one is kept.
    if (job->url() != route_url_) {
      route_ = route_for(job->url(), common_.proxy_for(job->url()));
      route_url_ = job->url();
    }
    curl::List resolve;
    for (const Peer& peer : route_.peers) {
      std::optional<std::string> addresses = names_.known(peer.host);
      if (!addresses) return await_name(job, peer.host);
      std::string entry = "+" + peer.host + ":" + peer.port + ":" + *addresses;
      if (!curl::append(resolve, entry.c_str())) return job->complete(failed(RelayFailure::other));
    }
    curl::Easy easy = job->make(common_, route_.proxy, std::move(resolve));
    if (!easy) return job->complete(failed(RelayFailure::other));
    engine_.start(
        std::move(easy),
        [this, job](CURL* e, CURLcode result) {
          std::optional<Reply> reply = job->after(e, result);
          if (!reply) return start(job);  // a redirect to follow
          job->complete(std::move(*reply));
        },
        lib::text::starts_with_nocase(job->url(), "http:"));
  }

  // Starts the job again once `host` has been looked up; the name not found,
  // or its time run out first, fails the call.
  void await_name(const std::shared_ptr<Job>& job, const std::string& host) {
    auto timer =
        std::make_shared<asio::steady_timer>(ctx_, std::chrono::milliseconds(job->left_ms()));
    auto waiting = std::make_shared<std::shared_ptr<Job>>(job);  // empty once over
    timer->async_wait([waiting](const boost::system::error_code& ec) {
      if (!ec && *waiting)
        std::exchange(*waiting, nullptr)->complete(failed(RelayFailure::timed_out));
    });
    names_.look_up(host, [this, waiting, timer](bool found) {
      std::shared_ptr<Job> j = std::exchange(*waiting, nullptr);
      if (!j) return;
      timer->cancel();
      if (!found) return j->complete(failed(RelayFailure::name_not_found));
      start(j);
    });
  }

  bool usable_;
  asio::io_context& ctx_;
  std::atomic<std::size_t> calls_{0};
  Common common_;
  Names names_;
  Engine engine_;
  std::string route_url_;
  Route route_;
};

RelayClient::RelayClient(std::vector<asio::io_context*> contexts, ClientOptions options)
    : global_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK), options_(std::move(options)) {
  for (asio::io_context* ctx : contexts) slots_.push_back({ctx, asio::make_work_guard(*ctx), {}});
  slots_.front().impl = std::make_unique<Impl>(*contexts.front(), options_, global_, true);
}

RelayClient::RelayClient(asio::io_context& ctx, ClientOptions options)
    : RelayClient(std::vector<asio::io_context*>{&ctx}, std::move(options)) {}

RelayClient::~RelayClient() {
  slots_.clear();
  if (global_) curl_global_cleanup();
}

// A burst of relays is shared out among the threads that serve their
// connections, while the calls of quieter times find the pooled connections.
RelayClient::Impl& RelayClient::handle_for(const asio::any_io_executor& caller) {
  Impl& first = *slots_.front().impl;
  const auto* on = caller.target<asio::io_context::executor_type>();
  if (!on || first.calls().load(std::memory_order_relaxed) < spill_at) return first;
  auto slot = std::find_if(slots_.begin() + 1, slots_.end(),
                           [&](const Slot& s) { return s.ctx == &on->context(); });
  if (slot == slots_.end()) return first;
  // Made on its own thread; out of descriptors for it, the first one
  // serves, and the next call tries again.
  if (!slot->impl) slot->impl = std::make_unique<Impl>(*slot->ctx, options_, global_, false);
  if (slot->impl->ready()) return *slot->impl;
  slot->impl.reset();
  return first;
}

asio::awaitable<Reply> RelayClient::perform(Call call) {
  Impl& impl = handle_for(co_await asio::this_coro::executor);
  auto submit = [&impl](auto handler, Call c) {
    impl.submit(std::make_shared<JobFor<decltype(handler)>>(std::move(c), impl.calls(),
                                                            std::move(handler)));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
      submit, asio::use_awaitable, std::move(call));
}

}  // namespace server::relay
