#include "link_server/engine/engine_factory.h"

#include "link_server/engine/memory/memory_room_engine.h"
#include "link_server/engine/sqlite/sqlite_room_engine.h"

namespace link_server {

std::unique_ptr<RoomEngine> MakeRoomEngine(const ServerOptions& options, std::string* error) {
  if (!options.data_dir.empty()) {
    return SqliteRoomEngine::Open(options.data_dir, options.history, error);
  }
  return std::make_unique<MemoryRoomEngine>(options.history);
}

}  // namespace link_server
