#include "server/mardodata/models.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/defines/defines.h"
#include "server/lib/logger.h"
#include "server/lib/utility.h"
#include "server/mardodata/schema.h"

namespace server::mardodata {

namespace {

namespace d = server::defines;
namespace lib = server::lib;

// A column the records declare. The key column is the primary key with
// autoincrement and not nullable; every other column is nullable.
struct ColumnDef {
  std::string_view name;
  std::string_view type;
  bool key;
};

struct RecordDef {
  std::string_view table;
  std::array<ColumnDef, 3> cols;
};

// The tables of CommandStat and UserValid, written out from the records: one
// column per field in field order, Id the key, text fields TEXT, Status INTEGER.
constexpr RecordDef kRecords[] = {
    {"command_stat",
     {{{"id", "INTEGER", true}, {"cmd", "TEXT", false}, {"status", "INTEGER", false}}}},
    {"user_valid",
     {{{"id", "INTEGER", true}, {"data", "TEXT", false}, {"status", "INTEGER", false}}}},
};

// "`status` INTEGER NULL", "`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL".
std::string column_definition(const ColumnDef& col) {
  std::string def = quote_name(col.name);
  def += ' ';
  def += col.type;
  def += col.key ? " PRIMARY KEY AUTOINCREMENT NOT NULL" : " NULL";
  return def;
}

void warn(std::string_view message) {
  // timespec_get is not in every C library (mingw's msvcrt lacks it).
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  ::timespec now{};
  now.tv_sec = static_cast<std::time_t>(seconds.count());
  now.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  lib::write_stdout(warn_line(now, message));
}

struct Finalize {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Prepares exactly one statement: text after its end is refused, so nothing
// spliced into `sql` can run as a second statement.
Statement prepare(sqlite3* db, std::string_view sql, std::string& err) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(raw);
  if (rc != SQLITE_OK) {
    err = sqlite3_errmsg(db);
    return nullptr;
  }
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!stmt || rest.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos) {
    err = "refused to run a statement with text after it: " + std::string(sql);
    return nullptr;
  }
  return stmt;
}

// Runs one statement to its end; it commits by itself.
bool exec(sqlite3* db, std::string_view sql, std::string& err) {
  Statement stmt = prepare(db, sql, err);
  if (!stmt) return false;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    err = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

// Every column of every row as text; NULL gives nothing.
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;
bool query(sqlite3* db, std::string_view sql, const std::string* param, Rows& rows,
           std::string& err) {
  Statement stmt = prepare(db, sql, err);
  if (!stmt) return false;
  if (param && sqlite3_bind_text(stmt.get(), 1, param->data(), static_cast<int>(param->size()),
                                 SQLITE_TRANSIENT) != SQLITE_OK) {
    err = sqlite3_errmsg(db);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    Row& row = rows.emplace_back();
    for (int i = 0, n = sqlite3_column_count(stmt.get()); i < n; ++i) {
      const unsigned char* text = sqlite3_column_text(stmt.get(), i);
      if (text)
        row.emplace_back(
            std::string(reinterpret_cast<const char*>(text),
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), i))));
      else
        row.emplace_back(std::nullopt);
    }
  }
  if (rc != SQLITE_DONE) {
    err = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

struct Close {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Close>;

// Opens the file (creating it when absent) and sets the connection up. A
// failed open still hands back a handle, which is closed too.
Connection open_connection(const std::string& path, std::string& err) {
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Connection db(handle);
  if (rc != SQLITE_OK) {
    err = sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), 5000);
  for (std::string_view pragma : {"PRAGMA journal_mode = DELETE;", "PRAGMA locking_mode = NORMAL;",
                                  "PRAGMA synchronous = NORMAL;"}) {
    if (!exec(db.get(), pragma, err)) return nullptr;
  }
  return db;
}

struct TableInfo {
  std::string name;  // as the file spells it
  std::vector<ColumnInfo> cols;
  std::vector<std::string> indexes;
  const ColumnInfo* column(std::string_view col) const {
    for (const auto& c : cols)
      if (equal_fold(c.Name, col)) return &c;
    return nullptr;
  }
  std::vector<std::string> column_names() const {
    std::vector<std::string> names;
    for (const auto& c : cols) names.push_back(c.Name);
    return names;
  }
};

// Fails with the Unknown col text when `index` names a column that the
// columns read off the table's CREATE text lack ("my col" is read as "my").
// SQLite says which columns an index names, as it resolved the terms when it
// loaded the schema: "status DESC", "(status)", "'cmd'" and "cmd COLLATE
// NOCASE" name one; "1 + status", "lower(cmd)" and "NOT status" are
// expressions and name none. An index text naming a column the table does not
// have never loads: SQLite fails the first query with "malformed database
// schema".
bool check_index(sqlite3* db, const TableInfo& table, const std::string& index, std::string& err) {
  Rows named;
  if (!query(db, "SELECT name FROM pragma_index_info(?1, 'main')", &index, named, err))
    return false;
  for (const Row& row : named) {
    if (!row.front() || table.column(*row.front()))
      continue;  // an expression, or a column the table has
    std::string msg;
    lib::append_formatted(msg, "Unknown col %s in index %v of table %v, columns %v", *row.front(),
                          index, table.name, name_list(table.column_names()));
    err = std::move(msg);
    return false;
  }
  return true;
}

bool read_schema(sqlite3* db, std::vector<TableInfo>& tables, std::string& err) {
  Rows names;
  if (!query(db, "SELECT name FROM sqlite_master WHERE type='table'", nullptr, names, err))
    return false;
  for (const Row& name : names) {
    if (!name.front() || *name.front() == "sqlite_sequence") continue;
    TableInfo table;
    table.name = *name.front();

    Rows create;
    if (!query(db, "SELECT sql FROM sqlite_master WHERE type='table' and name = ?", &table.name,
               create, err))
      return false;
    if (create.empty() || !create.front().front()) {
      err = "no table named " + table.name;
      return false;
    }
    table.cols = read_columns(*create.front().front());

    Rows indexes;
    if (!query(db, "SELECT name, sql FROM sqlite_master WHERE type='index' and tbl_name = ?",
               &table.name, indexes, err))
      return false;
    for (const Row& index : indexes) {
      if (!index[0] || !index[1]) continue;  // SQLite's automatic indexes have no text
      if (!check_index(db, table, *index[0], err)) return false;
      table.indexes.push_back(*index[0]);
    }
    tables.push_back(std::move(table));
  }
  return true;
}

// The warnings of a column the table has: type, default, nullability.
void compare_column(const RecordDef& record, const ColumnDef& want, const ColumnInfo& have) {
  std::string msg;
  std::string expected = reduce_type(want.type);
  std::string current = reduce_type(have.Type);
  if (expected != current && !(current.starts_with(expected) && current.size() > expected.size() &&
                               current[expected.size()] == '(')) {
    lib::append_formatted(msg, "Table %s column %s db type is %s, struct type is %s", record.table,
                          want.name, current, expected);
    warn(msg);
  }
  if (have.HasDefault) {
    msg.clear();
    lib::append_formatted(msg, "Table %s Column %s db default is %s, struct default is %s",
                          record.table, want.name, have.Default, "");
    warn(msg);
  }
  bool nullable = !want.key;
  if (have.Nullable != nullable) {
    msg.clear();
    lib::append_formatted(msg, "Table %s Column %s db nullable is %v, struct nullable is %v",
                          record.table, want.name, have.Nullable, nullable);
    warn(msg);
  }
}

}  // namespace

