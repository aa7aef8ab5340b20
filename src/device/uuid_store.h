#ifndef DEVICE_UUID_STORE_H_
#define DEVICE_UUID_STORE_H_

#include <cstdint>
#include <map>
#include <string>

#include "base/synchronization/lock.h"

namespace xbase {
namespace device {

// The persistent device identifier: 68 characters, a GUID text followed by
// the MD5 digits of that text. Kept in a small keyed store,
// "KorvaleWinDev/isc.dat" in the machine-wide application-data folder, that
// every process of the machine shares; a lock file beside the store
// serialises the processes, lock_ the threads of this one.
class CKVPUuid {
 public:
  static constexpr uint32_t kUuidRecordKey = 0x00090001;
  static constexpr size_t kUuidLength = 68;

  // An empty `store_path` means the default store, located at each call
  // (the machine-wide folder may change between calls in tests).
  explicit CKVPUuid(std::string store_path = std::string());
  CKVPUuid(const CKVPUuid&) = delete;
  CKVPUuid& operator=(const CKVPUuid&) = delete;
  virtual ~CKVPUuid() = default;

  // The process-wide instance.
  static CKVPUuid* Default();
  static std::string DefaultStorePath();

  // Reads the identifier, making and storing a new one when the store holds
  // none (or a damaged one). 0 on success; kDevInfoAccessDenied when the
  // store cannot be written, kDevInfoFail when no GUID can be made. `out`
  // is empty on failure.
  int32_t GetUuid(std::string* out);

 private:
  const std::string store_path_;
  Lock lock_;  // Serialises GetUuid calls of this process.
};

namespace internal {

// The store's file form: magic, the format word, the MD5 digest of what
// follows offset 24, the entry table and the records (little-endian).
std::string EncodeStore(const std::map<uint32_t, std::string>& records);
// False for a file with another format word, a digest that does not match,
// or entries that point outside the file.
bool DecodeStore(const std::string& file, std::map<uint32_t, std::string>* records);
// The identifier's cipher: whole 16-byte blocks with AES-128-CBC under the
// store key, a shorter tail with a chain of XORs.
bool EncipherText(const std::string& text, std::string* out);
bool DecipherText(const std::string& data, std::string* out);

}  // namespace internal

}  // namespace device
}  // namespace xbase

#endif  // DEVICE_UUID_STORE_H_
