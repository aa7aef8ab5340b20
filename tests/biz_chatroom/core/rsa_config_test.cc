/*
 * Checks which RSA key SelectServerKey picks, how UpdateServerKey keeps a key in an encrypted
 * database, and that the output of RsaEncrypt decrypts with the matching private keys. The
 * configuration is a singleton, so a test opens a LibraryScope for one run of the library and
 * another on the same folder for the next run; what passes between them comes from disk. A stored
 * key carries a check value over its module and version, and a row or file that cannot be used
 * gives way to a built-in key.
 */
#include "biz_chatroom/core/rsa_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "base/at_exit.h"
#include "base/db/sqlite_db.h"
#include "base/platform/file_system.h"
#include "base/platform/platform.h"
#include "device/fake_device_tree.h"

namespace xbiz {
namespace {

using testing_device::ReadFile;
using testing_device::TempDir;
using testing_device::WriteFile;

// Each round cuts the last path component: /src/tests/biz_chatroom/core/rsa_config_test.cc becomes
// /src after four, giving /src/tools/keys/. The path needs a directory ahead of tests for this to
// work.
const std::string kKeyFolder = [] {
  std::string file = __FILE__;  // tests/biz_chatroom/core/rsa_config_test.cc
  for (int i = 0; i < 4; ++i) file = file.substr(0, file.rfind('/'));
  return file + "/tools/keys/";
}();

// Two zeros and 256 fill characters give the 258 characters of a built-in modulus. The selection
// and store tests compare the text only, so it need not be a real key.
std::string SampleModule(char fill) { return "00" + std::string(256, fill); }

// One library lifetime: fresh singletons, the data folder and the module
// folder inside `dir`.
class LibraryScope {
 public:
  // at_exit_ is built before this body runs, so GetInstance makes a new RSAConfig that still has
  // to be told its folders. Only a reference to dir is kept, so the TempDir must outlive the
  // scope.
  explicit LibraryScope(const TempDir& dir) : dir_(dir) {
    xbase::platform::CreatePrivateDirectoryPath(DataDirectory());
    RSAConfig::GetInstance()->SetFolders(DataDirectory(), dir.path() + "/module/");
  }
  // The trailing slash matters: DatabasePath appends the file name directly.
  std::string DataDirectory() const { return dir_.path() + "/data/VEL/"; }
  std::string DatabasePath() const { return DataDirectory() + "room_test_config.db"; }

