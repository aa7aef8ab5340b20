#ifndef BASE_TEXT_PATH_H_
#define BASE_TEXT_PATH_H_

#include <string>
#include <vector>

namespace xbase {

// Path texts: '/' and '\' both separate components.

// The path up to and including its last separator, followed by `name`.
// Empty when the path holds no separator.
std::string ReplaceFileName(const std::string& path, const std::string& name);
std::wstring ReplaceFileName(const std::wstring& path, const std::wstring& name);

// Splits at every separator, skipping empty components. Each component that
// was followed by a separator keeps one separator at its end (the one that
// followed it); a leading separator (the root) stays at the front of the
// first component, so joining the pieces gives the path back without
// repeated separators.
std::vector<std::string> SplitPath(const std::string& path);
std::vector<std::wstring> SplitPath(const std::wstring& path);

// Creates every missing directory along `path` (UTF-8), from the root down.
// A component that exists as a directory, or that another process created
// meanwhile, is accepted; one that exists but is not a directory, or that
// cannot be created, ends the attempt with false. On this platform only '/'
// separates: a backslash is an ordinary character of a name.
bool CreateDirectoryPath(const std::string& path);
bool CreateDirectoryPath(const std::wstring& path);

}  // namespace xbase

#endif  // BASE_TEXT_PATH_H_
