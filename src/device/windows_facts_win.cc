#include "device/windows_facts.h"

#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>
#include <winioctl.h>

#include <cstdio>
#include <vector>

#include "base/text/utf.h"

namespace xbase {
namespace device {
namespace windows {

namespace {

const wchar_t kNetworkCardsKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\";
// The network driver's query of one object identifier (ntddndis.h).
constexpr DWORD kIoctlNdisQueryGlobalStats = 0x00170002;
constexpr DWORD kOid8023PermanentAddress = 0x01010101;
constexpr size_t kMacBytes = 6;
constexpr DWORD kMaxRegistryText = 1024;

std::string RegistryText(HKEY key, const wchar_t* name) {
  wchar_t buffer[kMaxRegistryText] = {};
  DWORD size = sizeof(buffer) - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return "";
  }
  return WideToUtf8(buffer);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string CardAddress(const std::string& service) {
  std::wstring device = L"\\\\.\\" + Utf8ToWide(service);
  HANDLE card = CreateFileW(device.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (card == INVALID_HANDLE_VALUE) return "";
  DWORD oid = kOid8023PermanentAddress;
  unsigned char address[kMacBytes] = {};
  DWORD got = 0;
  BOOL ok = DeviceIoControl(card, kIoctlNdisQueryGlobalStats, &oid, sizeof(oid), address,
                            sizeof(address), &got, nullptr);
  CloseHandle(card);
  if (!ok || got != kMacBytes) return "";
  char text[18];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  return text;
}

// The first disk's storage descriptor; empty when it cannot be read.
std::vector<char> DiskDescriptor() {
  HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive0", 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) return {};
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  std::vector<char> buffer(4096);
  DWORD got = 0;
  BOOL ok = DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                            buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
  CloseHandle(disk);
  if (!ok || got < sizeof(STORAGE_DEVICE_DESCRIPTOR)) return {};
  buffer.resize(got);
  return buffer;
}

// A text at an offset of the descriptor (0: absent).
std::string DescriptorText(const std::vector<char>& descriptor, DWORD offset) {
  if (offset == 0 || offset >= descriptor.size()) return "";
  std::string text;
  for (size_t i = offset; i < descriptor.size() && descriptor[i] != '\0'; ++i)
    text.push_back(descriptor[i]);
  return text;
}

// COM for the calling thread, undone on destruction when this made it.
class ComScope {
 public:
  ComScope() {
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    owned_ = SUCCEEDED(result);
    usable_ = owned_ || result == RPC_E_CHANGED_MODE;
    if (usable_) {
      // Refused when the process already chose its security: that choice holds.
      CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    }
  }
  ~ComScope() {
    if (owned_) CoUninitialize();
  }
  bool usable() const { return usable_; }

 private:
  bool owned_ = false;
  bool usable_ = false;
};

template <typename T>
void Release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

}  // namespace

std::string NetworkCardMac() {
  HKEY cards = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNetworkCardsKey, 0, KEY_READ, &cards) != ERROR_SUCCESS)
    return "";
  std::string found;
  for (DWORD index = 0; found.empty(); ++index) {
    wchar_t name[256];
    DWORD length = sizeof(name) / sizeof(name[0]);
    if (RegEnumKeyExW(cards, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    HKEY card = nullptr;
    if (RegOpenKeyExW(cards, name, 0, KEY_READ, &card) != ERROR_SUCCESS) continue;
    std::string description = Lower(RegistryText(card, L"Description"));
    std::string service = RegistryText(card, L"ServiceName");
    RegCloseKey(card);
    if (description.find("virtual") != std::string::npos ||
        description.find("1394") != std::string::npos || service.empty()) {
      continue;
    }
    found = CardAddress(service);
  }
  RegCloseKey(cards);
  return found;
}

std::string DiskSerial() {
  std::vector<char> descriptor = DiskDescriptor();
  if (descriptor.empty()) return "";
  auto* header = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data());
  return DescriptorText(descriptor, header->SerialNumberOffset);
}

std::string DiskIdentification() {
  std::vector<char> descriptor = DiskDescriptor();
  if (descriptor.empty()) return "";
  auto* header = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data());
  return DescriptorText(descriptor, header->VendorIdOffset) + " " +
         DescriptorText(descriptor, header->ProductIdOffset);
}

std::string WmiText(const wchar_t* query, const wchar_t* property) {
  ComScope com;
  if (!com.usable()) return "";
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IEnumWbemClassObject* rows = nullptr;
  std::string text;
  BSTR space = SysAllocString(L"ROOT\\CIMV2");
  BSTR language = SysAllocString(L"WQL");
  BSTR statement = SysAllocString(query);
  if (SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IWbemLocator, reinterpret_cast<void**>(&locator))) &&
      SUCCEEDED(locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                       &services)) &&
      SUCCEEDED(CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                  RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                  EOAC_NONE)) &&
      SUCCEEDED(services->ExecQuery(language, statement,
                                    WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                    &rows))) {
    while (text.empty()) {
      IWbemClassObject* row = nullptr;
      ULONG count = 0;
      if (FAILED(rows->Next(WBEM_INFINITE, 1, &row, &count)) || count == 0) break;
      VARIANT value;
      VariantInit(&value);
      if (SUCCEEDED(row->Get(property, 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR &&
          value.bstrVal != nullptr) {
        text = WideToUtf8(value.bstrVal);
      }
      VariantClear(&value);
      row->Release();
    }
  }
  Release(rows);
  Release(services);
  Release(locator);
  SysFreeString(statement);
  SysFreeString(language);
  SysFreeString(space);
  return text;
}

}  // namespace windows
}  // namespace device
}  // namespace xbase
