#ifndef LINK_SERVER_ENGINE_ENGINE_FACTORY_H_
#define LINK_SERVER_ENGINE_ENGINE_FACTORY_H_

#include <memory>
#include <string>

#include "link_server/engine/async_room_engine.h"
#include "link_server/server_options.h"

namespace link_server {

// The room engine the options ask for: the memory engine by default, the
// SQLite engine in --data DIR, the Redis engine with --engine redis.
// Null with *error set when it cannot be opened.
std::unique_ptr<AsyncRoomEngine> MakeRoomEngine(const ServerOptions& options,
                                                std::string* error);

}  // namespace link_server

#endif  // LINK_SERVER_ENGINE_ENGINE_FACTORY_H_
