#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "base/marshal/block_buffer.h"
#include "base/marshal/nexception.h"
#include "base/marshal/pack.h"

namespace vel_fuzz {

// A broken invariant: reported and aborted so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// The little-endian wire form of a record.
inline std::string Marshal(const xbase::Marshallable& record) {
  xbase::Buffer buffer;
  xbase::Pack pack(buffer);
  record.marshal(pack);
  return std::string(pack.data(), pack.size());
}

// Reads a fresh `Record` from `bytes`. False when the bytes are short or
// malformed, which marshalling reports with NException; anything else
// thrown is a fault and escapes to libFuzzer.
template <typename Record>
bool Read(const std::string& bytes, Record* record) {
  try {
    xbase::Unpack up(bytes.data(), static_cast<uint32_t>(bytes.size()));
    record->unmarshal(up);
    return true;
  } catch (const xbase::NException&) {
    return false;
  }
}

// Whatever a record reads, it writes in a form that reads back to the same
// record: marshal(read(x)) is a fixed point of read-then-marshal.
template <typename Record>
void CheckRoundTrip(const std::string& bytes) {
  Record first;
  if (!Read(bytes, &first)) return;
  const std::string written = Marshal(first);
  Record second;
  Check(Read(written, &second), "a written record does not read back");
  Check(Marshal(second) == written, "a record reads back differently");
}

// A private folder for the files a target writes, made once per process on
// tmpfs where there is one (a store's fsync there costs nothing) and removed
// at exit. Inputs rewrite fixed paths inside it.
inline const std::string& ScratchFolder() {
  // Never destroyed: the clean-up at exit still reads it.
  static const std::string* const folder = [] {
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    pattern += "/vel_fuzz_XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) Fail("no scratch folder");
    auto* made = new std::string(pattern);
    std::atexit([] { std::system(("rm -rf '" + ScratchFolder() + "'").c_str()); });
    return made;
  }();
  return *folder;
}

}  // namespace vel_fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
