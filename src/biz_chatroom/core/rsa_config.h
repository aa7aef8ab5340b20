#ifndef BIZ_CHATROOM_CORE_RSA_CONFIG_H_
#define BIZ_CHATROOM_CORE_RSA_CONFIG_H_

#include <cstdint>
#include <string>

#include "base/synchronization/lock.h"

namespace xbiz {

// The link server's RSA public key in force. Three sources compete: the key
// of the enter request, the newest key the server announced (kept in the
// store, RSAConfDB) and the built-in production or test key. Keys are
// lowercase hexadecimal moduli with a signed version; the exponent is
// always 65537.
//
// One process-wide instance, used from the core threads of every room; its
// lock makes each operation (including the store access) one step.
class RSAConfig {
 public:
  static constexpr int32_t kBuiltInVersion = 0;

  static RSAConfig* GetInstance();

  RSAConfig() = default;
  RSAConfig(const RSAConfig&) = delete;
  RSAConfig& operator=(const RSAConfig&) = delete;
  virtual ~RSAConfig() = default;

  // Reads the stored key when the store file exists; true when the key now
  // held is valid. Without the file nothing changes.
  bool Load();
  // Valid: a module is held and the check value matches (logs when not).
  bool Validate();
  // Writes the key held to the store (one row); false when it is invalid or
  // the write fails.
  bool Save();

  // CRC-32 of the module text followed by the decimal version.
  static uint32_t CheckValue(const std::string& module, int32_t version);

  // The enter request's module when it gave one, else the built-in test key
  // when the marker file exists beside the library, else the production key.
  std::string DefaultModule();

  // Called when an enter request carries a key.
  void SetEnterKey(const std::string& module, int32_t version);

  // The stored (or server-announced) key.
  void SetKey(const std::string& module, int32_t version, uint32_t crc);
  std::string module() const;
  int32_t version() const;
  uint32_t crc() const;

  // Chooses the key in force (the stored key wins only when it is newer
  // than the enter key, or than the built-in keys' version 0).
  void SelectServerKey(std::string* module, int32_t* version);
  // Takes a newer key the server announced and saves it.
  void UpdateServerKey(const std::string& hex_module, int32_t version);

  // Where the store and the test marker lie: the library's application-data
  // folder and the folder of its module, each ending with '/' (the chatroom
  // layer sets them once it knows its data location). An empty data folder
  // means no store; an empty module folder, no marker.
  void SetFolders(const std::string& data_directory, const std::string& module_directory);

  // The path of the store file in the application-data folder; empty while
  // that folder is not known.
  std::string DatabasePath() const;

 private:
  bool IsValidLocked() const;
  bool TestMarkerPresent();

  mutable xbase::Lock lock_;  // Guards every field below.
  std::string module_;
  int32_t version_ = 0;
  uint32_t crc_ = 0;
  std::string enter_module_;
  int32_t enter_version_ = -1;
  bool from_enter_ = false;
  int test_marker_ = -1;  // -1 not looked up yet, else 0 or 1.
  std::string data_directory_;
  std::string module_directory_;
};

// The key in force, from the process-wide configuration.
void SelectServerKey(std::string* module, int32_t* version);
// A newer key announced by the server (empty text is refused and logged).
void UpdateServerKey(const std::string& hex_module, int32_t version);
// RSA with PKCS #1 v1.5 padding under the modulus and exponent 65537, in
// pieces of k - 11 bytes, each giving k bytes. On a failing piece `cipher`
// keeps the pieces done and the result is false. Empty `plain` gives an
// empty `cipher`.
bool RsaEncrypt(const std::string& hex_module, const std::string& plain, std::string* cipher);

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_RSA_CONFIG_H_
