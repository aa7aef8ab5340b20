#ifndef LINK_SERVER_WIRE_LOG_H_
#define LINK_SERVER_WIRE_LOG_H_

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "biz_chatroom/protocol/frame_header.h"
#include "biz_chatroom/protocol/property.h"

namespace link_server {

// The machine-readable log: one JSON object per line, flushed at once so
// that a test can read it while the server runs. Lines:
//   {"connection":N,"event":"open"|"close"|"keyed"|"login"|...,...}
//   {"connection":N,"dir":"recv"|"send","sid":S,"cid":C,"ser":E,"res":R,
//    "flags":F,"record":{...}}
// Maps appear as objects keyed by their tags in decimal.
//
// Any thread may write: a line is formatted by its writer, then written and
// flushed whole under one lock, so lines of different threads never mix.
// Open() comes before the threads start.
class WireLog {
 public:
  WireLog() = default;
  ~WireLog();
  WireLog(const WireLog&) = delete;
  WireLog& operator=(const WireLog&) = delete;

  // "-" writes to stderr.
  bool Open(const std::string& path, std::string* error);
  // Any thread: opens the file's path anew, appending (after log rotation
  // moved the old file away, a new one). Stderr stays as it is. On failure
  // the log keeps writing where it did.
  bool Reopen(std::string* error);
  bool is_open() const { return open_; }

  void Frame(uint64_t connection, const char* dir, const xbiz::LinkFrame& frame,
             const Json::Value& record);
  void Event(uint64_t connection, const char* event, const Json::Value& details);

 private:
  void WriteLine(const Json::Value& line);

  FILE* file_ = nullptr;
  bool open_ = false;  // set by Open(), before the threads start
  bool owned_ = false;  // false for stderr
  std::string path_;
  std::mutex write_lock_;  // Guards writing to file_, and its replacement.
};

Json::Value PropertyJson(const xbiz::Property& p);
Json::Value PropertyListJson(const xbiz::PropertyList& list);

}  // namespace link_server

#endif  // LINK_SERVER_WIRE_LOG_H_
