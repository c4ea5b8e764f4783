#include "server/relay/request.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <utility>

#include "server/lib/platform.h"
#include "server/lib/text.h"

namespace server::relay {

namespace asio = boost::asio;
namespace text = lib::text;
using text::starts_with_nocase;

namespace {

// The value of the upper-case name, else of the lower-case one; where names
// ignore case both are one variable, read once.
std::string first_set(const Getenv& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
    if (lib::platform::env_names_ignore_case) break;
  }
  return {};
}

// The host of `url` and its port (`default_port` when it names none, else
// its scheme's) when the host is a name, not an address nor unreadable.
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

}  // namespace

ProxyChoice choose_proxy(std::string_view url, const Getenv& getenv) {
  bool https = starts_with_nocase(url, "https:");
  return {
      first_set(getenv, https ? "HTTPS_PROXY" : "HTTP_PROXY", https ? "https_proxy" : "http_proxy"),
      first_set(getenv, "NO_PROXY", "no_proxy")};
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
    // `host` itself, or a name below it: what comes before is a dot.
    std::size_t cut = host.size() - std::min(name.size(), host.size());
    if (!name.empty() && name.size() <= host.size() && (cut == 0 || host[cut - 1] == '.') &&
        text::iequals(host.substr(cut), name))
      return true;
    // Names are separated by commas; anything else after blanks ends the list.
    pass_blanks();
    if (at >= no_proxy.size() || no_proxy[at] != ',') break;
    while (at < no_proxy.size() && no_proxy[at] == ',') ++at;
  }
  return false;
}

std::string referer_for(std::string_view from, std::string_view to) {
  if (starts_with_nocase(from, "https:") && starts_with_nocase(to, "http:")) return {};
  curl::Url u(curl_url());
  std::string copy = text::without_credentials(from);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return {};
  if (curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return {};
  curl::Text text = curl::url_part(u.get(), CURLUPART_URL);
  return text ? std::string(text.get()) : std::string();
}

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

RelayFailure failure_of(CURLcode result, long os_error, const ReplyReader& reader,
                        bool unanswered) {
  using F = RelayFailure;
  auto among = [result](std::initializer_list<CURLcode> codes) {
    return std::find(codes.begin(), codes.end(), result) != codes.end();
  };
  if (result == CURLE_OK || result == CURLE_WRITE_ERROR) {
    // The reply was read, or the reader wanted no more of it.
    if (reader.too_long()) return F::reply_too_long;
    return result == CURLE_OK ? F::reply_not_ok : F::bad_reply;
  }
  if (result == CURLE_COULDNT_CONNECT)
    return os_error == asio::error::connection_refused ? F::refused : F::unreachable;
  if (among({CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_RESOLVE_PROXY})) return F::name_not_found;
  if (result == CURLE_OPERATION_TIMEDOUT) return F::timed_out;
  if (among({CURLE_SSL_CONNECT_ERROR, CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CERTPROBLEM,
             CURLE_SSL_CIPHER, CURLE_SSL_CACERT_BADFILE, CURLE_SSL_CRL_BADFILE,
             CURLE_SSL_ISSUER_ERROR, CURLE_SSL_PINNEDPUBKEYNOTMATCH, CURLE_SSL_INVALIDCERTSTATUS,
             CURLE_SSL_SHUTDOWN_FAILED, CURLE_SSL_CLIENTCERT, CURLE_USE_SSL_FAILED}))
    return F::tls;
  if (result == CURLE_TOO_MANY_REDIRECTS) return F::too_many_redirects;
  // A scheme that is not http or https, or a reply that is no HTTP/1.x.
  if (result == CURLE_UNSUPPORTED_PROTOCOL) return unanswered ? F::bad_reply : F::bad_url;
  if (result == CURLE_URL_MALFORMAT) return F::bad_url;
  // Aborted: the request would have gone out again.
  if (among({CURLE_SEND_ERROR, CURLE_RECV_ERROR, CURLE_GOT_NOTHING, CURLE_PARTIAL_FILE,
             CURLE_ABORTED_BY_CALLBACK}))
    return F::connection_lost;
  if (among({CURLE_WEIRD_SERVER_REPLY, CURLE_BAD_CONTENT_ENCODING, CURLE_HTTP2, CURLE_HTTP2_STREAM,
             CURLE_PROXY}))
    return F::bad_reply;
  return F::other;
}

Common::Common(std::string agent, const Getenv& getenv)
    : user_agent(std::move(agent)),
      http(choose_proxy("http://", getenv)),
      https(choose_proxy("https://", getenv)) {
  // libcurl sends "Accept: */*", "Expect: 100-continue" and to a proxy
  // "Proxy-Connection: Keep-Alive" of its own. The offer of gzip is ours,
  // so that libcurl undoes no coding: only gzip is undone, by the reader.
  bool made = true;
  for (const char* h : {"Accept:", "Expect:", "Proxy-Connection:", "Accept-Encoding: gzip"})
    made = made && curl::append(headers, h);
  if (!made) headers.reset();
}

Request::Request(Call call)
    : call_(std::move(call)),
      reader_(call_.reply_limit),
      url_(call_.url),
      post_(call_.post),
      deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(call_.timeout_ms)) {}

