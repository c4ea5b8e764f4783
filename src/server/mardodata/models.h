// The local database server.db and its two tables.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace server::mardodata {

struct CommandStat {
  std::int64_t Id = 0;
  std::string Cmd;
  std::int64_t Status = 0;
};

struct UserValid {
  std::int64_t Id = 0;
  std::string Data;
  bool Status = false;
};

// Opens or creates the database, stores its handle in G_DBEngine and brings
// both tables up to date. False once its console line is written.
bool InitCommandStat();

// Brings command_stat and user_valid of the open connection `db` up to date,
// printing the comparison warnings; false with the failing step's text in `err`.
bool sync_tables(sqlite3* db, std::string& err);

}  // namespace server::mardodata
