#include "server/mardodata/models.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "server/defines/defines.h"
#include "server/lib/logger.h"
#include "server/lib/text.h"
#include "server/lib/utility.h"
#include "server/mardodata/schema.h"

namespace server::mardodata {

namespace {

namespace d = server::defines;
namespace lib = server::lib;

// A column a record declares. The key column is the primary key with
// autoincrement and not nullable; every other column is nullable.
struct ColumnDef {
  std::string name;
  std::string_view type;
  bool key = false;
};

// A record's table: its name and its columns in field order.
struct RecordDef {
  std::string table;
  std::vector<ColumnDef> cols;
};

template <class T>
constexpr std::string_view column_type() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "TEXT";
  } else {
    static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>,
                  "a record field is a 64-bit integer, a boolean or a text");
    return "INTEGER";
  }
}

template <class Record, class T>
ColumnDef column_of(const Field<Record, T>& f) {
  // The records declare no primary key of their own: a 64-bit integer Id is it.
  return {snake_case(f.name), column_type<T>(), f.name == "Id" && std::is_same_v<T, std::int64_t>};
}

template <class Record>
RecordDef describe() {
  RecordDef def{snake_case(Record::record_name), {}};
  std::apply([&def](const auto&... f) { (def.cols.push_back(column_of(f)), ...); },
             Record::fields());
  return def;
}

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
  // The column named `col`, letter case ignored as SQLite compares names.
  const ColumnInfo* column(std::string_view col) const {
    for (const auto& c : cols)
      if (lib::text::iequals(c.name, col)) return &c;
    return nullptr;
  }
  std::vector<std::string> column_names() const {
    std::vector<std::string> names;
    for (const auto& c : cols) names.push_back(c.name);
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
  std::string current = reduce_type(have.type);
  if (expected != current && !(current.starts_with(expected) && current.size() > expected.size() &&
                               current[expected.size()] == '(')) {
    lib::append_formatted(msg, "Table %s column %s db type is %s, struct type is %s", record.table,
                          want.name, current, expected);
    warn(msg);
  }
  if (have.has_default) {
    msg.clear();
    lib::append_formatted(msg, "Table %s Column %s db default is %s, struct default is %s",
                          record.table, want.name, have.default_value, "");
    warn(msg);
  }
  bool nullable = !want.key;
  if (have.nullable != nullable) {
    msg.clear();
    lib::append_formatted(msg, "Table %s Column %s db nullable is %v, struct nullable is %v",
                          record.table, want.name, have.nullable, nullable);
    warn(msg);
  }
}

// "CREATE TABLE IF NOT EXISTS `t` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, ...)".
bool create_table(sqlite3* db, const RecordDef& record, std::string& err) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_name(record.table) + " (";
  for (std::size_t i = 0; i < record.cols.size(); ++i) {
    if (i) sql += ", ";
    sql += column_definition(record.cols[i]);
  }
  sql += ")";
  return exec(db, sql, err);
}

// The record's columns in field order: one the table has is compared, which
// only warns; one it lacks is added.
bool sync_columns(sqlite3* db, const RecordDef& record, const TableInfo& table, std::string& err) {
  for (const ColumnDef& col : record.cols) {
    if (const ColumnInfo* have = table.column(col.name)) {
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
  return true;
}

// The records declare no index: every index on the table goes.
bool drop_indexes(sqlite3* db, const TableInfo& table, std::string& err) {
  for (const std::string& index : table.indexes)
    if (!exec(db, "DROP INDEX " + quote_name(index), err)) return false;
  return true;
}

// Columns of the file's table that no field of its record stands for stay,
// with a warning each.
void warn_unknown_columns(const TableInfo& table, const RecordDef& record) {
  for (const ColumnInfo& col : table.cols) {
    bool known = false;
    for (const ColumnDef& field : record.cols)
      known = known || lib::text::iequals(field.name, col.name);
    if (known) continue;
    std::string msg;
    lib::append_formatted(msg, "Table %s has column %s but struct has not related field",
                          table.name, col.name);
    warn(msg);
  }
}

const TableInfo* find_table(const std::vector<TableInfo>& tables, std::string_view name) {
  for (const TableInfo& t : tables)
    if (lib::text::iequals(t.name, name)) return &t;
  return nullptr;
}

}  // namespace

bool sync_tables(sqlite3* db, std::string& err) {
  const RecordDef records[] = {describe<CommandStat>(), describe<UserValid>()};

  // 1. The file's tables, their columns and indexes.
  std::vector<TableInfo> tables;
  if (!read_schema(db, tables, err)) return false;

  // 2. Each record's table made, or brought up to date and rid of its indexes.
  std::vector<const RecordDef*> matched(tables.size(), nullptr);  // by table
  for (const RecordDef& record : records) {
    const TableInfo* table = find_table(tables, record.table);
    if (!table) {
      if (!create_table(db, record, err)) return false;
      continue;
    }
    matched[static_cast<std::size_t>(table - tables.data())] = &record;
    if (!sync_columns(db, record, *table, err) || !drop_indexes(db, *table, err)) return false;
  }

  // 3. The other way round: the columns of the file that the records lack,
  // in the order of the file's tables.
  for (std::size_t i = 0; i < tables.size(); ++i)
    if (matched[i]) warn_unknown_columns(tables[i], *matched[i]);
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
