/*
 * Runs a child program and gathers its output in one growing string that the waiting calls add to
 * and search. After Start, WaitForLine may be used repeatedly, and Finish reads on until the child
 * ends or the limit passes. RunExample is that sequence without any dialogue.
 */
#include "examples/example_process.h"

#include <chrono>
#include <csignal>

namespace exampletest {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ExampleProcess::~ExampleProcess() { Finish(0); }

bool ExampleProcess::Start(const std::vector<std::string>& argv, const std::string& data_home,
                           const std::vector<std::string>& env) {
  if (argv.empty() || process_.running()) return false;
  testsupport::ChildOptions options;
  options.environment = env;
  options.environment.push_back("XDG_DATA_HOME=" + data_home);
  options.input_pipe = false;
  options.errors = testsupport::ChildErrors::kToOutput;
  return process_.Start(argv[0], {argv.begin() + 1, argv.end()}, options);
}

bool ExampleProcess::WaitForLine(const std::string& line, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    // The newline put in front lets the very first line match; a line still lacking its own
    // newline does not.
    if (("\n" + output_).find("\n" + line + "\n") != std::string::npos) return true;
    const int64_t left = deadline - NowMs();
    if (left <= 0 || !process_.ReadSome(&output_, static_cast<int>(left))) {
      return ("\n" + output_).find("\n" + line + "\n") != std::string::npos;
    }
  }
}

int ExampleProcess::Finish(int timeout_ms) {
  if (!process_.running()) return -1;
  const int64_t deadline = NowMs() + timeout_ms;
  // Reading goes on during the wait, because a child blocked on a full pipe would not exit.
  for (int64_t left = timeout_ms; left > 0; left = deadline - NowMs()) {
    if (!process_.ReadSome(&output_, static_cast<int>(left))) break;
  }
  const int64_t left = deadline - NowMs();
  const int status = process_.Wait(left > 0 ? static_cast<int>(left) : 0);
  // Taken before Stop, which ends the child and would hide that the limit had passed.
  const bool killed = process_.running();
  if (killed) process_.Stop(SIGKILL);
  // What is left in the pipe once the child is gone.
  while (process_.ReadSome(&output_, 0)) continue;
  return killed ? -1 : status;
}

int RunExample(const std::vector<std::string>& argv, const std::string& data_home,
               int timeout_ms, std::string* output, const std::vector<std::string>& env) {
  ExampleProcess process;
  // A failed start gives -1 as a kill does, but leaves `output` untouched.
  if (!process.Start(argv, data_home, env)) return -1;
  int status = process.Finish(timeout_ms);
  *output = process.output();
  return status;
}

}  // namespace exampletest
