/*
 * Looks the room up by id and checks its login state when the task runs, not when it is posted, so
 * a logout in between stops the heartbeat.
 */
#include "biz_chatroom/service/link/ping_task.h"

#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/ilink_service.h"
#include "biz_chatroom/core/iservice.h"
#include "biz_chatroom/core/ivel_core.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {

void PingTask::Run() {
  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(room_id_);
  if (!core || core->GetLoginState() != kLoginStateLogined) return;
  IService* service = core->GetService(kServiceIdLink);
  if (service != nullptr) static_cast<ILinkService*>(service)->SendPing();
}

}  // namespace xbiz
