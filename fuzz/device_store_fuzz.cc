// The device identifier store as found on disk: any file contents, read by
// the store's decoder and by GetUuid over a store file in a scratch folder.
// First byte, bit 0: put the right digest (and format word) in, so that the
// entry table and the records are read rather than refused by the digest;
// the rest: the file.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/platform/file_system.h"
#include "device/device_crypto.h"
#include "device/uuid_store.h"
#include "fuzz_support.h"

namespace {

using vel_fuzz::Check;
namespace store = xbase::device::internal;

constexpr size_t kCountOffset = 24;
constexpr size_t kDigestOffset = 8;
constexpr char kFormatWord[] = {0x00, 0x00, 0x3C, 0x00};

std::string WithDigest(std::string file) {
  if (file.size() < kCountOffset) return file;
  file.replace(4, 4, kFormatWord, 4);
  file.replace(kDigestOffset, 16, xbase::device::Md5(file.substr(kCountOffset)));
  return file;
}

// What the decoder reads, the encoder writes back to the same records; a
// record's cipher text deciphers and enciphers back to itself.
void CheckDecoder(const std::string& file) {
  std::map<uint32_t, std::string> records;
  if (!store::DecodeStore(file, &records)) return;
  std::map<uint32_t, std::string> again;
  Check(store::DecodeStore(store::EncodeStore(records), &again), "an encoded store is refused");
  Check(again == records, "a store reads back with other records");
  for (const auto& record : records) {
    std::string text;
    if (!store::DecipherText(record.second, &text)) continue;
    std::string back;
    Check(store::EncipherText(text, &back), "deciphered text does not encipher");
    Check(back == record.second, "the store cipher does not round-trip");
  }
}

// GetUuid hands out a 68-character identifier whatever the file held, and
// the store then keeps exactly that identifier.
void CheckGetUuid(const std::string& file) {
  static const std::string path = vel_fuzz::ScratchFolder() + "/isc.dat";
  Check(xbase::platform::WriteFileAtomically(path, file), "cannot write the store");
  xbase::device::CKVPUuid uuid(path);
  std::string id;
  Check(uuid.GetUuid(&id) == 0, "GetUuid fails on a writable store");
  Check(id.size() == xbase::device::CKVPUuid::kUuidLength, "identifier of the wrong length");
  std::string again;
  Check(uuid.GetUuid(&again) == 0 && again == id, "the store does not keep the identifier");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) file = WithDigest(std::move(file));
  CheckDecoder(file);
  CheckGetUuid(file);
  return 0;
}
