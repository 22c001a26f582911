#pragma once
// Running the real binaries in tests: a child process with its own
// environment and captured output, a temporary directory, and a running
// stand-in server.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvern::testing {

using Env = std::map<std::string, std::string>;

// The argument and environment arrays that execve takes; the strings live
// as long as the object.
class ExecArgs {
 public:
  ExecArgs(const std::vector<std::string>& argv, const Env& env);
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> argvText_, envText_;
  std::vector<char*> argv_, envp_;
};

struct ProcessResult {
  int exitCode = -1;  // -1: killed by a signal or timed out
  std::string out;
  std::string err;
};

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A started child. Output is collected by a reader thread.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const Env& env, const std::string& input = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until pred(stdout so far) holds or the deadline passes.
  bool waitForOutput(const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds deadline = std::chrono::seconds(30));
  bool waitForStderr(const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds deadline = std::chrono::seconds(30));
  std::string out() const;
  std::string err() const;
  void signal(int sig);
  // Waits for the exit (killing it after the deadline) and returns everything.
  ProcessResult wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  void readLoop(int outFd, int errFd);
  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::string out_, err_;
  bool finishedReading_ = false;
  std::thread reader_;
  bool waited_ = false;
  int status_ = 0;
};

// How often piece occurs in text (occurrences do not overlap): lines a
// process has printed so far.
inline size_t countOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const Env& env, const std::string& input = "",
                         std::chrono::milliseconds deadline = std::chrono::seconds(60));

// A base environment for the binaries under test: PATH, HOME and
// XDG_CONFIG_HOME inside the given directory, no colours unless asked for.
Env isolatedEnv(const TempDir& home);

// The stand-in API server as a child process, with test controls on.
class DevServer {
 public:
  explicit DevServer(std::vector<std::string> extraArgs = {});
  // Started inside a network namespace; test requests are made from there too.
  DevServer(std::vector<std::string> extraArgs, std::string netns);
  ~DevServer();
  const std::string& apiURL() const { return urls_.at("api"); }
  std::string url(const std::string& name) const { return urls_.at(name); }
  // A JSON request to the server's own test routes; returns the reply body.
  std::string testRequest(const std::string& method, const std::string& path, const std::string& body = "") const;
  // An API GET as a client holding `token` makes it; the reply body, empty if the request failed.
  std::string apiGet(const std::string& path, const std::string& token) const;
  ChildProcess& process() { return *child_; }

 private:
  void start(std::vector<std::string> argv);
  std::unique_ptr<ChildProcess> child_;
  std::map<std::string, std::string> urls_;
  std::string netns_;
};

std::string halvernBinary();
std::string devserverBinary();

}  // namespace halvern::testing
