#include "server/lib/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lib = server::lib;

namespace {

lib::LoadedSettings load(std::vector<std::string> args) {
  std::vector<const char*> argv{"orvane-license"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return lib::load_settings(static_cast<int>(argv.size()), argv.data(), "2.2.20190308");
}

// A TOML file that lives as long as the test.
struct ConfigFile {
  explicit ConfigFile(const std::string& text)
      : path(std::filesystem::temp_directory_path() /
             ("settings_test_" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
              ".toml")) {
    std::ofstream(path, std::ios::binary) << text;
  }
  ~ConfigFile() { std::filesystem::remove(path); }
  std::filesystem::path path;
};

}  // namespace

TEST(load_settings_test, defaults_without_flags) {
  lib::LoadedSettings l = load({});
  ASSERT_TRUE(l.settings);
  EXPECT_EQ(l.settings->installation.Max, 10);
  EXPECT_EQ(l.settings->installation.HttpPort, 27080);
  EXPECT_EQ(l.settings->installation.TcpPort, 27081);
  EXPECT_EQ(l.settings->support_url, "http://127.0.0.1:27090");
  EXPECT_EQ(l.settings->keepalive, 60);
  EXPECT_EQ(l.settings->relay_body_limit, 1 << 20);
  EXPECT_TRUE(l.settings->admin_routes);
  EXPECT_TRUE(l.settings->host_names);
  EXPECT_EQ(l.out, "");
  EXPECT_EQ(l.error, "");
}

TEST(load_settings_test, file_over_defaults_and_flags_over_file) {
  ConfigFile file(
      "max = 5\ntcp_port = 4000\nsrv_id = \"from file\"\nkeepalive = 0\nhost_names = false\n");
  lib::LoadedSettings l =
      load({"--config", file.path.string(), "--max", "7", "--admin-routes", "false"});
  ASSERT_TRUE(l.settings) << l.error;
  EXPECT_EQ(l.settings->installation.Max, 7);         // flag over file
  EXPECT_EQ(l.settings->installation.TcpPort, 4000);  // file over default
  EXPECT_EQ(l.settings->installation.SrvId, "from file");
  EXPECT_EQ(l.settings->keepalive, 0);
  EXPECT_EQ(l.settings->installation.HttpPort, 27080);  // default
  EXPECT_FALSE(l.settings->admin_routes);
  EXPECT_FALSE(l.settings->host_names);
}

TEST(load_settings_test, help_and_version_answer_status_0_and_their_text) {
  lib::LoadedSettings help = load({"--help"});
  EXPECT_FALSE(help.settings);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--keepalive"), std::string::npos);
  lib::LoadedSettings version = load({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orvane-license 2.2.20190308\n");
}

// Each bad value of the settings table: status 1 and one line naming the
// setting, nothing to go on with.
TEST(load_settings_test, bad_values) {
  struct Case {
    std::vector<std::string> args;
    const char* names;  // what the line must hold
  } cases[] = {
      {{"--id", "x"}, "--id"},
      {{"--id", "9223372036854775808"}, "--id"},
      {{"--max", "1000001"}, "--max"},
      {{"--http-port", "65536"}, "--http-port"},
      {{"--http-port", "-1"}, "--http-port"},
      {{"--tcp-port", "70000"}, "--tcp-port"},
      {{"--support-url", "ftp://h"}, "--support-url"},
      {{"--support-url", "http://h/"}, "--support-url"},
      {{"--support-url", "http://h?q=1"}, "--support-url"},
      {{"--keepalive", "32768"}, "--keepalive"},
      {{"--keepalive", "-1"}, "--keepalive"},
      {{"--relay-body-limit", "1073741825"}, "--relay-body-limit"},
      {{"--http-max-conns", "1000001"}, "--http-max-conns"},
      {{"--admin-routes", "yes"}, "--admin-routes"},
      {{"--no-such-flag"}, "--no-such-flag"},
  };
  for (const auto& c : cases) {
    lib::LoadedSettings l = load(c.args);
    EXPECT_FALSE(l.settings) << c.names;
    EXPECT_EQ(l.status, 1) << c.names;
    EXPECT_TRUE(l.error.starts_with("orvane-license: ")) << l.error;
    EXPECT_NE(l.error.find(c.names), std::string::npos) << l.error;
    EXPECT_EQ(l.error.find('\n'), l.error.size() - 1) << l.error;
  }
}

TEST(load_settings_test, bad_file_values_name_file_and_line) {
  struct Case {
    const char* text;
    const char* want;  // the line's start after the file name
  } cases[] = {
      {"max = \"ten\"\n", ":1: max: allowed is"},
      {"\ntcp_port = 65536\n", ":2: tcp_port: 65536 is out of range"},
      {"admin_routes = \"true\"\n", ":1: admin_routes: allowed is true or false"},
      {"support_url = \"http://h/\"\n", ":1: support_url: \"http://h/\" ends in a slash"},
      {"colour = 1\n", ":1: unknown key \"colour\""},
  };
  for (const auto& c : cases) {
    lib::Settings s;
    auto problem = lib::load_settings(c.text, "f.toml", s);
    ASSERT_TRUE(problem) << c.text;
    EXPECT_TRUE(problem->starts_with(std::string("f.toml") + c.want)) << *problem;
  }
}
