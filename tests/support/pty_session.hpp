#pragma once
// An interactive session with a binary on a pseudo-terminal: standard input,
// output and error all on the terminal, as a user at a terminal runs it.
// The test types bytes, waits for what the program draws, resizes the
// window, sends signals, and compares the terminal's attributes before and
// after the program ran.
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace halvern::testing {

class PtySession {
 public:
  PtySession(const std::vector<std::string>& argv, const Env& env, int columns = 80, int rows = 24);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  pid_t pid() const { return pid_; }
  // Bytes typed at the terminal, in one write.
  void type(const std::string& bytes);
  // Waits until the output since the last mark contains the text.
  bool waitFor(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  bool waitUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Output since the last mark; mark() starts a new stretch.
  std::string sinceMark() const;
  void mark();
  std::string output() const;
  void resize(int columns, int rows);
  void signal(int sig);
  // Exit status (-1 when killed or timed out); signalNumber tells which signal.
  int wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  int termSignal() const { return termSignal_; }
  // The terminal's attributes now, and as they were before the program ran.
  termios attributes() const;
  const termios& initialAttributes() const { return initial_; }

 private:
  void readLoop();
  int master_ = -1;
  int slave_ = -1;  // kept open so the attributes can be read after the exit
  pid_t pid_ = -1;
  termios initial_{};
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::string out_;
  size_t mark_ = 0;
  bool stop_ = false;
  std::thread reader_;
  bool waited_ = false;
  int exitCode_ = -1;
  int termSignal_ = 0;
};

// The fields of the attributes that raw mode changes.
bool sameTerminalMode(const termios& a, const termios& b);

}  // namespace halvern::testing
