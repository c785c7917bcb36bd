// Runs SQL on a spool file behind the spool's back, as damage or an edit from outside would.
#pragma once

#include <sqlite3.h>

#include <string>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

namespace coretest {

inline void Sql(const boost::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(SQLITE_OK, rc) << text;
}

}  // namespace coretest
