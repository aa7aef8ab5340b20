/*
 * Keeps the machine's identifier in an enciphered record of a small binary file, creating it on
 * first use. GetUuid locks out other threads, then other processes, decodes the file, and accepts
 * the record when its deciphered text matches the digest stored in front. Otherwise it makes a new
 * GUID text with its digest, enciphers it and rewrites the file along with any other decoded
 * records. EncodeStore and DecodeStore must agree on the offsets below, and EncipherText and
 * DecipherText on the block and tail steps.
 */
#include "device/uuid_store.h"

#include "base/platform/file_system.h"
#include "base/platform/platform.h"
#include "base/platform/system_facts.h"
#include "base/text/path.h"
#include "device/device_crypto.h"
#include "device/guid.h"
#include "device/pc_info.h"

#if !defined(VEL_DEVICE_STORE_KEY) || !defined(VEL_DEVICE_STORE_MAGIC)
#error "the device store settings come from cmake/settings.cmake"
#endif

namespace xbase {
namespace device {

namespace {

static_assert(sizeof(VEL_DEVICE_STORE_KEY) == 33, "the store key is 32 hex digits");
static_assert(sizeof(VEL_DEVICE_STORE_MAGIC) == 9, "the store magic is 8 hex digits");

constexpr uint32_t kFormatWord = 0x003C0000;
// Offsets count from the file's start: magic 0 to 3, format word 4 to 7, digest 8 to 23, count 24
// to 27, then 12-byte entries of key, offset and length.
constexpr size_t kFormatOffset = 4;
constexpr size_t kDigestOffset = 8;
constexpr size_t kDigestSize = 16;
constexpr size_t kCountOffset = 24;
constexpr size_t kEntriesOffset = 28;
constexpr size_t kEntrySize = 12;
constexpr size_t kBlockSize = 16;
constexpr char kStoreFolder[] = "KorvaleWinDev/";
constexpr char kStoreFile[] = "isc.dat";
constexpr char kLockSuffix[] = ".lock";
// Far above any real store; a larger file is not read whole.
constexpr size_t kMaxStoreSize = 16 << 20;

void PutUint32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t GetUint32(const std::string& in, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(in[offset + i]);
  return v;
}

std::string StoreKey() {
  std::string key;
  DecodeHex(VEL_DEVICE_STORE_KEY, &key);
  return key;
}

std::string StoreMagic() {
  std::string magic;
  if (!DecodeHex(VEL_DEVICE_STORE_MAGIC, &magic)) magic.assign(4, '\0');
  return magic;
}

// The tail cipher for the bytes after the last whole block:
// t0^t1, t1^t2, ..., t(n-1)^(t0^t1). One byte is left as it is.
void MixTail(char* t, size_t n) {
  if (n < 2) return;
  // The first result is kept for the last byte because the loop overwrites t[0]. Bytes 1, 2, 4
  // become 3, 6, 7.
  char first = static_cast<char>(t[0] ^ t[1]);
  for (size_t i = 0; i + 1 < n; ++i) t[i] = static_cast<char>(t[i] ^ t[i + 1]);
  t[n - 1] = static_cast<char>(t[n - 1] ^ first);
}

void UnmixTail(char* u, size_t n) {
  if (n < 2) return;
  // Undoes MixTail from the end: 3, 6, 7 gives 7^3=4, then 6^4=2 and 3^2=1. The last byte must
  // come first, while u[0] still holds the mixed value.
  u[n - 1] = static_cast<char>(u[n - 1] ^ u[0]);
  for (size_t i = n - 1; i-- > 0;) u[i] = static_cast<char>(u[i] ^ u[i + 1]);
}

}  // namespace

namespace internal {

std::string EncodeStore(const std::map<uint32_t, std::string>& records) {
  std::string body;
  PutUint32(&body, static_cast<uint32_t>(records.size()));
  // Record offsets count from the file's start, not from body. A single 84-byte record starts at
  // 28 + 12 = 40, and the file is 124 bytes long.
  uint32_t offset = static_cast<uint32_t>(kEntriesOffset + kEntrySize * records.size());
  for (const auto& record : records) {
    PutUint32(&body, record.first);
    PutUint32(&body, offset);
    PutUint32(&body, static_cast<uint32_t>(record.second.size()));
    offset += static_cast<uint32_t>(record.second.size());
  }
  for (const auto& record : records) body += record.second;
  std::string file = StoreMagic();
  PutUint32(&file, kFormatWord);
  file += Md5(body);
  file += body;
  return file;
}

bool DecodeStore(const std::string& file, std::map<uint32_t, std::string>* records) {
  records->clear();
  if (file.size() < kEntriesOffset) return false;
  if (GetUint32(file, kFormatOffset) != kFormatWord) return false;
  if (file.compare(kDigestOffset, kDigestSize, Md5(file.substr(kCountOffset))) != 0) return false;
  // Held in 64 bits so that count * 12 cannot wrap and let a huge count pass the size check.
  uint64_t count = GetUint32(file, kCountOffset);
  if (kEntriesOffset + count * kEntrySize > file.size()) return false;
  for (uint64_t i = 0; i < count; ++i) {
    size_t entry = kEntriesOffset + i * kEntrySize;
    uint64_t offset = GetUint32(file, entry + 4);
    uint64_t length = GetUint32(file, entry + 8);
    // Records already read stay in the map after this failure, so the caller must clear it.
    if (offset + length > file.size()) return false;
    (*records)[GetUint32(file, entry)] = file.substr(offset, length);
  }
  return true;
}

bool EncipherText(const std::string& text, std::string* out) {
  // A 68-character text splits into 64 bytes for AES and a tail of 4; the output keeps the length.
  size_t whole = text.size() / kBlockSize * kBlockSize;
  if (!Aes128Cbc(StoreKey(), text.substr(0, whole), true, out)) return false;
  std::string tail = text.substr(whole);
  MixTail(&tail[0], tail.size());
  *out += tail;
  return true;
}

bool DecipherText(const std::string& data, std::string* out) {
  size_t whole = data.size() / kBlockSize * kBlockSize;
  if (!Aes128Cbc(StoreKey(), data.substr(0, whole), false, out)) return false;
  std::string tail = data.substr(whole);
  UnmixTail(&tail[0], tail.size());
  *out += tail;
  return true;
}

}  // namespace internal

CKVPUuid::CKVPUuid(std::string store_path) : store_path_(std::move(store_path)) {}

CKVPUuid* CKVPUuid::Default() {
  // Never destroyed: a room thread may still read it while the process exits.
  static CKVPUuid* const instance = new CKVPUuid();
  return instance;
}

std::string CKVPUuid::DefaultStorePath() {
  // Joined without a separator, so the directory must end in one.
  return platform::CommonAppDataDirectory() + kStoreFolder + kStoreFile;
}

int32_t CKVPUuid::GetUuid(std::string* out) {
  out->clear();
  AutoLock hold(lock_);
  std::string path = store_path_.empty() ? DefaultStorePath() : store_path_;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0)
    platform::CreatePrivateDirectoryPath(path.substr(0, slash));

