/*
 * Chooses the RSA key for the link server, keeps the newest announced key in a store, and encrypts
 * with a chosen modulus. An announced key goes through UpdateServerKey to SetKey and Save;
 * SelectServerKey reads the store back through Load and weighs that key against the enter or
 * built-in one. Public methods call one another with the lock held, so it must stay one a thread
 * can take again. RsaEncrypt stands apart and uses no shared state.
 */
#include "biz_chatroom/core/rsa_config.h"

#include <zlib.h>

#include "base/crypto/encrypt.h"
#include "base/crypto/hex.h"
#include "base/lazy_singleton.h"
#include "base/log/log.h"
#include "base/marshal/pack.h"
#include "base/platform/platform.h"
#include "biz_chatroom/core/rsa_config_db.h"

#if !defined(VEL_RSA_PRODUCTION_MODULUS) || !defined(VEL_RSA_TEST_MODULUS)
#error "the built-in moduli come from cmake/settings.cmake"
#endif

namespace xbiz {

namespace {

const char kDatabaseFile[] = "room_test_config.db";
// Kept beside a store that cannot be opened any more, so that its content
// is not lost when a fresh store replaces it.
const char kUnreadableSuffix[] = ".unreadable";
const char kTestMarkerFile[] = "vel_conf/test_flag.dll";
const char kProductionModulus[] = VEL_RSA_PRODUCTION_MODULUS;
const char kTestModulus[] = VEL_RSA_TEST_MODULUS;
const unsigned char kPublicExponent[] = {0x01, 0x00, 0x01};  // 65537

}  // namespace

RSAConfig* RSAConfig::GetInstance() { return xbase::LazySingleton<RSAConfig>::Get(); }

void RSAConfig::SetFolders(const std::string& data_directory,
                           const std::string& module_directory) {
  xbase::AutoLock hold(lock_);
  data_directory_ = data_directory;
  module_directory_ = module_directory;
  // The marker is looked up again beside the new module folder.
  test_marker_ = -1;
}

std::string RSAConfig::DatabasePath() const {
  xbase::AutoLock hold(lock_);
  return data_directory_.empty() ? std::string() : data_directory_ + kDatabaseFile;
}

// Module "c0ff" with version 7 gives the CRC of the text "c0ff7". The value is stored beside the
// key, so changing how the text is built would make existing rows invalid.
uint32_t RSAConfig::CheckValue(const std::string& module, int32_t version) {
  std::string text = module + std::to_string(version);
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

bool RSAConfig::IsValidLocked() const {
  return !module_.empty() && crc_ == CheckValue(module_, version_);
}

bool RSAConfig::Validate() {
  xbase::AutoLock hold(lock_);
  if (IsValidLocked()) return true;
  XLOG(xbase::kLogError, "Invalid Module");
  return false;
}

bool RSAConfig::Load() {
  xbase::AutoLock hold(lock_);
  std::string path = DatabasePath();
  if (path.empty() || !xbase::platform::FileExists(path)) return false;
  RSAConfDB* db = RSAConfDB::GetInstance();
  // If the open fails, the fields stay as they were, and the result then speaks for the key
  // already held.
  if (db->Open(path)) db->Select(*this);
  return Validate();
}

bool RSAConfig::Save() {
  xbase::AutoLock hold(lock_);
  if (!Validate()) return false;
  RSAConfDB* db = RSAConfDB::GetInstance();
  if (!db->IsOpen()) {
    std::string path = DatabasePath();
    if (path.empty()) {
      XLOG(xbase::kLogError, "No data folder for the RSA store");
      return false;
    }
    // The file check tells a store that exists but won't open from one that could not be created;
    // only the first is renamed, after which the same path is free for a new store.
    if (!db->Open(path) && xbase::platform::FileExists(path)) {
      // Damaged, or written under another key: set it aside and start anew.
      std::string aside = path + kUnreadableSuffix;
      if (xbase::platform::FileRename(path, aside)) db->Open(path);
    }
  }
  return db->Replace(*this);
}

std::string RSAConfig::DefaultModule() {
  xbase::AutoLock hold(lock_);
  if (from_enter_) return enter_module_;
  return TestMarkerPresent() ? kTestModulus : kProductionModulus;
}

bool RSAConfig::TestMarkerPresent() {
  // The answer is cached, so a marker file added or removed later goes unnoticed until SetFolders
  // resets it. The caller holds the lock.
  if (test_marker_ < 0) {
    // Without a known module folder there is no marker (a relative path
    // would depend on the current directory).
    test_marker_ = !module_directory_.empty() &&
                   xbase::platform::FileExists(module_directory_ + kTestMarkerFile);
  }
  return test_marker_ == 1;
}

void RSAConfig::SetEnterKey(const std::string& module, int32_t version) {
  xbase::AutoLock hold(lock_);
  enter_module_ = module;
  enter_version_ = version;
  from_enter_ = true;
}

void RSAConfig::SetKey(const std::string& module, int32_t version, uint32_t crc) {
  xbase::AutoLock hold(lock_);
  module_ = module;
  version_ = version;
  crc_ = crc;
}

std::string RSAConfig::module() const {
  xbase::AutoLock hold(lock_);
  return module_;
}

int32_t RSAConfig::version() const {
  xbase::AutoLock hold(lock_);
  return version_;
}

uint32_t RSAConfig::crc() const {
  xbase::AutoLock hold(lock_);
  return crc_;
}

void RSAConfig::SelectServerKey(std::string* module, int32_t* version) {
  xbase::AutoLock hold(lock_);
  // Load logs an invalid stored row; a missing store is the quiet case.
  Load();
  // Checked apart from Load's result: without a store file Load returns false, yet a key announced
  // earlier may still be held in memory and valid.
  bool valid = IsValidLocked();
  int32_t base_version = from_enter_ ? enter_version_ : kBuiltInVersion;
  // A tie goes to the default key: stored version 3 beats the built-in version 0 and an enter key
  // of version 2, but loses to an enter key of version 3.
  if (valid && version_ > base_version) {
    *module = module_;
    *version = version_;
    return;
  }
  *module = DefaultModule();
  *version = base_version;
}

void RSAConfig::UpdateServerKey(const std::string& hex_module, int32_t version) {
  if (hex_module.empty()) {
    XLOG(xbase::kLogError, "Empty Hex Module");
    return;
  }
  xbase::AutoLock hold(lock_);
  // The key must be set first, with a matching check value, because Save writes the held fields
  // and refuses them when they are not valid.
  SetKey(hex_module, version, CheckValue(hex_module, version));
  if (!Save()) XLOG(xbase::kLogError, "Save RSA Config Failed");
}

void SelectServerKey(std::string* module, int32_t* version) {
  RSAConfig::GetInstance()->SelectServerKey(module, version);
}

void UpdateServerKey(const std::string& hex_module, int32_t version) {
  RSAConfig::GetInstance()->UpdateServerKey(hex_module, version);
}

bool RsaEncrypt(const std::string& hex_module, const std::string& plain, std::string* cipher) {
  cipher->clear();
  if (plain.empty()) return true;
  std::string modulus = xbase::FromHex(hex_module);
  if (modulus.empty()) return false;
  xbase::Buffer buffer;
  xbase::Pack blob(buffer);
  blob.push_string32(modulus);
  blob.push_string32(kPublicExponent, sizeof(kPublicExponent));
  xbase::RefPtr<xbase::Encrypt_Impl> rsa = new xbase::Encrypt_Impl();
  if (!rsa->SetMethod(xbase::kEncryptRsa) ||
      !rsa->SetEncryptKey(std::string(blob.data(), blob.size())) ||
      !rsa->SetPaddingMode(xbase::kRsaPkcs1Padding))
    return false;
  // With a 128-byte modulus a piece holds 117 bytes, so 200 bytes of input go as 117 and 83 and
  // give 256 bytes of output.
  return rsa->Encrypt(plain.data(), plain.size(), cipher);
}

}  // namespace xbiz
