// Typed lines for vel_chat. On a terminal (and with GNU readline built in)
// lines are edited with history, and what the library reports meanwhile is
// printed above the line being typed, which is then drawn again as it was.
// Otherwise (pipes, files) lines are read plainly. Used from the
// application's main thread; Print may be called from any thread.
#ifndef TOOLS_CHAT_LINE_INPUT_H_
#define TOOLS_CHAT_LINE_INPUT_H_

#include <deque>
#include <mutex>
#include <string>

namespace chat {

class LineInput {
 public:
  LineInput();
  ~LineInput();
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  // Line editing when stdin and stdout are terminals and readline is built
  // in; false means plain reading.
  bool Start(const std::string& prompt);
  void Stop();
  bool editing() const { return editing_; }

  // Waits up to timeout_ms for input; false at the end of input (Ctrl-D or
  // end of the file). Lines that are complete wait in NextLine.
  bool Wait(int timeout_ms);
  bool NextLine(std::string* line);

  // A whole output line. While editing it is queued and written by the main
  // thread above the line being typed; otherwise written at once.
  void Print(const std::string& text);

 private:
  void FlushOutput();
  void ReadPlain();

  bool editing_ = false;
  bool at_end_ = false;
  int wake_[2] = {-1, -1};     // a byte in wake_[1] wakes Wait for queued output
  std::string pending_;        // plain reading: text after the last line feed
  std::deque<std::string> lines_;
  std::mutex output_lock_;     // Guards output_.
  std::deque<std::string> output_;
};

// The line as it may be sent: control characters (bytes below 32 and 127)
// removed, tabs made spaces. `removed` tells whether anything was dropped.
std::string WithoutControlCharacters(const std::string& line, bool* removed);

}  // namespace chat

#endif  // TOOLS_CHAT_LINE_INPUT_H_
