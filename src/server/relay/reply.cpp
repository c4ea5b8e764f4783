#include "server/relay/reply.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "server/lib/text.h"

namespace server::relay {

namespace text = lib::text;

namespace {

// A redirect's body is read this far, so its connection may be kept.
constexpr std::size_t redirect_body_limit = 4096;

bool blank(char c) { return c == ' ' || c == '\t'; }

// `text` without blanks and line ends around it.
std::string_view trimmed(std::string_view text) { return text::trim(text, " \t\r\n"); }

using text::starts_with_nocase;

// Whether a Content-Encoding value names the gzip coding alone, in any
// case, blanks around it ignored: not "x-gzip", nor "gzip, identity".
bool is_gzip(std::string_view coding) noexcept {
  std::string_view token = trimmed(coding);
  return token.size() == 4 && starts_with_nocase(token, "gzip");
}

}  // namespace

RelayAnswer outcome(const Reply& reply) noexcept {
  if (!reply.answered) return RelayAnswer::empty;
  return reply.body == "ok" ? RelayAnswer::ok : RelayAnswer::failed;
}

// gzip undone as it arrives. Members that follow one another are read as one
// stream, as gzip itself does.
class ReplyReader::Gunzip {
 public:
  Gunzip() { ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() { inflateEnd(&z_); }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Appends what `in` decodes to, until `out` holds `cap` bytes; false when
  // the stream is damaged (what it gave before stays in `out`).
  bool write(std::string_view in, std::string& out, std::size_t cap) {
    if (!ready_) return false;
    while (!in.empty() && out.size() < cap) {
      std::size_t have = out.size();
      std::size_t piece = std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max());
      out.resize(cap);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = static_cast<uInt>(piece);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      z_.avail_out = static_cast<uInt>(cap - have);
      int rc = inflate(&z_, Z_NO_FLUSH);
      out.resize(cap - z_.avail_out);
      in.remove_prefix(piece - z_.avail_in);
      if (rc == Z_STREAM_END) {
        if (inflateReset(&z_) != Z_OK) return false;
      } else if (rc != Z_OK) {
        return false;
      }
    }
    return true;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

ReplyReader::ReplyReader(std::size_t limit) : limit_(limit) {}
ReplyReader::~ReplyReader() = default;

void ReplyReader::header(std::string_view line) {
  if (final_ || line.empty()) return;
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": a new head begins.
    std::size_t at = line.find(' ');
    long status = 0;
    if (at != std::string_view::npos) {
      for (std::size_t i = at + 1;
           i < line.size() && i < at + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
    }
    restart();
    status_ = status;
    in_head_ = true;
    return;
  }
  if (!in_head_) return;
  if (trimmed(line).empty() && !blank(line.front())) return end_head();
  if (blank(line.front())) {
    // A folded line goes on with the field before it.
    std::string_view more = trimmed(line);
    if (coding_field_ && !more.empty()) (coding_ += ' ') += more;
    return;
  }
  coding_field_ = false;
  if (starts_with_nocase(line, "location:")) {
    location_ = !trimmed(line.substr(9)).empty();
  } else if (starts_with_nocase(line, "content-encoding:")) {
    // Several fields make one list.
    if (codings_++ > 0) coding_ += ',';
    coding_ += trimmed(line.substr(17));
    coding_field_ = true;
  }
}

void ReplyReader::end_head() {
  in_head_ = false;
  coding_field_ = false;
  if (status_ >= 100 && status_ < 200) return;  // an interim answer: the real head follows
  final_ = true;
  bool moved =
      status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
  if (moved && location_) {
    redirect_ = true;
  } else if (is_gzip(coding_)) {
    gunzip_ = std::make_unique<Gunzip>();
  }
}

bool ReplyReader::body(std::string_view bytes) {
  if (redirect_) {
    skipped_ += bytes.size();
    return skipped_ <= redirect_body_limit;
  }
  if (!final_) return true;  // no body counts before the final head
  if (damaged_) return false;
  std::size_t cap = limit_ + 1;
  if (gunzip_) {
    damaged_ = !gunzip_->write(bytes, body_, cap);
    if (damaged_) return false;
  } else {
    body_.append(bytes.substr(0, cap - std::min(cap, body_.size())));
  }
  return body_.size() <= limit_;
}

void ReplyReader::restart() {
  status_ = 0;
  in_head_ = final_ = redirect_ = location_ = coding_field_ = damaged_ = false;
  codings_ = 0;
  coding_.clear();
  skipped_ = 0;
  body_.clear();
  gunzip_.reset();
}

Reply ReplyReader::finish() {
  Reply reply;
  if (!final_ || redirect_) return reply;
  reply.answered = true;
  reply.status = status_;
  reply.body = std::move(body_);
  return reply;
}

}  // namespace server::relay
