// The facade's method management, key preparation, the ciphers' data rules
// and the hex helpers.

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "base/crypto/encrypt.h"

namespace xbase {
namespace {

const int kBlockMethods[] = {kEncryptRc2Ecb,    kEncryptCast5Ecb,  kEncryptAes128Ecb,
                             kEncryptAes192Ecb, kEncryptAes256Ecb, kEncryptDesEcb};

// Relies on the AES ids forming a range from 128 to 256 with no other block method inside it. The
// remaining entries of kBlockMethods have 8-byte blocks.
size_t BlockSize(int method) {
  return method >= kEncryptAes128Ecb && method <= kEncryptAes256Ecb ? 16 : 8;
}

// An empty key means that no key is set, so this helper cannot be used to set an empty one. Both
// directions are keyed because each keeps its own key. The checks are EXPECT because ASSERT cannot
// be used in a function that returns a value.
RefPtr<Encrypt_Impl> MethodFacade(int id, const std::string& key = std::string()) {
  RefPtr<Encrypt_Impl> facade = new Encrypt_Impl();
  EXPECT_TRUE(facade->SetMethod(id));
  if (!key.empty()) {
    EXPECT_TRUE(facade->SetEncryptKey(key));
    EXPECT_TRUE(facade->SetDecryptKey(key));
  }
  return facade;
}

// The bytes repeat only every 256, since 7 and 256 share no factor, so neighbouring blocks differ
// and one put in the other's place would show.
std::string Pattern(size_t len) {
  std::string bytes(len, '\0');
  for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

// Made once with: openssl enc -aes-192-ecb -K <hex of the key's first 24
// bytes> (PKCS #7 padding).
TEST(CryptoFacade, EnterRequestKeyDecryptsOpensslAes192Data) {
  // At 25 bytes this is one more than AES-192 takes, so the test also depends on the key being cut
  // to 24.
  const std::string key = "qa_tuvok_drax_palexo_weft";
  const std::string cipher = FromHex(
      "2a3b351a540290f8f6a98e30c7be189c53e88354b96b561ab7f237b94fd379b8"
      "b850f491ba76e0dcd6b14e7041356108964d7648891d396d53288f4cfe39fef3");
  RefPtr<Encrypt_Impl> aes = new Encrypt_Impl();
  ASSERT_TRUE(aes->SetMethod(kEncryptAes192Ecb));
  // Decryption alone needs no encrypt key.
  ASSERT_TRUE(aes->SetDecryptKey(key));
  std::string plain;
  ASSERT_TRUE(aes->Decrypt(cipher, &plain));
  EXPECT_EQ(plain, R"({"1":"room-4711","2":"user","3":"127.0.0.1:9000"})");
}

TEST(CryptoFacade, PreparesKeysByLength) {
  const std::string md5_abc = FromHex("900150983cd24fb0d6963f7d28e17f72");
  struct Case {
    std::string key;
    size_t length;
    std::string prepared;
  };
  // A key under 16 bytes is first replaced by its MD5 digest. If the bytes are then still fewer
  // than the cipher needs, their hex text is used instead, and the result is cut to length. The
  // 18-byte key for 32 becomes 36 hex digits, of which the first 32 remain.
  const Case cases[] = {
      {"abc", 16, md5_abc},                                  // short: digest
      {"abc", 8, md5_abc.substr(0, 8)},                      // digest, cut
      {"abc", 24, "900150983cd24fb0d6963f7d"},               // digest as hex, cut
      {"abc", 32, "900150983cd24fb0d6963f7d28e17f72"},       // digest as hex
      {"0123456789abcdef", 16, "0123456789abcdef"},          // exactly 16: as it is
      {"qa_tuvok_drax_palexo_weft", 24, "qa_tuvok_drax_palexo_wef"},
      {"0123456789abcdefXY", 32, ToHex("0123456789abcdefXY").substr(0, 32)},
      {"", 16, FromHex("d41d8cd98f00b204e9800998ecf8427e")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " for " + std::to_string(c.length));
    EXPECT_EQ(PrepareCipherKey(c.key, c.length), c.prepared);
  }

  // The ciphers use the prepared key: a short key and its prepared form
  // encrypt alike.
  struct Equivalent {
    int method;
    std::string key;
    std::string same_as;
  };
  // same_as must be at least 16 bytes long, or it would be digested in its turn. DES uses only 8,
  // so a tail is added to get past that limit and is cut off again.
  const Equivalent equivalents[] = {
      {kEncryptAes256Ecb, "abcde", ToHex(FromHex("ab56b4d92b40713acc5af89985d4b786"))},
      {kEncryptDesEcb, "abc", md5_abc.substr(0, 8) + "any tail bytes"},
      {kEncryptRc4, "abc", md5_abc},
  };
  for (const Equivalent& e : equivalents) {
    SCOPED_TRACE(e.method);
    std::string a, b;
    // Each side gets a new facade, so both RC4 keystreams start at the beginning.
    ASSERT_TRUE(MethodFacade(e.method, e.key)->Encrypt(Pattern(40), &a));
    ASSERT_TRUE(MethodFacade(e.method, e.same_as)->Encrypt(Pattern(40), &b));
    EXPECT_EQ(a, b);
  }
}

TEST(CryptoFacade, BlockCiphersPadAndFeedLongInputs) {
  for (int method : kBlockMethods) {
    SCOPED_TRACE(method);
    const size_t block = BlockSize(method);
    RefPtr<Encrypt_Impl> cipher = MethodFacade(method, "a key of sixteen+ bytes");

    // Empty input: one block of padding, which decrypts to nothing.
    std::string out;
    ASSERT_TRUE(cipher->Encrypt(std::string(), &out));
    EXPECT_EQ(out.size(), block);
    // Filled beforehand to show that Decrypt replaces the old content even when the result is
    // empty.
    std::string back = "stale";
    ASSERT_TRUE(cipher->Decrypt(out, &back));
    EXPECT_EQ(back, "");

    // Lengths around the feeding pieces; ECB makes every block of the
    // result the encryption of that block alone.
    for (size_t len : {size_t{1}, block, size_t{255}, size_t{256}, size_t{257}, size_t{1000}}) {
      SCOPED_TRACE(len);
      const std::string plain = Pattern(len);
      ASSERT_TRUE(cipher->Encrypt(plain, &out));
      // Padding is added even to whole blocks. With 16-byte blocks, 16 bytes become 32, and 257
      // bytes become (16 + 1) * 16 = 272.
      EXPECT_EQ(out.size(), (len / block + 1) * block);
      // Stops before a partial last block, because that one is encrypted together with its
      // padding.
      for (size_t i = 0; i + block <= len; i += block) {
        std::string single;
        // Encrypting one block alone also appends a block of padding, so only the first part of
        // single is compared.
        ASSERT_TRUE(cipher->Encrypt(plain.substr(i, block), &single));
        ASSERT_EQ(out.substr(i, block), single.substr(0, block)) << "block at " << i;
      }
      ASSERT_TRUE(cipher->Decrypt(out, &back));
      EXPECT_EQ(back, plain);
      // In place gives the same.
      std::string inout = plain;
      ASSERT_TRUE(cipher->Encrypt(&inout));
      EXPECT_EQ(inout, out);
      ASSERT_TRUE(cipher->Decrypt(&inout));
      EXPECT_EQ(inout, plain);
    }
  }
}

TEST(CryptoFacade, BlockCipherDecryptRefusesBadInput) {
  for (int method : kBlockMethods) {
    SCOPED_TRACE(method);
    const size_t block = BlockSize(method);
    RefPtr<Encrypt_Impl> cipher = MethodFacade(method, "a key of sixteen+ bytes");
    // A last block whose plaintext ends in 0x00 has no valid padding.
    std::string plain(block, '\0');
    std::string out;
    // Gives two blocks, the zeros and then the padding. Passing on just the first makes the zeros
    // the end of the message, and PKCS #7 padding bytes are never 0.
    ASSERT_TRUE(cipher->Encrypt(plain, &out));
    std::string back;
    EXPECT_FALSE(cipher->Decrypt(out.substr(0, block), &back));
    // A refused decryption must not leave part of the plaintext in the output.
    EXPECT_EQ(back, "");
    // Not a whole number of blocks.
    EXPECT_FALSE(cipher->Decrypt(out.substr(0, block + 1), &back));
  }
}

TEST(CryptoFacade, Rc4KeepsOneKeystreamPerDirection) {
  const std::string key = "session key 0123";
  const std::string data = Pattern(1000);
  std::string whole;
  ASSERT_TRUE(MethodFacade(kEncryptRc4, key)->Encrypt(data, &whole));
  ASSERT_EQ(whole.size(), data.size());

  // Split over calls, with decryption interleaved: the encrypt keystream
  // carries on as if the data had come in one call.
  RefPtr<Encrypt_Impl> rc4 = MethodFacade(kEncryptRc4, key);
  std::string joined, piece, decrypted, plain_piece;
  size_t at = 0;
  // The lengths add up to the 1000 bytes of data. The empty piece in the middle must leave the
  // keystream where it is.
  for (size_t len : {size_t{1}, size_t{15}, size_t{0}, size_t{300}, size_t{684}}) {
    ASSERT_TRUE(rc4->Encrypt(data.data() + at, len, &piece));
    ASSERT_EQ(piece.size(), len);
    joined += piece;
    // Runs between the encrypt calls on purpose: if both directions shared one state, this would
    // advance it and spoil the next piece.
    ASSERT_TRUE(rc4->Decrypt(piece, &plain_piece));
    decrypted += plain_piece;
    at += len;
  }
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(decrypted, data);

  // In place continues the same stream; a new key restarts it.
  std::string inout = data;
  // The stream stands at byte 1000 here. Setting the same key again rewinds it, which is why the
  // result equals whole once more.
  ASSERT_TRUE(rc4->SetEncryptKey(key));
  ASSERT_TRUE(rc4->Encrypt(&inout));
  EXPECT_EQ(inout, whole);
}

// A direction that never got a key has no keystream to run.
TEST(CryptoFacade, Rc4WithoutKeyRefuses) {
  RefPtr<Encrypt_Impl> rc4 = MethodFacade(kEncryptRc4);
  std::string out;
  EXPECT_FALSE(rc4->Encrypt(std::string("data"), &out));
  ASSERT_TRUE(rc4->SetEncryptKey("0123456789abcdef"));
  EXPECT_TRUE(rc4->Encrypt(std::string("data"), &out));
  // Setting the encrypt key did not key this direction, even though it is the same method object.
  EXPECT_FALSE(rc4->Decrypt(out, &out));
}

TEST(CryptoFacade, InputMayLieInsideTheOutput) {
  for (int method : {kEncryptRc4, kEncryptAes128Ecb, kEncryptMd5, kEncryptDummy}) {
    SCOPED_TRACE(method);
    std::string expected;
    ASSERT_TRUE(MethodFacade(method, "0123456789abcdef")->Encrypt(Pattern(100), &expected));
    std::string buffer = Pattern(100);
    // The input pointer refers to the very string that receives the output, so a method must not
    // clear or resize that string before it has finished reading.
    ASSERT_TRUE(MethodFacade(method, "0123456789abcdef")->Encrypt(buffer.data(), 100, &buffer));
    EXPECT_EQ(buffer, expected);
  }
}

TEST(CryptoFacade, SetMethodRefusesUnknownIdsAndKeepsTheCurrent) {
  RefPtr<Encrypt_Impl> facade = new Encrypt_Impl();
  std::string out;
  EXPECT_FALSE(facade->SetMethod(2));
  // 0 is what MethodId reports while no method is chosen; in that state the calls below fail
  // instead of crashing.
  EXPECT_EQ(facade->MethodId(), 0);
  EXPECT_FALSE(facade->Encrypt(std::string("x"), &out));
  EXPECT_FALSE(facade->SetEncryptKey("k"));
  EXPECT_FALSE(facade->CreateKey(&out, &out));

  ASSERT_TRUE(facade->SetMethod(kEncryptMd5));
  for (int id : {2, -1, 11, 12, 18, 100, 107, 299, 301}) EXPECT_FALSE(facade->SetMethod(id)) << id;
  EXPECT_EQ(facade->MethodId(), kEncryptMd5);
  // Proves that the refused ids left MD5 working, not merely that its id is still reported.
  ASSERT_TRUE(facade->Encrypt(std::string("abc"), &out));
  EXPECT_EQ(ToHex(out), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CryptoFacade, ManagesAddedMethods) {
  RefPtr<Encrypt_Impl> facade = new Encrypt_Impl();
  for (int id : {kEncryptRsa, kEncryptRc4, kEncryptMd5, kEncryptRc4}) ASSERT_TRUE(facade->SetMethod(id));
  std::list<int> ids = {7};
  facade->ListMethods(&ids);
  // ListMethods appends, so the 7 already in the list stays in front, and RC4, chosen twice,
  // appears once.
  EXPECT_EQ(ids, (std::list<int>{7, kEncryptRc4, kEncryptMd5, kEncryptRsa}));
  EXPECT_EQ(facade->MethodId(), kEncryptRc4);

  // Going back to an added method keeps its state (here the RC4 key).
  ASSERT_TRUE(facade->SetEncryptKey("0123456789abcdef"));
  ASSERT_TRUE(facade->SetMethod(kEncryptMd5));
  ASSERT_TRUE(facade->SetMethod(kEncryptRc4));
  std::string out;
  EXPECT_TRUE(facade->Encrypt(std::string("x"), &out));

  // Removing leaves the current method working; choosing it again makes a
  // fresh one without the key.
  EXPECT_TRUE(facade->RemoveMethod(kEncryptRc4));
  // The second removal finds nothing to remove, although the method is still the current one:
  // being current and being in the list are separate.
  EXPECT_FALSE(facade->RemoveMethod(kEncryptRc4));
  EXPECT_EQ(facade->MethodId(), kEncryptRc4);
  EXPECT_TRUE(facade->Encrypt(std::string("x"), &out));
  ASSERT_TRUE(facade->SetMethod(kEncryptRc4));
  // The key went with the removed method, so the new one refuses until it is keyed.
  EXPECT_FALSE(facade->Encrypt(std::string("x"), &out));

  // Adding replaces the method with the same id.
  EXPECT_FALSE(facade->AddMethod(nullptr));
  // CreateMethod only hands the method out. It can be keyed before it is added, and the facade's
  // current RC4 is still the one without a key.
  RefPtr<EncryptMethodInterface> keyed = facade->CreateMethod(kEncryptRc4);
  ASSERT_TRUE(keyed);
  ASSERT_TRUE(keyed->SetEncryptKey("0123456789abcdef"));
  ASSERT_TRUE(facade->AddMethod(keyed.get()));
  ASSERT_TRUE(facade->SetMethod(kEncryptRc4));
  // Works without a key being set on the facade, because the keyed method took the place of the
  // keyless one.
  EXPECT_TRUE(facade->Encrypt(std::string("x"), &out));
  EXPECT_EQ(facade->CreateMethod(2), nullptr);
}

TEST(CryptoFacade, MethodsOutsideTheirKindRefuse) {
  RefPtr<Encrypt_Impl> facade = new Encrypt_Impl();
  std::string a, b;
  for (int id : {kEncryptMd4, kEncryptMd5, kEncryptSha0, kEncryptSha1, kEncryptDss, kEncryptDss1}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(facade->SetMethod(id));
    // Digests accept a key and ignore it, so a caller may set one without knowing the kind of
    // method; only the operations a digest cannot perform fail.
    EXPECT_TRUE(facade->SetEncryptKey("ignored"));
    EXPECT_TRUE(facade->SetDecryptKey("ignored"));
    EXPECT_FALSE(facade->Decrypt(std::string("abc"), &a));
    EXPECT_FALSE(facade->CreateKey(&a, &b));
  }
  for (int id : {kEncryptDummy, kEncryptRc4, kEncryptAes128Ecb, kEncryptMd5}) {
    ASSERT_TRUE(facade->SetMethod(id));
    EXPECT_FALSE(facade->SetPaddingMode(kRsaNoPadding)) << id;
  }
}

TEST(CryptoFacade, DummyCopies) {
  RefPtr<Encrypt_Impl> dummy = MethodFacade(kEncryptDummy, "whatever");
  std::string out;
  // The length is given because the text contains a zero byte; without it the string would end
  // after "plain", at 5 bytes.
  ASSERT_TRUE(dummy->Encrypt(std::string("plain\0text", 10), &out));
  EXPECT_EQ(out, std::string("plain\0text", 10));
  ASSERT_TRUE(dummy->Decrypt(std::string("xyz"), &out));
  EXPECT_EQ(out, "xyz");
  std::string key1, key2;
  ASSERT_TRUE(dummy->CreateKey(&key1, &key2));
  EXPECT_EQ(key1, "aaa");
  EXPECT_EQ(key2, "aaa");
}

TEST(CryptoFacade, CreateKeyMakesFreshUsableCipherKeys) {
  for (int method : {kEncryptRc4, kEncryptAes192Ecb, kEncryptDesEcb}) {
    SCOPED_TRACE(method);
    RefPtr<Encrypt_Impl> cipher = MethodFacade(method);
    std::string key1, key2, again1, again2;
    ASSERT_TRUE(cipher->CreateKey(&key1, &key2));
    // The size is the same for all three, whatever the cipher needs. Key preparation fits it: for
    // AES-192 the 16 bytes become 32 hex digits cut to 24, and for DES they are cut to 8.
    EXPECT_EQ(key1.size(), 16u);
    EXPECT_EQ(key1, key2);
    ASSERT_TRUE(cipher->CreateKey(&again1, &again2));
    // Equal keys would mean a fixed or reseeded generator; two random 16-byte keys practically
    // never match.
    EXPECT_NE(key1, again1);
    ASSERT_TRUE(cipher->SetEncryptKey(key1));
    ASSERT_TRUE(cipher->SetDecryptKey(key1));
    std::string out, back;
    ASSERT_TRUE(cipher->Encrypt(Pattern(50), &out));
    ASSERT_TRUE(cipher->Decrypt(out, &back));
    EXPECT_EQ(back, Pattern(50));
  }
}

TEST(CryptoFacade, RandomBytesComeFromTheGenerator) {
  std::string a(32, '\0'), b(32, '\0');
  ASSERT_TRUE(RandomBytes(&a[0], a.size()));
  ASSERT_TRUE(RandomBytes(&b[0], b.size()));
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(32, '\0'));
  // A request for no bytes succeeds and needs no buffer.
  EXPECT_TRUE(RandomBytes(nullptr, 0));
}

TEST(CryptoHex, ConvertsBothWays) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(ToHex(std::string("\x00\x0a\xab\xff", 4)), "000aabff");
  EXPECT_EQ(ToHex(std::string()), "");
  struct Case {
    std::string text;
    std::string bytes;
  };
  // FromHex reads pairs from the left and keeps what it has when one fails. In "7a 7a" the second
  // pair is a space and a 7, so a single byte comes out. Bad input gives a shorter result, not an
  // error.
  const Case cases[] = {
      {"000aABff", std::string("\x00\x0a\xab\xff", 4)},
      {"0aZ1", "\x0a"},     // stops at the first pair with a non-digit
      {"0a1", "\x0a"},      // a lone trailing digit is not a byte
      {"g0", ""},
      {"", ""},
      {"7a 7a", "\x7a"},
  };
  for (const Case& c : cases) EXPECT_EQ(FromHex(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace xbase
