// RSA through the facade: key blobs, padding modes, cutting into pieces and
// decryption with the private key.

#include <gtest/gtest.h>

#include <string>

#include "base/crypto/encrypt.h"
#include "base/marshal/pack.h"

namespace xbase {
namespace {

std::string Pattern(size_t len) {
  std::string bytes(len, '\0');
  for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<char>(i * 13 + 1);
  return bytes;
}

RefPtr<Encrypt_Impl> RsaFacade() {
  RefPtr<Encrypt_Impl> rsa = new Encrypt_Impl();
  EXPECT_TRUE(rsa->SetMethod(kEncryptRsa));
  return rsa;
}

// One 1024-bit key for the whole suite: generating keys is slow.
class CryptoRsa : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    public_blob_ = new std::string();
    private_blob_ = new std::string();
    ASSERT_TRUE(CreateRsaKeyBlobs(1024, public_blob_, private_blob_));
  }
  static void TearDownTestSuite() {
    delete public_blob_;
    delete private_blob_;
  }

  // An encrypting facade with the public key, a decrypting one with the
  // private key, both in `padding`.
  void MakePair(int padding, RefPtr<Encrypt_Impl>* encryptor, RefPtr<Encrypt_Impl>* decryptor) {
    *encryptor = RsaFacade();
    *decryptor = RsaFacade();
    ASSERT_TRUE((*encryptor)->SetEncryptKey(*public_blob_));
    ASSERT_TRUE((*decryptor)->SetDecryptKey(*private_blob_));
    ASSERT_TRUE((*encryptor)->SetPaddingMode(padding));
    ASSERT_TRUE((*decryptor)->SetPaddingMode(padding));
  }

  static std::string* public_blob_;
  static std::string* private_blob_;
};

std::string* CryptoRsa::public_blob_ = nullptr;
std::string* CryptoRsa::private_blob_ = nullptr;

TEST_F(CryptoRsa, CreateKeyMakesA512BitKeyTheObjectAdopts) {
  RefPtr<Encrypt_Impl> rsa = RsaFacade();
  EXPECT_EQ(rsa->MethodId(), kEncryptRsa);
  std::string public_blob, private_blob;
  ASSERT_TRUE(rsa->CreateKey(&public_blob, &private_blob));

  // Blobs: string32 n, string32 e (, string32 d), big-endian magnitudes.
  Unpack up(public_blob.data(), static_cast<uint32_t>(public_blob.size()));
  const std::string n = up.pop_string32();
  EXPECT_EQ(n.size(), 64u);
  EXPECT_NE(static_cast<unsigned char>(n[0]) & 0x80, 0);
  EXPECT_EQ(up.pop_string32(), std::string("\x01\x00\x01", 3));
  EXPECT_TRUE(up.empty());
  Unpack private_up(private_blob.data(), static_cast<uint32_t>(private_blob.size()));
  EXPECT_EQ(private_up.pop_string32(), n);
  EXPECT_EQ(private_up.pop_string32(), std::string("\x01\x00\x01", 3));
  EXPECT_FALSE(private_up.pop_string32().empty());
  EXPECT_TRUE(private_up.empty());

  // The creating object holds the whole key; others load the blobs.
  const std::string plain = Pattern(100);
  std::string cipher, back;
  ASSERT_TRUE(rsa->Encrypt(plain, &cipher));
  EXPECT_EQ(cipher.size(), 128u);  // 53-byte pieces of a 64-byte modulus
  ASSERT_TRUE(rsa->Decrypt(cipher, &back));
  EXPECT_EQ(back, plain);

  RefPtr<Encrypt_Impl> sender = RsaFacade();
  RefPtr<Encrypt_Impl> receiver = RsaFacade();
  ASSERT_TRUE(sender->SetEncryptKey(public_blob));
  ASSERT_TRUE(receiver->SetDecryptKey(private_blob));
  ASSERT_TRUE(sender->Encrypt(plain, &cipher));
  ASSERT_TRUE(receiver->Decrypt(cipher, &back));
  EXPECT_EQ(back, plain);

  std::string other_public, other_private;
  ASSERT_TRUE(rsa->CreateKey(&other_public, &other_private));
  EXPECT_NE(other_public, public_blob);
}

