#ifndef LINK_SERVER_SERVER_KEY_H_
#define LINK_SERVER_SERVER_KEY_H_

#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"

namespace xbase {
class Encrypt_Impl;
}

namespace link_server {

// One RSA private key of the server, held by the library's encryption
// facade (method 300) as its private blob.
class ServerKey {
 public:
  ServerKey();
  ~ServerKey();
  ServerKey(const ServerKey&) = delete;
  ServerKey& operator=(const ServerKey&) = delete;

  // Reads a PEM private key (PKCS #1 or PKCS #8). False with *error set
  // when the text holds no RSA private key.
  bool LoadPem(const std::string& pem, std::string* error);

  // Decrypts whole k-byte pieces with PKCS #1 v1.5 padding. Any thread, at
  // the same time.
  bool Decrypt(const std::string& in, std::string* out);

  // The public modulus, big-endian, without leading zero bytes.
  const std::string& modulus() const { return modulus_; }

 private:
  std::string modulus_;
  xbase::RefPtr<xbase::Encrypt_Impl> rsa_;
};

// Reads a whole file. False when it cannot be read.
bool ReadFile(const std::string& path, std::string* contents);

}  // namespace link_server

#endif  // LINK_SERVER_SERVER_KEY_H_
