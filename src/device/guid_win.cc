/*
 * Asks COM for a new GUID and copies its fields, falling back to the library's random generator
 * when CoCreateGuid fails.
 */
#include "device/guid.h"

#include <objbase.h>

namespace xbase {
namespace device {

bool CreateGuid(Guid* guid) {
  GUID made;
  if (FAILED(CoCreateGuid(&made))) return internal::RandomGuid(guid);
  guid->data1 = made.Data1;
  guid->data2 = made.Data2;
  guid->data3 = made.Data3;
  for (int i = 0; i < 8; ++i) guid->data4[i] = made.Data4[i];
  return true;
}

}  // namespace device
}  // namespace xbase
