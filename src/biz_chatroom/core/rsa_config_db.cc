#include "biz_chatroom/core/rsa_config_db.h"

#include "base/lazy_singleton.h"
#include "base/log/log.h"
#include "base/platform/file_system.h"
#include "biz_chatroom/core/rsa_config.h"

#ifndef VEL_RSA_STORE_KEY
#error "the store key comes from cmake/settings.cmake"
#endif

namespace xbiz {

namespace {

const char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS rsa_conf_data(module TEXT PRIMARY KEY,"
    "                                   version INTEGER, crc32 INTEGER)";
const char kInsertRow[] = "INSERT INTO rsa_conf_data(module, version, crc32) VALUES (?, ?, ?);";
const char kSelectRows[] = "SELECT * FROM rsa_conf_data";
const char kDeleteRows[] = "DELETE FROM rsa_conf_data";
const char kBegin[] = "BEGIN IMMEDIATE";
const char kCommit[] = "COMMIT";
const char kRollback[] = "ROLLBACK";

constexpr int kModuleParameter = 1;
constexpr int kVersionParameter = 2;
constexpr int kCrcParameter = 3;
constexpr int kModuleColumn = 0;
constexpr int kVersionColumn = 1;
constexpr int kCrcColumn = 2;

}  // namespace

RSAConfDB* RSAConfDB::GetInstance() { return xbase::LazySingleton<RSAConfDB>::Get(); }

RSAConfDB::RSAConfDB() : key_(VEL_RSA_STORE_KEY) {}

RSAConfDB::~RSAConfDB() { Close(); }

bool RSAConfDB::Open(const std::string& path) {
  xbase::AutoLock hold(lock_);
  // The store holds the server's keys: made private before SQLite creates
  // it (its journals take the mode of the store). An empty file is a new
  // database to SQLite.
  xbase::platform::EnsurePrivateFile(path);
  if (!db_.Open(path, xdb::kOpenReadWriteCreateSerialized, key_)) return false;
  // The key is only tried when the first page is read: a file written with
  // another key, or not a database at all, fails here.
  if (db_.Execute(kCreateTable) != xdb::kSqliteOk) {
    db_.Close();
    return false;
  }
  return true;
}

bool RSAConfDB::IsOpen() {
  xbase::AutoLock hold(lock_);
  return db_.IsOpen();
}

bool RSAConfDB::Select(RSAConfig& config) {
  xbase::AutoLock hold(lock_);
  xdb::SQLiteStatement statement;
  if (db_.Prepare(kSelectRows, &statement) != xdb::kSqliteOk) return false;
  if (statement.Step() != xdb::kSqliteRow) return false;
  config.SetKey(statement.ColumnText(kModuleColumn),
                static_cast<int32_t>(statement.ColumnInt64(kVersionColumn)),
                static_cast<uint32_t>(statement.ColumnInt64(kCrcColumn)));
  return true;
}

bool RSAConfDB::Insert(RSAConfig& config) {
  xbase::AutoLock hold(lock_);
  xdb::SQLiteStatement statement;
  int result = db_.Prepare(kInsertRow, &statement);
  if (result == xdb::kSqliteOk) {
    statement.BindText(kModuleParameter, config.module());
    statement.BindInt64(kVersionParameter, static_cast<int64_t>(config.version()));
    statement.BindInt64(kCrcParameter, static_cast<int64_t>(config.crc()));
    result = statement.Step();
  }
  if (result != xdb::kSqliteOk && result != xdb::kSqliteRow && result != xdb::kSqliteDone) {
    XLOG(xbase::kLogError, "error: insert rsa config data, reason : %d", result);
    return false;
  }
  return true;
}

bool RSAConfDB::DeleteAll() {
  xbase::AutoLock hold(lock_);
  return db_.Execute(kDeleteRows) == xdb::kSqliteOk;
}

bool RSAConfDB::Replace(RSAConfig& config) {
  xbase::AutoLock hold(lock_);
  // One transaction, so that a failed insert never leaves the table empty.
  bool in_transaction = db_.Execute(kBegin) == xdb::kSqliteOk;
  DeleteAll();
  bool inserted = Insert(config);
  if (in_transaction) db_.Execute(inserted ? kCommit : kRollback);
  return inserted;
}

void RSAConfDB::Close() {
  xbase::AutoLock hold(lock_);
  db_.Close();
}

}  // namespace xbiz