 private:
  xbase::AtExitManager at_exit_;
  const TempDir& dir_;
};

// Rows of the store, read with the store key.
int CountRows(const std::string& path, const std::string& key = VEL_RSA_STORE_KEY) {
  xdb::SQLiteDB db;
  // Every failure gives -1, so a wrong key or a missing table differs from an empty table, which
  // gives 0. The open mode may create the file, so check for a missing store before calling this.
  if (!db.Open(path, xdb::kOpenReadWriteCreateSerialized, key)) return -1;
  xdb::SQLiteStatement statement;
  if (db.Prepare("SELECT count(*) FROM rsa_conf_data", &statement) != xdb::kSqliteOk) return -1;
  if (statement.Step() != xdb::kSqliteRow) return -1;
  return static_cast<int>(statement.ColumnInt64(0));
}

TEST(RsaConfigCheckValue, IsCrc32OfModuleAndDecimalVersion) {
  // Fixed results pin the format: if the calculation changed, rows already stored would no longer
  // match their check value and would be ignored.
  EXPECT_EQ(0x5922d42fu, RSAConfig::CheckValue("ab", 7));
  EXPECT_EQ(0xcebadbb4u, RSAConfig::CheckValue("m", -1));
}

// The stored key wins only if its version is greater than the enter key's, where no enter key
// counts as version 0. So stored 0 loses to nothing but beats -3, and 5 against 5 stays with the
// enter key. The marker matters only when neither key is used: it picks the test key over the
// production key.
TEST(RsaConfigSelection, KeyChoiceTable) {
  enum Source { kEnter, kStored, kTestKey, kProductionKey };
  struct Case {
    const char* name;
    std::optional<int32_t> enter_version;
    std::optional<int32_t> stored_version;
    bool marker;
    Source source;
    int32_t version;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, false, kProductionKey, 0},
      {"marker", std::nullopt, std::nullopt, true, kTestKey, 0},
      {"stored 0 is not newer", std::nullopt, 0, false, kProductionKey, 0},
      {"stored 0 with marker", std::nullopt, 0, true, kTestKey, 0},
      {"stored 1", std::nullopt, 1, true, kStored, 1},
      {"enter only", 5, std::nullopt, false, kEnter, 5},
      {"enter beats marker", 5, std::nullopt, true, kEnter, 5},
      {"stored equal to enter", 5, 5, false, kEnter, 5},
      {"stored newer than enter", 5, 6, false, kStored, 6},
      {"negative enter version", -3, 0, false, kStored, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.marker) WriteFile(dir.path() + "/module/vel_conf/test_flag.dll", "");
    if (c.stored_version) {
      // This scope ends before the one under test begins, so the stored key can reach the
      // selection only through the database.
      LibraryScope earlier_run(dir);
      UpdateServerKey(SampleModule('b'), *c.stored_version);
    }
    LibraryScope scope(dir);
    if (c.enter_version) RSAConfig::GetInstance()->SetEnterKey(SampleModule('e'), *c.enter_version);
    std::string module;
    // No case expects 99, so a version that SelectServerKey leaves unwritten shows up even where 0
    // is expected.
    int32_t version = 99;
    SelectServerKey(&module, &version);
    std::string expected = c.source == kEnter    ? SampleModule('e')
                           : c.source == kStored ? SampleModule('b')
                           : c.source == kTestKey ? VEL_RSA_TEST_MODULUS
                                                  : VEL_RSA_PRODUCTION_MODULUS;
    EXPECT_EQ(expected, module) << c.name;
    EXPECT_EQ(c.version, version) << c.name;
  }
}

TEST(RsaConfigSelection, BuiltInModuliAreDistinct1024BitKeys) {
  std::string production = VEL_RSA_PRODUCTION_MODULUS;
  std::string test = VEL_RSA_TEST_MODULUS;
  // After the leading 00 come 256 hex digits, which are 128 bytes or 1024 bits.
  EXPECT_EQ(258u, production.size());
  EXPECT_EQ(258u, test.size());
  EXPECT_EQ("00", production.substr(0, 2));
  EXPECT_NE(production, test);
}

class RsaConfigStore : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(RsaConfigStore, WritesAndReadsBackOneEncryptedRow) {
  std::string path;
  {
    LibraryScope scope(dir_);
    path = scope.DatabasePath();
    UpdateServerKey(SampleModule('1'), 8);
    // The second module differs from the first, so a count of 1 shows that an update replaces the
    // old row instead of adding one.
    UpdateServerKey(SampleModule('2'), 9);
    EXPECT_EQ(1, CountRows(path));
  }
  std::string raw = ReadFile(path);
  ASSERT_FALSE(raw.empty());
  // An unencrypted SQLite file begins with this text. The next check skips the leading 00 and
  // looks for 40 characters of the module in clear.
  EXPECT_EQ(std::string::npos, raw.find("SQLite format 3"));
  EXPECT_EQ(std::string::npos, raw.find(SampleModule('2').substr(2, 40)));
  EXPECT_EQ(-1, CountRows(path, "another key"));

