/*
 * Turns frames and link events into JSON objects and writes them as lines to a file or to stderr.
 * Frame() and Event() build the object and hand it to WriteLine(), which formats it and takes
 * write_lock_ just for the write and flush. Reopen() swaps the stream under the same lock, so a
 * line goes whole to the old file or the new one.
 */
#include "link_server/wire_log.h"

#include <cerrno>
#include <cstring>
#include <sstream>

namespace link_server {

WireLog::~WireLog() {
  if (file_ != nullptr && owned_) std::fclose(file_);
}

bool WireLog::Open(const std::string& path, std::string* error) {
  owned_ = path != "-";
  path_ = path;
  // Mode "w" empties an existing file; Reopen() appends instead, so reopening a file that was not
  // moved keeps its lines.
  file_ = owned_ ? std::fopen(path.c_str(), "w") : stderr;
  if (file_ == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  open_ = true;
  return true;
}

bool WireLog::Reopen(std::string* error) {
  if (!open_ || !owned_) return true;
  // Opened before the lock is taken and the old stream closed: writers do not wait for it, and a
  // failure leaves file_ as it was.
  FILE* fresh = std::fopen(path_.c_str(), "a");
  if (fresh == nullptr) {
    *error = "cannot reopen " + path_ + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> hold(write_lock_);
  std::fclose(file_);
  file_ = fresh;
  return true;
}

void WireLog::Frame(uint64_t connection, const char* dir, const xbiz::LinkFrame& frame,
                    const Json::Value& record) {
  if (!open_) return;
  Json::Value line(Json::objectValue);
  line["connection"] = Json::UInt64(connection);
  line["dir"] = dir;
  line["sid"] = frame.sid;
  line["cid"] = frame.cid;
  line["ser"] = frame.ser;
  line["res"] = frame.res;
  line["flags"] = frame.flags;
  line["record"] = record;
  WriteLine(line);
}

void WireLog::Event(uint64_t connection, const char* event, const Json::Value& details) {
  if (!open_) return;
  // Details that are not an object, such as null, give way to an empty one; a "connection" or
  // "event" key inside them is overwritten below.
  Json::Value line = details.isObject() ? details : Json::Value(Json::objectValue);
  line["connection"] = Json::UInt64(connection);
  line["event"] = event;
  WriteLine(line);
}

void WireLog::WriteLine(const Json::Value& line) {
  // A writer per thread: formatting takes no lock.
  thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    // No indentation means no line breaks inside the value, which keeps one object to a line.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream text;
  writer->write(line, &text);
  text << '\n';
  const std::string bytes = text.str();
  std::lock_guard<std::mutex> hold(write_lock_);
  std::fwrite(bytes.data(), 1, bytes.size(), file_);
  std::fflush(file_);
}

Json::Value PropertyJson(const xbiz::Property& p) {
  Json::Value object(Json::objectValue);
  for (const auto& entry : p.props()) object[std::to_string(entry.first)] = entry.second;
  return object;
}

Json::Value PropertyListJson(const xbiz::PropertyList& list) {
  Json::Value array(Json::arrayValue);
  for (const xbiz::Property& p : list) array.append(PropertyJson(p));
  return array;
}

}  // namespace link_server
