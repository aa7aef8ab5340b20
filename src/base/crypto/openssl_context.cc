#include "base/crypto/openssl_context.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace xbase {

namespace {

struct Context {
  Context() {
    ctx = OSSL_LIB_CTX_new();
    if (ctx == nullptr) return;
    default_provider = OSSL_PROVIDER_load(ctx, "default");
    legacy_provider = OSSL_PROVIDER_load(ctx, "legacy");
  }
  OSSL_LIB_CTX* ctx = nullptr;
  OSSL_PROVIDER* default_provider = nullptr;
  OSSL_PROVIDER* legacy_provider = nullptr;
};

}  // namespace

OSSL_LIB_CTX* OpenSslContext() {
  // Never freed: the providers must outlive every object fetched from them,
  // and those may be released during static destruction.
  static Context* context = new Context();
  return context->ctx;
}

}  // namespace xbase