bool sync_tables(sqlite3* db, std::string& err) {
  std::vector<TableInfo> tables;
  if (!read_schema(db, tables, err)) return false;

  std::vector<std::pair<const TableInfo*, const RecordDef*>> matched;
  for (const RecordDef& record : kRecords) {
    const TableInfo* table = nullptr;
    for (const auto& t : tables)
      if (equal_fold(t.name, record.table)) {
        table = &t;
        break;
      }

    if (!table) {
      std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_name(record.table) + " (";
      for (std::size_t i = 0; i < record.cols.size(); ++i) {
        if (i) sql += ", ";
        sql += column_definition(record.cols[i]);
      }
      sql += ")";
      if (!exec(db, sql, err)) return false;
      continue;
    }

    matched.emplace_back(table, &record);
    for (const ColumnDef& col : record.cols) {
      if (const ColumnInfo* have = table->column(col.name)) {
        compare_column(record, col, *have);
        continue;
      }
      // The definition with a blank behind it, then ";": SQLite keeps the
      // definition as written in the table's stored CREATE text.
      std::string sql;
      lib::append_formatted(sql, "ALTER TABLE %v ADD %v", quote_name(record.table),
                            column_definition(col) + " ");
      sql += ";";
      if (!exec(db, sql, err)) return false;
    }
    // The records declare no index: every index on the table goes.
    for (const std::string& index : table->indexes)
      if (!exec(db, "DROP INDEX " + quote_name(index), err)) return false;
  }

  // Columns of the file that no field stands for stay, with a warning.
  for (const TableInfo& table : tables) {
    const RecordDef* record = nullptr;
    for (const auto& [t, r] : matched)
      if (t == &table) record = r;
    if (!record) continue;
    for (const ColumnInfo& col : table.cols) {
      bool known = false;
      for (const ColumnDef& field : record->cols) known = known || equal_fold(field.name, col.Name);
      if (known) continue;
      std::string msg;
      lib::append_formatted(msg, "Table %s has column %s but struct has not related field",
                            table.name, col.Name);
      warn(msg);
    }
  }
  return true;
}

bool InitCommandStat() {
  const std::string path = lib::doc_path(d::G_UserDirDocData + "server.db");
  if (sqlite3_initialize() != SQLITE_OK) {
    lib::console().Println("Init CommandStat ERR!");
    return false;
  }
  std::string err;
  Connection db = open_connection(path, err);
  // Kept open for the life of the process.
  if (db) d::G_DBEngine = db.release();
  if (!d::G_DBEngine || !sync_tables(d::G_DBEngine, err)) {
    lib::console().Printf("Faile to Sync Database:%v\n", err);
    return false;
  }
  return true;
}

}  // namespace server::mardodata
