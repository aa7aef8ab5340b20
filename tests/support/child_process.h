// A program run by a test as a child process: its arguments and
// environment, its standard streams as pipes or files, lines read before a
// deadline, and an end that never waits without a limit. Every test, tool
// check and benchmark that starts a program goes through this.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

namespace internal {
struct ChildStreams;
}  // namespace internal

// Real time a child is given to answer or to end, unless a caller says.
constexpr int kChildWaitMs = 10000;
// Real time a program run to its end is given.
constexpr int kRunWaitMs = 60000;

// Where the child's standard error goes.
enum class ChildErrors {
  kInherit,   // the test's own
  kToOutput,  // the same pipe or file as standard output
  kToFile,    // ChildOptions::error_file (created, emptied)
  kDiscard,   // /dev/null
};

struct ChildOptions {
  // NAME=value settings over this process's environment.
  std::vector<std::string> environment;
  // A pipe for WriteLine, else /dev/null.
  bool input_pipe = true;
  // Standard output into this file instead of the pipe ReadLine reads.
  std::string output_file;
  ChildErrors errors = ChildErrors::kInherit;
  std::string error_file;
  // The network namespace to run in, through `ip netns exec` (which becomes
  // the program: the pid stays the program's).
  std::string network_namespace;
  // Look the program up on PATH instead of taking it as a path.
  bool search_path = false;
  // The signal the child gets should this process end first (Linux): a
  // test or benchmark that fails half-way leaves no server behind. 0: none.
  int end_with_parent = 0;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Kills a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::string& program, const std::vector<std::string>& args,
             const ChildOptions& options = {});
  // A copy of this process (a fork, no new program) that runs `body` and
  // writes what it returns to its standard output: for a race between
  // processes over the same files.
  bool StartFunction(const std::function<std::string()>& body,
                     const ChildOptions& options = {});
  // One line of standard output without its newline; false at the end of
  // the output or when none comes within `timeout_ms`.
  bool ReadLine(std::string* line, int timeout_ms = kChildWaitMs);
  // Appends what the output holds (starting with what ReadLine read past
  // its last line), waiting at most `timeout_ms` for it; false at the end
  // of the output or after the wait.
  bool ReadSome(std::string* text, int timeout_ms);
  bool WriteLine(const std::string& line);
  bool Write(const std::string& bytes);
  // Closes the child's standard input (servers take that as their end).
  void CloseInput();
  // Waits for the child to end on its own; its exit code, or -1 when it was
  // ended by a signal or still runs after `timeout_ms`.
  int Wait(int timeout_ms = kChildWaitMs);
  // Sends `signal`, waits up to `timeout_ms` and kills what is left; the
  // exit code, or -1 when it did not exit by itself in time.
  int Stop(int signal = SIGTERM, int timeout_ms = kChildWaitMs);
  // Sends a signal and nothing more (SIGSTOP, SIGCONT, ...).
  bool Signal(int signal);
  // The raw wait status of the ended child.
  int wait_status() const { return wait_status_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  // Opens the streams `options` ask for and starts the child through
  // `fork_child`, which gets them and gives its pid.
  bool Begin(const ChildOptions& options,
             const std::function<pid_t(const internal::ChildStreams&)>& fork_child);
  // ReadSome without what ReadLine keeps.
  bool ReadMore(std::string* text, int timeout_ms);
  void CloseOutput();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int wait_status_ = 0;
  std::string pending_;
};

// Runs a program to its end, its standard output and error collected.
struct RunResult {
  int status = -1;  // exit code, or -1 when it did not exit by itself
  std::string out;
  std::string err;
};
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options = {}, int timeout_ms = kRunWaitMs);

// The lines of a text file (a child's captured standard error, say).
std::vector<std::string> ReadLines(const std::string& path);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
