// The local database server.db and its two tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

struct sqlite3;

namespace server::mardodata {

// One field of a record as the database sees it: the name it is declared by
// and the member, whose type gives the column's type.
template <class Record, class T>
struct Field {
  std::string_view name;
  T Record::*member;
};
template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) {
  return {name, member};
}

// The records of the two tables. Each names itself and lists its fields in
// order; the sync makes the table and its columns of them: names by the
// snake-case rule, INTEGER for an integer or a boolean, TEXT for a text, and
// the 64-bit integer Id the primary key.
struct CommandStat {
  std::int64_t Id = 0;
  std::string Cmd;
  std::int64_t Status = 0;

  static constexpr std::string_view record_name = "CommandStat";
  static constexpr auto fields() {
    return std::tuple{field("Id", &CommandStat::Id), field("Cmd", &CommandStat::Cmd),
                      field("Status", &CommandStat::Status)};
  }
};

struct UserValid {
  std::int64_t Id = 0;
  std::string Data;
  bool Status = false;

  static constexpr std::string_view record_name = "UserValid";
  static constexpr auto fields() {
    return std::tuple{field("Id", &UserValid::Id), field("Data", &UserValid::Data),
                      field("Status", &UserValid::Status)};
  }
};

// Opens or creates the database, stores its handle in G_DBEngine and brings
// both tables up to date. False once its console line is written.
bool InitCommandStat();

// Brings command_stat and user_valid of the open connection `db` up to date,
// printing the comparison warnings; false with the failing step's text in `err`.
bool sync_tables(sqlite3* db, std::string& err);

}  // namespace server::mardodata
