#include "server/defines/defines.h"

namespace server::defines {

void store_settings(const lib::Settings& s) {
  ServiceSettings = s.installation;
  G_DevSrv = s.support_url;
  G_KeepAlive = s.keepalive;
  G_RelayBodyLimit = s.relay_body_limit;
  G_HttpMaxConns = s.http_max_conns;
  G_HttpSlowRequest = s.http_slow_request;
  G_AdminRoutes = s.admin_routes;
  G_HostNames = s.host_names;
}

}  // namespace server::defines
