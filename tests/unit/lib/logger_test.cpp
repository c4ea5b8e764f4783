#include "server/lib/logger.h"

#include <gtest/gtest.h>

#include <regex>

#include "../portable.h"

namespace lib = server::lib;

namespace {

std::string stamp_re() { return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"; }

}  // namespace

TEST(logger_test, line_forms) {
  struct Case {
    const char* name;
    void (*call)(lib::Logger&);
    const char* message;  // what follows the prefix and stamp
  } cases[] = {
      {"one value", [](lib::Logger& l) { l.Println("[*] Online Count:", "3/10"); },
       "[*] Online Count: 3/10\n"},
      {"text ending in a blank", [](lib::Logger& l) { l.Println("ListenAndServe: ", "boom"); },
       "ListenAndServe:  boom\n"},
      {"negative integer", [](lib::Logger& l) { l.Println("[*] Server Listening:", -42); },
       "[*] Server Listening: -42\n"},
      {"error",
       [](lib::Logger& l) {
         l.Println("Error Accept:", std::make_error_code(std::errc::broken_pipe));
       },
       "Error Accept: Broken pipe\n"},
      {"format ending in a line feed",
       [](lib::Logger& l) { l.Printf("Faile to Sync Database:%v\n", "x"); },
       "Faile to Sync Database:x\n"},
      {"format ending in a blank",
       [](lib::Logger& l) { l.Printf("[*] Wait For User ,Max Loaded:[%d]... ", 10); },
       "[*] Wait For User ,Max Loaded:[10]... \n"},
      {"empty message", [](lib::Logger& l) { l.Print(""); }, "\n"},
      {"single form", [](lib::Logger& l) { l.Print("no such user"); }, "no such user\n"},
  };
  for (const auto& c : cases) {
    for (std::string prefix : {"[INFO]", ""}) {
      test_support::CapturedFile f;
      lib::Logger logger(f.fd(), prefix);
      c.call(logger);
      std::string out = f.text();
      ASSERT_GE(out.size(), prefix.size() + 20) << c.name;
      EXPECT_EQ(out.substr(0, prefix.size()), prefix) << c.name;
      EXPECT_TRUE(std::regex_match(out.substr(prefix.size(), 20), std::regex(stamp_re())))
          << c.name << ": " << out;
      EXPECT_EQ(out.substr(prefix.size() + 20), c.message) << c.name;
    }
  }
}

TEST(logger_test, stamp_is_local_time_with_leading_zeros) {
  struct Case {
    const char* tz;
    std::time_t when;
    const char* stamp;
  } cases[] = {
      {"UTC", 1552035907, "2019/03/08 09:05:07 "},
      {"UTC", 1546300800, "2019/01/01 00:00:00 "},  // just after midnight
      // Eight hours east of UTC, a zone that needs no time-zone data: the
      // stamp is local time, not UTC.
      {"XST-8", 1552035908, "2019/03/08 17:05:08 "},
      {"XST-8", 1546271999, "2018/12/31 23:59:59 "},
  };
  for (const Case& c : cases) {
    test_support::use_time_zone(c.tz);
    std::string out;
    lib::append_stamp(out, c.when);
    EXPECT_EQ(out, c.stamp) << c.tz;
  }
  test_support::use_utc();
}

TEST(logger_test, formatted_placeholders) {
  std::string out;
  lib::append_formatted(out, "[.] MardoUserValid: %s ... \n", std::string());
  EXPECT_EQ(out, "[.] MardoUserValid:  ... \n");
  out.clear();
  lib::append_formatted(out, "%d%% %v %s", 5, true, "x");
  EXPECT_EQ(out, "5% true x");
}
