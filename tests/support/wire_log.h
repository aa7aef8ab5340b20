// The reference server's JSON-lines wire log, read back the same way by
// every test that starts a server, on every platform.
#ifndef TESTS_SUPPORT_WIRE_LOG_H_
#define TESTS_SUPPORT_WIRE_LOG_H_

#include <json/json.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// The log's entries in order; lines that do not parse (one being written)
// are left out.
std::vector<Json::Value> ReadWireLog(const std::string& path);
// Entries received ("recv") or sent ("send") with this service and command.
std::vector<Json::Value> WireFrames(const std::string& path, const std::string& dir, int sid,
                                    int cid);
// Entries naming this event ("open", "close", "login", ...).
std::vector<Json::Value> WireEvents(const std::string& path, const std::string& name);
// Waits until at least `count` such frames are in the log.
bool WaitWireFrames(const std::string& path, const std::string& dir, int sid, int cid,
                    size_t count, std::chrono::milliseconds wait);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_WIRE_LOG_H_
