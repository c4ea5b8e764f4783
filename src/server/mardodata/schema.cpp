#include "server/mardodata/schema.h"

#include <array>

#include "server/lib/logger.h"
#include "server/lib/text.h"

namespace server::mardodata {

namespace lib = server::lib;

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

bool is_blank(char c) { return kBlanks.find(c) != std::string_view::npos; }

std::string_view trim_blanks(std::string_view s) { return lib::text::trim(s, kBlanks); }

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// Splits at the commas that stand outside parentheses.
std::vector<std::string_view> split_definitions(std::string_view body) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(body.substr(start));
  return parts;
}

}  // namespace

std::string snake_case(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      c = static_cast<char>(c - 'A' + 'a');
    }
    out += c;
  }
  return out;
}

std::vector<ColumnInfo> read_columns(std::string_view create_sql) {
  std::vector<ColumnInfo> cols;
  std::size_t open = create_sql.find('(');
  std::size_t close = create_sql.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return cols;

  for (std::string_view part : split_definitions(create_sql.substr(open + 1, close - open - 1))) {
    std::string_view def = trim_blanks(part);
    if (def.empty()) continue;

    if (def.starts_with("PRIMARY KEY")) {
      std::size_t from = def.find('(');
      std::size_t to = def.rfind(')');
      if (from == std::string_view::npos) continue;
      std::string_view inner = def.substr(
          from + 1, to == std::string_view::npos || to < from ? def.npos : to - from - 1);
      for (std::string_view key : split_definitions(inner)) {
        key = lib::text::trim(key, std::string_view("`[]\" \t\n\v\f\r"));
        for (auto& col : cols)
          if (lib::text::iequals(col.name, key)) col.primary_key = true;
      }
      continue;
    }

    std::vector<std::string_view> words = split_words(def);
    ColumnInfo col;
    col.name = std::string(lib::text::trim(words[0], "`[] \""));
    if (words.size() > 1) col.type = std::string(words[1]);
    for (std::size_t i = 1; i < words.size(); ++i) {
      std::string_view w = words[i];
      if (w == "PRIMARY") {
        col.primary_key = true;
      } else if (w == "AUTOINCREMENT") {
        col.autoincrement = true;
      } else if (w == "NULL") {
        col.nullable = words[i - 1] != "NOT";
      } else if (w == "DEFAULT") {
        col.has_default = true;
        col.default_value = i + 1 < words.size() ? std::string(words[i + 1]) : std::string();
      }
    }
    if (col.has_default && !is_numeric_type(col.type))
      col.default_value = "'" + col.default_value + "'";
    cols.push_back(std::move(col));
  }
  return cols;
}

std::string reduce_type(std::string_view declared) {
  struct Row {
    std::string_view reduced;
    std::array<std::string_view, 10> words;
  };
  static constexpr Row kTable[] = {
      {"INTEGER",
       {"BOOL", "BIT", "TINYINT", "SMALLINT", "MEDIUMINT", "INT", "INTEGER", "BIGINT", "SERIAL",
        "BIGSERIAL"}},
      {"TEXT",
       {"CHAR", "VARCHAR", "NVARCHAR", "TINYTEXT", "TEXT", "MEDIUMTEXT", "LONGTEXT", "JSON",
        "TIMESTAMPZ"}},
      {"DATETIME", {"DATE", "DATETIME", "TIMESTAMP", "TIME"}},
      {"REAL", {"FLOAT", "DOUBLE", "REAL"}},
      {"NUMERIC", {"DECIMAL", "NUMERIC"}},
      {"BLOB", {"TINYBLOB", "BLOB", "MEDIUMBLOB", "LONGBLOB", "BYTEA", "BINARY", "VARBINARY"}},
  };
  if (declared.empty()) return std::string();
  for (const Row& row : kTable)
    for (std::string_view w : row.words)
      if (w == declared) return std::string(row.reduced);
  return std::string(declared);
}

bool is_numeric_type(std::string_view declared) {
  static constexpr std::string_view kNumeric[] = {
      "BIT",    "TINYINT",    "SMALLINT", "MEDIUMINT", "INT",      "INTEGER",
      "BIGINT", "DECIMAL",    "NUMERIC",  "REAL",      "FLOAT",    "DOUBLE",
      "MONEY",  "SMALLMONEY", "BOOL",     "SERIAL",    "BIGSERIAL"};
  for (std::string_view w : kNumeric)
    if (w == declared) return true;
  return false;
}

std::string quote_name(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += names[i];
  }
  out += ']';
  return out;
}

std::string warn_line(const ::timespec& when, std::string_view message) {
  std::string line = "[orvane-db] [warn]  ";
  lib::append_stamp(line, when.tv_sec);  // "2019/03/08 09:05:07 "
  std::string micro = ".000000";
  for (long us = when.tv_nsec / 1000 % 1000000, i = 6; i > 0; --i, us /= 10)
    micro[static_cast<std::size_t>(i)] = static_cast<char>('0' + us % 10);
  line.insert(line.size() - 1, micro);
  line.append(message);
  if (line.back() != '\n') line += '\n';
  return line;
}

}  // namespace server::mardodata
