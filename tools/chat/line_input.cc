/*
 * Gathers input lines and keeps output from other threads off the line being typed. Wait polls
 * stdin together with a wake pipe and moves finished lines into lines_, where NextLine picks them
 * up. While editing, Print only queues text and writes a byte to the pipe; the thread in Wait then
 * prints the queue through FlushOutput. The input state has no lock and belongs to that one
 * thread, while output_ is shared under output_lock_.
 */
#include "chat/line_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(VEL_CHAT_READLINE)
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace chat {

namespace {

constexpr size_t kChunkSize = 4096;

#if defined(VEL_CHAT_READLINE)
// readline's line handler is a plain function: the one active input.
LineInput* g_active = nullptr;
std::deque<std::string>* g_lines = nullptr;
bool* g_at_end = nullptr;

// readline passes null at the end of input. Otherwise the line is heap memory that this handler
// must free; empty lines are delivered but kept out of the history.
void OnReadlineLine(char* line) {
  if (line == nullptr) {
    *g_at_end = true;
    return;
  }
  if (*line != '\0') add_history(line);
  g_lines->push_back(line);
  std::free(line);
}
#endif

}  // namespace

std::string WithoutControlCharacters(const std::string& line, bool* removed) {
  std::string out;
  *removed = false;
  for (char c : line) {
    // Plain char may be signed: the UTF-8 byte 0xC3 would be -61, below 0x20, and be dropped as a
    // control character.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      out.push_back(' ');
    } else if (byte < 0x20 || byte == 0x7f) {
      *removed = true;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

LineInput::LineInput() {
  // Non-blocking at both ends, so Print cannot stall on a full pipe and the drain loop in Wait
  // ends when the pipe is empty.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

LineInput::~LineInput() {
  Stop();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

bool LineInput::Start(const std::string& prompt) {
#if defined(VEL_CHAT_READLINE)
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || wake_[0] < 0 || g_active != nullptr) {
    return false;
  }
  g_active = this;
  g_lines = &lines_;
  g_at_end = &at_end_;
  rl_callback_handler_install(prompt.c_str(), &OnReadlineLine);
  editing_ = true;
  return true;
#else
  (void)prompt;
  return false;
#endif
}

void LineInput::Stop() {
#if defined(VEL_CHAT_READLINE)
  if (!editing_) return;
  {
    // Print tests editing_ under this lock, so after this block no more text is queued and the
    // FlushOutput below takes what is left.
    std::lock_guard<std::mutex> hold(output_lock_);
    editing_ = false;
  }
  rl_callback_handler_remove();
  g_active = nullptr;
  std::fputc('\n', stdout);
  FlushOutput();
#endif
}

void LineInput::Print(const std::string& text) {
  {
    std::lock_guard<std::mutex> hold(output_lock_);
    if (editing_) {
      output_.push_back(text);
      if (wake_[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(wake_[1], &byte, 1);
        (void)ignored;
      }
      return;
    }
  }
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

void LineInput::FlushOutput() {
  std::deque<std::string> lines;
  {
    std::lock_guard<std::mutex> hold(output_lock_);
    lines.swap(output_);
  }
  if (lines.empty()) return;
#if defined(VEL_CHAT_READLINE)
  if (editing_) {
    // Take the half-typed line away, print, and draw it again as it was.
    char* saved = rl_copy_text(0, rl_end);
    const int point = rl_point;
    rl_save_prompt();
    rl_replace_line("", 0);
    rl_redisplay();
    for (const std::string& line : lines) std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    rl_restore_prompt();
    rl_replace_line(saved, 0);
    rl_point = point;
    rl_forced_update_display();
    std::free(saved);
    return;
  }
#endif
  for (const std::string& line : lines) std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void LineInput::ReadPlain() {
  char chunk[kChunkSize];
  ssize_t got = read(STDIN_FILENO, chunk, sizeof(chunk));
  if (got < 0 && errno == EINTR) return;
  if (got <= 0) {
    if (!pending_.empty()) lines_.push_back(pending_);
    pending_.clear();
    at_end_ = true;
    return;
  }
  pending_.append(chunk, static_cast<size_t>(got));
  size_t eol;
  while ((eol = pending_.find('\n')) != std::string::npos) {
    lines_.push_back(pending_.substr(0, eol));
    pending_.erase(0, eol + 1);
  }
}

bool LineInput::Wait(int timeout_ms) {
  if (at_end_) return false;
  struct pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  int ready = poll(p, wake_[0] >= 0 ? 2 : 1, timeout_ms);
  if (ready < 0) return errno == EINTR;
  if (ready > 0 && wake_[0] >= 0 && (p[1].revents & POLLIN) != 0) {
    char drain[64];
    // Emptied before FlushOutput: a Print that comes later leaves a new byte and wakes the next
    // Wait.
    while (read(wake_[0], drain, sizeof(drain)) > 0) {
    }
  }
  FlushOutput();
  if (ready > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
#if defined(VEL_CHAT_READLINE)
    if (editing_) {
      rl_callback_read_char();
      return !at_end_ || !lines_.empty();
    }
#endif
    ReadPlain();
  }
  // True at the end while lines remain, but the next Wait returns false at once, so callers must
  // empty NextLine after each Wait.
  return !at_end_ || !lines_.empty();
}

bool LineInput::NextLine(std::string* line) {
  if (lines_.empty()) return false;
  *line = lines_.front();
  lines_.pop_front();
  return true;
}

}  // namespace chat
