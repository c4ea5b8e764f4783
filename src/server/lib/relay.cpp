#include "server/lib/relay.h"

#include <curl/curl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/defines/defines.h"

namespace server::lib::relay {

namespace asio = boost::asio;

std::string user_agent() { return "orvane-license/" + std::string(defines::G_Version); }

namespace {

std::string first_set(const Getenv& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// One call on its way through the curl thread. The completion handler of the
// relay that waits for it lives in the derived class.
class Job {
 public:
  explicit Job(Call call)
      : call_(std::move(call)),
        url_(call_.url),
        post_(call_.post),
        deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(call_.timeout_ms)) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  virtual ~Job() = default;

  // Hands the reply to the waiting relay, on the relay's executor.
  virtual void complete(Reply reply) = 0;

  Call call_;
  Reply reply_;
  // The request under way: the first or one that follows a redirect.
  std::string url_;
  std::string referer_;
  bool post_;
  int requests_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  // The current reply head.
  bool location_ = false;  // names a "Location"
  bool redirect_ = false;  // a redirect that will be followed
  std::size_t skipped_ = 0;  // body bytes of a redirect, thrown away
};

template <class Handler>
class JobFor final : public Job {
 public:
  JobFor(Call call, Handler handler)
      : Job(std::move(call)), handler_(std::move(handler)), work_(asio::make_work_guard(handler_)) {}

  // The work guard stays with the job and ends only after post() has
  // returned: ended inside the handler, it could let the relay's io_context
  // run out of work and be destroyed while this thread is still in post().
  void complete(Reply reply) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), r = std::move(reply)]() mutable { std::move(h)(std::move(r)); });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// Keeps track of the reply heads: only the final one's body counts. A
// redirect that is followed or an interim 1xx is not final.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* job = static_cast<Job*>(user);
  std::size_t bytes = size * n;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": a new head begins.
    std::size_t sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
    }
    job->reply_.answered = false;
    job->reply_.status = status;
    job->reply_.body.clear();
    job->location_ = false;
    job->redirect_ = false;
    job->skipped_ = 0;
  } else if (line == "\r\n" || line == "\n") {
    long s = job->reply_.status;
    bool interim = s >= 100 && s < 200;
    bool followed = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && job->location_;
    if (followed)
      job->redirect_ = true;
    else if (!interim)
      job->reply_.answered = true;
  } else if (starts_with_nocase(line, "location:")) {
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    job->location_ = !value.empty();
  }
  return bytes;
}

// Keeps at most `reply_limit + 1` bytes; one more ends the reading.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* job = static_cast<Job*>(user);
  std::size_t bytes = size * n;
  if (job->redirect_) {
    // A redirect's body is read a little, so its connection may be kept.
    job->skipped_ += bytes;
    return job->skipped_ > 4096 ? 0 : bytes;
  }
  std::string& body = job->reply_.body;
  std::size_t room = job->call_.reply_limit + 1 - body.size();
  body.append(data, std::min(bytes, room));
  if (body.size() > job->call_.reply_limit) return 0;  // curl ends the transfer
  return bytes;
}

