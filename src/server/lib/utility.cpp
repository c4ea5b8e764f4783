#include "server/lib/utility.h"

#include "server/lib/logger.h"
#include "server/lib/platform.h"

namespace server::lib {

namespace {

const std::string& profile() {
  static const std::string folder = [] {
    std::string why;
    auto found = platform::profile_dir(why);
    if (!found) console().Fatal(why);
    return *found;
  }();
  return folder;
}

// The profile folder stays as the system gave it; the service's own
// backslash-separated texts after it become native.
std::string native(std::string_view path) {
  const std::string& base = profile();
  if (path.substr(0, base.size()) != base) return platform::native_path(path);
  return base + platform::native_path(path.substr(base.size()));
}

}  // namespace

const std::string& UserDocDir() {
  static const std::string doc = profile() + "\\Documents\\";
  return doc;
}

std::string doc_path(std::string_view relative) {
  std::string path = UserDocDir();
  path.append(relative);
  return native(path);
}

bool PathExists(const std::string& path, std::error_code& ec, std::error_code* mkdir_failure) {
  std::string native_form = native(path);
  if (platform::entry_exists(native_form, ec)) return true;
  if (ec) return false;
  std::error_code mkdir_ec;
  if (platform::make_dir(native_form, mkdir_ec)) return true;
  print_line("[-] Init:", "Mkdir Failed!");
  if (mkdir_failure != nullptr) *mkdir_failure = mkdir_ec;
  return false;
}

}  // namespace server::lib
