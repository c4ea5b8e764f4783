#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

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
  using Request::Request;
  virtual ~Job() = default;
  // Hands the reply to the waiting relay, on the relay's executor.
  virtual void complete(Reply reply) = 0;
};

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

}  // namespace

// The calls' way: the names their connection needs, then each request on
// the engine, until the call is over.
class RelayClient::Impl {
 public:
  // Without libcurl's global set-up (`usable` false) every call fails.
  Impl(asio::io_context& ctx, ClientOptions options, bool usable)
      : usable_(usable),
        ctx_(ctx),
        work_(asio::make_work_guard(ctx)),
        common_(std::move(options.user_agent), [](const char* name) { return std::getenv(name); }),
        names_(ctx),
        engine_(ctx, options.idle_age) {}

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
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Common common_;
  Names names_;
  Engine engine_;
  std::string route_url_;
  Route route_;
};

RelayClient::RelayClient(asio::io_context& ctx, ClientOptions options)
    : global_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK),
      impl_(std::make_unique<Impl>(ctx, std::move(options), global_)) {}

RelayClient::~RelayClient() {
  impl_.reset();
  if (global_) curl_global_cleanup();
}

asio::awaitable<Reply> RelayClient::perform(Call call) {
  auto submit = [this](auto handler, Call c) {
    impl_->submit(std::make_shared<JobFor<decltype(handler)>>(std::move(c), std::move(handler)));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
      submit, asio::use_awaitable, std::move(call));
}

}  // namespace server::relay
