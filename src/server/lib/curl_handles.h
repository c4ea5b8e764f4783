// Owning wrappers for libcurl's handles: each frees its handle once.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace server::lib::curl {

struct UrlCleanup {
  void operator()(CURLU* h) const noexcept { curl_url_cleanup(h); }
};
struct EasyCleanup {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
struct ListCleanup {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct TextCleanup {
  void operator()(char* text) const noexcept { curl_free(text); }
};

using Url = std::unique_ptr<CURLU, UrlCleanup>;
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
using List = std::unique_ptr<curl_slist, ListCleanup>;
using Text = std::unique_ptr<char, TextCleanup>;  // a text libcurl made

// Appends `line` to `list`; false, the list as it was, when libcurl cannot.
inline bool append(List& list, const char* line) {
  curl_slist* more = curl_slist_append(list.get(), line);
  if (more == nullptr) return false;
  (void)list.release();  // `more` is the same list, grown
  list.reset(more);
  return true;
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

// The part `what` of `url`, or null when it has none.
inline Text url_part(CURLU* url, CURLUPart what, unsigned int flags = 0) {
  char* part = nullptr;
  if (curl_url_get(url, what, &part, flags) != CURLUE_OK) {
    curl_free(part);
    return nullptr;
  }
  return Text(part);
}

}  // namespace server::lib::curl
