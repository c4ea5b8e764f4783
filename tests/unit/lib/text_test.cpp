#include "server/lib/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace text = server::lib::text;

namespace {

// A copy of `s` in a heap block of exactly its size, so a read past its end
// is caught by the address sanitizer.
std::unique_ptr<char[]> exact(const char* s) {
  auto p = std::make_unique<char[]>(std::strlen(s));
  std::memcpy(p.get(), s, std::strlen(s));
  return p;
}

}  // namespace

TEST(text_test, iequals_stays_inside_both_texts) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"gzip", "gzip", true},
      {"gzip", "gziP", true},
      {"GZIP", "gzip", true},
      {"gzip", "gzipx", false},
      {"gzip", "gzop", false},
      {"", "", true},
      {"a", "A", true},
      {"[", "{", false},
      {"Content-Encoding:", "content-encoding:", true},
      {"COMMAND_stat", "command_STAT", true},
      {"command_stat", "command_sta", false},
  };
  for (const auto& c : cases) {
    auto a = exact(c.a);
    auto b = exact(c.b);
    EXPECT_EQ(text::iequals({a.get(), std::strlen(c.a)}, {b.get(), std::strlen(c.b)}), c.equal)
        << c.a << " " << c.b;
  }
}

TEST(text_test, starts_with_nocase) {
  EXPECT_TRUE(text::starts_with_nocase("Location: /ok", "location:"));
  EXPECT_FALSE(text::starts_with_nocase("Loc", "location:"));
}

TEST(text_test, valid_utf8_replaces_each_broken_sequence_once) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"ascii", "site 7 <b>", "site 7 <b>"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e",
       "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"},
      {"the edges of the ranges", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xef\xbf\xbd",
       "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xef\xbf\xbd"},
      {"lone continuation bytes", "a\x80\xbf!", "a\uFFFD\uFFFD!"},
      {"bytes never in UTF-8", "\xff\xfe<b>", "\uFFFD\uFFFD<b>"},
      {"truncated at the end", "\xf0\x9f\x98", "\uFFFD"},
      {"truncated by a letter", "\xe2\x82x", "\uFFFDx"},
      {"truncated by a new lead", "\xc3\xe2\x82\xac", "\uFFFD\xe2\x82\xac"},
      {"a continuation after a whole character", "\xe2\x82\xac\x80", "\xe2\x82\xac\uFFFD"},
      {"overlong two bytes", "\xc0\xaf\xc1\xbf", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong three bytes", "\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xf0\x80\x80\xaf", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"a surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"a surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"a five-byte form", "\xf8\x88\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    auto in = exact(c.in);
    EXPECT_EQ(text::valid_utf8({in.get(), std::strlen(c.in)}), c.out) << c.name;
  }
  EXPECT_EQ(text::valid_utf8(""), "");
}

TEST(without_credentials_test, forms) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://127.0.0.1:27090", "http://127.0.0.1:27090"},
      {"https://ann:secret@support.example.com:8443/base", "https://support.example.com:8443/base"},
      {"https://ann@host", "https://host"},
      {"http://a:b@c@host/x@y",
       "http://host/x@y"},  // the last "@" before the path ends the credentials
      {"http://host/p@q", "http://host/p@q"},
      {"http://host?u@x", "http://host?u@x"},
      {"no scheme@all", "no scheme@all"},
      {"http:///ann:pw@host/x", "http:///host/x"},  // libcurl reads ann:pw as credentials too
      {"http://ann:pw@h\xff\xfe/\xc3", "http://h\xff\xfe/\xc3"},  // bytes that are no UTF-8 stay
  };
  for (const auto& c : cases) EXPECT_EQ(text::without_credentials(c.url), c.shown) << c.url;
}