TEST_F(CryptoRsa, CutsInputIntoPiecesPerPaddingMode) {
  struct Case {
    int padding;
    size_t len;
    size_t cipher_len;  // 0: refused
  };
  const Case cases[] = {
      {kRsaPkcs1Padding, 1, 128},
      {kRsaPkcs1Padding, 117, 128},
      {kRsaPkcs1Padding, 118, 256},
      {kRsaPkcs1Padding, 1000, 9 * 128},
      {kRsaPkcs1OaepPadding, 86, 128},
      {kRsaPkcs1OaepPadding, 87, 256},
      {kRsaPkcs1OaepPadding, 300, 4 * 128},
      {kRsaNoPadding, 128, 128},
      {kRsaNoPadding, 256, 256},
      {kRsaNoPadding, 100, 0},  // not a whole piece
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "padding " << c.padding << ", " << c.len << " bytes");
    RefPtr<Encrypt_Impl> encryptor, decryptor;
    MakePair(c.padding, &encryptor, &decryptor);
    std::string plain = Pattern(c.len);
    // Raw RSA needs each piece below the modulus.
    if (c.padding == kRsaNoPadding) {
      for (size_t i = 0; i < plain.size(); i += 128) plain[i] = 0;
    }
    std::string cipher, back;
    if (c.cipher_len == 0) {
      EXPECT_FALSE(encryptor->Encrypt(plain, &cipher));
      continue;
    }
    ASSERT_TRUE(encryptor->Encrypt(plain, &cipher));
    EXPECT_EQ(cipher.size(), c.cipher_len);
    ASSERT_TRUE(decryptor->Decrypt(cipher, &back));
    EXPECT_EQ(back, plain);
  }
}

TEST_F(CryptoRsa, RefusesMissingKeysAndBadInput) {
  std::string out;
  RefPtr<Encrypt_Impl> rsa = RsaFacade();
  EXPECT_FALSE(rsa->Encrypt(Pattern(10), &out));
  EXPECT_FALSE(rsa->Decrypt(Pattern(128), &out));

  // The public key encrypts but cannot decrypt.
  ASSERT_TRUE(rsa->SetEncryptKey(*public_blob_));
  EXPECT_FALSE(rsa->Encrypt(std::string(), &out));
  ASSERT_TRUE(rsa->Encrypt(Pattern(10), &out));
  EXPECT_FALSE(rsa->Decrypt(out, &out));

  RefPtr<Encrypt_Impl> encryptor, decryptor;
  MakePair(kRsaPkcs1Padding, &encryptor, &decryptor);
  std::string cipher;
  ASSERT_TRUE(encryptor->Encrypt(Pattern(200), &cipher));
  EXPECT_FALSE(decryptor->Decrypt(std::string(), &out));
  EXPECT_FALSE(decryptor->Decrypt(cipher.substr(0, 200), &out));  // not whole pieces
  // A piece above the modulus cannot be a ciphertext.
  std::string tampered = cipher;
  tampered.replace(0, 128, std::string(128, '\xff'));
  EXPECT_FALSE(decryptor->Decrypt(tampered, &out));
  ASSERT_TRUE(decryptor->Decrypt(cipher, &out));
  EXPECT_EQ(out, Pattern(200));
}

// A blob that ends early is refused whole: the key already set stays.
TEST_F(CryptoRsa, ShortBlobKeepsThePreviousKey) {
  RefPtr<Encrypt_Impl> encryptor, decryptor;
  MakePair(kRsaPkcs1Padding, &encryptor, &decryptor);
  std::string other_public, other_private;
  ASSERT_TRUE(CreateRsaKeyBlobs(512, &other_public, &other_private));

  for (size_t cut : {size_t{0}, size_t{3}, size_t{40}, other_public.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(encryptor->SetEncryptKey(other_public.substr(0, cut)));
  }
  EXPECT_FALSE(decryptor->SetDecryptKey(other_public));  // no private exponent
  EXPECT_FALSE(decryptor->SetDecryptKey(other_private.substr(0, other_private.size() - 1)));

  std::string cipher, back;
  ASSERT_TRUE(encryptor->Encrypt(Pattern(50), &cipher));
  EXPECT_EQ(cipher.size(), 128u);
  ASSERT_TRUE(decryptor->Decrypt(cipher, &back));
  EXPECT_EQ(back, Pattern(50));
}

// A modulus too small to carry any data under its padding is refused
// rather than cut into empty pieces.
TEST_F(CryptoRsa, RefusesAModulusTooSmallForItsPadding) {
  Buffer buffer;
  Pack pack(buffer);
  pack.push_string32(std::string("\x05", 1)).push_string32(std::string("\x03", 1));
  RefPtr<Encrypt_Impl> rsa = RsaFacade();
  ASSERT_TRUE(rsa->SetEncryptKey(std::string(pack.data(), pack.size())));
  std::string out;
  EXPECT_FALSE(rsa->Encrypt(Pattern(10), &out));
  ASSERT_TRUE(rsa->SetPaddingMode(kRsaPkcs1OaepPadding));
  EXPECT_FALSE(rsa->Encrypt(Pattern(10), &out));
}

}  // namespace
}  // namespace xbase
