#include "link_server/engine/sqlite/room_database.h"

// SQLCipher's build of SQLite, used without a key (plain SQLite files): the
// library's key store links it already, and two builds of SQLite in one
// process would define every sqlite3_* symbol twice.
#include <sqlcipher/sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace link_server {

namespace {

constexpr char kLockFileName[] = "rooms.lock";

// The schema of version 1. Messages are keyed by their place in the file
// only: the engine reads the file whole at start-up and keeps each room's
// messages itself, so no other index is needed.
constexpr char kSchema[] =
    "CREATE TABLE rooms("
    "  id INTEGER PRIMARY KEY,"
    "  closed INTEGER NOT NULL,"
    "  info BLOB NOT NULL);"
    "CREATE TABLE members("
    "  room_id INTEGER NOT NULL,"
    "  account TEXT NOT NULL,"
    "  member_type INTEGER NOT NULL,"
    "  blacklisted INTEGER NOT NULL,"
    "  muted INTEGER NOT NULL,"
    "  mute_until_ms INTEGER NOT NULL,"
    "  info BLOB NOT NULL,"
    "  PRIMARY KEY (room_id, account)) WITHOUT ROWID;"
    "CREATE TABLE messages("
    "  id INTEGER PRIMARY KEY,"
    "  room_id INTEGER NOT NULL,"
    "  seq INTEGER NOT NULL,"
    "  time_ms INTEGER NOT NULL,"
    "  client_msg_id TEXT NOT NULL,"
    "  body BLOB NOT NULL);";

// Checkpoints (which copy the log into the file and sync both) every 40 MB
// of log rather than every 4 MB: a page changed by many commits is copied
// once per checkpoint. The pages a commit touches stay cached.
constexpr char kTuning[] = "PRAGMA wal_autocheckpoint=10000;PRAGMA cache_size=-16384;";

std::string Blob(sqlite3_stmt* statement, int column) {
  const void* data = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

std::string Text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

void BindBlob(sqlite3_stmt* statement, int index, const std::string& bytes) {
  sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_STATIC);
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Runs a prepared write and readies it for the next one.
bool StepOnce(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  return rc == SQLITE_DONE;
}

// A one-row query's first column as a number or text.
bool QueryFirst(sqlite3* db, const char* sql, int64_t* number, std::string* text) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
  const bool row = sqlite3_step(statement) == SQLITE_ROW;
  if (row && number != nullptr) *number = sqlite3_column_int64(statement, 0);
  if (row && text != nullptr) *text = Text(statement, 0);
  sqlite3_finalize(statement);
  return row;
}

std::string Hex32(int64_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(value & 0xffffffff));
  return text;
}

}  // namespace

constexpr char RoomDatabase::kFileName[];
constexpr int32_t RoomDatabase::kApplicationId;
constexpr int32_t RoomDatabase::kSchemaVersion;

