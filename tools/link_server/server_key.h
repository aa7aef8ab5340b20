#ifndef LINK_SERVER_SERVER_KEY_H_
#define LINK_SERVER_SERVER_KEY_H_

#include <string>
#include <vector>

struct evp_pkey_st;

namespace link_server {

// One RSA private key of the server, whole (with its primes, so that a
// decryption takes the Chinese-remainder path: a quarter of the work of one
// with d alone, and a login costs one or two of them).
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
  evp_pkey_st* key_ = nullptr;  // shared read-only by the link threads
};

// Reads a whole file. False when it cannot be read.
bool ReadFile(const std::string& path, std::string* contents);

}  // namespace link_server

#endif  // LINK_SERVER_SERVER_KEY_H_
