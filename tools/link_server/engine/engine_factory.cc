/*
 * Turns the configured engine kind into one asynchronous interface, wrapping the in-process
 * engines and returning the Redis engine as it is.
 */
#include "link_server/engine/engine_factory.h"

#include "link_server/engine/memory/memory_room_engine.h"
#include "link_server/engine/redis/redis_room_engine.h"
#include "link_server/engine/sqlite/sqlite_room_engine.h"

namespace link_server {

std::unique_ptr<AsyncRoomEngine> MakeRoomEngine(const ServerOptions& options,
                                                std::string* error) {
  switch (options.engine) {
    case EngineKind::kSqlite: {
      std::unique_ptr<RoomEngine> sqlite =
          SqliteRoomEngine::Open(options.data_dir, options.history, error);
      // Checked before wrapping, since InlineRoomEngine uses its engine without a null test.
      if (!sqlite) return nullptr;
      return std::make_unique<InlineRoomEngine>(std::move(sqlite));
    }
    case EngineKind::kRedis:
      return RedisRoomEngine::Open(options.redis, options.history, error);
    case EngineKind::kMemory:
      // Leaves the switch for the shared return below, where a kind outside the listed cases would
      // also get the memory engine.
      break;
  }
  return std::make_unique<InlineRoomEngine>(std::make_unique<MemoryRoomEngine>(options.history));
}

}  // namespace link_server
