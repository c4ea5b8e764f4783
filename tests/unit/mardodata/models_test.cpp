#include "server/mardodata/models.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace m = server::mardodata;

// The sync on a database in memory: every index of the two tables goes, and
// only an index on a column the CREATE text reader does not see fails it.
TEST(mardodata_models_test, sync_drops_indexes_and_fails_on_unknown_columns) {
  const std::string cs =
      "CREATE TABLE command_stat (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, cmd TEXT, ";
  const std::string uv =
      "CREATE TABLE user_valid (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, data TEXT, ";
  struct Case {
    const char* name;
    std::string script;
    std::string error;  // empty: the sync succeeds
  };
  const Case cases[] = {
      {"terms that are expressions or plain columns",
       cs +
           "status INTEGER, \"my col\" TEXT); CREATE INDEX a ON command_stat(1 + status, "
           "lower(\"my col\"));"
           "CREATE INDEX b ON command_stat('cmd', (status) DESC, \"nope\") WHERE 'x' || cmd;" +
           uv + "status INTEGER); CREATE INDEX c ON user_valid(x'01' || data, NOT status, NULL);",
       ""},
      {"a name with a blank",
       cs + "status INTEGER, \"my col\" TEXT); CREATE INDEX i ON command_stat(\"my col\");",
       "Unknown col my col in index i of table command_stat, columns [id cmd status my]"},
      {"a name with a comma, after a column that is found",
       cs + "status INTEGER);" + uv +
           "status INTEGER, [a,b] INT); CREATE INDEX \"x y\" ON user_valid(status, [a,b]);",
       "Unknown col a,b in index x y of table user_valid, columns [id data status a b]"},
      {"a comment where the reader takes a name",
       "CREATE TABLE command_stat (-- the key\n id INTEGER PRIMARY KEY, cmd TEXT, status INTEGER);"
       "CREATE INDEX k ON command_stat(cmd, id);",
       "Unknown col id in index k of table command_stat, columns [-- cmd status]"},
      {"an index of another table",
       "CREATE TABLE keep (\"a b\" TEXT); CREATE INDEX k ON keep (\"a b\" COLLATE NOCASE);",
       "Unknown col a b in index k of table keep, columns [a]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db, c.script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    std::string err;
    EXPECT_EQ(m::sync_tables(db, err), c.error.empty());
    EXPECT_EQ(err, c.error);
    if (!c.error.empty()) continue;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index'", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
    sqlite3_finalize(stmt);
  }
}

// An empty file gets the tables the records make: names in snake case, the
// columns in field order, TEXT for the texts and INTEGER for the integers and
// the boolean, Id the key.
TEST(mardodata_models_test, sync_creates_the_records_tables) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close);
  std::string err;
  ASSERT_TRUE(m::sync_tables(db, err)) << err;
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid",
                         -1, &stmt, nullptr),
      SQLITE_OK);
  std::vector<std::string> tables;
  while (sqlite3_step(stmt) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  EXPECT_EQ(tables, (std::vector<std::string>{
                        "CREATE TABLE `command_stat` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT "
                        "NULL, `cmd` TEXT NULL, `status` INTEGER NULL)",
                        "CREATE TABLE sqlite_sequence(name,seq)",
                        "CREATE TABLE `user_valid` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT "
                        "NULL, `data` TEXT NULL, `status` INTEGER NULL)",
                    }));
}
