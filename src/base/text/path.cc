#include "base/text/path.h"

#include "base/platform/platform.h"
#include "base/text/utf.h"

namespace xbase {

namespace {

template <typename Char>
bool IsSeparator(Char c) {
  return c == Char('/') || c == Char('\\');
}

template <typename Text>
Text ReplaceFileNameImpl(const Text& path, const Text& name) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSeparator(path[i - 1])) return path.substr(0, i) + name;
  }
  return Text();
}

template <typename Text>
std::vector<Text> SplitPathImpl(const Text& path) {
  std::vector<Text> pieces;
  Text current;
  for (size_t i = 0; i < path.size(); ++i) {
    if (!IsSeparator(path[i])) {
      current.push_back(path[i]);
    } else if (i == 0) {
      current.push_back(path[i]);  // The root stays in front of the first component.
    } else if (!current.empty() && !(current.size() == 1 && IsSeparator(current[0]))) {
      current.push_back(path[i]);
      pieces.push_back(current);
      current.clear();
    }
  }
  // The last component without a separator after it, or a lone root.
  if (!current.empty()) pieces.push_back(current);
  return pieces;
}

}  // namespace

std::string ReplaceFileName(const std::string& path, const std::string& name) {
  return ReplaceFileNameImpl(path, name);
}

std::wstring ReplaceFileName(const std::wstring& path, const std::wstring& name) {
  return ReplaceFileNameImpl(path, name);
}

std::vector<std::string> SplitPath(const std::string& path) { return SplitPathImpl(path); }

std::vector<std::wstring> SplitPath(const std::wstring& path) { return SplitPathImpl(path); }

bool CreateDirectoryPath(const std::string& path) {
  if (path.empty()) return false;
  if (platform::DirectoryExists(path)) return true;
  // Every prefix that ends before a separator, then the whole path.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;  // Repeated separators, or the root.
    if (platform::DirectoryCreate(path.substr(0, i)) == platform::CreateDirectoryResult::kFailed)
      return false;
  }
  return true;
}

bool CreateDirectoryPath(const std::wstring& path) { return CreateDirectoryPath(WideToUtf8(path)); }

}  // namespace xbase
