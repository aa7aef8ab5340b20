#include "device/guid.h"

namespace xbase {
namespace device {

bool CreateGuid(Guid* guid) { return internal::RandomGuid(guid); }

}  // namespace device
}  // namespace xbase
