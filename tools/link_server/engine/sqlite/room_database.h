#ifndef LINK_SERVER_ENGINE_SQLITE_ROOM_DATABASE_H_
#define LINK_SERVER_ENGINE_SQLITE_ROOM_DATABASE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace link_server {

// One room: its map (name, creator, ...) and whether it is closed.
struct RoomRow {
  int64_t id = 0;
  bool closed = false;
  std::string info;  // the room map, packed
};

// One member. The attributes that rule access have columns of their own
// (and win over the map's copies); the rest of the member map is packed.
struct MemberRow {
  int64_t room_id = 0;
  std::string account;
  int32_t type = 0;
  bool blacklisted = false;
  bool muted = false;
  int64_t mute_until_ms = 0;  // wall clock; 0: no temporary mute
  std::string info;           // the member map, packed
};

// One kept message. `id` orders messages across rooms as they were stored,
// so that new ones go to the end of the table and pruned ones leave its
// front: a commit touches few pages.
struct MessageRow {
  int64_t id = 0;
  int64_t room_id = 0;
  uint64_t seq = 0;
  uint64_t time_ms = 0;
  std::string client_msg_id;  // what retransmissions are recognised by
  std::string body;           // the message map, packed
};

struct MessageDeletion {
  int64_t id = 0;
};

// A change to the file: a room or member written whole, a message added or
// pruned. Made (implicitly) from the row it writes.
struct WriteOp {
  enum class Kind { kPutRoom, kPutMember, kPutMessage, kDeleteMessage };
  WriteOp(RoomRow row) : kind(Kind::kPutRoom), room(std::move(row)) {}
  WriteOp(MemberRow row) : kind(Kind::kPutMember), member(std::move(row)) {}
  WriteOp(MessageRow row) : kind(Kind::kPutMessage), message(std::move(row)) {}
  WriteOp(MessageDeletion row) : kind(Kind::kDeleteMessage), deletion(row) {}

  Kind kind;
  // The one of its kind.
  RoomRow room;
  MemberRow member;
  MessageRow message;
  MessageDeletion deletion;
};

// Everything the file holds (messages in id order).
struct StoredRooms {
  std::vector<RoomRow> rooms;
  std::vector<MemberRow> members;
  std::vector<MessageRow> messages;
};

// The SQLite file of the durable engine, DIR/rooms.db: opening and checking
// it, its schema, reading it whole and writing batches of changes, one
// transaction each, in WAL mode with synchronous=NORMAL (a commit is in the
// operating system's hands when it returns: it survives the end of the
// process, a kill -9 included; a power cut may lose the last commits, never
// the file's consistency). Used by one thread at a time.
class RoomDatabase {
 public:
  static constexpr char kFileName[] = "rooms.db";
  // PRAGMA application_id of our files ("VELR") and the schema's version
  // (PRAGMA user_version).
  static constexpr int32_t kApplicationId = 0x56454C52;
  static constexpr int32_t kSchemaVersion = 1;

  // Opens DIR/rooms.db, making DIR (0700) and the file (0600) when they are
  // missing. A file that does not read, is not ours or has a newer schema is
  // refused, never rewritten. Holds DIR/rooms.lock while open, so that one
  // server at a time uses the folder. Null with *error naming the file.
  static std::unique_ptr<RoomDatabase> Open(const std::string& dir, std::string* error);
  ~RoomDatabase();
  RoomDatabase(const RoomDatabase&) = delete;
  RoomDatabase& operator=(const RoomDatabase&) = delete;

  const std::string& path() const { return path_; }
  bool Load(StoredRooms* rooms, std::string* error);
  // Applies `ops` in order in one transaction; false (nothing applied) with
  // *error on failure.
  bool Apply(const std::vector<WriteOp>& ops, std::string* error);

 private:
  RoomDatabase() = default;
  bool Check(std::string* error);
  bool CreateSchema(std::string* error);
  bool Prepare(std::string* error);
  bool Exec(const char* sql, std::string* error);
  bool Write(const WriteOp& op);
  // The file and SQLite's words for the last failure.
  std::string Failure(const std::string& what) const;

  std::string path_;
  int lock_fd_ = -1;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_room_ = nullptr;
  sqlite3_stmt* put_member_ = nullptr;
  sqlite3_stmt* put_message_ = nullptr;
  sqlite3_stmt* delete_message_ = nullptr;
};

}  // namespace link_server

#endif  // LINK_SERVER_ENGINE_SQLITE_ROOM_DATABASE_H_
