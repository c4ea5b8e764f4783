// Answer framing, content-type sniffing and dates.
#include "server/http/framing.h"

#include <array>

#include "server/lib/platform.h"
#include "server/lib/text.h"

namespace server::http {

namespace text = lib::text;

// A sent body has exactly one end mark: its length, chunked coding, or the close of the
// connection. For 3000 bytes, HTTP/1.1 gets chunked and HTTP/1.0 gets close. HEAD over the limit
// sets neither length nor chunked, and needs no close because no body follows.
Framing frame_answer(unsigned version, bool head, bool keep_alive, std::size_t body_size) noexcept {
  Framing f;
  const bool http11 = version >= 11;
  f.send_body = !head;
  f.content_length = body_size <= buffered_body_limit;
  f.chunked = !f.content_length && !head && http11;
  // HTTP/1.0 has no chunked coding, so a long body ends where the connection does, even if the
  // client asked to keep it.
  f.close = !keep_alive || (!f.content_length && !head && !http11);
  // Only a departure from the version's default is announced: HTTP/1.1 stays open unless told
  // otherwise, HTTP/1.0 closes.
  f.close_header = f.close && http11;
  f.keep_alive_header = !http11 && !f.close;
  return f;
}

// The result holds views into `answer` and `extra`, so neither may be changed or destroyed while
// it is in use. Each case sets only what differs from the defaults in Outgoing.
Outgoing choose_answer(const Routed& routed, std::string_view method, unsigned version,
                       std::string_view location, Answer& answer, std::string& extra) {
  const bool is_head = method == "HEAD";
  std::string& body = answer.body();
  Outgoing out;
  switch (routed.kind) {
    case RouteKind::handler:
      out.content_type = answer.content_type();
      if (out.content_type.empty()) out.content_type = sniff_content_type(body);
      out.body = body;
      out.head = is_head;
      break;
    // The defaults stand: 200 OK with an empty body and no content type.
    case RouteKind::options_star:
      break;
    case RouteKind::bad_star:
      // An HTTP/1.0 client that asked to keep the connection may keep it.
      out.code = 400;
      out.reason = "Bad Request";
      out.keep_alive = version == 10;
      break;
    case RouteKind::redirect:
      out.code = routed.status;
      out.reason = routed.status == 302 ? "Found" : "Moved Permanently";
      extra.assign("Location: ");
      extra += location;
      extra += "\r\n";
      out.extra = extra;
      body.clear();
      // HEAD builds the same page as GET so that its headers describe that page; other methods get
      // an empty body without a type.
      if (is_head || method == "GET") {
        body.assign("<a href=\"");
        append_html_escaped(body, location);
        body += "\">";
        body += out.reason;
        body += "</a>.\n";
        out.content_type = "text/html; charset=utf-8";
      }
      // The view is taken only once the body is complete, since appending may move the string's
      // storage.
      out.body = body;
      out.head = is_head;
      break;
    case RouteKind::not_found:
    case RouteKind::bad_target:
      out.code = 404;
      out.reason = "Not Found";
      out.content_type = "text/plain; charset=utf-8";
      out.extra = "X-Content-Type-Options: nosniff\r\n";
      body.assign("404 page not found\n");
      out.body = body;
      out.head = is_head;
      break;
  }
  return out;
}

namespace {

// White space that may come before markup.
constexpr bool is_blank(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// The bytes that never occur in text.
constexpr std::array<bool, 256> binary_bytes = [] {
  std::array<bool, 256> t{};
  // Tab, LF, FF, CR and ESC (0x1B) stay false, and so does everything from 0x20 up, so UTF-8 bytes
  // count as text.
  for (unsigned c = 0; c < 256; ++c)
    t[c] = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  return t;
}();

// HTML or XML for a body whose text after leading white space is `lead`,
// beginning with "<"; empty for neither. A tag name ends in a blank or ">".
std::string_view markup_type(std::string_view lead) noexcept {
  static constexpr std::string_view html_tags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (std::string_view tag : html_tags) {
    // The body must be longer than the tag, which keeps the read of the byte after it in range; a
    // body of just "<B" does not match.
    if (lead.size() <= tag.size() || !text::iequals(lead.substr(0, tag.size()), tag)) continue;
    char next = lead[tag.size()];
    // With "<BODY>", the entry "<B" is followed by "O" and fails here, and the loop goes on to
    // "<BODY".
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (lead.starts_with("<?xml")) return "text/xml; charset=utf-8";
  return {};
}

// The type of a body that begins with a binary signature; empty for none.
std::string_view signature_type(std::string_view data) noexcept {
  struct Signature {
    std::string_view magic;
    std::string_view type;
  };
  static constexpr Signature signatures[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
  };
  // Most bodies begin with none of the signatures' first bytes.
  if (std::string_view("%\x89G\xFFP\x1F").find(data[0]) == std::string_view::npos) return {};
  for (const Signature& s : signatures) {
    if (data.starts_with(s.magic)) return s.type;
  }
  return {};
}

}  // namespace

std::string_view sniff_content_type(std::string_view body) noexcept {
  constexpr std::string_view text = "text/plain; charset=utf-8";
  // Shorter bodies are taken whole. A zero byte at offset 600 is not seen and does not make the
  // body binary.
  std::string_view data = body.substr(0, 512);
  if (data.empty()) return text;

  // Byte-order marks.
  if (data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE"))
    return "text/plain; charset=utf-16";
  if (data.starts_with("\xEF\xBB\xBF")) return text;

  // Markup, after leading white space; a tag name ends in a blank or ">".
  std::size_t ws = 0;
  while (ws < data.size() && is_blank(data[ws])) ++ws;
  std::string_view lead = data.substr(ws);
  if (lead.starts_with('<')) {
    if (std::string_view type = markup_type(lead); !type.empty()) return type;
  }
  // Signatures are matched from the very first byte, not after white space, so " %PDF-" is not
  // taken for a PDF.
  if (std::string_view type = signature_type(data); !type.empty()) return type;

  // A byte that never occurs in text makes the body binary.
  for (char ch : data) {
    // Plain char may be signed, and without the cast a byte such as 0x89 could become a negative
    // index.
    if (binary_bytes[static_cast<unsigned char>(ch)]) return "application/octet-stream";
  }
  return text;
}

void append_http_date(std::string& out, std::time_t when) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = lib::platform::utc_time(when);
  // tm_wday counts from Sunday as 0 and tm_mon from January as 0, which fixes the order of both
  // tables; month 10 gives "Nov".
  out += days[tm.tm_wday % 7];
  out += ", ";
  text::append_two_digits(out, tm.tm_mday);
  out += ' ';
  out += months[tm.tm_mon % 12];
  out += ' ';
  // tm_year counts from 1900, so 94 is written as 1994.
  text::append_integer(out, tm.tm_year + 1900);
  out += ' ';
  text::append_time_of_day(out, tm);
  out += " GMT";
}

}  // namespace server::http
