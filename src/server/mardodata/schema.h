// Pure pieces of the schema sync: the names of tables and columns, reading
// the CREATE texts SQLite stores in sqlite_master, the type reduction used to
// compare columns, quoting of names and the warning line layout. No database
// access here.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace server::mardodata {

// One column as a stored CREATE TABLE text declares it.
struct ColumnInfo {
  std::string name;           // quotes stripped from its ends
  std::string type;           // the declared type word, exactly as written
  std::string default_value;  // the word after DEFAULT, in single quotes unless the type is numeric
  bool has_default = false;
  bool nullable = true;
  bool primary_key = false;
  bool autoincrement = false;
};

// "CommandStat" -> "command_stat", "Id" -> "id": an underscore before every
// upper-case ASCII letter but a first one, and every such letter lowered.
std::string snake_case(std::string_view name);

// "CREATE TABLE t (`id` INTEGER PRIMARY KEY, x VARCHAR(255) NOT NULL)"
//   -> {id INTEGER key nullable}, {x VARCHAR(255) not nullable}.
// Definitions are split at the commas outside parentheses and each at white
// space; "PRIMARY KEY (a, b)" marks a and b and adds no column. A text
// without a parenthesised part declares no columns.
std::vector<ColumnInfo> read_columns(std::string_view create_sql);

// The type a declared type word compares as: "VARCHAR" -> "TEXT",
// "BIGINT" -> "INTEGER"; lower-case words, lengths and unknown words stay.
std::string reduce_type(std::string_view declared);

// Whether a default of this declared type is written without quotes.
bool is_numeric_type(std::string_view declared);

// "a`b" -> "`a``b`": a name that can only ever be one identifier.
std::string quote_name(std::string_view name);

// ["a", "b"] -> "[a b]".
std::string name_list(const std::vector<std::string>& names);

// "[orvane-db] [warn]  2019/03/08 09:05:07.123456 message\n" at local time `when`.
std::string warn_line(const ::timespec& when, std::string_view message);

}  // namespace server::mardodata