std::unique_ptr<RoomDatabase> RoomDatabase::Open(const std::string& dir, std::string* error) {
  std::unique_ptr<RoomDatabase> db(new RoomDatabase());
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0) {
    if (errno != ENOENT || mkdir(dir.c_str(), 0700) != 0) {
      *error = "cannot make the data folder " + dir + ": " + std::strerror(errno);
      return nullptr;
    }
  } else if (!S_ISDIR(info.st_mode)) {
    *error = "--data " + dir + " is not a folder";
    return nullptr;
  }
  const std::string lock_path = dir + "/" + kLockFileName;
  db->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (db->lock_fd_ < 0) {
    *error = "cannot open " + lock_path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (flock(db->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = dir + " is in use by another process (" + lock_path + " is locked)";
    return nullptr;
  }
  db->path_ = dir + "/" + kFileName;
  if (stat(db->path_.c_str(), &info) != 0) {
    // Made here so that it is the owner's only; SQLite gives its -wal and
    // -shm files the same mode.
    const int fd = errno == ENOENT
                       ? open(db->path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                       : -1;
    if (fd < 0) {
      *error = "cannot make " + db->path_ + ": " + std::strerror(errno);
      return nullptr;
    }
    close(fd);
  }
  if (sqlite3_open_v2(db->path_.c_str(), &db->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = db->Failure("cannot open");
    return nullptr;
  }
  sqlite3_extended_result_codes(db->db_, 1);
  if (!db->Check(error)) return nullptr;
  return db;
}

RoomDatabase::~RoomDatabase() {
  for (sqlite3_stmt* statement : {put_room_, put_member_, put_message_, delete_message_}) {
    sqlite3_finalize(statement);
  }
  // The last connection checkpoints the log into the file and removes it.
  if (db_ != nullptr) sqlite3_close(db_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

std::string RoomDatabase::Failure(const std::string& what) const {
  return path_ + ": " + what + " (" + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory") +
         ")";
}

bool RoomDatabase::Exec(const char* sql, std::string* error) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *error = Failure(std::string("cannot run ") + sql);
  return false;
}

bool RoomDatabase::Check(std::string* error) {
  // The file is this process's alone (the lock file says so): SQLite's
  // own locks are taken once and kept, and the log's index lives in this
  // process's memory, which saves system calls in every commit.
  if (!Exec("PRAGMA locking_mode=EXCLUSIVE", error)) return false;
  // The first read of the header: a file that is no database fails here.
  int64_t objects = 0;
  if (!QueryFirst(db_, "SELECT count(*) FROM sqlite_master", &objects, nullptr)) {
    *error = Failure("damaged or not a database");
    return false;
  }
  int64_t application_id = 0;
  int64_t version = 0;
  if (!QueryFirst(db_, "PRAGMA application_id", &application_id, nullptr) ||
      !QueryFirst(db_, "PRAGMA user_version", &version, nullptr)) {
    *error = Failure("damaged: cannot read its header");
    return false;
  }
  const bool fresh = application_id == 0 && version == 0 && objects == 0;
  if (!fresh) {
    if (application_id != kApplicationId) {
      *error = path_ + ": not a vel_link_server room database (application_id " +
               Hex32(application_id) + ", ours is " + Hex32(kApplicationId) + ")";
      return false;
    }
    if (version > kSchemaVersion) {
      *error = path_ + ": schema version " + std::to_string(version) +
               " is newer than this server's (" + std::to_string(kSchemaVersion) +
               "): it needs a newer vel_link_server";
      return false;
    }
    if (version != kSchemaVersion) {
      *error = path_ + ": damaged: unknown schema version " + std::to_string(version);
      return false;
    }
    std::string verdict;
    if (!QueryFirst(db_, "PRAGMA quick_check", nullptr, &verdict) || verdict != "ok") {
      *error = path_ + ": damaged (" + (verdict.empty() ? sqlite3_errmsg(db_) : verdict) + ")";
      return false;
    }
    // Its tables, before anything is written to it.
    if (!Prepare(error)) return false;
  }
  std::string mode;
  if (!QueryFirst(db_, "PRAGMA journal_mode=WAL", nullptr, &mode) || mode != "wal") {
    *error = Failure("cannot use the write-ahead log (journal mode " + mode + ")");
    return false;
  }
  // In WAL mode NORMAL syncs only at checkpoints: a commit is written to
  // the log, which survives the end of the process.
  if (!Exec("PRAGMA synchronous=NORMAL", error)) return false;
  if (!Exec(kTuning, error)) return false;
  return !fresh || (CreateSchema(error) && Prepare(error));
}

bool RoomDatabase::CreateSchema(std::string* error) {
  const std::string stamp = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                            ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  if (!Exec(kSchema, error) || !Exec(stamp.c_str(), error)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return Exec("COMMIT", error);
}

bool RoomDatabase::Prepare(std::string* error) {
  const struct {
    sqlite3_stmt** statement;
    const char* sql;
  } statements[] = {
      {&put_room_, "INSERT OR REPLACE INTO rooms(id, closed, info) VALUES(?1, ?2, ?3)"},
      {&put_member_,
       "INSERT OR REPLACE INTO members(room_id, account, member_type, blacklisted, muted,"
       " mute_until_ms, info) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&put_message_,
       "INSERT INTO messages(id, room_id, seq, time_ms, client_msg_id, body)"
       " VALUES(?1, ?2, ?3, ?4, ?5, ?6)"},
      {&delete_message_, "DELETE FROM messages WHERE id = ?1"},
  };
  for (const auto& s : statements) {
    if (sqlite3_prepare_v2(db_, s.sql, -1, s.statement, nullptr) != SQLITE_OK) {
      *error = Failure("damaged: its tables are not this server's");
      return false;
    }
  }
  return true;
}

bool RoomDatabase::Load(StoredRooms* rooms, std::string* error) {
  const char* const queries[] = {
      "SELECT id, closed, info FROM rooms ORDER BY id",
      ("SELECT room_id, account, member_type, blacklisted, muted, mute_until_ms, info"
       " FROM members"),
      "SELECT id, room_id, seq, time_ms, client_msg_id, body FROM messages ORDER BY id",
  };
  for (int table = 0; table < 3; ++table) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, queries[table], -1, &s, nullptr) != SQLITE_OK) {
      *error = Failure("damaged: cannot read it");
      return false;
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (table == 0) {
        rooms->rooms.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int(s, 1) != 0,
                                Blob(s, 2)});
      } else if (table == 1) {
        MemberRow m;
        m.room_id = sqlite3_column_int64(s, 0);
        m.account = Text(s, 1);
        m.type = sqlite3_column_int(s, 2);
        m.blacklisted = sqlite3_column_int(s, 3) != 0;
        m.muted = sqlite3_column_int(s, 4) != 0;
        m.mute_until_ms = sqlite3_column_int64(s, 5);
        m.info = Blob(s, 6);
        rooms->members.push_back(std::move(m));
      } else {
        MessageRow m;
        m.id = sqlite3_column_int64(s, 0);
        m.room_id = sqlite3_column_int64(s, 1);
        m.seq = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
        m.time_ms = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
        m.client_msg_id = Text(s, 4);
        m.body = Blob(s, 5);
        rooms->messages.push_back(std::move(m));
      }
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
      *error = Failure("damaged: cannot read it");
      return false;
    }
  }
  return true;
}

