#include "server/http/http_reader.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

#include "server/lib/text.h"

namespace server::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t initial_buffer = 8192;
constexpr std::size_t min_read = 4096;
constexpr std::size_t kept_buffer = 65536;  // a larger buffer is given back after its request

using lib::text::iequals;
using lib::text::trim;

}  // namespace

void Head::reset() noexcept {
  method.clear();
  target.clear();
  version = 11;
  hosts = 0;
  transfer_encoding = chunked_last = chunked = content_length = expect_continue = false;
}

RequestParser::RequestParser(Head& head) : head_(head) {
  // The reader checks the head's size itself, exactly.
  header_limit(std::numeric_limits<std::uint32_t>::max());
  // No limit here: a handler asks for its own, and an unread body is dropped.
  body_limit(boost::none);
}

void RequestParser::collect(std::string* sink, std::size_t limit) noexcept {
  sink_ = sink;
  limit_ = limit;
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code&) {
  head_.method.assign(method.data(), method.size());
  head_.target.assign(target.data(), target.size());
  head_.version = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(bhttp::field name, string_view, string_view value, error_code&) {
  switch (name) {
    case bhttp::field::host:
      ++head_.hosts;
      break;
    case bhttp::field::content_length:
      head_.content_length = true;
      break;
    case bhttp::field::transfer_encoding: {
      // The list's last coding, across repeated fields; a field without
      // any coding ends the list in nothing.
      head_.transfer_encoding = true;
      std::string_view rest = value;
      bool any = false;
      bool last = false;
      while (true) {
        std::size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        if (!item.empty()) {
          any = true;
          last = iequals(item, "chunked");
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      head_.chunked_last = any && last;
      break;
    }
    case bhttp::field::expect:
      if (iequals(trim(value), "100-continue")) head_.expect_continue = true;
      break;
    default:
      break;
  }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  return deliver(body, ec);
}

// A chunk that cannot fit is refused before its data is waited for.
void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
  chunk_begun_ = true;
  if (sink_ != nullptr && size > limit_ - sink_->size()) ec = bhttp::error::body_limit;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return deliver(body, ec);
}

std::size_t RequestParser::deliver(string_view data, error_code& ec) {
  if (sink_ == nullptr) return data.size();
  if (data.size() > limit_ - sink_->size()) {
    // Stop at the first byte over the limit: what follows is not looked at.
    ec = bhttp::error::body_limit;
    return 0;
  }
  sink_->append(data.data(), data.size());
  return data.size();
}

RequestReader::RequestReader(std::size_t limit)
    : limit_(limit), in_(std::min(initial_buffer, limit + min_read), '\0') {}

boost::asio::mutable_buffer RequestReader::space() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (in_.size() - end_ < min_read) {
    if (begin_ > 0) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (in_.size() - end_ < min_read) {
      in_.resize(std::min(std::max(in_.size() * 2, end_ + min_read), limit_ + min_read));
    }
  }
  return boost::asio::buffer(in_.data() + end_, in_.size() - end_);
}

void RequestReader::release_buffer() {
  if (in_.size() <= kept_buffer || end_ - begin_ > initial_buffer - min_read) return;
  std::string fresh(initial_buffer, '\0');
  std::memcpy(fresh.data(), in_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  in_.swap(fresh);
}

// A head ends with an empty line; every line ends in CR LF. The search goes
// on where the last one stopped.
RequestReader::HeadStep RequestReader::next_head(error_code& ec) {
  ec = {};
  const std::size_t avail = end_ - begin_;
  const std::size_t stop = std::min(avail, limit_);
  const char* base = in_.data() + begin_;
  while (scanned_ < stop) {
    const void* nl = std::memchr(base + scanned_, '\n', stop - scanned_);
    if (nl == nullptr) {
      scanned_ = stop;
      break;
    }
    std::size_t i = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    if (i == 0 || base[i - 1] != '\r') {
      scanned_ = 0;
      return HeadStep::bad_line_end;
    }
    scanned_ = i + 1;
    if (i >= 3 && base[i - 2] == '\n' && base[i - 3] == '\r') {
      const std::size_t length = i + 1;
      scanned_ = 0;
      head_.reset();
      parser_.emplace(head_);
      parser_->eager(false);
      std::size_t used = parser_->put(boost::asio::buffer(base, length), ec);
      if (!ec && (used != length || !parser_->is_header_done())) ec = bhttp::error::partial_message;
      if (ec) return HeadStep::bad_head;
      begin_ += length;
      head_.chunked = parser_->chunked();
      parser_->eager(true);
      return HeadStep::ok;
    }
  }
  return avail >= limit_ ? HeadStep::too_large : HeadStep::need_more;
}

std::optional<Refusal> RequestReader::refusal(HeadStep step, const error_code& ec) const {
  switch (step) {
    case HeadStep::ok:
      break;
    case HeadStep::need_more:
      return std::nullopt;
    case HeadStep::too_large:
      return Refusal{"431 Request Header Fields Too Large", {}};
    case HeadStep::bad_line_end:
      return Refusal{"400 Bad Request", "bare line feed in the request head"};
    case HeadStep::bad_head:
      return Refusal{"400 Bad Request", ec.message()};
  }
  return check_head(head_);
}

std::optional<Refusal> check_head(const Head& head) {
  const unsigned version = head.version;
  if (version / 10 != 1) return Refusal{"505 HTTP Version Not Supported", {}};
  // A body whose end the parser might see otherwise than a proxy before us
  // could smuggle a request: only a coding list that ends in chunked, never
  // together with a length, and none of it from an HTTP/1.0 client.
  if (head.transfer_encoding) {
    if (version == 10)
      return Refusal{"400 Bad Request", "Transfer-Encoding in an HTTP/1.0 request"};
    if (head.content_length)
      return Refusal{"400 Bad Request", "both Transfer-Encoding and Content-Length"};
    if (!head.chunked_last || !head.chunked)
      return Refusal{"400 Bad Request", "unsupported Transfer-Encoding"};
  }
  if (version >= 11 && head.hosts == 0)
    return Refusal{"400 Bad Request", "missing required Host header"};
  if (head.hosts > 1) return Refusal{"400 Bad Request", "too many Host headers"};
  return std::nullopt;
}

BodyStatus RequestReader::start_body(std::string* sink, std::size_t limit) noexcept {
  if (parser_->is_done()) return BodyStatus::ok;
  if (auto left = parser_->content_length_remaining(); left && *left > limit)
    return BodyStatus::too_large;
  parser_->collect(sink, limit);
  return BodyStatus::need_more;
}

BodyStatus RequestReader::decode_body(error_code& ec) {
  ec = {};
  while (begin_ < end_ && !parser_->is_done()) {
    // Beast 1.81 asserts that a last chunk it has begun is seen again with
    // at least 5 bytes, which fails when the first chunk is the last and its
    // line "0\r\n" comes alone. Those 3 bytes never end a chunked body: they
    // wait for more. Once a chunk has begun they are the end of its data
    // (Beast reads a chunk's closing CRLF with the next chunk line), which
    // goes to the body as it comes.
    if (parser_->chunked() && !parser_->chunk_begun() && end_ - begin_ == 3 &&
        std::memcmp(in_.data() + begin_, "0\r\n", 3) == 0) {
      break;
    }
    // The parser sees at most `limit_` bytes at a time, so a chunk line or a
    // trailer longer than that is refused however its bytes arrive.
    const std::size_t window = std::min(end_ - begin_, limit_);
    std::size_t used = parser_->put(boost::asio::buffer(in_.data() + begin_, window), ec);
    begin_ += used;
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (used > 0) continue;
      if (window == limit_) {
        ec = bhttp::error::header_limit;
        return BodyStatus::malformed;
      }
      break;
    }
    if (ec == bhttp::error::body_limit) return BodyStatus::too_large;
    if (ec) return BodyStatus::malformed;
  }
  return parser_->is_done() ? BodyStatus::ok : BodyStatus::need_more;
}

std::vector<ReadRequest> read_requests(std::string_view bytes, std::span<const std::size_t> pieces,
                                       std::size_t body_limit, std::size_t limit) {
  std::vector<ReadRequest> out;
  RequestReader reader(limit);
  std::size_t piece = 0;
  // Hands the reader the next piece; no when the bytes have ended.
  auto feed = [&] {
    if (bytes.empty()) return false;
    boost::asio::mutable_buffer space = reader.space();
    std::size_t n = std::min(bytes.size(), space.size());
    if (!pieces.empty()) n = std::min(n, std::max<std::size_t>(1, pieces[piece++ % pieces.size()]));
    std::memcpy(space.data(), bytes.data(), n);
    reader.received(n);
    bytes.remove_prefix(n);
    return true;
  };
  using HeadStep = RequestReader::HeadStep;
  for (;;) {
    error_code ec;
    HeadStep hs = HeadStep::need_more;
    while ((hs = reader.next_head(ec)) == HeadStep::need_more) {
      // A connection that ends, even within a head, just ends.
      if (!feed()) return out;
    }
    ReadRequest& r = out.emplace_back();
    if (hs == HeadStep::ok) {
      r.method = reader.head().method;
      r.target = reader.head().target;
      r.version = reader.head().version;
    }
    if (auto refusal = reader.refusal(hs, ec)) {
      r.error = refusal->status;
      if (!refusal->reason.empty()) r.error += ": " + refusal->reason;
      return out;
    }
    BodyStatus bs = reader.start_body(&r.body, body_limit);
    while (bs == BodyStatus::need_more) {
      bs = reader.decode_body(ec);
      if (bs == BodyStatus::need_more && !feed()) bs = BodyStatus::failed;
    }
    r.body_status = bs;
    if (bs == BodyStatus::malformed) r.error = "400 Bad Request: " + ec.message();
    if (bs != BodyStatus::ok) return out;
    if (!reader.keep_alive()) return out;
    reader.release_buffer();
  }
}

}  // namespace server::http
