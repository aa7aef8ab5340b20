/*
 * Checks that a device identifier is made once, kept in a checksummed file and given out unchanged
 * from then on. The tests go through CKVPUuid as callers do, then open the same file to check its
 * bytes, damage it or fill it with handmade records. The internal encode and decode functions
 * serve to build valid files and to confirm that a replaced one can be read. Each test has its own
 * temporary folder, so its first request finds no store unless the test wrote one.
 */
#include "device/uuid_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>

#include "base/platform/platform.h"
#include "device/device_crypto.h"
#include "device/pc_info.h"
#include "fake_device_tree.h"
#include "support/child_process.h"

namespace xbase {
namespace device {
namespace {

using testing_device::ReadFile;
using testing_device::TempDir;
using testing_device::WriteFile;

void ExpectWellFormed(const std::string& id) {
  // The length must be asserted first: substr(36) throws on a shorter text.
  ASSERT_EQ(68u, id.size());
  EXPECT_TRUE(std::regex_match(
      id.substr(0, 36),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // The last 32 characters are the MD5, in hex, of the 36 before them, so an identifier can be
  // checked without the store.
  EXPECT_EQ(Md5Hex(id.substr(0, 36)), id.substr(36));
}

// Runs GetUuid in `children` processes at once; the identifiers they got
// ("error" for a failure) in `seen`.
void UuidFromChildProcesses(const std::string& store, int children,
                            std::set<std::string>* seen) {
  std::vector<std::unique_ptr<testsupport::ChildProcess>> running;
  for (int i = 0; i < children; ++i) {
    running.push_back(std::make_unique<testsupport::ChildProcess>());
    ASSERT_TRUE(running.back()->StartFunction([&store] {
      std::string id;
      CKVPUuid uuid(store);
      return uuid.GetUuid(&id) == 0 ? id : std::string("error");
    }));
  }
  // Reading starts after the last child has been started; waiting inside the first loop would run
  // them one by one and there would be no race.
  for (auto& child : running) {
    std::string id;
    while (child->ReadSome(&id, testsupport::kChildWaitMs)) continue;
    EXPECT_EQ(0, child->Wait());
    seen->insert(id);
  }
}

class UuidStore : public ::testing::Test {
 protected:
  std::string StorePath() const { return dir_.path() + "/KorvaleWinDev/isc.dat"; }
  TempDir dir_;
};

TEST_F(UuidStore, MakesWellFormedIdentifierAndKeepsIt) {
  CKVPUuid uuid(StorePath());
  std::string first;
  ASSERT_EQ(0, uuid.GetUuid(&first));
  ExpectWellFormed(first);
  std::string again;
  EXPECT_EQ(0, uuid.GetUuid(&again));
  EXPECT_EQ(first, again);
  std::string other;
  // A new object on the same path has to take the identifier from the file, while the call before
  // could have used one held by the first object.
  EXPECT_EQ(0, CKVPUuid(StorePath()).GetUuid(&other));
  EXPECT_EQ(first, other);
}

TEST_F(UuidStore, StableAcrossProcessesAndOneWinnerWhenTheyRace) {
  std::set<std::string> seen;
  UuidFromChildProcesses(StorePath(), 6, &seen);
  ASSERT_EQ(1u, seen.size());
  std::string id = *seen.begin();
  // A single entry in the set could also mean that all children returned "error"; the form check
  // rules that out.
  ExpectWellFormed(id);
  std::string here;
  EXPECT_EQ(0, CKVPUuid(StorePath()).GetUuid(&here));
  EXPECT_EQ(id, here);
}

TEST_F(UuidStore, FileLayout) {
  std::string id;
  ASSERT_EQ(0, CKVPUuid(StorePath()).GetUuid(&id));
  std::string file = ReadFile(StorePath());
  // 28 bytes of header, 12 for one entry (key, offset, length) and 84 for its record, which is a
  // 16-byte MD5 of the text and 68 enciphered bytes. The record thus starts at 28 + 12 = 40.
  ASSERT_EQ(28u + 12u + 84u, file.size());
  std::string magic;
  ASSERT_TRUE(DecodeHex(VEL_DEVICE_STORE_MAGIC, &magic));
  EXPECT_EQ(magic, file.substr(0, 4));
  EXPECT_EQ(std::string("\x00\x00\x3c\x00", 4), file.substr(4, 4));
  // The checksum covers everything from byte 24 on, including the record count and the entries,
  // but not the magic and format word before it.
  EXPECT_EQ(Md5(file.substr(24)), file.substr(8, 16));
  EXPECT_EQ(std::string("\x01\x00\x00\x00", 4), file.substr(24, 4));
  EXPECT_EQ(std::string("\x01\x00\x09\x00", 4), file.substr(28, 4));   // key
  EXPECT_EQ(std::string("\x28\x00\x00\x00", 4), file.substr(32, 4));   // offset 40
  EXPECT_EQ(std::string("\x54\x00\x00\x00", 4), file.substr(36, 4));   // length 84
  EXPECT_EQ(Md5(id), file.substr(40, 16));
  // The text is not stored in the clear.
  EXPECT_EQ(std::string::npos, file.find(id.substr(0, 8)));
}

// The last four bytes are chained by XOR: "wxyz" is 77 78 79 7a in hex and becomes 0f 01 03 75. An
// identifier is also 68 characters long.
TEST_F(UuidStore, TextCipherTailChain) {
  std::string text = std::string(64, 'a') + "wxyz";
  std::string data;
  ASSERT_TRUE(internal::EncipherText(text, &data));
  ASSERT_EQ(68u, data.size());
  const unsigned char t[4] = {'w', 'x', 'y', 'z'};
  unsigned char u0 = t[0] ^ t[1];
  EXPECT_EQ(u0, static_cast<unsigned char>(data[64]));
  EXPECT_EQ(t[1] ^ t[2], static_cast<unsigned char>(data[65]));
  EXPECT_EQ(t[2] ^ t[3], static_cast<unsigned char>(data[66]));
  // The last byte is mixed with the enciphered first byte, not the plain one. That makes the chain
  // reversible: 75 ^ 0f gives 7a, and the rest follows backwards. With the plain byte, this value
  // would just be the XOR of the other three and the text could not be recovered.
  EXPECT_EQ(t[3] ^ u0, static_cast<unsigned char>(data[67]));
  std::string back;
  ASSERT_TRUE(internal::DecipherText(data, &back));
  EXPECT_EQ(text, back);
}

TEST_F(UuidStore, DamagedStoreIsReplaced) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
  } cases[] = {
      {"flipped byte", [](std::string f) { f[f.size() - 3] ^= 0x40; return f; }},
      {"truncated", [](std::string f) { return f.substr(0, 30); }},
      {"empty", [](std::string) { return std::string(); }},
      {"other format word", [](std::string f) { f[6] = 0x3d; return f; }},
      {"entry past the end",
       [](std::string f) {
         // The length goes from 84 to 127, so the record would end at 40 + 127 = 167 in a file of
         // 124 bytes. The checksum is made anew below so that the bounds check, and not the
         // checksum, has to catch it.
         f[36] = 0x7f;  // record length
         std::string body = f.substr(24);
         return f.substr(0, 8) + Md5(body) + body;
       }},
  };
  // Each round leaves a sound store behind, and the next one takes its first identifier from
  // there.
  for (const Case& c : cases) {
    std::string first;
    ASSERT_EQ(0, CKVPUuid(StorePath()).GetUuid(&first));
    WriteFile(StorePath(), c.damage(ReadFile(StorePath())));
    std::string second;
    EXPECT_EQ(0, CKVPUuid(StorePath()).GetUuid(&second)) << c.name;
    ExpectWellFormed(second);
    EXPECT_NE(first, second) << c.name;
    std::map<uint32_t, std::string> records;
    EXPECT_TRUE(internal::DecodeStore(ReadFile(StorePath()), &records)) << c.name;
  }
}

// The 64-character text has a correct MD5 and is properly enciphered, so its length is the one
// thing wrong with it.
TEST_F(UuidStore, IdentifierOfAnotherLengthIsReplacedAndOtherRecordsKept) {
  std::string short_text(64, 'f');
  std::string enciphered;
  ASSERT_TRUE(internal::EncipherText(short_text, &enciphered));
  std::map<uint32_t, std::string> records = {
      {CKVPUuid::kUuidRecordKey, Md5(short_text) + enciphered},
      {0x00050002, "kept record"},
  };
  WriteFile(StorePath(), internal::EncodeStore(records));
  std::string id;
  ASSERT_EQ(0, CKVPUuid(StorePath()).GetUuid(&id));
  ExpectWellFormed(id);
  ASSERT_TRUE(internal::DecodeStore(ReadFile(StorePath()), &records));
  EXPECT_EQ("kept record", records[0x00050002]);
}

TEST_F(UuidStore, UnwritableStoreReportsAccessDenied) {
  // The parent of the store path is a plain file, so neither folder nor store can be created. The
  // caller's old text must not survive the failure.
  WriteFile(dir_.path() + "/blocker", "a file where a folder should be");
  std::string id = "stale";
  EXPECT_EQ(kDevInfoAccessDenied, CKVPUuid(dir_.path() + "/blocker/isc.dat").GetUuid(&id));
  EXPECT_EQ("", id);
}

TEST_F(UuidStore, DefaultStoreLivesInMachineWideFolder) {
  // The variable moves the machine-wide folder into this test's own one; it is unset at the end
  // because that folder is about to be removed.
  setenv("VEL_CHATROOM_COMMON_DATA_DIR", dir_.path().c_str(), 1);
  EXPECT_EQ(StorePath(), CKVPUuid::DefaultStorePath());
  std::string id;
  EXPECT_EQ(0, CKVPUuid::Default()->GetUuid(&id));
  EXPECT_TRUE(platform::FileExists(StorePath()));
  unsetenv("VEL_CHATROOM_COMMON_DATA_DIR");
}

}  // namespace
}  // namespace device
}  // namespace xbase
