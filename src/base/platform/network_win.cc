#include "base/platform/network.h"

#include <windows.h>

namespace xbase {
namespace platform {

namespace {

using IsNetworkAliveFunction = BOOL(WINAPI*)(LPDWORD);

}  // namespace

bool NetworkAlive(bool loopback_counts) {
  // Loopback-only rooms need no adapter at all.
  if (loopback_counts) return true;
  // The network-sensing library is loaded on use: not every toolchain
  // ships its import library, and the DLL imports stay minimal.
  HMODULE sensing = LoadLibraryW(L"sensapi.dll");
  if (sensing == nullptr) return true;  // No way to tell: do not block a retry.
  auto query = reinterpret_cast<IsNetworkAliveFunction>(
      reinterpret_cast<void*>(GetProcAddress(sensing, "IsNetworkAlive")));
  bool alive = true;
  if (query != nullptr) {
    DWORD flags = 0;
    SetLastError(0);
    BOOL result = query(&flags);
    alive = result != FALSE && GetLastError() == 0;
  }
  FreeLibrary(sensing);
  return alive;
}

}  // namespace platform
}  // namespace xbase
