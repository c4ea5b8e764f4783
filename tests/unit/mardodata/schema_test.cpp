#include "server/mardodata/schema.h"

#include <gtest/gtest.h>

#include <regex>

namespace m = server::mardodata;

namespace {

// One column in a compact form: name|type|default-or-dash|N(ullable) or -|P(key) or -|A(uto) or -.
std::string brief(const m::ColumnInfo& c) {
  return c.name + "|" + c.type + "|" + (c.has_default ? c.default_value : "-") + "|" +
         (c.nullable ? "N" : "-") + "|" + (c.primary_key ? "P" : "-") + "|" +
         (c.autoincrement ? "A" : "-");
}

}  // namespace

TEST(mardodata_schema_test, reads_stored_create_texts) {
  struct Case {
    const char* name;
    const char* sql;
    std::vector<std::string> cols;
  };
  const Case cases[] = {
      {"as the sync creates it",
       "CREATE TABLE `command_stat` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, `cmd` TEXT "
       "NULL, `status` "
       "INTEGER NULL)",
       {"id|INTEGER|-|-|P|A", "cmd|TEXT|-|N|-|-", "status|INTEGER|-|N|-|-"}},
      {"column added later",
       "CREATE TABLE `command_stat` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, `cmd` TEXT "
       "NULL, `status` "
       "INTEGER NULL )",
       {"id|INTEGER|-|-|P|A", "cmd|TEXT|-|N|-|-", "status|INTEGER|-|N|-|-"}},
      {"length stays whole, commas inside parentheses do not split",
       "CREATE TABLE t (cmd VARCHAR(255), d DECIMAL(10,2) NOT NULL)",
       {"cmd|VARCHAR(255)|-|N|-|-", "d|DECIMAL(10,2)|-|-|-|-"}},
      {"quotes of every kind stripped from the name",
       "CREATE TABLE t ([a] INT, \"b\" int, `c` TEXT,d)",
       {"a|INT|-|N|-|-", "b|int|-|N|-|-", "c|TEXT|-|N|-|-", "d||-|N|-|-"}},
      {"separate primary key adds no column",
       "CREATE TABLE t (\n  id INTEGER NOT NULL,\n  x TEXT,\n  PRIMARY KEY (`id`)\n)",
       {"id|INTEGER|-|-|P|-", "x|TEXT|-|N|-|-"}},
      {"defaults: quoted unless numeric",
       "CREATE TABLE t (a INTEGER DEFAULT 5, b TEXT DEFAULT x, c BOOL DEFAULT 1, d text DEFAULT 7)",
       {"a|INTEGER|5|N|-|-", "b|TEXT|'x'|N|-|-", "c|BOOL|1|N|-|-", "d|text|'7'|N|-|-"}},
      {"NULL after NOT only, keywords as written",
       "CREATE TABLE t (a INT NULL, b INT not null, c INT NOT NULL DEFAULT NULL)",
       {"a|INT|-|N|-|-", "b|INT|-|N|-|-", "c|INT|NULL|N|-|-"}},
      {"no parenthesised part", "CREATE VIRTUAL TABLE t USING mod", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& col : m::read_columns(c.sql)) got.push_back(brief(col));
    EXPECT_EQ(got, c.cols);
  }
}

// The boundaries of the type table, not a copy of it: one word for each
// reduced type, then what stays as written.
TEST(mardodata_schema_test, reduces_declared_types) {
  const std::pair<const char*, const char*> cases[] = {
      {"BOOL", "INTEGER"},
      {"TIMESTAMPZ", "TEXT"},
      {"TIME", "DATETIME"},
      {"DOUBLE", "REAL"},
      {"DECIMAL", "NUMERIC"},
      {"BYTEA", "BLOB"},
      {"int", "int"},                    // lower case is not a table word
      {"VARCHAR(255)", "VARCHAR(255)"},  // nor is a type with a length
      {"INTEGER(8)", "INTEGER(8)"},      // the column compare lets it pass against INTEGER
      {"MONEY", "MONEY"},
      {"", ""},
  };
  for (const auto& [declared, reduced] : cases)
    EXPECT_EQ(m::reduce_type(declared), reduced) << declared;
}

TEST(mardodata_schema_test, numeric_types_take_unquoted_defaults) {
  for (const char* t : {"INTEGER", "BOOL", "DECIMAL", "REAL", "SMALLMONEY"})
    EXPECT_TRUE(m::is_numeric_type(t)) << t;
  for (const char* t : {"TEXT", "int", "INTEGER(8)", "DATETIME", ""})
    EXPECT_FALSE(m::is_numeric_type(t)) << t;
}

TEST(mardodata_schema_test, quotes_names_and_lists) {
  EXPECT_EQ(m::quote_name("command_stat"), "`command_stat`");
  EXPECT_EQ(m::quote_name("a`; DROP TABLE x; --"), "`a``; DROP TABLE x; --`");
  EXPECT_EQ(m::quote_name("``"), "``````");
  EXPECT_EQ(m::name_list({"id", "cmd", "status"}), "[id cmd status]");
  EXPECT_EQ(m::name_list({}), "[]");
}

TEST(mardodata_schema_test, names_in_snake_case) {
  const std::pair<const char*, const char*> cases[] = {
      {"CommandStat", "command_stat"},
      {"UserValid", "user_valid"},
      {"Id", "id"},
      {"Status", "status"},
      {"HTTPPort", "h_t_t_p_port"},
      {"aB", "a_b"},
      {"already_low", "already_low"},
      {"", ""},
  };
  for (const auto& [name, snake] : cases) EXPECT_EQ(m::snake_case(name), snake) << name;
}

TEST(mardodata_schema_test, warning_line_layout) {
  ::timespec when{};
  when.tv_sec = 1552035907;
  when.tv_nsec = 4567000;
  std::string line = m::warn_line(when, "Table a has column b but struct has not related field");
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[orvane-db\] \[warn\]  \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.004567 )"
                       R"(Table a has column b but struct has not related field\n)")))
      << line;
}
