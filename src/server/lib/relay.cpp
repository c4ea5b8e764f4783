#include "server/lib/relay.h"

#include <curl/curl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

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
  explicit Job(Call call) : call_(std::move(call)) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  virtual ~Job() = default;

  // Hands the reply to the waiting relay, on the relay's executor.
  virtual void complete(Reply reply) = 0;

  Call call_;
  Reply reply_;
  bool location_ = false;  // the current head names a "Location"
};

template <class Handler>
class JobFor final : public Job {
 public:
  JobFor(Call call, Handler handler)
      : Job(std::move(call)), handler_(std::move(handler)), work_(asio::make_work_guard(handler_)) {}

  void complete(Reply reply) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), r = std::move(reply), w = std::move(work_)]() mutable {
      std::move(h)(std::move(r));
    });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// Keeps track of the reply heads: only the final one's body counts. A head
// that curl follows (a 3xx naming a Location) or an interim 1xx is not final.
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
  } else if (line == "\r\n" || line == "\n") {
    long s = job->reply_.status;
    bool interim = s >= 100 && s < 200;
    bool followed = s >= 300 && s < 400 && job->location_;
    if (!interim && !followed) job->reply_.answered = true;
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
  std::string& body = job->reply_.body;
  std::size_t room = job->call_.reply_limit + 1 - body.size();
  body.append(data, std::min(bytes, room));
  if (body.size() > job->call_.reply_limit) return 0;  // curl ends the transfer
  return bytes;
}

// The multi handle and its thread. Made once, on the first call, and kept for
// the life of the process.
class Engine {
 public:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 2L);
    // libcurl sends "Accept: */*", "Expect: 100-continue" and to a proxy
    // "Proxy-Connection: Keep-Alive" of its own.
    headers_ = curl_slist_append(headers_, "Accept:");
    headers_ = curl_slist_append(headers_, "Expect:");
    headers_ = curl_slist_append(headers_, "Proxy-Connection:");
    auto env = [](const char* name) -> const char* { return std::getenv(name); };
    http_ = choose_proxy("http://", env);
    https_ = choose_proxy("https://", env);
    user_agent_ = user_agent();
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  void submit(std::unique_ptr<Job> job) {
    {
      std::lock_guard guard(lock_);
      incoming_.push_back(std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Job>> jobs;
      {
        std::lock_guard guard(lock_);
        jobs.swap(incoming_);
      }
      for (auto& job : jobs) start(std::move(job));

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // Sleeps until a socket is ready, a timer of curl's is due or a call
      // is handed over.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void start(std::unique_ptr<Job> job) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
      job->complete(std::move(job->reply_));
      return;
    }
    const Call& call = job->call_;
    const ProxyChoice& proxy = call.url.starts_with("https:") ? https_ : http_;
    curl_easy_setopt(easy, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, job.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, call.timeout_ms);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 9L);  // ten requests in all
    curl_easy_setopt(easy, CURLOPT_POSTREDIR, 0L);  // 301/302/303 go on as a GET
    curl_easy_setopt(easy, CURLOPT_AUTOREFERER, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
    // Set even when empty, so libcurl reads no proxy variable of its own.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, job.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, job.get());
    if (call.post) {
      // POSTFIELDS brings "Content-Type: application/x-www-form-urlencoded"
      // and "Content-Length"; a redirect turned into a GET drops both.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, call.body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      curl_easy_cleanup(easy);
      job->complete(std::move(job->reply_));
      return;
    }
    job.release();  // owned through CURLOPT_PRIVATE until finish()
  }

  void finish(CURL* easy, CURLcode result) {
    char* p = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
    std::unique_ptr<Job> job(reinterpret_cast<Job*>(p));
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    Reply& reply = job->reply_;
    reply.cut = result != CURLE_OK;
    if (!reply.answered) reply.body.clear();
    job->complete(std::move(reply));
  }

  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  ProxyChoice http_, https_;
  std::string user_agent_;
  std::mutex lock_;
  std::deque<std::unique_ptr<Job>> incoming_;
  std::thread thread_;
};

Engine& engine() {
  // Never destroyed: the thread serves until the process ends.
  static Engine* e = new Engine();
  return *e;
}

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
