#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
// libstdc++ 12's <regex> trips a false maybe-uninitialized warning under the
// sanitizer flags.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "base/lazy_singleton.h"
#include "base/log/log.h"
#include "base/log/log_impl.h"
#include "base/platform/platform.h"
#include "base/text/string_printf.h"
#include "base/text/utf.h"

namespace xbase {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::string TodayPrefix() {
  time_t now = time(nullptr);
  tm parts;
  localtime_r(&now, &parts);
  char text[48];
  std::snprintf(text, sizeof(text), "%04d%02d%02d_", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday);
  return text;
}

// A fresh log writing "vel_chatroom.log" into a folder of its own, set up the
// way the library's start-up does.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "log_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
    log_.SetDirectory(Utf8ToWide(dir_).c_str());
    log_.SetFileName(L"vel_chatroom");
    log_.SetFlags(kLogFlagNoDatePrefix);
    log_.SetLevel(kLogTrace);
    path_ = dir_ + "vel_chatroom.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file of `size` bytes whose every byte tells its position.
  void FillLog(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 9973) % 26);
    std::ofstream(path_, std::ios::binary) << data;
    content_ = data;
  }

  Log_Impl log_;
  std::string dir_;
  std::string path_;
  std::string content_;
};

TEST_F(LogTest, CopiesLinesToStandardErrorWhenTheEnvironmentAsks) {
  struct Case {
    const char* value;  // nullptr: unset
    bool copied;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  const std::string captured = dir_ + "stderr.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("VEL_CHATROOM_LOG_STDERR", c.value, 1);
    } else {
      unsetenv("VEL_CHATROOM_LOG_STDERR");
    }
    std::fflush(stderr);
    const int saved = dup(2);
    const int sink = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(sink, 0);
    dup2(sink, 2);
    close(sink);
    {
      Log_Impl log;
      log.SetDirectory(Utf8ToWide(dir_).c_str());
      log.SetFileName(L"vel_chatroom");
      log.SetFlags(kLogFlagNoDatePrefix);
      log.SetLevel(kLogTrace);
      log.Write(kLogNotice, "src/x.cc", 1, "copy me %d", 7);
    }
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(ReadAll(captured).find("copy me 7") != std::string::npos, c.copied);
    EXPECT_NE(ReadAll(path_).find("copy me 7"), std::string::npos);
  }
  unsetenv("VEL_CHATROOM_LOG_STDERR");
}

TEST_F(LogTest, ThresholdSelectsLines) {
  struct Case {
    uint32_t threshold;
    uint32_t level;
    bool written;
  } cases[] = {
      {0, 1, false}, {0, 0, false}, {5, 5, true}, {5, 6, false},
      {6, 6, true},  {6, 1, true},  {1, 2, false}, {2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " level " << c.level);
    std::filesystem::remove(path_);
    log_.SetLevel(c.threshold);
    EXPECT_EQ(log_.GetLevel(), c.threshold);
    log_.Write(c.level, "src/x.cc", 10, "line %u", c.level);
    EXPECT_EQ(Exists(path_), c.written);
  }
}

TEST_F(LogTest, DefaultHeaderHasDateTimeAndThreadId) {
  log_.Write(kLogProgress, "src/a.cc", 42, "Chatroom init begin (%lld)", 123LL);
  std::string text = ReadAll(path_);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex(R"(\[(\d\d)-(\d\d) \d\d:\d\d:\d\d (\d+)\] )"
                                          R"(Chatroom init begin \(123\)\n)")))
      << text;
  // The whole line matched: neither file nor line number is written.
  EXPECT_EQ(std::stoul(m[3]), platform::CurrentThreadId());
}

