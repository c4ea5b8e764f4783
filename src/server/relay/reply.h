// What a relay makes of the support service's reply, with no socket
// involved. libcurl hands over the header lines and the body bytes of every
// reply head of a call, interim 1xx answers and redirects among them; only
// the final head's body counts, with a gzip content coding undone.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/lib/metrics.h"

namespace server::relay {

using lib::metrics::RelayFailure;

struct Reply {
  // The final reply head arrived (not a redirect being followed, not an
  // interim 1xx). Without it the call failed and `body` is empty.
  bool answered = false;
  long status = 0;  // of the final reply head
  // After undoing gzip, at most `reply_limit + 1` bytes: what was read before
  // the end, the time limit, a read error, damaged gzip or the cap.
  std::string body;
  std::optional<RelayFailure> failure;  // why it is not "ok"; none when it is
};

// A call that failed before or between its requests.
inline Reply failed(RelayFailure why) { return {false, 0, {}, why}; }

// What the client is answered: empty when the call failed, "ok" when the
// body is exactly "ok", else "failed". The one place that decides it.
using lib::metrics::RelayAnswer;
RelayAnswer outcome(const Reply& reply) noexcept;

// Keeps what counts of the reply heads and bodies libcurl hands over.
class ReplyReader {
 public:
  // Keeps at most `limit + 1` body bytes, decoded; one more ends the reading.
  explicit ReplyReader(std::size_t limit);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // One line of a reply head, its line ending included: "HTTP/1.1 200 OK\r\n"
  // starts a head, "\r\n" ends it. Lines after the final head (trailers) are
  // ignored.
  void header(std::string_view line);
  // Body bytes of the current head; false once no more are wanted: the cap
  // is reached, a redirect's body runs long, or the gzip stream is damaged.
  // Bytes decoded before the damage count.
  bool body(std::string_view bytes);

  // The head that ended is a 301, 302, 303, 307 or 308 with a Location.
  bool redirect() const noexcept { return redirect_; }
  long status() const noexcept { return status_; }
  bool too_long() const noexcept { return body_.size() > limit_; }  // past the cap

  // Forgets everything, for the request that follows a redirect.
  void restart();
  // The reply, once the transfer has ended, with or without an error.
  Reply finish();

 private:
  class Gunzip;
  void end_head();

  std::size_t limit_;
  long status_ = 0;
  bool in_head_ = false;  // between a status line and its blank line
  bool final_ = false;    // the final head ended: later lines are trailers
  bool redirect_ = false;
  bool location_ = false;      // the head names a Location
  bool coding_field_ = false;  // the last field was Content-Encoding (a folded line continues it)
  int codings_ = 0;            // Content-Encoding fields seen
  std::string coding_;         // their values, joined by ","
  std::size_t skipped_ = 0;    // body bytes of a redirect, thrown away
  bool damaged_ = false;
  std::string body_;
  std::unique_ptr<Gunzip> gunzip_;
};

}  // namespace server::relay
