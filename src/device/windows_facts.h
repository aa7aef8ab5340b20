#ifndef DEVICE_WINDOWS_FACTS_H_
#define DEVICE_WINDOWS_FACTS_H_

#include <string>

// Hardware facts from Windows' own sources: the registry, the network and
// disk drivers, WMI and the display. Each is empty when its source is
// missing or refuses (as many do under Wine or without administrator
// rights). Built on Windows only.
namespace xbase {
namespace device {
namespace windows {

// The permanent address of the first physical network card the registry
// lists, as "%02X:%02X:%02X:%02X:%02X:%02X", or "" (before the MAC filter).
std::string NetworkCardMac();
// The address of the Ethernet adapter that carries the host name's first
// IPv4 address, from the adapter list (before the MAC filter).
std::string AdapterListMac();

// Raw disk serials (untrimmed, unfiltered), each the first that passes
// SerialLooksReal, or "". By SMART: the drive-data IDENTIFY of drives 0
// to 15 (read and write access).
std::string SmartIdentifySerial();
// By the SCSI miniport's IDENTIFY pass-through on ports 0 to 15.
std::string ScsiMiniportSerial();
// By the storage property query, then the media serial number query, of
// drives 0 to 15 (no special access rights).
std::string StorageSerial();

// The first disk's "vendor product" text, as the disk reports it.
std::string DiskIdentification();
// The first value of `property` in the rows of a WMI query on root\cimv2.
std::string WmiText(const wchar_t* query, const wchar_t* property);
// The size in pixels of the monitor that holds the screen point (x, y).
bool MonitorSize(int x, int y, int* width, int* height);

}  // namespace windows
}  // namespace device
}  // namespace xbase

#endif  // DEVICE_WINDOWS_FACTS_H_
