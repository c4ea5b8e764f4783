// Process-wide settings, constants and references. Everything here is written
// on the main thread during start-up, before any other task exists, and only
// read afterwards (the online list excepted: it has its own lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
namespace server::lib {
class Logger;
}

namespace server::defines {

// The per-installation settings.
struct ServiceSettingsRecord {
  std::int64_t Id = 0;        // installation number, sent as "license"
  std::int64_t Max = 10;      // client sessions served at once
  std::string SrvId;          // server identifier, printed by the relays
  std::int64_t HttpPort = 27080;
  std::int64_t TcpPort = 27081;
};
inline ServiceSettingsRecord ServiceSettings;

inline constexpr std::string_view G_Version = "2.2.20190308";

// Base URL of the support web service: scheme and host, no trailing slash.
inline std::string G_DevSrv = "http://127.0.0.1:27090";

// Folders relative to the Documents folder, as the service shows them.
inline constexpr std::string_view G_UserDirDoc = "Orvane\\License\\";
inline const std::string G_UserDirDocLog = std::string(G_UserDirDoc) + "log\\";
inline const std::string G_UserDirDocData = std::string(G_UserDirDoc) + "data\\";

// The start-up banner; "%s" takes G_Version.
inline constexpr std::string_view G_ShowMSG =
    "\n"
    "*******************************************************************************\n"
    "*\n"
    "*  服务名 ：Orvane 授权服务（x64）\n"
    "*  版本号 : %s (BUILD:2018-11-10 DEV) \n"
    "*\n"
    "*******************************************************************************\n"
    "\n";

// Addresses of the clients of the running sessions, in order of arrival.
inline std::list<std::string> G_curUsers;
inline std::mutex G_curUsersLock;

// Beside the online list, for the status page: each running session's address
// text with the time it was listed, oldest first. Under its own lock, held for
// the list operation only and never together with G_curUsersLock.
struct OnlineSince {
  std::string who;
  std::chrono::system_clock::time_point since;
};
inline std::list<OnlineSince> G_curUsersSince;
inline std::mutex G_curUsersSinceLock;

// Whether /metrics, the status page and the redirect of "/" are served.
inline bool G_AdminRoutes = true;

inline server::lib::Logger* G_logger = nullptr;  // the file logger on debug.log
inline sqlite3* G_DBEngine = nullptr;           // the local database

// Settings of our own beyond the installation's five.
inline std::int64_t G_KeepAlive = 60;                 // presence probes: idle seconds, 0 = off
inline std::int64_t G_RelayBodyLimit = 1 << 20;       // largest request body a relay forwards
inline std::int64_t G_HttpMaxConns = 0;               // HTTP connections open at once, 0 = from the open-file limit

// The JSON answer of the online-users route.
struct OnlineUser {
  std::vector<std::string> UserIPs;  // "ips", left out when empty
  std::int64_t MaxLoad = 0;          // "max"
  std::int64_t OnlineCount = 0;      // "on"
};

}  // namespace server::defines
