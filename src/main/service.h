// The entry package: start-up, the presence stage and the HTTP task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "server/api/transferMSG.h"
#include "server/http/routing.h"
#include "server/lib/context_pool.h"
#include "server/lib/logger.h"
#include "server/lib/metrics.h"
#include "server/lib/net.h"
#include "server/relay/relay.h"

namespace orvane {

// A working folder that checkUserDir could not make or test: its text
// relative to the Documents folder, and why.
struct FolderFailure {
  std::string folder;            // e.g. "Orvane\License\"
  std::error_code test_failed;   // the presence test failed (access denied, say)
  std::error_code mkdir_failed;  // or nothing was there and making it failed
};

// Makes the working folders; no when the working or the data folder is
// missing and cannot be made or tested, with which one and why in `failure`
// when given.
bool checkUserDir(FolderFailure* failure = nullptr);

// The console line that names the folder of `f` in full, for the admin who
// must make it: "[-] Missing folder: C:\Users\ann\Documents\Orvane\ (...)" when
// its parent is missing, else the folder with the reason.
std::string folder_failure_line(const FolderFailure& f);

// Folders, log file, file logger and database, or the end of the process
// with status 1.
void init();

// The whole service on the threads of `pool`, its relays through `relays`:
// opens the presence listener and the HTTP listener, adds the routes, starts
// the HTTP task and the presence accept loop, and serves clients until
// accepting fails for good. Answers the exit status.
int run_service(server::lib::ContextPool& pool, server::relay::RelayClient& relays);

// Where a session writes its lines: the file logger, then the console logger.
struct SessionLoggers {
  server::lib::Logger& file;
  server::lib::Logger& console;
};

// A presence connection as accepted: made on the context of the worker that
// serves it, where it stays until it is closed.
using PresenceConn = server::lib::net::ContextSocket;

class SessionServer;

// The registry of presence sessions, the one owner of a session's arrival and
// departure, and the count reporter. What /users/, /status/data
// and /metrics tell of the sessions is written here and nowhere else.
class SessionRegistry {
 public:
  // Count lines go to `count_log`, with `max` beside the count.
  SessionRegistry(SessionLoggers count_log, std::int64_t max) : log_(count_log), max_(max) {}
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // curConnNum changed by `change`, and its "[*] Online Count:" line. A
  // change is taken only once the line of the one before is written, so the
  // lines follow the changes in order and each session's -1 line comes after
  // its "[-] Offline:" lines.
  void reportConnCount(std::int64_t change);

  // A session arrives: its +1, its listing step (`who` and the time in
  // G_curUsers), its count in the metrics and its "[+] Online:" lines.
  void arrive(const std::string& who, SessionLoggers log);
  // The session leaves after `lasted`: its count in the metrics ends, then
  // `close` runs its end step (closeConn), then its -1.
  template <typename Close>
  void depart(std::chrono::steady_clock::duration lasted, Close&& close) {
    server::lib::metrics::session_ended(lasted);
    close();
    reportConnCount(-1);
  }

 private:
  SessionLoggers log_;
  const std::int64_t max_;
  std::mutex lock_;
  std::int64_t curConnNum_ = 0;
};

// The session side of a worker: serves the connections the worker is handed,
// one at a time, each from its listing step to its end step (closeConn),
// echoing every chunk in between. A chunk is read into a buffer of the thread
// and written back at once; only what the socket does not take is copied
// here until it is sent. Between chunks a session holds its connection, its
// address text, its entry in the registry and one wait for the connection to
// become readable. On Linux (the ORVANE_EPOLL_PRESENCE build) that wait is a
// place in the thread's ready set, which one wait of the context's reactor
// serves for all its sessions; elsewhere, and where the set could not be
// made, it is an Asio wait of its own.
class SessionServer
#ifdef ORVANE_EPOLL_PRESENCE
    : private server::lib::net::ReadyWaiter::Member
#endif
{
 public:
  // Its connections are accepted onto `ctx` and served there, each entered
  // in `registry`.
  SessionServer(boost::asio::io_context& ctx, SessionLoggers log, SessionRegistry& registry);
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  // Serves `conn`, `peer` being its client as accept saw it: lists the
  // client and starts echoing; returns at once. Runs on the context of
  // `conn`; ended() follows the end step, which runs once on every way out.
  void startServer(PresenceConn conn, const boost::asio::ip::tcp::endpoint& peer);
  boost::asio::io_context& context() noexcept { return conn_.get_executor().context(); }

 protected:
  ~SessionServer() = default;
  // Called once after each session's end step, on the session's context.
  virtual void ended() = 0;

 private:
  void echo();              // reads and echoes until the connection has nothing to read
  void wait_readable();     // echo() again once data or the end arrives
  void send_rest();         // rest_, once the socket takes it; then echo() again
  void end();               // the entry goes, then ended()
  void close_connection();  // the end step: closeConn of the connection as it is held
#ifdef ORVANE_EPOLL_PRESENCE
  bool join_ready_set(boost::asio::ip::tcp protocol);  // then echoed through ready()
  void ready(bool ending) override;                    // echo() in the ready set
  bool send_rest_now();  // rest_ as far as the socket takes it; true once all is sent
  void give_back(server::lib::platform::native_socket fd, boost::asio::ip::tcp protocol);

  server::lib::net::ReadyWaiter& waiter_;
  server::lib::platform::native_socket fd_ = -1;  // the connection's, while in the ready set
  bool filled_ = false;                           // the last read filled the buffer
  bool ending_ = false;  // a report told that the input ends: read on to that end
#endif

  // A session's place in the registry: made, the session arrives; gone, it
  // departs, its end step included. So the end step runs once per session.
  class Entry {
   public:
    explicit Entry(SessionServer& s);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    SessionServer& s_;
    std::chrono::steady_clock::time_point begun_;
  };

  SessionLoggers log_;
  SessionRegistry& registry_;
  PresenceConn conn_;
  std::string who_;
  std::string rest_;  // unsent part of the last chunk, while it waits for the socket
  std::optional<Entry> entry_;
};

// The end step of a session: the first entry `who` leaves the online list,
// the departure is logged and the connection closed.
void closeConn(PresenceConn& n, const std::string& who, SessionLoggers log);
#ifdef ORVANE_EPOLL_PRESENCE
// The same for a connection served from the ready set: its descriptor.
void closeConn(server::lib::platform::native_socket n, const std::string& who, SessionLoggers log);
#endif

// Adds the HTTP API's routes to `table` in their order, the relay handlers
// bound to `relays`, then the site admin's routes when the setting asks for
// them (their sampling on `ctx`). Both must outlive serving.
void add_routes(server::http::RouteTable& table, const server::api::RelayContext& relays,
                boost::asio::io_context& ctx);

// The HTTP API on `listener`, its connections spread over `pool` and served
// by `routes`; ends (with its "ListenAndServe: " lines) only when accepting
// fails for good.
boost::asio::awaitable<void> httpAPI(server::lib::net::Listener& listener,
                                     const server::http::RouteTable& routes,
                                     server::lib::ContextPool& pool);

// The "ListenAndServe: " lines, when the HTTP port cannot be opened or
// accepting on it fails for good.
void served_no_more(const boost::system::error_code& ec);

}  // namespace orvane
