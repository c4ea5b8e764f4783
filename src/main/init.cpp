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

bool checkUserDir() {
  std::error_code ec;
  const std::string& doc = lib::UserDocDir();
  if (!lib::PathExists(doc + std::string(d::G_UserDirDoc), ec)) return false;
  // A log folder that cannot be made shows when the log file cannot be opened.
  lib::PathExists(doc + d::G_UserDirDocLog, ec);
  return lib::PathExists(doc + d::G_UserDirDocData, ec);
}

void init() {
  if (!checkUserDir()) lib::console().Fatalln("Something Wrong with Create Dir.");

  std::error_code ec;
  int fd = lib::platform::open_append(lib::doc_path(d::G_UserDirDocLog + "debug.log"), ec);
  if (fd < 0) lib::console().Fatalln("Fail to Create Log File!");
  static lib::Logger file_logger(fd, "[INFO]");
  d::G_logger = &file_logger;

  if (!server::mardodata::InitCommandStat()) d::G_logger->Fatalln("DB init Failed!");
}

}  // namespace orvane
