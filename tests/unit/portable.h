// What the unit tests need of the system, the same on Linux and Windows:
// environment variables, the time zone, and a file that catches what a
// logger writes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "server/lib/platform.h"

namespace test_support {

// The Windows build's tests run under Wine, which lacks a few things of
// Windows (handle counts, say): those checks are skipped there.
inline bool on_wine() {
  const char* flag = std::getenv("ORVANE_ON_WINE");
  return flag != nullptr && *flag != '\0';
}

inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable
#else
  ::unsetenv(name);
#endif
}

// Local time follows the POSIX TZ string `tz` for the rest of the process.
inline void use_time_zone(const char* tz) {
  set_env("TZ", tz);
#ifdef _WIN32
  ::_tzset();
#else
  ::tzset();
#endif
}

// Local time becomes UTC for the rest of the process.
inline void use_utc() { use_time_zone("UTC"); }

// A fresh file in the temporary folder, open for appending as the log file
// is; removed at the end.
class CapturedFile {
 public:
  CapturedFile() {
    // Test processes run side by side: the name is drawn at random.
    static std::atomic<int> serial{0};
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("orvane-capture-" + std::to_string(random()) +
                                                      "-" + std::to_string(serial++) + ".log");
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    fd_ = server::lib::platform::open_append(path_.string(), ec);
    EXPECT_GE(fd_, 0) << path_ << ": " << ec.message();
  }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;
  ~CapturedFile() {
    if (fd_ >= 0) server::lib::platform::close_file(fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  int fd() const { return fd_; }

  // Everything written so far.
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace test_support
