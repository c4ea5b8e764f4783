// Fuzz target for the schema sync: any text as a stored CREATE TABLE text and
// a declared type word, and any SQL script as the schema of a file that the
// sync then brings up to date. Nothing may crash; the readers' results keep
// their shape, and a sync that succeeds leaves no index on the two tables.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "server/mardodata/models.h"
#include "server/mardodata/schema.h"

namespace m = server::mardodata;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

Db open_memory() {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(":memory:", &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY,
                        nullptr) == SQLITE_OK);
  return Db(db, sqlite3_close);
}

bool is_blank(char c) { return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos; }

void check_columns(std::string_view text) {
  std::size_t commas = 0;
  for (char c : text) commas += c == ',';
  auto cols = m::read_columns(text);
  check(cols.size() <= commas + 1);
  for (const m::ColumnInfo& col : cols) {
    for (char c : col.name) check(!is_blank(c));
    for (char c : col.type) check(!is_blank(c));
    if (!col.name.empty()) {
      check(std::string_view("`[]\"").find(col.name.front()) == std::string_view::npos);
      check(std::string_view("`[]\"").find(col.name.back()) == std::string_view::npos);
    }
    if (col.has_default && !m::is_numeric_type(col.type))
      check(col.default_value.size() >= 2 && col.default_value.front() == '\'' &&
            col.default_value.back() == '\'');
    std::string reduced = m::reduce_type(col.type);
    check(m::reduce_type(reduced) == reduced);
  }
}

void check_type(std::string_view word) {
  std::string reduced = m::reduce_type(word);
  check(reduced == word || reduced == "INTEGER" || reduced == "TEXT" || reduced == "DATETIME" ||
        reduced == "REAL" || reduced == "NUMERIC" || reduced == "BLOB");
  check(m::reduce_type(reduced) == reduced);

  // A quoted name reads back as the name: outer backquotes, inner ones doubled.
  std::string quoted = m::quote_name(word);
  check(quoted.size() >= 2 && quoted.front() == '`' && quoted.back() == '`');
  std::string back;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    back += quoted[i];
    if (quoted[i] == '`') check(quoted[++i] == '`');
  }
  check(back == word);
}

// Statements of the script may make and change the schema and the rows, and
// write sqlite_master under writable_schema; nothing that reaches a file.
int authorize(void*, int action, const char* arg1, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      return arg1 && sqlite3_stricmp(arg1, "writable_schema") == 0 ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

// Bounds the work a script may ask for.
int progress(void* steps) { return ++*static_cast<int*>(steps) > 2000; }

bool index_left(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(
            db,
            "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND "
            "tbl_name IN (SELECT name FROM sqlite_master WHERE type = 'table' AND "
            "lower(name) IN ('command_stat', 'user_valid'))",
            -1, &stmt, nullptr) == SQLITE_OK);
  check(sqlite3_step(stmt) == SQLITE_ROW);
  bool left = sqlite3_column_int(stmt, 0) != 0;
  sqlite3_finalize(stmt);
  return left;
}

// The script builds a schema; the sync then runs on a fresh connection to
// the same bytes, as the service opens a file that another program wrote.
void check_sync(const std::string& script) {
  Db setup = open_memory();
  sqlite3_limit(setup.get(), SQLITE_LIMIT_LENGTH, 1 << 20);
  sqlite3_set_authorizer(setup.get(), authorize, nullptr);
  int steps = 0;
  sqlite3_progress_handler(setup.get(), 100, progress, &steps);
  sqlite3_exec(setup.get(), script.c_str(), nullptr, nullptr, nullptr);
  sqlite3_set_authorizer(setup.get(), nullptr, nullptr);  // serialising runs a PRAGMA of its own

  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(setup.get(), "main", &size, 0);
  if (!bytes) return;
  Db db = open_memory();
  if (sqlite3_deserialize(db.get(), "main", bytes, size, size,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) !=
      SQLITE_OK)
    return;
  std::string err;
  if (m::sync_tables(db.get(), err)) {
    check(err.empty());
    check(!index_left(db.get()));
  } else {
    check(!err.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The sync's warnings go to standard output; libFuzzer reports on standard error.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  sqlite3_hard_heap_limit64(256 << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  check_columns(text);
  check_type(text);
  check_sync(text);
  return 0;
}