TEST_F(LogTest, HeaderFollowsFlags) {
  struct Case {
    int flags;
    const char* header;
  } cases[] = {
      {0, R"(\[ \d+\] )"},
      {kLogFlagDate, R"(\[\d\d-\d\d \d+\] )"},
      {kLogFlagTime, R"(\[\d\d:\d\d:\d\d \d+\] )"},
      {kLogFlagDate | kLogFlagTime, R"(\[\d\d-\d\d \d\d:\d\d:\d\d \d+\] )"},
      {kLogFlagMilliseconds, R"(\[\d\d-\d\d \d\d:\d\d:\d\d:\d\d\d \d+\] )"},
      {kLogFlagErrno, R"(\[ \d+ \{2\}\] )"},
      {kLogFlagErrnoText, R"(\[ \d+ \{2:No such file or directory\}\] )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::filesystem::remove(path_);
    log_.ClearFlags(~(kLogFlagNoDatePrefix | kLogFlagDescriptor));
    log_.SetFlags(c.flags);
    errno = ENOENT;
    log_.Write(kLogNotice, "f.cc", 1, "msg");
    std::string text = ReadAll(path_);
    EXPECT_TRUE(std::regex_match(text, std::regex(std::string(c.header) + "msg\n"))) << text;
  }
}

TEST_F(LogTest, NullFileWritesTheMessageAlone) {
  log_.Write(kLogError, nullptr, 0, "tinyNET startup failed!!!");
  log_.Write(kLogError, nullptr, 0, "%s", "");
  EXPECT_EQ(ReadAll(path_), "tinyNET startup failed!!!\n\n");
}

TEST_F(LogTest, FileNameCarriesTheDateWithoutTheFlag) {
  log_.ClearFlags(kLogFlagNoDatePrefix);
  std::string before = TodayPrefix();
  std::string path = log_.FilePath();
  std::string after = TodayPrefix();
  EXPECT_TRUE(path == dir_ + before + "vel_chatroom.log" || path == dir_ + after + "vel_chatroom.log")
      << path;
  log_.Write(kLogNotice, "f.cc", 1, "dated");
  EXPECT_NE(ReadAll(path).find("dated\n"), std::string::npos);
  EXPECT_FALSE(Exists(path_));
}

TEST_F(LogTest, PathIsBuiltFromTheDirectoryUpToItsLastSeparator) {
  struct Case {
    std::wstring directory;
    std::string path;
  } cases[] = {
      {L"/var/x/", "/var/x/vel_chatroom.log"},
      {L"/var/x/logs", "/var/x/vel_chatroom.log"},
      {L"C:\\data\\VEL\\", "C:\\data\\VEL\\vel_chatroom.log"},
      {L"nodir", ""},
      {L"", ""},
  };
  for (const Case& c : cases) {
    log_.SetDirectory(c.directory.c_str());
    EXPECT_EQ(log_.FilePath(), c.path);
  }
  // No path, no line (and nothing in the current folder).
  log_.SetDirectory(L"nodir");
  log_.Write(kLogMisuse, "f.cc", 1, "lost");
  EXPECT_FALSE(Exists("vel_chatroom.log"));
}

TEST_F(LogTest, WideNamesBecomeUtf8Paths) {
  std::string sub = dir_ + "\xD0\xB6\xD1\x83\xD1\x80/";
  std::filesystem::create_directory(sub);
  log_.SetDirectory(Utf8ToWide(sub).c_str());
  log_.SetFileName(L"\u0436\u0443\u0440\u043D\u0430\u043B");
  EXPECT_EQ(WideToUtf8(log_.GetDirectory()), sub);
  log_.Write(kLogNotice, nullptr, 0, "x");
  EXPECT_EQ(ReadAll(sub + "\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB.log"), "x\n");
}

TEST_F(LogTest, LongMessagesAreWrittenWhole) {
  for (size_t length : {1023u, 1024u, 1025u, 2047u, 2048u, 100000u, 5u << 20}) {
    SCOPED_TRACE(length);
    std::filesystem::remove(path_);
    std::string message(length, 'm');
    message.back() = 'E';
    log_.Write(kLogTrace, nullptr, 0, "%s", message.c_str());
    EXPECT_EQ(ReadAll(path_), message + "\n");
  }
}

TEST_F(LogTest, MessageBeyondTheLimitIsDroppedButTheLineRemains) {
  std::string huge(kPrintfMaxBufferSize, 'h');
  log_.ClearFlags(kLogFlagDate | kLogFlagTime);
  log_.Write(kLogTrace, "f.cc", 1, "%s", huge.c_str());
  log_.Write(kLogTrace, nullptr, 0, "next");
  EXPECT_TRUE(std::regex_match(ReadAll(path_), std::regex(R"(\[ \d+\] \nnext\n)")));
}

TEST_F(LogTest, SettersIgnoreWhatTheyMustIgnore) {
  EXPECT_STREQ(log_.Magic(), "XLOGv1.0");
  log_.SetFileName(nullptr);
  log_.SetDirectory(nullptr);
  EXPECT_EQ(log_.FilePath(), path_);
  // Descriptor mode is entered and left only through its own calls.
  log_.SetFlags(kLogFlagDescriptor | kLogFlagDate);
  EXPECT_EQ(log_.GetDescriptor(), -1);
  EXPECT_NE(log_.GetDirectory(), nullptr);
  log_.SetDescriptor(-5);
  EXPECT_EQ(log_.GetDescriptor(), -1);
  EXPECT_EQ(log_.FilePath(), path_);
}

TEST_F(LogTest, DescriptorModeWritesToTheDescriptor) {
  std::string target = dir_ + "fd.txt";
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  log_.SetDescriptor(fd);
  EXPECT_EQ(log_.GetDescriptor(), fd);
  EXPECT_EQ(log_.GetDirectory(), nullptr);
  EXPECT_EQ(log_.FilePath(), "");
  log_.ClearFlags(kLogFlagDescriptor);  // Ignored.
  log_.Write(kLogNotice, nullptr, 0, "to fd %d", 1);
  log_.TrimFile();  // No file to trim.
  EXPECT_EQ(ReadAll(target), "to fd 1\n");
  EXPECT_FALSE(Exists(path_));

  // Setting a directory leaves the mode; the name was emptied on entering it.
  log_.SetDirectory(Utf8ToWide(dir_).c_str());
  EXPECT_EQ(log_.GetDescriptor(), -1);
  log_.SetFileName(L"vel_chatroom");
  log_.Write(kLogNotice, nullptr, 0, "to file");
  EXPECT_EQ(ReadAll(path_), "to file\n");
  EXPECT_EQ(ReadAll(target), "to fd 1\n");
  close(fd);
}

TEST_F(LogTest, TrimFileKeepsTheLastBytesOfALargeLog) {
  struct Case {
    size_t size;
    bool trimmed;
  } cases[] = {
      {5u << 20, true},
      {4u << 20, true},
      {(4u << 20) - 1, false},
      {3u << 20, false},
      {0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FillLog(c.size);
    log_.TrimFile();
    std::string after = ReadAll(path_);
    if (c.trimmed) {
      ASSERT_EQ(after.size(), static_cast<size_t>(kLogTrimKeep));
      EXPECT_TRUE(after == content_.substr(content_.size() - kLogTrimKeep));
    } else {
      EXPECT_TRUE(after == content_);
    }
    EXPECT_FALSE(Exists(path_ + ".old"));
  }
  // Lines go on after the trim.
  log_.Write(kLogNotice, nullptr, 0, "after trim");
  EXPECT_EQ(ReadAll(path_), "after trim\n");
}

TEST_F(LogTest, TrimFileCreatesAMissingLogEmpty) {
  ASSERT_FALSE(Exists(path_));
  log_.TrimFile();
  ASSERT_TRUE(Exists(path_));
  EXPECT_EQ(std::filesystem::file_size(path_), 0u);
}

// The log keeps its file open between lines; whatever happens to the file
// from outside (another process's trim puts a new file in its place, a
// rotation moves it, a clean-up removes it), the next line goes to the file
// the path names then.
TEST_F(LogTest, LinesFollowThePathWhateverHappensToTheFileBetweenThem) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> act;
  };
  const std::string moved = dir_ + "moved.log";
  const Case kCases[] = {
      {"replaced",
       [&](const std::string& path) {
         std::ofstream(dir_ + "new.log", std::ios::binary) << "fresh\n";
         std::filesystem::rename(dir_ + "new.log", path);
       }},
      {"moved", [&](const std::string& path) { std::filesystem::rename(path, moved); }},
      {"removed", [&](const std::string& path) { std::filesystem::remove(path); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    log_.Write(kLogError, nullptr, 0, "before %s", c.name);
    ASSERT_NE(ReadAll(path_).find(std::string("before ") + c.name), std::string::npos);
    c.act(path_);
    log_.Write(kLogError, nullptr, 0, "after %s", c.name);
    const std::string now = ReadAll(path_);
    EXPECT_NE(now.find(std::string("after ") + c.name), std::string::npos) << now;
    EXPECT_EQ(now.find(std::string("before ") + c.name), std::string::npos) << now;
    if (Exists(moved)) {
      EXPECT_EQ(ReadAll(moved).find(std::string("after ") + c.name), std::string::npos);
      std::filesystem::remove(moved);
    }
  }
}

TEST_F(LogTest, FailedTrimLeavesTheLogAsItWas) {
  FillLog(5u << 20);
  std::filesystem::create_directory(path_ + ".old");  // The copy cannot be created.
  log_.TrimFile();
  EXPECT_TRUE(ReadAll(path_) == content_);
  EXPECT_TRUE(std::filesystem::is_directory(path_ + ".old"));
}

// Writers on several threads while the file is trimmed: every line stays
// whole, and no line written after the cut point is lost.
TEST_F(LogTest, ConcurrentWritesSurviveTrims) {
  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  FillLog((4u << 20) - 1000);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t, &running] {
      std::string padding(400, static_cast<char>('A' + t));
      // Each line from a site of its own, so that none is summarised.
      for (int i = 0; i < kLines; ++i)
        log_.Write(kLogTrace, "w.cc", t * kLines + i, "T%d L%d %s", t, i, padding.c_str());
      running.fetch_sub(1);
    });
  }
  do {
    log_.TrimFile();
  } while (running.load() > 0);
  for (std::thread& w : writers) w.join();
  log_.TrimFile();

  std::istringstream lines(ReadAll(path_));
  std::string line;
  std::regex form(R"(\[\d\d-\d\d \d\d:\d\d:\d\d \d+\] T(\d) L(\d+) ([A-D]{400}))");
  std::vector<int> next(kThreads, -1);
  bool first = true;
  while (std::getline(lines, line)) {
    std::smatch m;
    bool whole = std::regex_match(line, m, form);
    if (first) {
      first = false;
      if (!whole) continue;  // The cut may fall inside the first line.
    }
    ASSERT_TRUE(whole) << line.substr(0, 80);
    int t = std::stoi(m[1]);
    int i = std::stoi(m[2]);
    ASSERT_EQ(m[3].str(), std::string(400, static_cast<char>('A' + t)));
    if (next[t] >= 0) {
      ASSERT_EQ(i, next[t]) << "thread " << t;
    }
    next[t] = i + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

int64_t FileSize(const std::string& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? -1 : static_cast<int64_t>(size);
}

// A flood of lines from many sites, none repeated: the file stays within
// its limit while it is written, and after each cut it holds the last
// lines whole.
TEST_F(LogTest, AFloodNeverTakesTheFilePastItsLimit) {
  constexpr int kLines = 200000;
  const std::string padding(60, 'p');
  int64_t largest = 0;
  for (int i = 0; i < kLines; ++i) {
    log_.Write(kLogProgress, "flood.cc", i, "Receive Packet %d %s", i, padding.c_str());
    if (i % 1000 == 0) largest = std::max(largest, FileSize(path_));
  }
  largest = std::max(largest, FileSize(path_));
  EXPECT_LE(largest, kLogSizeLimit);
  // More than the limit was written, so it was cut on the way.
  EXPECT_GT(static_cast<int64_t>(kLines) * 90, kLogSizeLimit);
  EXPECT_FALSE(Exists(path_ + ".old"));

  std::string text = ReadAll(path_);
  ASSERT_GE(static_cast<int64_t>(text.size()), kLogTrimKeep);
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // The cut may fall inside the first line.
  std::regex form(R"(\[\d\d-\d\d \d\d:\d\d:\d\d \d+\] Receive Packet (\d+) p{60})");
  int next = -1;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 80);
    int i = std::stoi(m[1]);
    if (next >= 0) {
      ASSERT_EQ(i, next);
    }
    next = i + 1;
  }
  EXPECT_EQ(next, kLines);
}

