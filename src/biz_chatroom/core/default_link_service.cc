#include "biz_chatroom/service/link/link_service.h"

namespace xbiz {

// The link service a core makes unless a test replaced the factory.
ILinkService* NewDefaultLinkService() { return new LinkService(); }

}  // namespace xbiz
