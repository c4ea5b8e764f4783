#include <string>

#include "main/service.h"
#include "server/defines/defines.h"
#include "server/lib/logger.h"
#include "server/lib/platform.h"
#include "server/lib/utility.h"
#include "server/mardodata/models.h"

namespace orvane {

namespace d = server::defines;
namespace lib = server::lib;

namespace {

// PathExists on the Documents folder joined with `folder`, noting in
// `failure` what went wrong.
bool folder_exists(const std::string& folder, FolderFailure* failure) {
  std::error_code ec, mkdir_ec;
  if (lib::PathExists(lib::UserDocDir() + folder, ec, &mkdir_ec)) return true;
  if (failure != nullptr) *failure = {folder, ec, mkdir_ec};
  return false;
}

// "Orvane\License\data\" -> "Orvane\License\"; "Orvane\" -> "".
std::string parent_folder(std::string folder) {
  if (!folder.empty()) folder.pop_back();  // its final backslash
  std::size_t cut = folder.rfind('\\');
  return cut == std::string::npos ? std::string() : folder.substr(0, cut + 1);
}

}  // namespace

bool checkUserDir(FolderFailure* failure) {
  if (!folder_exists(std::string(d::G_UserDirDoc), failure)) return false;
  // A log folder that cannot be made shows when the log file cannot be opened.
  folder_exists(d::G_UserDirDocLog, nullptr);
  return folder_exists(d::G_UserDirDocData, failure);
}

std::string folder_failure_line(const FolderFailure& f) {
  if (f.test_failed)
    return "[-] Cannot look at folder: " + lib::doc_path(f.folder) + " (" +
           f.test_failed.message() + ")";
  // Making one folder fails first of all where its parent is missing: that
  // is the folder to make (Documents\Orvane, which the service never makes).
  std::string parent = lib::doc_path(parent_folder(f.folder));
  std::error_code ec;
  if (!lib::platform::entry_exists(parent, ec) && !ec)
    return "[-] Missing folder: " + parent +
           " (the service never makes it: make it for the user the service runs as)";
  std::string why = f.mkdir_failed ? f.mkdir_failed.message() : "unknown reason";
  return "[-] Cannot make folder: " + lib::doc_path(f.folder) + " (" + why + ")";
}

void init() {
  FolderFailure failure;
  if (!checkUserDir(&failure)) {
    // Which folder, in full, before the line that ends the start.
    lib::console().Println(folder_failure_line(failure));
    lib::console().Fatalln("Something Wrong with Create Dir.");
  }

  std::error_code ec;
  int fd = lib::platform::open_append(lib::doc_path(d::G_UserDirDocLog + "debug.log"), ec);
  if (fd < 0) lib::console().Fatalln("Fail to Create Log File!");
  static lib::Logger file_logger(fd, "[INFO]");
  d::G_logger = &file_logger;

  if (!server::mardodata::InitCommandStat()) d::G_logger->Fatalln("DB init Failed!");
}

}  // namespace orvane