bool RoomDatabase::Write(const WriteOp& op) {
  switch (op.kind) {
    case WriteOp::Kind::kPutRoom:
      sqlite3_bind_int64(put_room_, 1, op.room.id);
      sqlite3_bind_int(put_room_, 2, op.room.closed ? 1 : 0);
      BindBlob(put_room_, 3, op.room.info);
      return StepOnce(put_room_);
    case WriteOp::Kind::kPutMember:
      sqlite3_bind_int64(put_member_, 1, op.member.room_id);
      BindText(put_member_, 2, op.member.account);
      sqlite3_bind_int(put_member_, 3, op.member.type);
      sqlite3_bind_int(put_member_, 4, op.member.blacklisted ? 1 : 0);
      sqlite3_bind_int(put_member_, 5, op.member.muted ? 1 : 0);
      sqlite3_bind_int64(put_member_, 6, op.member.mute_until_ms);
      BindBlob(put_member_, 7, op.member.info);
      return StepOnce(put_member_);
    case WriteOp::Kind::kPutMessage:
      sqlite3_bind_int64(put_message_, 1, op.message.id);
      sqlite3_bind_int64(put_message_, 2, op.message.room_id);
      sqlite3_bind_int64(put_message_, 3, static_cast<int64_t>(op.message.seq));
      sqlite3_bind_int64(put_message_, 4, static_cast<int64_t>(op.message.time_ms));
      BindText(put_message_, 5, op.message.client_msg_id);
      BindBlob(put_message_, 6, op.message.body);
      return StepOnce(put_message_);
    case WriteOp::Kind::kDeleteMessage:
      sqlite3_bind_int64(delete_message_, 1, op.deletion.id);
      return StepOnce(delete_message_);
  }
  return false;
}

bool RoomDatabase::Apply(const std::vector<WriteOp>& ops, std::string* error) {
  if (!Exec("BEGIN IMMEDIATE", error)) return false;
  for (const WriteOp& op : ops) {
    if (!Write(op)) {
      *error = Failure("cannot write");
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  }
  if (Exec("COMMIT", error)) return true;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

}  // namespace link_server
