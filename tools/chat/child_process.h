// A child program with pipes to its stdin and from its stdout, for the
// helper tools vel_chat starts (the reference server, the enter-request
// tool). Used from one thread.
#ifndef TOOLS_CHAT_CHILD_PROCESS_H_
#define TOOLS_CHAT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace chat {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with its stdin and stdout on pipes; stderr is
  // inherited, or sent to /dev/null when quiet_stderr. The library's clock
  // setting is not passed on: the helpers keep real time.
  bool Start(const std::vector<std::string>& argv, bool quiet_stderr, std::string* error);

  // One line of the child's stdout without its line feed; false at the end
  // of the output or when timeout_ms passes first.
  bool ReadLine(int timeout_ms, std::string* line);
  // Everything the child writes until it closes its stdout.
  bool ReadAll(int timeout_ms, std::string* text);
  bool WriteLine(const std::string& line);
  void CloseStdin();

  // Waits up to timeout_ms for the child to end; then sends SIGTERM and,
  // if that is not enough, SIGKILL. Returns the exit status (-1 when it did
  // not exit normally).
  int Finish(int timeout_ms);

  bool running() const { return pid_ > 0; }

 private:
  bool WaitExit(int timeout_ms, int* status);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;  // Bytes read from stdout past the last full line.
};

// The folder of the running program, where the helper tools are built and
// installed beside it.
std::string ProgramFolder();

// Path of a helper tool: `folder/name` when that file is executable, else
// the name as found on PATH; empty when neither.
std::string FindTool(const std::string& folder, const std::string& name);

}  // namespace chat

#endif  // TOOLS_CHAT_CHILD_PROCESS_H_
