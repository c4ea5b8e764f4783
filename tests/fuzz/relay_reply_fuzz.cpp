// libFuzzer target: the reply handling of a relay, without a socket.
//
// Input: one control byte, then the reply as the support service sends it.
// The control byte gives the size of the body pieces handed over at a time
// (low 4 bits, plus 1), the cap above the usual 2 bytes (bits 4 to 6) and
// whether the transfer ended without error (bit 7 clear). Head lines go to
// the reader one by one up to a blank line; another head follows when the
// next bytes begin with "HTTP/", else the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/relay/reply.h"

namespace relay = server::relay;

namespace {

relay::Reply read(relay::ReplyReader& reader, std::string_view in, std::size_t step) {
  for (;;) {
    std::size_t end = in.find('\n');
    std::string_view line = in.substr(0, end == std::string_view::npos ? in.size() : end + 1);
    in.remove_prefix(line.size());
    reader.header(line);
    bool blank = line == "\n" || line == "\r\n";
    if (in.empty() || (blank && !in.starts_with("HTTP/"))) break;
  }
  while (!in.empty()) {
    std::string_view piece = in.substr(0, step);
    in.remove_prefix(piece.size());
    if (!reader.body(piece)) break;
  }
  return reader.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = (data[0] & 0x0fU) + 1;
  std::size_t limit = 2 + ((data[0] >> 4) & 0x07U);
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  relay::ReplyReader reader(limit);
  relay::Reply first = read(reader, in, step);
  if (first.body.size() > limit + 1) std::abort();
  if (!first.answered && !first.body.empty()) std::abort();
  if ((relay::outcome(first) == relay::RelayAnswer::empty) != !first.answered) std::abort();
  if (relay::outcome(first) == relay::RelayAnswer::ok && first.body != "ok") std::abort();

  // After restart() the same reader reads the same reply alike.
  reader.restart();
  relay::Reply second = read(reader, in, step);
  if (second.answered != first.answered || second.body != first.body ||
      second.status != first.status)
    std::abort();
  return 0;
}
