#include "link_server/engine/engine_factory.h"

#include "link_server/engine/memory/memory_room_engine.h"

namespace link_server {

std::unique_ptr<RoomEngine> MakeRoomEngine(const ServerOptions& /*options*/,
                                           std::string* /*error*/) {
  return std::make_unique<MemoryRoomEngine>();
}

}  // namespace link_server