  LibraryScope scope(dir_);
  RSAConfig* config = RSAConfig::GetInstance();
  ASSERT_TRUE(config->Load());
  EXPECT_EQ(SampleModule('2'), config->module());
  EXPECT_EQ(9, config->version());
  EXPECT_EQ(RSAConfig::CheckValue(SampleModule('2'), 9), config->crc());
}

// The store is an ordinary SQLCipher database: the command-line tool opens
// it with the store key (given on stdin, never on the command line).
TEST_F(RsaConfigStore, SqlcipherToolOpensTheStoreWithItsKey) {
  if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlcipher";
  std::string path;
  {
    LibraryScope scope(dir_);
    path = scope.DatabasePath();
    UpdateServerKey(SampleModule('5'), 3);
  }
  auto query = [&](const std::string& key) {
    std::string script = dir_.path() + "/query.sql";
    FILE* f = std::fopen(script.c_str(), "w");
    // The key has to be set before the first statement that reads the database. It is placed
    // between single quotes, so it must not contain one.
    std::fprintf(f, "PRAGMA key = '%s';\nSELECT version FROM rsa_conf_data;\n", key.c_str());
    std::fclose(f);
    // Error output is dropped, so a 3 in the result can come only from the version column and not
    // from an error message.
    std::string command = "sqlcipher '" + path + "' < '" + script + "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof(buf), p)) out += buf;
      pclose(p);
    }
    return out;
  };
  EXPECT_NE(std::string::npos, query(VEL_RSA_STORE_KEY).find("3"));
  EXPECT_EQ(std::string::npos, query("wrong key").find("3"));
}

TEST_F(RsaConfigStore, RowWithWrongCheckValueIsIgnored) {
  LibraryScope scope(dir_);
  RSAConfig* config = RSAConfig::GetInstance();
  // Flipping the lowest bit guarantees a mismatch. Save must refuse it before it creates a file,
  // which is checked before the open below creates one.
  config->SetKey(SampleModule('3'), 4, RSAConfig::CheckValue(SampleModule('3'), 4) ^ 1);
  EXPECT_FALSE(config->Save());
  EXPECT_FALSE(xbase::platform::FileExists(scope.DatabasePath()));

  xdb::SQLiteDB db;
  ASSERT_TRUE(db.Open(scope.DatabasePath(), xdb::kOpenReadWriteCreateSerialized, VEL_RSA_STORE_KEY));
  ASSERT_EQ(xdb::kSqliteOk,
            db.Execute("CREATE TABLE rsa_conf_data(module TEXT PRIMARY KEY, version INTEGER, "
                       "crc32 INTEGER); INSERT INTO rsa_conf_data VALUES ('" +
                       SampleModule('3') + "', 4, 12345)"));
  db.Close();
  // A new scope leaves behind the key set in memory above, so Load has only the handwritten row to
  // judge.
  LibraryScope later(dir_);
  EXPECT_FALSE(RSAConfig::GetInstance()->Load());
  std::string module;
  int32_t version = 0;
  SelectServerKey(&module, &version);
  EXPECT_EQ(VEL_RSA_PRODUCTION_MODULUS, module);
}

TEST_F(RsaConfigStore, UnreadableStoreIsSetAsideAndReplaced) {
  {
    LibraryScope scope(dir_);
    WriteFile(scope.DatabasePath(), std::string(4096, 'x'));
    std::string module;
    int32_t version = 0;
    SelectServerKey(&module, &version);
    EXPECT_EQ(VEL_RSA_PRODUCTION_MODULUS, module);
    UpdateServerKey(SampleModule('4'), 3);
    // The old bytes are kept under another name, not overwritten. The scope that follows shows
    // that the new store can be read by a later run.
    EXPECT_EQ(std::string(4096, 'x'), ReadFile(scope.DatabasePath() + ".unreadable"));
  }
  LibraryScope scope(dir_);
  std::string module;
  int32_t version = 0;
  SelectServerKey(&module, &version);
  EXPECT_EQ(SampleModule('4'), module);
  EXPECT_EQ(3, version);
}

TEST_F(RsaConfigStore, EmptyModuleIsRefused) {
  LibraryScope scope(dir_);
  UpdateServerKey("", 7);
  EXPECT_FALSE(xbase::platform::FileExists(scope.DatabasePath()));
  EXPECT_EQ("", RSAConfig::GetInstance()->module());
}

