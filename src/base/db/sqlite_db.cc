/*
 * Wraps an SQLCipher connection and its prepared statements. Open yields a connection, Prepare
 * compiles SQL into a statement, and the caller then binds, steps and reads columns. Without a
 * connection or compiled statement, calls that return a result code give kSqliteMisuse and column
 * reads give an empty value. Statements should be finalized before Close, which otherwise fails.
 */
#include "base/db/sqlite_db.h"

// Must precede the include, since the header declares the key functions only when this is defined.
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

namespace xdb {

static_assert(kSqliteOk == SQLITE_OK && kSqliteMisuse == SQLITE_MISUSE &&
                  kSqliteRow == SQLITE_ROW && kSqliteDone == SQLITE_DONE,
              "result codes are SQLite's");
static_assert(kOpenReadWriteCreateSerialized ==
                  (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX),
              "open flags are SQLite's");

SQLiteDB::~SQLiteDB() { Close(); }

bool SQLiteDB::Open(const std::string& path, int flags, const std::string& key) {
  Close();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it still has to be closed.
    sqlite3_close(db);
    return false;
  }
  // The key has to be set before the database is first read. Success here doesn't prove it right;
  // a wrong key shows up at the first real access.
  if (!key.empty() &&
      sqlite3_key_v2(db, "main", key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  db_ = db;
  return true;
}

bool SQLiteDB::Close() {
  if (db_ == nullptr) return true;
  // Fails while statements are outstanding, and db_ is kept so Close can be retried.
  if (sqlite3_close(db_) != SQLITE_OK) return false;
  db_ = nullptr;
  return true;
}

int SQLiteDB::Execute(const std::string& sql) {
  if (db_ == nullptr) return kSqliteMisuse;
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

// Drops the old statement first, so a failed call leaves it empty. Only the first statement in sql
// is compiled.
int SQLiteDB::Prepare(const std::string& sql, SQLiteStatement* statement) {
  statement->Finalize();
  if (db_ == nullptr) return kSqliteMisuse;
  return sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement->stmt_,
                            nullptr);
}

SQLiteStatement::~SQLiteStatement() { Finalize(); }

int SQLiteStatement::BindText(int index, const std::string& text) {
  if (stmt_ == nullptr) return kSqliteMisuse;
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may go away before Step.
  return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
}

int SQLiteStatement::BindInt64(int index, int64_t value) {
  if (stmt_ == nullptr) return kSqliteMisuse;
  return sqlite3_bind_int64(stmt_, index, value);
}

int SQLiteStatement::Step() {
  if (stmt_ == nullptr) return kSqliteMisuse;
  return sqlite3_step(stmt_);
}

std::string SQLiteStatement::ColumnText(int column) const {
  if (stmt_ == nullptr) return "";
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return "";
  // The length is asked for after the text, because sqlite3_column_text may convert the value and
  // change its size.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t SQLiteStatement::ColumnInt64(int column) const {
  return stmt_ == nullptr ? 0 : sqlite3_column_int64(stmt_, column);
}

void SQLiteStatement::Finalize() {
  if (stmt_ == nullptr) return;
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

}  // namespace xdb
