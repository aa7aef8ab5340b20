// Placeholder until the file log lands: a log that writes nothing.
#include "base/log/log.h"
#include "base/lazy_singleton.h"

namespace xbase {
namespace {
class NullLog : public LogInterface {
 public:
  const char* Magic() override { return "XLOGv1.0"; }
  void SetFlags(int) override {}
  void ClearFlags(int) override {}
  void SetLevel(uint32_t) override {}
  uint32_t GetLevel() override { return 0; }
  void SetFileName(const wchar_t*) override {}
  const wchar_t* GetDirectory() override { return nullptr; }
  void SetDirectory(const wchar_t*) override {}
  void SetDescriptor(int) override {}
  int GetDescriptor() override { return -1; }
  void Write(uint32_t, const char*, int, const char*, ...) override {}
  void WriteV(uint32_t, const char*, int, const char*, va_list) override {}
};
}  // namespace
LogInterface* GetLog() { return LazySingleton<NullLog>::Get(); }
}  // namespace xbase
