/*
 * Asks Windows for network addresses, disk serials, WMI texts and monitor sizes. The public
 * functions walk numbered or listed devices, open each one, hand the handle to a helper that sends
 * one kind of request, and close it before moving on. The disk helpers leave byte layouts to the
 * shared rules where an IDENTIFY block is involved, and SerialLooksReal decides whether the search
 * goes on. A failed open or request counts as no answer, so the walk continues or the result is
 * empty. No state is kept between calls; COM and Windows sockets are started and ended within the
 * call that needs them.
 */
#include "device/windows_facts.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/text/utf.h"
#include "device/pc_info.h"
#include "device/windows_fact_rules.h"

namespace xbase {
namespace device {
namespace windows {

namespace {

const wchar_t kNetworkCardsKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\";
// The network driver's query of one object identifier (ntddndis.h).
constexpr DWORD kIoctlNdisQueryGlobalStats = 0x00170002;
constexpr DWORD kOid8023PermanentAddress = 0x01010101;
constexpr DWORD kMaxRegistryText = 1024;
// Drives and SCSI ports asked for a serial, and the targets per port.
constexpr int kMaxDrives = 16;
constexpr int kMaxScsiPorts = 16;
constexpr int kTargetsPerPort = 2;
// The ATA drive/head register: always-one bits, and the second device's bit.
constexpr BYTE kDriveHeadBase = 0xA0;
constexpr BYTE kDriveHeadSecond = 0x10;
// The SCSI miniport's IDENTIFY pass-through (ntddscsi.h of the driver kit).
constexpr ULONG kIoctlScsiMiniportIdentify = 0x001B0501;
const char kScsiDiskSignature[8] = {'S', 'C', 'S', 'I', 'D', 'I', 'S', 'K'};
constexpr ULONG kMiniportTimeoutSeconds = 2;
constexpr DWORD kDescriptorBytes = 4096;
constexpr DWORD kMediaSerialBytes = 1024;
// Growths of the adapter list's buffer before giving up.
constexpr int kAdapterListAttempts = 4;

std::string RegistryText(HKEY key, const wchar_t* name) {
  wchar_t buffer[kMaxRegistryText] = {};
  // One character is held back from the size, so the zeroed buffer stays terminated even when the
  // stored value has no terminator. A value longer than 1023 characters makes the query fail and
  // gives an empty text.
  DWORD size = sizeof(buffer) - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return "";
  }
  return WideToUtf8(buffer);
}

// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters lie outside A to Z and pass
// through whole.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Opens the network driver under the given name and asks it for the permanent address.
// NetworkCardMac passes a registry service name, while AdapterListMac passes this function as the
// callback that receives the adapter name.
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
  // A shorter answer would leave zeros in the address that look like real bytes, so exactly six
  // are required.
  if (!ok || got != kMacBytes) return "";
  return FormatMac(address);
}

// The caller owns the handle and must compare it with INVALID_HANDLE_VALUE, not null. Sharing both
// read and write is needed because the system itself usually has the disk open for writing.
HANDLE OpenDrive(int drive, DWORD access) {
  std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(drive);
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// The serial from the drive-data IDENTIFY of an open drive; "" when the
// SMART version reports no IDE device there or a request fails.
std::string SmartSerialOf(HANDLE disk, int drive) {
  GETVERSIONINPARAMS version = {};
  DWORD got = 0;
  if (!DeviceIoControl(disk, SMART_GET_VERSION, nullptr, 0, &version, sizeof(version), &got,
                       nullptr)) {
    return "";
  }
  // The map decides between the ATA and ATAPI command before anything is sent to the drive.
  const uint8_t command = IdentifyCommandFor(version.bIDEDeviceMap, drive);
  if (command == 0) return "";
  SENDCMDINPARAMS in = {};
  in.cBufferSize = IDENTIFY_BUFFER_SIZE;
  in.irDriveRegs.bSectorCountReg = 1;
  in.irDriveRegs.bSectorNumberReg = 1;
  in.irDriveRegs.bDriveHeadReg =
      static_cast<BYTE>(kDriveHeadBase | ((drive & 1) ? kDriveHeadSecond : 0));
  in.irDriveRegs.bCommandReg = command;
  in.bDriveNumber = static_cast<BYTE>(drive);
  // bBuffer is declared as a one-byte placeholder at the end of the structure, so the room is its
  // offset plus the 512 data bytes, 528 in all.
  std::vector<unsigned char> out(offsetof(SENDCMDOUTPARAMS, bBuffer) + IDENTIFY_BUFFER_SIZE);
  // The input ends where bBuffer starts, because IDENTIFY sends no data to the drive.
  if (!DeviceIoControl(disk, SMART_RCV_DRIVE_DATA, &in, offsetof(SENDCMDINPARAMS, bBuffer),
                       out.data(), static_cast<DWORD>(out.size()), &got, nullptr) ||
      got <= offsetof(SENDCMDOUTPARAMS, bBuffer)) {
    return "";
  }
  // Only the bytes the driver returned are passed on. If fewer than 40 arrived,
  // SerialFromIdentifyData gives an empty text instead of reading the unfilled rest.
  return SerialFromIdentifyData(out.data() + offsetof(SENDCMDOUTPARAMS, bBuffer),
                                got - offsetof(SENDCMDOUTPARAMS, bBuffer));
}

// The serial from the miniport's IDENTIFY of one target of an open port.
std::string MiniportSerialOf(HANDLE port, int target) {
  // One buffer serves both directions. The control header comes first; after it lie the input
  // parameters on the way in and the output parameters on the way out, with the IDENTIFY block at
  // the output's bBuffer.
  const size_t command_offset = sizeof(SRB_IO_CONTROL);
  const size_t identify_offset = command_offset + offsetof(SENDCMDOUTPARAMS, bBuffer);
  std::vector<unsigned char> buffer(identify_offset + IDENTIFY_BUFFER_SIZE);
  auto* header = reinterpret_cast<SRB_IO_CONTROL*>(buffer.data());
  header->HeaderLength = sizeof(SRB_IO_CONTROL);
  // The signature is eight characters without a terminator, so it is copied by size and not as a
  // string.
  std::memcpy(header->Signature, kScsiDiskSignature, sizeof(kScsiDiskSignature));
  header->Timeout = kMiniportTimeoutSeconds;
  header->ControlCode = kIoctlScsiMiniportIdentify;
  // Length counts what follows the header, not the whole buffer: 16 bytes before bBuffer plus 512
  // of data make 528.
  header->Length = static_cast<ULONG>(buffer.size() - command_offset);
  auto* in = reinterpret_cast<SENDCMDINPARAMS*>(buffer.data() + command_offset);
  in->cBufferSize = IDENTIFY_BUFFER_SIZE;
  in->irDriveRegs.bCommandReg = kAtaIdentify;
  in->bDriveNumber = static_cast<BYTE>(target);
  // The returned count includes the control header, so it must pass identify_offset before there
  // is any IDENTIFY data.
  DWORD got = 0;
  if (!DeviceIoControl(port, IOCTL_SCSI_MINIPORT, buffer.data(), static_cast<DWORD>(buffer.size()),
                       buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ||
      got <= identify_offset) {
    return "";
  }
  return SerialFromIdentifyData(buffer.data() + identify_offset, got - identify_offset);
}

// The storage descriptor of an open drive; empty when it cannot be read.
std::vector<char> DiskDescriptor(HANDLE disk) {
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  std::vector<char> buffer(kDescriptorBytes);
  DWORD got = 0;
  BOOL ok = DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                            buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
  // The fixed part must have arrived whole, since callers read its offset fields without a further
  // check.
  if (!ok || got < sizeof(STORAGE_DEVICE_DESCRIPTOR)) return {};
  // Cutting the buffer to the returned size lets DescriptorText use the vector's size as its
  // bound.
  buffer.resize(got);
  return buffer;
}

// A text at an offset of the descriptor (0: absent).
std::string DescriptorText(const std::vector<char>& descriptor, DWORD offset) {
  // The offset comes from the driver, so it is checked against the data received. A value such as
  // 0xFFFFFFFF fails the same test.
  if (offset == 0 || offset >= descriptor.size()) return "";
  std::string text;
  // The loop also stops at the end of the data, so a text without a terminator is not read past
  // the buffer.
  for (size_t i = offset; i < descriptor.size() && descriptor[i] != '\0'; ++i)
    text.push_back(descriptor[i]);
  return text;
}

// The storage descriptor's serial, else the media serial number, of an
// open drive; each only when it passes SerialLooksReal.
std::string StorageSerialOf(HANDLE disk) {
  std::vector<char> descriptor = DiskDescriptor(disk);
  if (!descriptor.empty()) {
    auto* header = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data());
    std::string serial = DescriptorText(descriptor, header->SerialNumberOffset);
    // A serial that is present but fails the check does not end the search; the media serial
    // number is still asked for.
    if (SerialLooksReal(serial)) return serial;
  }
  std::vector<unsigned char> media(kMediaSerialBytes);
  DWORD got = 0;
  const size_t text_offset = offsetof(STORAGE_MEDIA_SERIAL_NUMBER_DATA, SerialNumber);
  if (!DeviceIoControl(disk, IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER, nullptr, 0, media.data(),
                       static_cast<DWORD>(media.size()), &got, nullptr) ||
      got <= text_offset) {
    return "";
  }
  auto* data = reinterpret_cast<const STORAGE_MEDIA_SERIAL_NUMBER_DATA*>(media.data());
  // The length the driver states is capped by the bytes that came back: a stated 40 with 20
  // received reads 20.
  size_t length = std::min<size_t>(data->SerialNumberLength, got - text_offset);
  std::string serial;
  for (size_t i = 0; i < length && media[text_offset + i] != 0; ++i)
    serial.push_back(static_cast<char>(media[text_offset + i]));
  return SerialLooksReal(serial) ? serial : "";
}

// The IPv4 address text of the host name's first IPv4 address, or "".
// Needs Windows sockets started.
std::string FirstHostAddress() {
  // The last byte is kept out of the call, so the name is terminated even if it fills the space.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return "";
  std::string text;
  if (found->ai_addr != nullptr && found->ai_addrlen >= sizeof(sockaddr_in)) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const auto* b = reinterpret_cast<const unsigned char*>(&address->sin_addr);
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    text = buffer;
  }
  // The list belongs to this function, and the address points into it, so it is freed after the
  // text is built.
  freeaddrinfo(found);
  return text;
}

// The adapter list, its buffer grown while the system asks for more.
std::vector<AdapterEntry> Adapters() {
  ULONG size = sizeof(IP_ADAPTER_INFO) * 8;
  std::vector<unsigned char> buffer;
  // Starting with the overflow result lets the loop make its first attempt.
  DWORD result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < kAdapterListAttempts && result == ERROR_BUFFER_OVERFLOW;
       ++attempt) {
    // On overflow the call writes the size it needs into `size`, which the next attempt allocates.
    // More than one retry can be needed because adapters may appear between two calls.
    buffer.assign(size, 0);
    result = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
  }
  std::vector<AdapterEntry> adapters;
  // A system without adapters also ends here, as the call then reports an error and not an empty
  // list.
  if (result != ERROR_SUCCESS) return adapters;
  // The Next pointers lead into `buffer`, so it must live and stay unmoved until the walk is over.
  for (auto* info = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); info != nullptr;
       info = info->Next) {
    AdapterEntry entry;
    entry.type = info->Type;
    entry.first_ip = info->IpAddressList.IpAddress.String;
    entry.name = info->AdapterName;
    // The hardware address is binary and may hold zero bytes, so it is copied by length, capped at
    // the size of the array.
    size_t length = std::min<size_t>(info->AddressLength, sizeof(info->Address));
    entry.current_address.assign(reinterpret_cast<const char*>(info->Address), length);
    adapters.push_back(entry);
  }
  return adapters;
}