  platform::FileLock file_lock;
  // Taken before the read, so that two processes that find no identifier cannot each write their
  // own.
  if (!file_lock.Acquire(path + kLockSuffix)) return kDevInfoAccessDenied;

  std::map<uint32_t, std::string> records;
  std::string file;
  if (platform::ReadFileToString(path, &file, kMaxStoreSize) && !internal::DecodeStore(file, &records)) {
    // A damaged store is dropped; the identifier is made again.
    platform::FileDelete(path);
    records.clear();
  }
  auto it = records.find(kUuidRecordKey);
  // The size test keeps substr and compare within the record: 16 digest bytes, then the enciphered
  // text.
  if (it != records.end() && it->second.size() >= kDigestSize) {
    std::string text;
    if (internal::DecipherText(it->second.substr(kDigestSize), &text) &&
        text.size() == kUuidLength && it->second.compare(0, kDigestSize, Md5(text)) == 0) {
      *out = text;
      return kDevInfoOk;
    }
  }

  Guid guid;
  if (!CreateGuid(&guid)) return kDevInfoFail;
  std::string guid_text = GuidToText(guid);
  std::string text = guid_text + Md5Hex(guid_text);
  std::string enciphered;
  // The 36 GUID characters and 32 digits make 68; a failed Md5Hex leaves 36 and is caught here.
  if (text.size() != kUuidLength || !internal::EncipherText(text, &enciphered))
    return kDevInfoFail;
  records[kUuidRecordKey] = Md5(text) + enciphered;
  // The result is set after the write succeeds, so an identifier that was not stored is never
  // handed out.
  if (!platform::WriteFileAtomically(path, internal::EncodeStore(records)))
    return kDevInfoAccessDenied;
  *out = text;
  return kDevInfoOk;
}

}  // namespace device
}  // namespace xbase
