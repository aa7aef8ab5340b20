/*
 * Routes encryption, hashing and key calls to one selected method object. SetMethod picks that
 * object by id, building it on first use and keeping it in methods_. Until a SetMethod call has
 * succeeded, the forwarding calls return false and MethodId returns 0. The interface's string
 * overloads at the top reduce to the pointer-and-length forms that a concrete method implements.
 * Keys and padding are held by the method objects, so they have to be set after the method is
 * selected.
 */
#include "base/crypto/encrypt.h"

#include "base/crypto/encrypt_methods.h"

namespace xbase {

bool EncryptMethodInterface::Encrypt(const std::string& in, std::string* out) {
  return Encrypt(in.data(), in.size(), out);
}

bool EncryptMethodInterface::Encrypt(std::string* inout) {
  if (inout == nullptr) return false;
  // The pointer form writes its result to inout, so it must read from a separate copy rather than
  // from the string it is changing.
  const std::string copy = *inout;
  return Encrypt(copy.data(), copy.size(), inout);
}

bool EncryptMethodInterface::Decrypt(const std::string& in, std::string* out) {
  return Decrypt(in.data(), in.size(), out);
}

bool EncryptMethodInterface::Decrypt(std::string* inout) {
  if (inout == nullptr) return false;
  const std::string copy = *inout;
  return Decrypt(copy.data(), copy.size(), inout);
}

// The ids CreateMethod agrees to build. A new method needs both an entry here and a case in that
// switch; with only one of them CreateMethod returns null.
Encrypt_Impl::Encrypt_Impl()
    : supported_{kEncryptDummy,     kEncryptRc4,       kEncryptRc2Ecb,    kEncryptCast5Ecb,
                 kEncryptAes128Ecb, kEncryptAes192Ecb, kEncryptAes256Ecb, kEncryptDesEcb,
                 kEncryptMd4,       kEncryptMd5,       kEncryptSha0,      kEncryptSha1,
                 kEncryptDss,       kEncryptDss1,      kEncryptRsa} {}

Encrypt_Impl::~Encrypt_Impl() = default;

bool Encrypt_Impl::SetEncryptKey(const std::string& key) {
  return current_ && current_->SetEncryptKey(key);
}

bool Encrypt_Impl::SetDecryptKey(const std::string& key) {
  return current_ && current_->SetDecryptKey(key);
}

int Encrypt_Impl::MethodId() { return current_ ? current_->MethodId() : 0; }

bool Encrypt_Impl::Encrypt(const void* data, size_t len, std::string* out) {
  return current_ && current_->Encrypt(data, len, out);
}

bool Encrypt_Impl::Encrypt(const std::string& in, std::string* out) {
  return current_ && current_->Encrypt(in, out);
}

bool Encrypt_Impl::Encrypt(std::string* inout) { return current_ && current_->Encrypt(inout); }

bool Encrypt_Impl::Decrypt(const void* data, size_t len, std::string* out) {
  return current_ && current_->Decrypt(data, len, out);
}

bool Encrypt_Impl::Decrypt(const std::string& in, std::string* out) {
  return current_ && current_->Decrypt(in, out);
}

bool Encrypt_Impl::Decrypt(std::string* inout) { return current_ && current_->Decrypt(inout); }

bool Encrypt_Impl::CreateKey(std::string* key1, std::string* key2) {
  return current_ && current_->CreateKey(key1, key2);
}

bool Encrypt_Impl::SetPaddingMode(int mode) { return current_ && current_->SetPaddingMode(mode); }

// Reuses the object already stored for the id, so a method selected again still has the keys it
// was given earlier. When the id can't be built, current_ keeps the previous selection.
bool Encrypt_Impl::SetMethod(int id) {
  auto it = methods_.find(id);
  if (it != methods_.end()) {
    current_ = it->second;
    return true;
  }
  RefPtr<EncryptMethodInterface> method = CreateMethod(id);
  if (!method) return false;
  AddMethod(method.get());
  current_ = method;
  return true;
}

// Appends the ids held in methods_, which are those selected or added so far, not the whole of
// supported_. Existing entries in out are kept.
void Encrypt_Impl::ListMethods(std::list<int>* out) {
  if (out == nullptr) return;
  for (const auto& entry : methods_) out->push_back(entry.first);
}

// Files the method under the id it reports, replacing an entry with the same id. current_ is
// unchanged, so the new object is used only after the next SetMethod.
bool Encrypt_Impl::AddMethod(EncryptMethodInterface* method) {
  if (method == nullptr) return false;
  methods_[method->MethodId()] = method;
  return true;
}

// Returns false when the id was not stored. current_ is not changed here.
bool Encrypt_Impl::RemoveMethod(int id) { return methods_.erase(id) != 0; }

// The template argument also becomes the object's MethodId, which is why AddMethod files it under
// the same id SetMethod was asked for.
EncryptMethodInterface* Encrypt_Impl::CreateMethod(int id) {
  if (supported_.count(id) == 0) return nullptr;
  switch (id) {
    case kEncryptDummy: return new Dummy_Encrypt<kEncryptDummy>();
    case kEncryptRc4: return new Openssl_Encrypt_Stream<kEncryptRc4>();
    case kEncryptRc2Ecb: return new Openssl_Encrypt_Symmetry_Key<kEncryptRc2Ecb>();
    case kEncryptCast5Ecb: return new Openssl_Encrypt_Symmetry_Key<kEncryptCast5Ecb>();
    case kEncryptAes128Ecb: return new Openssl_Encrypt_Symmetry_Key<kEncryptAes128Ecb>();
    case kEncryptAes192Ecb: return new Openssl_Encrypt_Symmetry_Key<kEncryptAes192Ecb>();
    case kEncryptAes256Ecb: return new Openssl_Encrypt_Symmetry_Key<kEncryptAes256Ecb>();
    case kEncryptDesEcb: return new Openssl_Encrypt_Symmetry_Key<kEncryptDesEcb>();
    case kEncryptMd4: return new Openssl_Encrypt_Hash<kEncryptMd4>();
    case kEncryptMd5: return new Openssl_Encrypt_Hash<kEncryptMd5>();
    case kEncryptSha0: return new Openssl_Encrypt_Hash<kEncryptSha0>();
    case kEncryptSha1: return new Openssl_Encrypt_Hash<kEncryptSha1>();
    case kEncryptDss: return new Openssl_Encrypt_Hash<kEncryptDss>();
    case kEncryptDss1: return new Openssl_Encrypt_Hash<kEncryptDss1>();
    case kEncryptRsa: return new IEncryptRSAImpl();
    default: return nullptr;
  }
}

}  // namespace xbase
