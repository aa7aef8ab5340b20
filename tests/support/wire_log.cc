/*
 * Reads a wire log, a file with one JSON value per line, and picks entries out of it by frame or
 * event name. Each query parses the whole file again, so it sees what was written since the last
 * one, and waiting for frames is simply repeating the query. LinkServer's methods apply the same
 * functions to its own log.
 */
#include "support/wire_log.h"

#include <fstream>
#include <memory>
#include <thread>

#include "support/link_server_process.h"

namespace testsupport {

std::vector<Json::Value> ReadWireLog(const std::string& path) {
  std::vector<Json::Value> entries;
  // A file that cannot be opened gives no lines, so the result is empty, as for an empty log.
  std::ifstream in(path);
  std::string line;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (std::getline(in, line)) {
    Json::Value value;
    std::string errors;
    // Lines that do not parse are skipped, such as a last line read while still being written.
    if (reader->parse(line.data(), line.data() + line.size(), &value, &errors)) {
      entries.push_back(value);
    }
  }
  return entries;
}

std::vector<Json::Value> WireFrames(const std::string& path, const std::string& dir, int sid,
                                    int cid) {
  std::vector<Json::Value> frames;
  for (const Json::Value& entry : ReadWireLog(path)) {
    // An entry without a sid or cid counts as -1, so it cannot match an id of 0.
    if (entry.get("dir", "").asString() == dir && entry.get("sid", -1).asInt() == sid &&
        entry.get("cid", -1).asInt() == cid) {
      frames.push_back(entry);
    }
  }
  return frames;
}

std::vector<Json::Value> WireEvents(const std::string& path, const std::string& name) {
  std::vector<Json::Value> events;
  for (const Json::Value& entry : ReadWireLog(path)) {
    if (entry.get("event", "").asString() == name) events.push_back(entry);
  }
  return events;
}

bool WaitWireFrames(const std::string& path, const std::string& dir, int sid, int cid,
                    size_t count, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WireFrames(path, dir, sid, cid).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for frames logged during the final sleep; it also means a wait of 0 still
  // checks once.
  return WireFrames(path, dir, sid, cid).size() >= count;
}

// The reference server's own view of its log.

std::vector<Json::Value> LinkServer::WireLog() const { return ReadWireLog(log_path_); }

std::vector<Json::Value> LinkServer::Frames(const std::string& dir, int sid, int cid) const {
  return WireFrames(log_path_, dir, sid, cid);
}

bool LinkServer::WaitFrames(const std::string& dir, int sid, int cid, size_t count,
                            std::chrono::milliseconds wait) const {
  return WaitWireFrames(log_path_, dir, sid, cid, count, wait);
}

}  // namespace testsupport
