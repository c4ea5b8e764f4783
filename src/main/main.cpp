#include <string>
#include <vector>

#include "main/service.h"
#include "server/defines/defines.h"
#include "server/lib/logger.h"
#include "server/lib/platform.h"
#include "server/lib/settings.h"

int main(int argc, char** argv) {
  namespace d = server::defines;
  namespace lib = server::lib;
  // Settings come first: a bad one ends the process before anything is made on disk.
  std::vector<std::string> args = lib::platform::utf8_args(argc, argv);
  std::vector<const char*> arg_texts;
  for (const auto& a : args) arg_texts.push_back(a.c_str());
  if (auto status = lib::load_settings(static_cast<int>(arg_texts.size()), arg_texts.data())) return *status;
  lib::platform::ignore_sigpipe();
  lib::platform::raise_open_file_limit();

  orvane::init();
  lib::print_formatted(d::G_ShowMSG, d::G_Version);
  lib::platform::exit_now(orvane::presence_stage());
}
