// Known-answer tests from the published vectors of each algorithm, run
// through the facade so key preparation, padding and piece feeding are part
// of what is checked.

#include <gtest/gtest.h>

#include <string>

#include "base/crypto/encrypt.h"

namespace xbase {
namespace {

RefPtr<Encrypt_Impl> MethodFacade(int id) {
  RefPtr<Encrypt_Impl> facade = new Encrypt_Impl();
  EXPECT_TRUE(facade->SetMethod(id));
  return facade;
}

// RFC 6229, the 128-bit key (keys under 16 bytes would be digested first).
TEST(CryptoKat, Rc4KeystreamMatchesRfc6229) {
  struct Case {
    const char* key_hex;
    size_t offset;
    const char* keystream_hex;
  };
  const Case cases[] = {
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    RefPtr<Encrypt_Impl> rc4 = MethodFacade(kEncryptRc4);
    const std::string key = FromHex(c.key_hex);
    ASSERT_TRUE(rc4->SetEncryptKey(key));
    ASSERT_TRUE(rc4->SetDecryptKey(key));
    const std::string zeros(c.offset + 16, '\0');
    std::string out;
    ASSERT_TRUE(rc4->Encrypt(zeros, &out));
    ASSERT_EQ(out.size(), zeros.size());
    EXPECT_EQ(ToHex(out.substr(c.offset)), c.keystream_hex);
    // The decrypt state runs the same keystream on its own.
    std::string back;
    ASSERT_TRUE(rc4->Decrypt(out, &back));
    EXPECT_EQ(back, zeros);
  }
}

// One block of each cipher. The facade pads, so the result holds the
// expected block followed by a block of padding. DES keys are given as 16
// bytes because shorter keys are digested; only the first 8 are used.
TEST(CryptoKat, BlockCiphersMatchPublishedVectors) {
  struct Case {
    const char* name;
    int method;
    const char* key_hex;
    const char* plain_hex;
    const char* cipher_hex;
  };
  const Case cases[] = {
      {"AES-128 FIPS-197 C.1", kEncryptAes128Ecb, "000102030405060708090a0b0c0d0e0f",
       "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"AES-128 SP800-38A F.1.1", kEncryptAes128Ecb, "2b7e151628aed2a6abf7158809cf4f3c",
       "6bc1bee22e409f96e93d7e117393172a", "3ad77bb40d7a3660a89ecaf32466ef97"},
      {"AES-192 FIPS-197 C.2", kEncryptAes192Ecb,
       "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"AES-192 SP800-38A F.1.3", kEncryptAes192Ecb,
       "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "6bc1bee22e409f96e93d7e117393172a",
       "bd334f1d6e45f25ff712a214571fa5cc"},
      {"AES-256 FIPS-197 C.3", kEncryptAes256Ecb,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      {"AES-256 SP800-38A F.1.5", kEncryptAes256Ecb,
       "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "6bc1bee22e409f96e93d7e117393172a", "f3eed1bdb5d2a03c064b5a7e3db181f8"},
      {"DES", kEncryptDesEcb, "133457799bbcdff1ffffffffffffffff", "0123456789abcdef",
       "85e813540f0ab405"},
      {"RC2 RFC 2268 (128-bit effective)", kEncryptRc2Ecb, "88bca90e90875a7f0f79c384627bafb2",
       "0000000000000000", "2269552ab0f85ca6"},
      {"CAST5 RFC 2144 B.1", kEncryptCast5Ecb, "0123456712345678234567893456789a",
       "0123456789abcdef", "238b4fe5847e44b2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<Encrypt_Impl> cipher = MethodFacade(c.method);
    ASSERT_TRUE(cipher->SetEncryptKey(FromHex(c.key_hex)));
    const std::string plain = FromHex(c.plain_hex);
    std::string out;
    ASSERT_TRUE(cipher->Encrypt(plain, &out));
    ASSERT_EQ(out.size(), 2 * plain.size());
    EXPECT_EQ(ToHex(out.substr(0, plain.size())), c.cipher_hex);
    std::string back;
    ASSERT_TRUE(cipher->Decrypt(out, &back));
    EXPECT_EQ(back, plain);
  }
}

TEST(CryptoKat, DigestsMatchPublishedVectors) {
  struct Case {
    int method;
    std::string input;
    const char* digest_hex;
  };
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string digits =
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  const Case cases[] = {
      // RFC 1320 appendix A.5.
      {kEncryptMd4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {kEncryptMd4, "a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {kEncryptMd4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {kEncryptMd4, "message digest", "d9130a8164549fe818874806e1c7014b"},
      {kEncryptMd4, digits, "e33b4ddc9c38f2199c3e7b164fcc0536"},
      // RFC 1321 appendix A.5.
      {kEncryptMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {kEncryptMd5, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {kEncryptMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {kEncryptMd5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {kEncryptMd5, digits, "57edf4a22be3c955ac49da2e2107b67a"},
      // FIPS 180 (SHA-0) and FIPS 180-1 (SHA-1) examples.
      {kEncryptSha0, "abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
      {kEncryptSha0, two_blocks, "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
      {kEncryptSha0, std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
      {kEncryptSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kEncryptSha1, two_blocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {kEncryptSha1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // The two older names of SHA-1.
      {kEncryptDss, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kEncryptDss1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " over " << c.input.size() << " bytes");
    RefPtr<Encrypt_Impl> digest = MethodFacade(c.method);
    std::string out = "left over";
    ASSERT_TRUE(digest->Encrypt(c.input, &out));
    // Raw bytes, not hex text.
    EXPECT_EQ(out.size(), std::string(c.digest_hex).size() / 2);
    EXPECT_EQ(ToHex(out), c.digest_hex);
  }
}

}  // namespace
}  // namespace xbase