// What another writer added is noticed within some 64 KiB of this log's
// own lines, and counted.
TEST_F(LogTest, TheLimitCountsWhatOthersWrote) {
  log_.Write(kLogNotice, "f.cc", 1, "first");
  FillLog(kLogSizeLimit - 100);  // As if another process had written.
  for (int i = 0; i < 5000; ++i) log_.Write(kLogNotice, "f.cc", 100 + i, "line %d", i);
  EXPECT_LE(FileSize(path_), kLogSizeLimit);
  EXPECT_NE(ReadAll(path_).find("line 1999\n"), std::string::npos);
}

// A site that writes many times a second: the first lines of its window,
// then one summary of the rest.
TEST_F(LogTest, RepeatedLinesAreSummarised) {
  // A thousand times the burst, yet short enough to fit in one window on
  // a loaded machine (a flood longer than the window writes more bursts).
  constexpr int kFrames = 20000;
  log_.ClearFlags(kLogFlagDate | kLogFlagTime);
  const int64_t before = FileSize(path_);
  for (int i = 0; i < kFrames; ++i) {
    // Three sites in turn, the way a flood of bad frames logs.
    log_.Write(kLogProgress, "link.cc", 10, "Receive Packet : SID %d CID %d SER %d", 13, 99, i);
    log_.Write(kLogProgress, "link.cc", 20, "command id %d is not support", 99);
    log_.Write(kLogProgress, "core.cc", 30, "core is nil");
  }
  ASSERT_EQ(before, -1) << "the log existed before";
  // The maintenance step writes what is pending.
  log_.TrimFile();
  std::string text = ReadAll(path_);
  EXPECT_LT(text.size(), 64u * 1024) << "the flood was written out";

  struct Site {
    std::string start;
    int written = 0;
    int64_t summarised = 0;
  } sites[] = {{"Receive Packet : SID 13 CID 99 SER "}, {"command id 99 is not support"},
               {"core is nil"}};
  std::istringstream lines(text);
  std::string line;
  std::regex summary(R"(\[ \d+\] (.*) \.\.\. repeated (\d+) times)");
  while (std::getline(lines, line)) {
    std::smatch m;
    bool is_summary = std::regex_match(line, m, summary);
    std::string message = is_summary ? m[1].str() : line.substr(line.find("] ") + 2);
    bool known = false;
    for (Site& site : sites) {
      if (message.compare(0, site.start.size(), site.start) != 0) continue;
      known = true;
      if (is_summary) {
        site.summarised += std::stoll(m[2]);
      } else {
        site.written++;
      }
    }
    EXPECT_TRUE(known) << line;
  }
  for (const Site& site : sites) {
    SCOPED_TRACE(site.start);
    // Every line is accounted for, written or counted.
    EXPECT_EQ(site.written + site.summarised, kFrames);
    EXPECT_GE(site.written, static_cast<int>(kLogRepeatBurst));
    EXPECT_GT(site.summarised, 0);
  }
  // A summary shows the first line of its window.
  EXPECT_NE(text.find("] Receive Packet : SID 13 CID 99 SER 0 ... repeated "), std::string::npos)
      << text.substr(0, 2000);
}

