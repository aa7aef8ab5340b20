// The stored server key as the library finds it in its data folder, read
// by the real reader (RSAConfig over RSAConfDB) and then used as the key
// in force.
//
// First byte, bit 0 set: the rest is the store file itself. Clear: the rest
// describes what a store written with the store key holds (its pages are
// authenticated, so only a keyed writer gets past the first page): the
// table's shape, then rows of typed values.
//
// Checked: a key is always selected; a valid stored key saved again reads
// back the same; a store of the library's own shape, or one it cannot open,
// takes a fresh key.
//
// The store key's derivation is cut to one round for the whole process:
// the default costs a large fraction of a second per open, the format is
// otherwise the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <iterator>

#include "base/at_exit.h"
#include "base/db/sqlite_db.h"
#include "base/platform/file_system.h"
#include "base/platform/platform.h"
#include "biz_chatroom/core/rsa_config.h"
#include "biz_chatroom/core/rsa_config_db.h"
#include "chatroom/environment.h"
#include "fuzz_support.h"

namespace {

using vel_fuzz::Check;
using xbiz::RSAConfig;

const char kShortInput[] = "vel short input";
const char kFreshModule[] = "c0ffee";
constexpr int32_t kFreshVersion = 3;

struct Shape {
  const char* table;  // null: no table
  int columns;
  bool savable;  // the library's insert and select read each other's columns
};
const Shape kShapes[] = {
    {"module TEXT PRIMARY KEY, version INTEGER, crc32 INTEGER", 3, true},
    {nullptr, 0, true},
    {"module TEXT", 1, false},
    {"module, version", 2, false},
    {"version INTEGER, crc32 INTEGER, module TEXT", 3, false},
    {"module BLOB, version TEXT, crc32 REAL, extra", 4, true},
};

enum ValueKind { kNull, kInteger, kReal, kText, kBlob, kHexText, kCheckValue, kValueKinds };

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// One row as SQL literals. The check-value kind stands for the CRC the
// library would compute over the row's first two values, so that rows
// that pass validation are easy to reach.
std::string RowLiterals(FuzzedDataProvider* input, int columns) {
  std::string module_text;
  int64_t version = 0;
  std::string literals;
  for (int column = 0; column < columns; ++column) {
    std::string literal;
    switch (input->ConsumeIntegralInRange<int>(0, kValueKinds - 1)) {
      case kNull:
        literal = "NULL";
        break;
      case kInteger: {
        int64_t value = input->ConsumeIntegral<int64_t>();
        if (column == 1) version = value;
        literal = std::to_string(value);
        break;
      }
      case kReal: {
        double value = input->ConsumeFloatingPoint<double>();
        char text[40];
        std::snprintf(text, sizeof(text), "%.17g", value);
        literal = std::isfinite(value) ? text : (value < 0 ? "-1e999" : "1e999");
        break;
      }
      case kText: {
        std::string text = input->ConsumeRandomLengthString(600);
        if (column == 0) module_text = text;
        literal = "CAST(X'" + Hex(text) + "' AS TEXT)";
        break;
      }
      case kBlob:
        literal = "X'" + Hex(input->ConsumeRandomLengthString(600)) + "'";
        break;
      case kHexText: {
        std::string text = Hex(input->ConsumeRandomLengthString(300));
        if (column == 0) module_text = text;
        literal = "'" + text + "'";
        break;
      }
      case kCheckValue:
        literal = std::to_string(
            RSAConfig::CheckValue(module_text, static_cast<int32_t>(version)));
        break;
    }
    literals += (column ? ", " : "") + literal;
  }
  return literals;
}

// Writes the store described by the input; its statements may fail (a
// duplicate module, say), leaving what SQLite kept. True when the shape is
// one the library's own save and load agree on.
bool WriteDescribedStore(FuzzedDataProvider* input, const std::string& path) {
  const Shape& shape = kShapes[input->ConsumeIntegralInRange<size_t>(0, std::size(kShapes) - 1)];
  xdb::SQLiteDB db;
  Check(db.Open(path, xdb::kOpenReadWriteCreateSerialized, VEL_RSA_STORE_KEY),
        "cannot write a store");
  if (shape.table == nullptr) {
    db.Execute("CREATE TABLE other(x)");
    return shape.savable;
  }
  db.Execute(std::string("CREATE TABLE rsa_conf_data(") + shape.table + ")");
  int rows = input->ConsumeIntegralInRange<int>(0, 3);
  for (int row = 0; row < rows; ++row) {
    db.Execute("INSERT INTO rsa_conf_data VALUES (" + RowLiterals(input, shape.columns) + ")");
  }
  return shape.savable;
}

bool SameKey(const RSAConfig& a, const RSAConfig& b) {
  return a.module() == b.module() && a.version() == b.version() && a.crc() == b.crc();
}

std::string g_data;  // the application-data folder the stores use
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Never destroyed: the singletons stay for the whole run.
  new xbase::AtExitManager();
  setenv("XDG_DATA_HOME", (vel_fuzz::ScratchFolder() + "/xdg").c_str(), 1);
  vel_chatroom::ConfigureDataLocation("VelFuzz");
  g_data = vel_chatroom::AppDataDirectory();
  RSAConfig probe;
  probe.SetFolders(g_data, "");
  g_path = probe.DatabasePath();
  xdb::SQLiteDB settings;
  Check(settings.Open(":memory:", xdb::kOpenReadWriteCreateSerialized, VEL_RSA_STORE_KEY) &&
            settings.Execute("PRAGMA cipher_default_kdf_iter = 1") == xdb::kSqliteOk,
        "cannot set the key derivation");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  xbiz::RSAConfDB::GetInstance()->Close();
  for (const char* suffix : {"", "-journal", ".unreadable"}) {
    xbase::platform::FileDelete(g_path + suffix);
  }
  FuzzedDataProvider input(data + 1, size - 1);
  bool savable = true;
  if (data[0] & 1) {
    Check(xbase::platform::WriteFileAtomically(g_path, input.ConsumeRemainingBytesAsString()),
          "cannot write the store file");
  } else {
    savable = WriteDescribedStore(&input, g_path);
  }

  RSAConfig config;
  config.SetFolders(g_data, "");
  const bool valid = config.Load();
  std::string module;
  int32_t version = -1;
  config.SelectServerKey(&module, &version);
  Check(!module.empty(), "no key selected");
  std::string cipher;
  xbiz::RsaEncrypt(module, kShortInput, &cipher);
  xbiz::RsaEncrypt(config.module(), kShortInput, &cipher);

  if (!valid) {
    config.SetKey(kFreshModule, kFreshVersion, RSAConfig::CheckValue(kFreshModule, kFreshVersion));
  }
  const bool saved = config.Save();
  if (savable) {
    Check(saved, "a valid key is not saved");
    RSAConfig fresh;
    fresh.SetFolders(g_data, "");
    Check(fresh.Load() && SameKey(fresh, config), "a saved key reads back differently");
  }
  xbiz::RSAConfDB::GetInstance()->Close();
  return 0;
}