TEST_F(RsaConfigStore, WithoutADataFolderNothingIsStored) {
  // Without a LibraryScope nobody calls SetFolders, so the path stays empty. The check value below
  // is right, which leaves the missing folder as the reason for Save to fail.
  xbase::AtExitManager at_exit;
  RSAConfig* config = RSAConfig::GetInstance();
  EXPECT_EQ("", config->DatabasePath());
  config->SetKey(SampleModule('5'), 6, RSAConfig::CheckValue(SampleModule('5'), 6));
  EXPECT_FALSE(config->Save());
  EXPECT_FALSE(config->Load());
  // An empty folder joined with the file name would have put the store in the working directory.
  EXPECT_FALSE(xbase::platform::FileExists("room_test_config.db"));
}

TEST_F(RsaConfigStore, ConcurrentRoomsSelectAndUpdate) {
  LibraryScope scope(dir_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Threads 0 and 2 also write, with versions 1 to 10 and 21 to 30. Built-in and sample
      // modules are both 258 characters long, so the size check holds for any interleaving and
      // fails on an empty or partial module.
      for (int i = 1; i <= 10; ++i) {
        std::string module;
        int32_t version = 0;
        SelectServerKey(&module, &version);
        EXPECT_EQ(258u, module.size());
        if (t % 2 == 0) UpdateServerKey(SampleModule(static_cast<char>('a' + t)), t * 10 + i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(1, CountRows(scope.DatabasePath()));
}

// Decrypts RSA PKCS #1 v1.5 pieces with a private key file.
std::string DecryptWithKeyFile(const std::string& pem_path, const std::string& cipher) {
  FILE* file = fopen(pem_path.c_str(), "r");
  if (file == nullptr) return "no key file";
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  fclose(file);
  std::string plain;
  // One piece of a 1024-bit key is 128 bytes. A piece that fails to decrypt adds nothing, so the
  // caller sees the failure as a text that differs.
  const size_t k = 128;
  for (size_t at = 0; key != nullptr && at + k <= cipher.size(); at += k) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    unsigned char out[k];
    // EVP_PKEY_decrypt reads this as the room in out and overwrites it with the plain length, so
    // it is set again for each piece.
    size_t out_size = sizeof(out);
    if (EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_decrypt(ctx, out, &out_size,
                         reinterpret_cast<const unsigned char*>(cipher.data()) + at, k) == 1)
      plain.append(reinterpret_cast<char*>(out), out_size);
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  return plain;
}

TEST(RsaEncrypt, PiecesDecryptWithTheKeyPairsPrivateHalves) {
  struct Case {
    const char* modulus;
    const char* key_file;
  } cases[] = {
      {VEL_RSA_TEST_MODULUS, "test_key.pem"},
      {VEL_RSA_PRODUCTION_MODULUS, "production_key.pem"},
  };
  std::string plain;
  // The values wrap at 256 and include a zero byte and bytes above 127, so treating the input as a
  // C string would be noticed.
  for (int i = 0; i < 200; ++i) plain.push_back(static_cast<char>(i * 7));
  for (const Case& c : cases) {
    std::string cipher;
    ASSERT_TRUE(RsaEncrypt(c.modulus, plain, &cipher));
    EXPECT_EQ(256u, cipher.size());  // 117 + 83 bytes in two pieces
    EXPECT_EQ(plain, DecryptWithKeyFile(kKeyFolder + c.key_file, cipher)) << c.key_file;
  }
  std::string cipher;
  // PKCS #1 v1.5 padding takes at least 11 of the 128 bytes, so 117 is the most one piece holds; a
  // full piece must not be followed by an empty one.
  ASSERT_TRUE(RsaEncrypt(VEL_RSA_TEST_MODULUS, std::string(117, 'a'), &cipher));
  EXPECT_EQ(128u, cipher.size());
}

TEST(RsaEncrypt, EmptyInputAndBadModulus) {
  // The old content shows that empty input succeeds with no pieces and still clears the output.
  std::string cipher = "stale";
  EXPECT_TRUE(RsaEncrypt(VEL_RSA_TEST_MODULUS, "", &cipher));
  EXPECT_EQ("", cipher);
  EXPECT_FALSE(RsaEncrypt("", "data", &cipher));
  EXPECT_FALSE(RsaEncrypt("zz", "data", &cipher));
}

}  // namespace
}  // namespace xbiz
