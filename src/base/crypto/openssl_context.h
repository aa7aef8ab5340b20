#ifndef BASE_CRYPTO_OPENSSL_CONTEXT_H_
#define BASE_CRYPTO_OPENSSL_CONTEXT_H_

#include <openssl/types.h>

namespace xbase {

// The library's own OpenSSL library context, with the "default" and
// "legacy" providers loaded into it. Every cipher and digest is fetched from
// here; the process's default context belongs to the host application.
// Created on first use, lives until the process ends.
OSSL_LIB_CTX* OpenSslContext();

}  // namespace xbase

#endif  // BASE_CRYPTO_OPENSSL_CONTEXT_H_