// The multi handle and its thread. Made once, on the first call, and kept for
// the life of the process. The thread runs an io_context of its own: libcurl
// names the sockets it wants watched and when it wants a timer, and only the
// sockets that are ready are handed back to it, so a thousand calls under
// way cost no more per event than one.
class Engine {
 public:
  // Runs on `home` when given, else on a thread of its own.
  explicit Engine(asio::io_context* home)
      : own_(home == nullptr ? std::make_unique<asio::io_context>(1) : nullptr),
        ctx_(home != nullptr ? *home : *own_),
        timer_(ctx_),
        work_(asio::make_work_guard(ctx_)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 2L);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // libcurl sends "Accept: */*", "Expect: 100-continue" and to a proxy
    // "Proxy-Connection: Keep-Alive" of its own.
    headers_ = curl_slist_append(headers_, "Accept:");
    headers_ = curl_slist_append(headers_, "Expect:");
    headers_ = curl_slist_append(headers_, "Proxy-Connection:");
    auto env = [](const char* name) -> const char* { return std::getenv(name); };
    http_ = choose_proxy("http://", env);
    https_ = choose_proxy("https://", env);
    user_agent_ = user_agent();
    if (own_) std::thread([this] { ctx_.run(); }).detach();
  }

  void submit(std::unique_ptr<Job> job) {
    asio::post(ctx_, [this, j = std::move(job)]() mutable { start(std::move(j)); });
  }

 private:
  // A socket of libcurl's that it wants watched. Wrapped, not owned: libcurl
  // closes it, after telling us to forget it.
  struct Watch {
    Watch(asio::io_context& ctx, curl_socket_t s) : fd(s), descriptor(ctx) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false, writing = false, gone = false;
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void* socketp) {
    static_cast<Engine*>(self)->watch(fd, what, static_cast<Watch*>(socketp));
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto* e = static_cast<Engine*>(self);
    if (timeout_ms < 0) {
      e->timer_.cancel();
      return 0;
    }
    e->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    e->timer_.async_wait([e](const boost::system::error_code& ec) {
      if (ec) return;
      int running = 0;
      curl_multi_socket_action(e->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      e->reap();
    });
    return 0;
  }

  void watch(curl_socket_t fd, int what, Watch* w) {
    if (what == CURL_POLL_REMOVE) {
      if (w != nullptr) {
        w->gone = true;
        boost::system::error_code ignored;
        w->descriptor.cancel(ignored);
        w->descriptor.release();
        curl_multi_assign(multi_, fd, nullptr);
        watches_.erase(w);
      }
      return;
    }
    if (w == nullptr) {
      // libcurl 7.88 was seen to ask for CURL_SOCKET_BAD to be watched. A
      // socket that cannot be watched is left alone, and its transfer ends
      // by its time limit; a throw here would end the process.
      if (fd == CURL_SOCKET_BAD) return;
      auto owned = std::make_shared<Watch>(ctx_, fd);
      boost::system::error_code ec;
      owned->descriptor.assign(fd, ec);
      if (ec) return;
      w = owned.get();
      watches_.emplace(w, std::move(owned));
      curl_multi_assign(multi_, fd, w);
    }
    w->wanted = what;
    arm(watches_[w]);
  }

  // Waits for what libcurl wants of the socket, once per direction.
  void arm(const std::shared_ptr<Watch>& w) {
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [this, w](const boost::system::error_code& ec) { ready(w, ec, CURL_CSELECT_IN); });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [this, w](const boost::system::error_code& ec) { ready(w, ec, CURL_CSELECT_OUT); });
    }
  }

  void ready(const std::shared_ptr<Watch>& w, const boost::system::error_code& ec, int direction) {
    (direction == CURL_CSELECT_IN ? w->reading : w->writing) = false;
    if (w->gone || ec == asio::error::operation_aborted) return;
    int running = 0;
    curl_multi_socket_action(multi_, w->fd, ec ? CURL_CSELECT_ERR : direction, &running);
    reap();
    if (!w->gone) arm(w);
  }

  // Finishes the transfers that have ended.
  void reap() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
  }

  static void fail(std::unique_ptr<Job> job) { job->complete(Reply{}); }

  // An easy handle, from those that earlier calls left.
  CURL* take_easy() {
    if (idle_.empty()) return curl_easy_init();
    CURL* easy = idle_.back();
    idle_.pop_back();
    curl_easy_reset(easy);
    return easy;
  }
  void give_back(CURL* easy) {
    if (idle_.size() < kept_easy) {
      idle_.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }
  static constexpr std::size_t kept_easy = 64;

  // Starts the job's next request, with what is left of its time.
  void start(std::unique_ptr<Job> job) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(job->deadline_ - std::chrono::steady_clock::now());
    CURL* easy = left.count() > 0 ? take_easy() : nullptr;
    if (easy == nullptr) return fail(std::move(job));
    ++job->requests_;
    const Call& call = job->call_;
    const ProxyChoice& proxy = starts_with_nocase(job->url_, "https:") ? https_ : http_;
    curl_easy_setopt(easy, CURLOPT_URL, job->url_.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, job.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Redirects are followed here rather than by libcurl, whose automatic
    // Referer would also go from https to http.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (!job->referer_.empty()) curl_easy_setopt(easy, CURLOPT_REFERER, job->referer_.c_str());
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    // The replies that count are a few bytes: a small receive buffer spares
    // touching 16 KiB of fresh memory for each call of a burst.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 1024L);
    // Set even when empty, so libcurl reads no proxy variable of its own.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, job.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, job.get());
    if (job->post_) {
      // POSTFIELDS brings "Content-Type: application/x-www-form-urlencoded"
      // and "Content-Length"; a redirect turned into a GET drops both.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, call.body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      give_back(easy);
      return fail(std::move(job));
    }
    job.release();  // owned through CURLOPT_PRIVATE until finish()
  }

  void finish(CURL* easy, CURLcode result) {
    char* p = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
    std::unique_ptr<Job> job(reinterpret_cast<Job*>(p));
    std::string next;
    if (job->redirect_) {
      char* url = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &url) == CURLE_OK && url != nullptr) next = url;
    }
    curl_multi_remove_handle(multi_, easy);
    give_back(easy);
    if (job->redirect_) {
      // Ten requests in all; the time limit covers them together.
      if (next.empty() || job->requests_ >= 10 || result == CURLE_OPERATION_TIMEDOUT) return fail(std::move(job));
      long status = job->reply_.status;
      if (status == 301 || status == 302 || status == 303) {
        job->post_ = false;  // goes on as a GET without body
        job->call_.body.clear();
      }
      job->referer_ = referer_for(job->url_, next);
      job->url_ = std::move(next);
      job->reply_ = Reply{};
      job->redirect_ = false;
      return start(std::move(job));
    }
    Reply& reply = job->reply_;
    reply.cut = result != CURLE_OK;
    if (!reply.answered) reply.body.clear();
    job->complete(std::move(reply));
  }

  std::unique_ptr<asio::io_context> own_;
  asio::io_context& ctx_;
  asio::steady_timer timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  ProxyChoice http_, https_;
  std::string user_agent_;
  std::unordered_map<Watch*, std::shared_ptr<Watch>> watches_;
  std::vector<CURL*> idle_;
};

asio::io_context* home_context = nullptr;

Engine& engine() {
  // Never destroyed: it serves until the process ends.
  static Engine* e = new Engine(home_context);
  return *e;
}

}  // namespace

void run_on(asio::io_context& ctx) { home_context = &ctx; }

namespace {

template <class Token>
auto async_perform(Call call, Token&& token) {
  return asio::async_initiate<Token, void(Reply)>(
      [](auto handler, Call c) {
        using H = decltype(handler);
        engine().submit(std::make_unique<JobFor<H>>(std::move(c), std::move(handler)));
      },
      token, std::move(call));
}

}  // namespace

std::string referer_for(std::string_view from, std::string_view to) {
  if (starts_with_nocase(from, "https:") && starts_with_nocase(to, "http:")) return {};
  std::string out;
  CURLU* u = curl_url();
  std::string copy(from);
  if (curl_url_set(u, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
  }
  curl_url_cleanup(u);
  return out;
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

asio::awaitable<Reply> perform(Call call) {
  Reply reply = co_await async_perform(std::move(call), asio::use_awaitable);
  co_return reply;
}

}  // namespace server::lib::relay
