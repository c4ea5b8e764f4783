#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "main/service.h"
#include "server/defines/defines.h"
#include "server/lib/context_pool.h"
#include "server/lib/logger.h"
#include "server/lib/platform.h"
#include "server/lib/settings.h"
#include "server/relay/relay.h"

int main(int argc, char** argv) {
  namespace d = server::defines;
  namespace lib = server::lib;
  // Settings come first: a bad one ends the process before anything is made on disk.
  std::vector<std::string> args = lib::platform::utf8_args(argc, argv);
  std::vector<const char*> arg_texts;
  for (const auto& a : args) arg_texts.push_back(a.c_str());
  lib::LoadedSettings loaded =
      lib::load_settings(static_cast<int>(arg_texts.size()), arg_texts.data(), d::G_Version);
  if (!loaded.settings) {
    lib::platform::write_all(1, loaded.out);
    lib::platform::write_all(2, loaded.error);
    return loaded.status;
  }
  d::G_Settings = std::move(*loaded.settings);
  lib::platform::ignore_sigpipe();
  lib::platform::raise_open_file_limit();
  lib::platform::grow_descriptor_table();

  orvane::init();
  lib::print_formatted(d::G_ShowMSG, d::G_Version);

  // The threads every task runs on, and the relays' client: its pool on
  // the last of them (the first accepts the presence and HTTP connections),
  // and the others' own handles for a burst.
  lib::ContextPool pool(std::max(2U, lib::platform::usable_cpus()));
  std::vector<boost::asio::io_context*> contexts{&pool.at(pool.size() - 1)};
  for (std::size_t i = 0; i + 1 < pool.size(); ++i) contexts.push_back(&pool.at(i));
  server::relay::RelayClient relays(std::move(contexts),
                                    {"orvane-license/" + std::string(d::G_Version)});
  lib::platform::exit_now(orvane::run_service(pool, relays));
}
