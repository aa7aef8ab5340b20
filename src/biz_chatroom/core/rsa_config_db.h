#ifndef BIZ_CHATROOM_CORE_RSA_CONFIG_DB_H_
#define BIZ_CHATROOM_CORE_RSA_CONFIG_DB_H_

#include <string>

#include "base/db/sqlite_db.h"
#include "base/synchronization/lock.h"

namespace xbiz {

class RSAConfig;

// The store of the newest server key: an SQLCipher database with one table
// of at most one row, its pages encrypted under the store key. One
// process-wide instance; every operation holds lock_. Callers that also
// hold the RSAConfig lock take it first.
class RSAConfDB {
 public:
  static RSAConfDB* GetInstance();

  RSAConfDB();
  RSAConfDB(const RSAConfDB&) = delete;
  RSAConfDB& operator=(const RSAConfDB&) = delete;
  virtual ~RSAConfDB();

  // Opens (closing a connection held before), keys the database and makes
  // the table; true when all succeeded. On failure no connection is kept.
  bool Open(const std::string& path);
  bool IsOpen();
  // Copies the first row into `config`; false when there is none.
  bool Select(RSAConfig& config);
  // Inserts the key `config` holds; a failure is logged with its code.
  bool Insert(RSAConfig& config);
  bool DeleteAll();
  // Replaces the table's content with the key `config` holds in one
  // transaction.
  bool Replace(RSAConfig& config);
  void Close();

 private:
  xbase::Lock lock_;  // Guards db_.
  xdb::SQLiteDB db_;
  const std::string key_;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_RSA_CONFIG_DB_H_
