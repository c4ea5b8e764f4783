// The Windows build's libraries at work, run under Wine: an Asio coroutine
// answers HTTP on loopback, libcurl fetches from it, SQLite writes a file
// under a non-ASCII name, Boost.JSON encodes a record, and the platform layer
// finds the profile folder and prints UTF-8. The last line is "smoke: ok"
// followed by UTF-8 text only when every check held.
#include <curl/curl.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "server/lib/platform.h"

namespace asio = boost::asio;
namespace platform = server::lib::platform;
using asio::ip::tcp;

namespace {

int failures = 0;

void check(bool ok, std::string_view what) {
  if (ok) return;
  ++failures;
  platform::write_all(2, "smoke: failed: " + std::string(what) + "\n");
}

// Answers one request with the body "ok".
asio::awaitable<void> answer_once(tcp::acceptor& acceptor) {
  tcp::socket conn = co_await acceptor.async_accept(asio::use_awaitable);
  std::string head;
  co_await asio::async_read_until(conn, asio::dynamic_buffer(head), "\r\n\r\n",
                                  asio::use_awaitable);
  std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  co_await asio::async_write(conn, asio::buffer(reply), asio::use_awaitable);
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void http_over_loopback() {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(ctx, answer_once(acceptor), asio::detached);
  std::thread server([&ctx] { ctx.run(); });

  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  std::string body;
  long status = 0;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  server.join();
  check(rc == CURLE_OK, curl_easy_strerror(rc));
  check(status == 200 && body == "ok", "HTTP answer: " + std::to_string(status) + " " + body);
}

void curl_features() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  check(std::string_view(info->version) == "7.88.1", "curl version");
  check((info->features & CURL_VERSION_LIBZ) != 0, "curl without zlib");
  check(info->ssl_version != nullptr && std::strstr(info->ssl_version, "Schannel") != nullptr,
        "curl without Schannel");
  std::string protocols;
  for (const char* const* p = info->protocols; *p != nullptr; ++p)
    protocols += std::string(*p) + " ";
  check(protocols == "http https ", "curl protocols: " + protocols);
}

void sqlite_file() {
  std::filesystem::path file = std::filesystem::temp_directory_path() / u8"smoke-データ.db";
  std::u8string utf8 = file.u8string();
  std::string path(utf8.begin(), utf8.end());  // SQLite takes UTF-8
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  check(rc == SQLITE_OK, std::string("open: ") + sqlite3_errstr(rc));
  rc = sqlite3_exec(db, "CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x');", nullptr, nullptr,
                    nullptr);
  check(rc == SQLITE_OK, std::string("write: ") + sqlite3_errmsg(db));
  sqlite3_close(db);
  std::error_code ec;
  check(std::filesystem::remove(file, ec), "database file under its UTF-8 name");
}

void json_record() {
  boost::json::object o;
  o["ips"] = boost::json::array{"127.0.0.1:5000"};
  o["max"] = 10;
  o["on"] = 1;
  check(boost::json::serialize(o) == R"({"ips":["127.0.0.1:5000"],"max":10,"on":1})",
        "JSON record");
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_ALL);
  curl_features();
  http_over_loopback();
  sqlite_file();
  json_record();
  std::string why;
  std::optional<std::string> profile = platform::profile_dir(why);
  check(profile.has_value() && !profile->empty(), "profile folder: " + why);
  curl_global_cleanup();
  if (failures != 0) return 1;
  platform::write_all(1, "profile: " + profile.value_or("") + "\n");
  platform::write_all(1, "smoke: ok 服务名 ：Orvane 授权服务（x64）\n");
  return 0;
}
