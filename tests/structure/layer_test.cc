#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#ifndef VEL_SOURCE_DIR
#error "the source folder comes from tests/CMakeLists.txt"
#endif

namespace {

// The library's layers from the bottom up, by their folder under src/ (the
// include path). A file may include its own layer and the layers of a lower
// rank. Layers of one rank are independent of each other: device facts,
// transport and protocol codecs know nothing of one another, and no service
// reaches another one (they meet through the core's interfaces). Upward
// traffic goes through callbacks installed from above, never through an
// include.
struct Layer {
  const char* name;
  const char* folder;
  int rank;
};
const Layer kLayers[] = {
    {"base", "base/", 0},
    {"device", "device/", 1},
    {"network", "biz/network/", 1},
    {"protocol", "biz_chatroom/protocol/", 1},
    {"core", "biz_chatroom/core/", 2},
    {"link service", "biz_chatroom/service/link/", 3},
    {"chatroom service", "biz_chatroom/service/chatroom/", 3},
    {"notify service", "biz_chatroom/service/notify/", 3},
    {"chatroom layer", "chatroom/", 4},
    // The public header, which only the chatroom layer implements.
    {"chatroom layer", "vel_chatroom/", 4},
};

// Includes that may break the order, each with the change that will end it
// (none today). An entry whose include is gone fails the check too, so
// that it is removed.
struct Allowed {
  const char* file;
  const char* include;
};
const std::vector<Allowed> kAllowed = {};

const Layer* LayerOf(const std::string& path) {
  const Layer* found = nullptr;
  for (const Layer& layer : kLayers) {
    const std::string folder = layer.folder;
    // Folders do not nest today; the longest match keeps it so if one does.
    if (path.compare(0, folder.size(), folder) == 0 &&
        (found == nullptr || folder.size() > std::string(found->folder).size())) {
      found = &layer;
    }
  }
  return found;
}

bool IsAllowed(const std::string& file, const std::string& include) {
  return std::any_of(kAllowed.begin(), kAllowed.end(), [&](const Allowed& a) {
    return file == a.file && include == a.include;
  });
}

// What is wrong with the includes of one file (`file` relative to src/),
// one text per include, naming the file, the line and both layers.
std::vector<std::string> CheckIncludes(const std::string& file, const std::string& text) {
  std::vector<std::string> faults;
  const Layer* from = LayerOf(file);
  if (from == nullptr) {
    faults.push_back("src/" + file + ": in no layer of the table");
    return faults;
  }
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::smatch match;
    if (!std::regex_search(line, match, kInclude)) continue;
    const std::string include = match[1];
    const std::string where = "src/" + file + ":" + std::to_string(number) + ": ";
    const Layer* to = LayerOf(include);
    if (to == nullptr) {
      faults.push_back(where + "\"" + include + "\" is in no layer of the table");
      continue;
    }
    if (std::string(to->name) == from->name || to->rank < from->rank) continue;
    if (IsAllowed(file, include)) continue;
    faults.push_back(where + from->name + " includes \"" + include + "\" of the " + to->name +
                     (to->rank == from->rank ? ", a layer of the same rank" : ", a higher layer"));
  }
  return faults;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LayerOrder, CheckNamesTheFaultOfEachInclude) {
  struct Case {
    const char* file;
    const char* text;
    std::vector<std::string> faults;
  } cases[] = {
      {"biz_chatroom/core/a.cc",
       "#include \"biz_chatroom/core/a.h\"\n#include <string>\n#include \"base/log/log.h\"\n"
       "#include \"biz_chatroom/protocol/frame_header.h\"\n#include \"device/guid.h\"\n",
       {}},
      {"biz_chatroom/core/a.cc", "\n#include \"chatroom/environment.h\"\n",
       {"src/biz_chatroom/core/a.cc:2: core includes \"chatroom/environment.h\" of the "
        "chatroom layer, a higher layer"}},
      {"biz_chatroom/service/link/a.cc", "  #  include \"biz_chatroom/service/chatroom/b.h\"\n",
       {"src/biz_chatroom/service/link/a.cc:1: link service includes "
        "\"biz_chatroom/service/chatroom/b.h\" of the chatroom service, a layer of the same "
        "rank"}},
      {"biz/network/a.cc", "#include \"biz_chatroom/protocol/b.h\"\n",
       {"src/biz/network/a.cc:1: network includes \"biz_chatroom/protocol/b.h\" of the "
        "protocol, a layer of the same rank"}},
      {"base/a.h", "#include \"base/b.h\"\n#include \"device/c.h\"\n",
       {"src/base/a.h:2: base includes \"device/c.h\" of the device, a higher layer"}},
      {"chatroom/a.cc",
       "#include \"vel_chatroom/vel_chatroom.h\"\n#include \"biz_chatroom/service/link/b.h\"\n",
       {}},
      {"biz_chatroom/service/notify/a.cc", "#include \"vel_chatroom/vel_chatroom.h\"\n",
       {"src/biz_chatroom/service/notify/a.cc:1: notify service includes "
        "\"vel_chatroom/vel_chatroom.h\" of the chatroom layer, a higher layer"}},
      {"biz_chatroom/core/a.cc", "#include \"a.h\"\n",
       {"src/biz_chatroom/core/a.cc:1: \"a.h\" is in no layer of the table"}},
      {"tools/a.cc", "", {"src/tools/a.cc: in no layer of the table"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.faults, CheckIncludes(c.file, c.text)) << c.text;
}

TEST(LayerOrder, NoFileUnderSrcIncludesUpward) {
  const std::filesystem::path src = std::filesystem::path(VEL_SOURCE_DIR) / "src";
  ASSERT_TRUE(std::filesystem::is_directory(src)) << src;
  std::vector<std::string> faults;
  std::vector<std::string> used_allowances;
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cc")) continue;
    ++files;
    const std::string file = entry.path().lexically_relative(src).generic_string();
    const std::string text = ReadFile(entry.path());
    for (std::string& fault : CheckIncludes(file, text)) faults.push_back(std::move(fault));
    for (const Allowed& a : kAllowed) {
      if (file == a.file && text.find(std::string("\"") + a.include + "\"") != std::string::npos)
        used_allowances.push_back(a.file);
    }
  }
  EXPECT_GT(files, 100u);  // The walk found the tree.
  std::string report;
  for (const std::string& fault : faults) report += fault + "\n";
  EXPECT_TRUE(faults.empty()) << report;
  for (const Allowed& a : kAllowed) {
    EXPECT_NE(std::find(used_allowances.begin(), used_allowances.end(), a.file),
              used_allowances.end())
        << "src/" << a.file << " no longer includes \"" << a.include
        << "\": remove its entry from kAllowed";
  }
}

}  // namespace
