#include "server/mardodata/schema.h"

#include <gtest/gtest.h>

#include <regex>

namespace m = server::mardodata;

namespace {

// One column in a compact form: name|type|default-or-dash|N(ullable) or -|P(key) or -|A(uto) or -.
std::string brief(const m::ColumnInfo& c) {
  return c.Name + "|" + c.Type + "|" + (c.HasDefault ? c.Default : "-") + "|" + (c.Nullable ? "N" : "-") + "|" +
         (c.IsPrimaryKey ? "P" : "-") + "|" + (c.IsAutoIncrement ? "A" : "-");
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
       "CREATE TABLE `command_stat` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, `cmd` TEXT NULL, `status` "
       "INTEGER NULL)",
       {"id|INTEGER|-|-|P|A", "cmd|TEXT|-|N|-|-", "status|INTEGER|-|N|-|-"}},
      {"column added later",
       "CREATE TABLE `command_stat` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, `cmd` TEXT NULL, `status` "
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

TEST(mardodata_schema_test, reduces_declared_types) {
  const std::pair<const char*, const char*> cases[] = {
      {"BOOL", "INTEGER"},         {"BIT", "INTEGER"},          {"TINYINT", "INTEGER"},
      {"SMALLINT", "INTEGER"},     {"MEDIUMINT", "INTEGER"},    {"INT", "INTEGER"},
      {"INTEGER", "INTEGER"},      {"BIGINT", "INTEGER"},       {"SERIAL", "INTEGER"},
      {"BIGSERIAL", "INTEGER"},    {"CHAR", "TEXT"},            {"VARCHAR", "TEXT"},
      {"NVARCHAR", "TEXT"},        {"TINYTEXT", "TEXT"},        {"TEXT", "TEXT"},
      {"MEDIUMTEXT", "TEXT"},      {"LONGTEXT", "TEXT"},        {"JSON", "TEXT"},
      {"TIMESTAMPZ", "TEXT"},      {"DATE", "DATETIME"},        {"DATETIME", "DATETIME"},
      {"TIMESTAMP", "DATETIME"},   {"TIME", "DATETIME"},        {"FLOAT", "REAL"},
      {"DOUBLE", "REAL"},          {"REAL", "REAL"},            {"DECIMAL", "NUMERIC"},
      {"NUMERIC", "NUMERIC"},      {"TINYBLOB", "BLOB"},        {"BLOB", "BLOB"},
      {"MEDIUMBLOB", "BLOB"},      {"LONGBLOB", "BLOB"},        {"BYTEA", "BLOB"},
      {"BINARY", "BLOB"},          {"VARBINARY", "BLOB"},       {"int", "int"},
      {"Text", "Text"},            {"VARCHAR(255)", "VARCHAR(255)"}, {"INTEGER(8)", "INTEGER(8)"},
      {"MONEY", "MONEY"},          {"", ""},
  };
  for (const auto& [declared, reduced] : cases) EXPECT_EQ(m::reduce_type(declared), reduced) << declared;
}

TEST(mardodata_schema_test, numeric_types_take_unquoted_defaults) {
  for (const char* t : {"BIT", "TINYINT", "SMALLINT", "MEDIUMINT", "INT", "INTEGER", "BIGINT", "DECIMAL", "NUMERIC",
                        "REAL", "FLOAT", "DOUBLE", "MONEY", "SMALLMONEY", "BOOL", "SERIAL", "BIGSERIAL"})
    EXPECT_TRUE(m::is_numeric_type(t)) << t;
  for (const char* t : {"TEXT", "int", "INTEGER(8)", "DATETIME", "BLOB", ""}) EXPECT_FALSE(m::is_numeric_type(t)) << t;
}

TEST(mardodata_schema_test, quotes_names_and_lists) {
  EXPECT_EQ(m::quote_name("command_stat"), "`command_stat`");
  EXPECT_EQ(m::quote_name("a`; DROP TABLE x; --"), "`a``; DROP TABLE x; --`");
  EXPECT_EQ(m::quote_name("``"), "``````");
  EXPECT_EQ(m::name_list({"id", "cmd", "status"}), "[id cmd status]");
  EXPECT_EQ(m::name_list({}), "[]");
  EXPECT_TRUE(m::equal_fold("COMMAND_stat", "command_STAT"));
  EXPECT_FALSE(m::equal_fold("command_stat", "command_sta"));
}

TEST(mardodata_schema_test, warning_line_layout) {
  std::timespec when{};
  when.tv_sec = 1552035907;
  when.tv_nsec = 4567000;
  std::string line = m::warn_line(when, "Table a has column b but struct has not related field");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[orvane-db\] \[warn\]  \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.004567 )"
                                                R"(Table a has column b but struct has not related field\n)")))
      << line;
}
