// The reference server's wire log, read the same way on every platform.
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "support/link_server_process.h"

namespace testsupport {

// Opens the log afresh on each call, so entries the server has appended since are seen. A log that
// cannot be opened gives an empty list.
std::vector<Json::Value> LinkServer::WireLog() const {
  std::vector<Json::Value> entries;
  std::ifstream in(log_path_);
  std::string line;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (std::getline(in, line)) {
    Json::Value value;
    std::string errors;
    // A line that does not parse, such as one still being written, is skipped; a later call can
    // read it whole.
    if (reader->parse(line.data(), line.data() + line.size(), &value, &errors)) {
      entries.push_back(value);
    }
  }
  return entries;
}

std::vector<Json::Value> LinkServer::Frames(const std::string& dir, int sid, int cid) const {
  std::vector<Json::Value> frames;
  for (const Json::Value& entry : WireLog()) {
    // An entry without one of the keys gets "" or -1, so it matches no ordinary query.
    if (entry.get("dir", "").asString() == dir && entry.get("sid", -1).asInt() == sid &&
        entry.get("cid", -1).asInt() == cid) {
      frames.push_back(entry);
    }
  }
  return frames;
}

bool LinkServer::WaitFrames(const std::string& dir, int sid, int cid, size_t count,
                            std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Frames(dir, sid, cid).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look counts frames logged during the final sleep, and makes a zero wait a plain
  // check.
  return Frames(dir, sid, cid).size() >= count;
}

}  // namespace testsupport
