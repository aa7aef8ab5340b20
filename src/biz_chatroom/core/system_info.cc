/*
 * Asks the platform and device helpers for machine facts afresh on each call and hands them out as
 * text. GetOsName alone touches shared state; the other getters work on locals and take no lock.
 * GetMacAddress and GetDeviceId drop the helpers' status, while GetFingerprint reports it beside
 * each fact.
 */
#include "biz_chatroom/core/system_info.h"

#include <json/json.h>

#include <cstdio>

#include "base/lazy_singleton.h"
#include "base/platform/system_facts.h"
#include "device/device_crypto.h"
#include "device/guid.h"
#include "device/pc_info.h"
#include "device/tool.h"

namespace xbiz {

namespace {

std::string StatusText(int32_t status) {
  char text[16];
  // The cast shows a negative status as its 32-bit pattern: -1 becomes "FFFFFFFF".
  std::snprintf(text, sizeof(text), "%08X", static_cast<uint32_t>(status));
  return text;
}

Json::Value Fact(const std::string& id, int32_t status) {
  Json::Value fact(Json::objectValue);
  fact["id"] = id;
  fact["code"] = StatusText(status);
  return fact;
}

}  // namespace

SystemInfo* SystemInfo::GetInstance() { return xbase::LazySingleton<SystemInfo>::Get(); }

std::string SystemInfo::GetOsName() {
  std::string name = xbase::platform::OsName();
  // Taken after the query, so the lock covers just the assignment.
  xbase::AutoLock hold(lock_);
  os_name_ = name;
  return name;
}

std::string SystemInfo::NewClientSessionId() {
  xbase::device::Guid guid;
  if (!xbase::device::CreateGuid(&guid)) return "";
  return xbase::device::GuidToHex(guid);
}

std::string SystemInfo::GetMacAddress() {
  std::string mac;
  xbase::device::GetDevInfoMac(mac);
  return mac;
}

std::string SystemInfo::GetDeviceId() {
  std::string id;
  xbase::device::GetDevInfoUUID(id);
  // The empty text decides the fallback, not the returned status.
  if (id.empty()) xbase::device::GetDevInfoMac(id);
  return id;
}

std::string SystemInfo::GetFingerprint() {
  std::string mac, hard_disk, bios, uuid;
  int32_t mac_status = xbase::device::GetDevInfoMac(mac);
  int32_t hard_disk_status = xbase::device::GetDevInfoHardDisk(hard_disk);
  int32_t bios_status = xbase::device::GetDevInfoBIOS(bios);
  int32_t uuid_status = xbase::device::GetDevInfoUUID(uuid);

  Json::Value root(Json::objectValue);
  root["mac"] = Fact(mac, mac_status);
  root["harddisk"] = Fact(hard_disk, hard_disk_status);
  root["bios"] = Fact(bios, bios_status);
  // Only this fact is hashed; the other three go out as read.
  root["uuid"] = Fact(xbase::device::Md5Hex(uuid), uuid_status);
  root["VirtualPC"] = xbase::device::GetVirtualMachineFlags() != 0;

  Json::StreamWriterBuilder builder;
  // No indentation keeps the JSON on one line; members come out sorted by name, whatever the order
  // set above.
  builder["indentation"] = "";
  return Json::writeString(builder, root) + "\n";
}

}  // namespace xbiz
