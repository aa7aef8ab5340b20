#ifndef BASE_DB_SQLITE_DB_H_
#define BASE_DB_SQLITE_DB_H_

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// A thin wrapper over one SQLite (SQLCipher) connection and its prepared
// statements. Results are SQLite's own codes. Not thread-safe: the owner
// serialises the calls.
namespace xdb {

// Result codes used by callers.
constexpr int kSqliteOk = 0;
constexpr int kSqliteMisuse = 21;
constexpr int kSqliteRow = 100;
constexpr int kSqliteDone = 101;

// Read-write, created when missing, serialised threading mode.
constexpr int kOpenReadWriteCreateSerialized = 0x10006;

class SQLiteStatement;

class SQLiteDB {
 public:
  SQLiteDB() = default;
  SQLiteDB(const SQLiteDB&) = delete;
  SQLiteDB& operator=(const SQLiteDB&) = delete;
  ~SQLiteDB();

  // Opens the file, closing a connection held before; a failed open leaves
  // none. A non-empty `key` keys the "main" database (its pages are
  // encrypted with it).
  bool Open(const std::string& path, int flags, const std::string& key = std::string());
  // Forgets the handle once SQLite has closed it.
  bool Close();
  bool IsOpen() const { return db_ != nullptr; }

  // Runs statements without results.
  int Execute(const std::string& sql);
  // Prepares one statement into `statement` (replacing what it held);
  // kSqliteMisuse without a connection.
  int Prepare(const std::string& sql, SQLiteStatement* statement);

 private:
  sqlite3* db_ = nullptr;
};

// One prepared statement, finalised when destroyed. Parameter indexes start
// at 1, column indexes at 0.
class SQLiteStatement {
 public:
  SQLiteStatement() = default;
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;
  ~SQLiteStatement();

  bool IsValid() const { return stmt_ != nullptr; }
  int BindText(int index, const std::string& text);
  int BindInt64(int index, int64_t value);
  // kSqliteRow while rows come, kSqliteDone at the end, else an error.
  int Step();
  std::string ColumnText(int column) const;
  int64_t ColumnInt64(int column) const;
  void Finalize();

 private:
  friend class SQLiteDB;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace xdb

#endif  // BASE_DB_SQLITE_DB_H_