long Request::left_ms() const {
  auto left = deadline_ - std::chrono::steady_clock::now();
  return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

std::size_t Request::on_header(char* data, std::size_t size, std::size_t n, void* self) {
  std::size_t bytes = size * n;
  auto* r = static_cast<Request*>(self);
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) r->awaiting_head_ = false;
  r->reader_.header(line);
  return bytes;
}

// Fewer bytes than given end the transfer.
std::size_t Request::on_body(char* data, std::size_t size, std::size_t n, void* self) {
  std::size_t bytes = size * n;
  return static_cast<Request*>(self)->reader_.body(std::string_view(data, bytes)) ? bytes : 0;
}

// libcurl calls this before each request it sends, on a new connection or a
// pooled one. A request while the one before still waits for its reply head
// is libcurl sending the call again by itself, after the pooled connection
// it went out on died: the support service may have taken it already, so
// the call fails instead.
int Request::on_send(void* self, char*, char*, int, int) {
  auto* r = static_cast<Request*>(self);
  if (r->awaiting_head_) return CURL_PREREQFUNC_ABORT;
  r->awaiting_head_ = true;
  return CURL_PREREQFUNC_OK;
}

curl::Easy Request::make(const Common& common, const ProxyChoice& proxy, curl::List resolve) {
  resolve_ = std::move(resolve);
  curl::Easy easy(curl_easy_init());
  if (!easy || !common.headers) return nullptr;
  ++requests_;
  curl::Options set(easy.get());
  set(CURLOPT_URL, url_.c_str())(CURLOPT_NOSIGNAL, 1L)(CURLOPT_TIMEOUT_MS, left_ms());
  set(CURLOPT_PROTOCOLS_STR, "http,https")(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here rather than by libcurl, whose automatic
  // Referer would also go from https to http.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  if (!referer_.empty()) set(CURLOPT_REFERER, referer_.c_str());
  // The body comes as sent; the reader undoes gzip alone.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_USERAGENT, common.user_agent.c_str())(CURLOPT_HTTPHEADER, common.headers.get());
  // The replies that count are a few bytes: a small receive buffer spares
  // touching 16 KiB of fresh memory for each call of a burst.
  set(CURLOPT_BUFFERSIZE, 1024L);
  // Set even when empty, so libcurl reads no proxy variable of its own.
  set(CURLOPT_PROXY, proxy.proxy.c_str())(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  // The names looked up here: libcurl looks none up itself.
  set(CURLOPT_RESOLVE, resolve_.get())(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, on_header)(CURLOPT_HEADERDATA, this);
  set(CURLOPT_PREREQFUNCTION, on_send)(CURLOPT_PREREQDATA, this);
  set(CURLOPT_WRITEFUNCTION, on_body)(CURLOPT_WRITEDATA, this);
  if (post_) {
    // POSTFIELDS brings "Content-Type: application/x-www-form-urlencoded"
    // and "Content-Length"; a redirect turned into a GET drops both.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call_.body.size()));
    set(CURLOPT_POSTFIELDS, call_.body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  return set.ok() ? std::move(easy) : nullptr;
}

std::optional<Reply> Request::after(CURL* easy, CURLcode result) {
  // Not run, or its multi handle failed: nothing it read counts.
  if (result == CURLE_FAILED_INIT) return failed(RelayFailure::other);
  if (reader_.redirect()) {
    // Ten requests in all; the time limit covers them together.
    char* next = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr)
      return failed(RelayFailure::bad_url);
    if (result == CURLE_OPERATION_TIMEDOUT) return failed(RelayFailure::timed_out);
    if (requests_ >= 10) return failed(RelayFailure::too_many_redirects);
    long status = reader_.status();
    if (status == 301 || status == 302 || status == 303) {
      post_ = false;  // goes on as a GET without body
      call_.body.clear();
    }
    referer_ = referer_for(url_, next);
    url_ = next;
    reader_.restart();
    return std::nullopt;
  }
  long os_error = 0;
  if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) != CURLE_OK) os_error = 0;
  RelayFailure why = failure_of(result, os_error, reader_, awaiting_head_);
  Reply reply = reader_.finish();
  if (outcome(reply) != RelayAnswer::ok) reply.failure = why;
  return reply;
}

}  // namespace server::relay