TEST_F(LogTest, LinesBelowTheBurstAreAllWritten) {
  for (uint32_t i = 0; i < kLogRepeatBurst; ++i) log_.Write(kLogNotice, nullptr, 0, "same %u", i);
  log_.TrimFile();
  std::string expected;
  for (uint32_t i = 0; i < kLogRepeatBurst; ++i) expected += "same " + std::to_string(i) + "\n";
  EXPECT_EQ(ReadAll(path_), expected);
}

TEST_F(LogTest, PendingSummariesAreWrittenWhenTheLogCloses) {
  std::string target = dir_ + "fd.txt";
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    Log_Impl log;
    log.SetDescriptor(fd);
    log.SetLevel(kLogTrace);
    for (uint32_t i = 0; i < kLogRepeatBurst + 5; ++i) log.Write(kLogNotice, nullptr, 0, "again");
  }
  close(fd);
  std::string expected;
  for (uint32_t i = 0; i < kLogRepeatBurst; ++i) expected += "again\n";
  EXPECT_EQ(ReadAll(target), expected + "again ... repeated 5 times\n");
}

// The log holds the device's identifiers: its files are the owner's alone.
TEST_F(LogTest, FilesAreCreatedPrivate) {
  auto mode = [](const std::string& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  };
  const auto kOwnerReadWrite = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  log_.Write(kLogNotice, "f.cc", 1, "line");
  EXPECT_EQ(mode(path_), kOwnerReadWrite);
  // The file a trim leaves, and one it creates.
  FillLog(5u << 20);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_read);
  log_.TrimFile();
  EXPECT_EQ(FileSize(path_), kLogTrimKeep);
  EXPECT_EQ(mode(path_), kOwnerReadWrite);
  std::filesystem::remove(path_);
  log_.TrimFile();
  ASSERT_TRUE(Exists(path_));
  EXPECT_EQ(mode(path_), kOwnerReadWrite);
}

