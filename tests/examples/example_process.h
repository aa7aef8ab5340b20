// An example program run as a child process, as a user would run it: its
// standard output and error collected, its end awaited with a limit.
#ifndef TESTS_EXAMPLES_EXAMPLE_PROCESS_H_
#define TESTS_EXAMPLES_EXAMPLE_PROCESS_H_

#include <string>
#include <vector>

#include "support/child_process.h"

namespace exampletest {

class ExampleProcess {
 public:
  ExampleProcess() = default;
  ~ExampleProcess();
  ExampleProcess(const ExampleProcess&) = delete;
  ExampleProcess& operator=(const ExampleProcess&) = delete;

  // `data_home` becomes the child's XDG_DATA_HOME, so that its library log
  // and stores are its own; `env` holds more NAME=VALUE settings for it.
  bool Start(const std::vector<std::string>& argv, const std::string& data_home,
             const std::vector<std::string>& env = {});
  // Waits (real time) until a whole output line equals `line`.
  bool WaitForLine(const std::string& line, int timeout_ms);
  // Waits for the end; the exit status, or -1 when it had to be killed.
  int Finish(int timeout_ms);
  const std::string& output() const { return output_; }

 private:
  testsupport::ChildProcess process_;
  std::string output_;
};

// Starts, waits for the end and returns the status; the output in `output`.
int RunExample(const std::vector<std::string>& argv, const std::string& data_home,
               int timeout_ms, std::string* output, const std::vector<std::string>& env = {});

}  // namespace exampletest

#endif  // TESTS_EXAMPLES_EXAMPLE_PROCESS_H_
