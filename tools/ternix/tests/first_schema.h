// A database as the first released ternix made it, for the tests of
// schema upgrades.
#ifndef TERNIX_TOOLS_TERNIX_TESTS_FIRST_SCHEMA_H
#define TERNIX_TOOLS_TERNIX_TESTS_FIRST_SCHEMA_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace ternix_test {

// A database as the first schema made it: messages only, version 1.
inline void make_first_schema(const std::string& path) {
  sqlite3* db;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const char* sql =
      "CREATE TABLE messages(id INTEGER PRIMARY KEY, received_us INTEGER NOT NULL, time_us INTEGER NOT NULL,"
      " pid INTEGER NOT NULL, tid INTEGER NOT NULL, level INTEGER NOT NULL, process TEXT NOT NULL,"
      " text TEXT NOT NULL, raw BLOB);"
      "CREATE INDEX messages_by_pid ON messages(pid, id);"
      "CREATE INDEX messages_by_process ON messages(process, id);"
      "INSERT INTO messages VALUES(1, 10, 11, 100, 101, 5, 'app', 'a line', NULL);"
      "INSERT INTO messages VALUES(2, 20, 21, 100, 101, 6, 'app', 'a report', NULL);"
      "INSERT INTO messages VALUES(3, 30, 31, 200, 201, 5, 'other', 'bad ' || char(65533), X'626164FF');"
      "PRAGMA user_version=1;";
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace ternix_test

#endif  // TERNIX_TOOLS_TERNIX_TESTS_FIRST_SCHEMA_H
