// Process-wide settings, constants and references. Everything here is written
// on the main thread during start-up, before any other task exists, and only
// read afterwards (the online list excepted: it has its own lock).
#pragma once

#include <algorithm>
#include <boost/iterator/transform_iterator.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/lib/logger.h"
#include "server/lib/settings.h"

struct sqlite3;

namespace server::defines {

// The settings as main loaded them, the built-in values until then: stored
// once, before any task exists. The installation's five are read as
// ServiceSettings and the support service's base URL as G_DevSrv, both parts
// of this one record; the service's own settings as its other fields.
inline lib::Settings G_Settings;

// The per-installation settings: Id, Max, SrvId, HttpPort, TcpPort.
using ServiceSettingsRecord = lib::Installation;
inline ServiceSettingsRecord& ServiceSettings = G_Settings.installation;

inline constexpr std::string_view G_Version = "2.2.20190308";

// Base URL of the support web service: scheme and host, no trailing slash.
inline std::string& G_DevSrv = G_Settings.support_url;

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

// A running session's address text with the time it was listed.
struct OnlineSince {
  std::string who;
  std::chrono::system_clock::time_point since;
};

// A list of address texts, each with the time it was added, that counts its
// changes: each append, removal or replacement gives it a new version(), so a
// reader that kept what it made of one version knows, under the same lock,
// whether that is still the list. Only these changes exist; the texts are
// read through const iterators, the texts with their times by entries().
class OnlineList {
 public:
  using list_type = std::list<std::string>;

  // The text of each entry.
  struct WhoOf {
    const std::string& operator()(const OnlineSince& e) const noexcept { return e.who; }
  };
  using const_iterator =
      boost::iterators::transform_iterator<WhoOf, std::list<OnlineSince>::const_iterator>;

  // `text` listed now, or at `since`.
  void push_back(std::string text,
                 std::chrono::system_clock::time_point since = std::chrono::system_clock::now()) {
    entries_.push_back({std::move(text), since});
    ++version_;
  }
  const_iterator erase(const_iterator it) {
    ++version_;
    return const_iterator(entries_.erase(it.base()));
  }
  void clear() noexcept {
    entries_.clear();
    ++version_;
  }
  // The list replaced by `texts`, all listed now.
  template <typename Texts>
  OnlineList& operator=(const Texts& texts) {
    entries_.clear();
    const auto now = std::chrono::system_clock::now();
    for (const std::string& text : texts) entries_.push_back({text, now});
    ++version_;
    return *this;
  }
  OnlineList& operator=(std::initializer_list<std::string> texts) {
    return operator=<std::initializer_list<std::string>>(texts);
  }

  const_iterator begin() const noexcept { return const_iterator(entries_.begin()); }
  const_iterator end() const noexcept { return const_iterator(entries_.end()); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::uint64_t version() const noexcept { return version_; }
  // The texts with their times, front to back.
  std::vector<OnlineSince> entries() const { return {entries_.begin(), entries_.end()}; }
  friend bool operator==(const OnlineList& a, const list_type& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::list<OnlineSince> entries_;
  std::uint64_t version_ = 0;
};

// Addresses of the clients of the running sessions, in order of arrival.
inline OnlineList G_curUsers;
inline std::mutex G_curUsersLock;

inline lib::Logger* G_logger = nullptr;  // the file logger on debug.log
inline sqlite3* G_DBEngine = nullptr;    // the local database

// The JSON answer of the online-users route.
struct OnlineUser {
  std::vector<std::string> UserIPs;  // "ips", left out when empty
  std::int64_t MaxLoad = 0;          // "max"
  std::int64_t OnlineCount = 0;      // "on"
};

}  // namespace server::defines
