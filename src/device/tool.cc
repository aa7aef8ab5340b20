/*
 * Caches four device facts for the process, one FactCache for each. The public getters differ just
 * in cache, selector bit and log text; GetCached does the work, making a fresh CKVPCInfo when the
 * cache is empty and keeping its text on success. Each cache has its own lock, held during the
 * query, so threads asking for one fact wait for each other while the other caches stay available.
 */
#include "device/tool.h"

#include <mutex>

#include "base/log/log.h"
#include "device/pc_info.h"

namespace xbase {
namespace device {

namespace {

struct FactCache {
  std::mutex lock;  // Guards text.
  std::string text;
};

FactCache g_mac;
FactCache g_hard_disk;
FactCache g_bios;
FactCache g_uuid;

int32_t GetCached(FactCache& cache, int flag, const char* error_format, std::string& out) {
  std::lock_guard<std::mutex> hold(cache.lock);
  int32_t result = kDevInfoOk;
  if (cache.text.empty()) {
    std::string text;
    CKVPCInfo info;
    result = info.GetDevInfo(text, flag);
    // A failed call stores nothing, so out ends up empty and the next call tries again.
    if (result < 0) {
      XLOG(kLogError, error_format, static_cast<uint32_t>(result));
    } else {
      cache.text = text;
    }
  }
  out = cache.text;
  return result;
}

}  // namespace

int32_t GetDevInfoMac(std::string& out) {
  return GetCached(g_mac, kDevInfoMac, "GetDevInfoMac error %08X", out);
}

int32_t GetDevInfoHardDisk(std::string& out) {
  return GetCached(g_hard_disk, kDevInfoHardDisk, "GetDevInfoHardDisk error %08X", out);
}

int32_t GetDevInfoBIOS(std::string& out) {
  return GetCached(g_bios, kDevInfoBoard, "GetDevInfoBIOS error %08X", out);
}

int32_t GetDevInfoUUID(std::string& out) {
  return GetCached(g_uuid, kDevInfoUuid, "GetDevInfoUUID error %08X", out);
}

void ResetDevInfoCachesForTesting() {
  for (FactCache* cache : {&g_mac, &g_hard_disk, &g_bios, &g_uuid}) {
    std::lock_guard<std::mutex> hold(cache->lock);
    cache->text.clear();
  }
}

}  // namespace device
}  // namespace xbase
