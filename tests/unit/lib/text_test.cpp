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