// COM for the calling thread, undone on destruction when this made it.
class ComScope {
 public:
  ComScope() {
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Success includes the case where COM was already started on this thread in the same mode.
    // That call also counts and must be matched by CoUninitialize.
    owned_ = SUCCEEDED(result);
    // With RPC_E_CHANGED_MODE the thread already runs COM in another mode. It can be used, but
    // this call took no reference, so the destructor must not give one back.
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

// Accepts null and clears the pointer, so a function can release everything at one exit however
// far it got.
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
  // The index advances on each `continue`, so a skipped or unreadable card cannot stall the loop.
  // The walk ends at the first address found or when the enumeration fails.
  for (DWORD index = 0; found.empty(); ++index) {
    wchar_t name[256];
    // Set again in each round because RegEnumKeyExW replaces it with the length of the name it
    // returned.
    DWORD length = sizeof(name) / sizeof(name[0]);
    if (RegEnumKeyExW(cards, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    HKEY card = nullptr;
    if (RegOpenKeyExW(cards, name, 0, KEY_READ, &card) != ERROR_SUCCESS) continue;
    // Lowered because the search below is case-sensitive: "Virtual" in a description must match as
    // well.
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

std::string AdapterListMac() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "";
  // The host name lookup needs sockets started, so it stays between WSAStartup and WSACleanup.
  // Without a host address the adapter list is not requested, and the rule returns an empty text.
  std::string host = FirstHostAddress();
  std::vector<AdapterEntry> adapters = host.empty() ? std::vector<AdapterEntry>() : Adapters();
  WSACleanup();
  // The three-argument overload picks the adapter. If CardAddress cannot open the driver, the
  // current address from the list is used.
  return windows::AdapterListMac(adapters, host, &CardAddress);
}

std::string SmartIdentifySerial() {
  for (int drive = 0; drive < kMaxDrives; ++drive) {
    HANDLE disk = OpenDrive(drive, GENERIC_READ | GENERIC_WRITE);
    // A drive number that cannot be opened is skipped and does not end the loop, since numbers can
    // have gaps.
    if (disk == INVALID_HANDLE_VALUE) continue;
    std::string serial = SmartSerialOf(disk, drive);
    // Closed before the serial is judged, so the early return cannot leak the handle.
    CloseHandle(disk);
    if (SerialLooksReal(serial)) return serial;
  }
  return "";
}

std::string ScsiMiniportSerial() {
  for (int number = 0; number < kMaxScsiPorts; ++number) {
    std::wstring path = L"\\\\.\\Scsi" + std::to_wstring(number) + L":";
    HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (port == INVALID_HANDLE_VALUE) continue;
    std::string serial;
    // Stops at the first target with a usable serial. After the last target `serial` may still
    // hold a rejected text, which is why it is checked again once the port is closed.
    for (int target = 0; target < kTargetsPerPort && !SerialLooksReal(serial); ++target)
      serial = MiniportSerialOf(port, target);
    CloseHandle(port);
    if (SerialLooksReal(serial)) return serial;
  }
  return "";
}

std::string StorageSerial() {
  for (int drive = 0; drive < kMaxDrives; ++drive) {
    // Access 0 opens the drive for queries only, which works without the rights that reading or
    // writing it needs.
    HANDLE disk = OpenDrive(drive, 0);
    if (disk == INVALID_HANDLE_VALUE) continue;
    std::string serial = StorageSerialOf(disk);
    CloseHandle(disk);
    // Testing for empty is enough, as StorageSerialOf has already dropped serials that fail the
    // check.
    if (!serial.empty()) return serial;
  }
  return "";
}

std::string DiskIdentification() {
  HANDLE disk = OpenDrive(0, 0);
  if (disk == INVALID_HANDLE_VALUE) return "";
  std::vector<char> descriptor = DiskDescriptor(disk);
  CloseHandle(disk);
  if (descriptor.empty()) return "";
  auto* header = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data());
  // The space is added even when a part is absent, so a disk without a vendor gives a text that
  // starts with a space.
  return DescriptorText(descriptor, header->VendorIdOffset) + " " +
         DescriptorText(descriptor, header->ProductIdOffset);
}

bool MonitorSize(int x, int y, int* width, int* height) {
  POINT point = {x, y};
  // A point outside the monitors gives null and so false, not the nearest monitor.
  HMONITOR monitor = MonitorFromPoint(point, MONITOR_DEFAULTTONULL);
  if (monitor == nullptr) return false;
  MONITORINFO info = {};
  // GetMonitorInfoW fails unless the structure states its own size.
  info.cbSize = sizeof(info);
  // The outputs are written only after this succeeds. The size is a difference of edges because a
  // monitor left of the primary one has negative coordinates: -1920 to 0 is 1920 wide.
  if (!GetMonitorInfoW(monitor, &info)) return false;
  *width = info.rcMonitor.right - info.rcMonitor.left;
  *height = info.rcMonitor.bottom - info.rcMonitor.top;
  return true;
}

std::string WmiText(const wchar_t* query, const wchar_t* property) {
  // Lives until the function returns, so COM is ended after the interfaces below are released.
  ComScope com;
  if (!com.usable()) return "";
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IEnumWbemClassObject* rows = nullptr;
  std::string text;
  BSTR space = SysAllocString(L"ROOT\\CIMV2");
  BSTR language = SysAllocString(L"WQL");
  BSTR statement = SysAllocString(query);
  // Each step needs the pointer from the one before, and the chain stops at the first failure,
  // leaving later pointers null. The proxy blanket must be set before the query so that WMI may
  // act under the caller's identity.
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
    // Rows are read until one gives a non-empty string. Values of another type, such as a number
    // or null, are passed over.
    while (text.empty()) {
      IWbemClassObject* row = nullptr;
      ULONG count = 0;
      // The end of the rows is reported with a success code and a count of 0, so both are tested.
      // The query returns at once, so this call does the waiting.
      if (FAILED(rows->Next(WBEM_INFINITE, 1, &row, &count)) || count == 0) break;
      VARIANT value;
      VariantInit(&value);
      if (SUCCEEDED(row->Get(property, 0, &value, nullptr, nullptr)) && value.vt == VT_BSTR &&
          value.bstrVal != nullptr) {
        text = WideToUtf8(value.bstrVal);
      }
      // Frees the string inside the value, which has been converted to `text` by now.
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