class LogSingletonTest : public testing::Test {
 protected:
  void SetUp() override {
    if (LazySingleton<Log_Impl>::GetIfExists() != nullptr)
      GTEST_SKIP() << "the process log already exists";
    std::string pattern = (std::filesystem::temp_directory_path() / "log_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

int g_evaluations = 0;
int Evaluate() { return ++g_evaluations; }

TEST_F(LogSingletonTest, CallsTestTheLevelAndTheLogDiesWithItsManager) {
  {
    AtExitManager exit_manager;
    LogInterface* log = GetLog();
    EXPECT_EQ(log, GetLog());
    EXPECT_EQ(log, GetLogImpl());
    EXPECT_EQ(log->GetLevel(), 0u);

    // Below the threshold the arguments are not even evaluated.
    XLOG(kLogMisuse, "%d", Evaluate());
    EXPECT_EQ(g_evaluations, 0);

    log->SetDirectory(Utf8ToWide(dir_).c_str());
    log->SetFileName(L"vel_chatroom");
    log->SetFlags(kLogFlagNoDatePrefix);
    log->SetLevel(kLogProgress);
    XLOG(kLogProgress, "xlog %d", Evaluate());
    XLOG(kLogTrace, "hidden %d", Evaluate());
    LogWrite(kLogNotice, "f.cc", 3, "write %d", 2);
    LogWrite(kLogTrace, "f.cc", 3, "hidden");
    // The record form writes without testing.
    LogWriteRecord(LogRecord{kLogTrace, 5, nullptr}, "record");
    EXPECT_EQ(g_evaluations, 1);
    EXPECT_EQ(LogThreshold(), static_cast<uint32_t>(kLogProgress));
  }
  EXPECT_EQ(LazySingleton<Log_Impl>::GetIfExists(), nullptr);
  std::string text = ReadAll(dir_ + "vel_chatroom.log");
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\[[^\]]+\] xlog 1\n\[[^\]]+\] write 2\n)")))
      << text;
}

}  // namespace
}  // namespace xbase
