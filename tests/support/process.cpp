/*
 * Starts binaries as child processes, captures what they print, and builds a running test server
 * on top of that. In ChildProcess a reader thread drains both pipes into out_ and err_ under mu_,
 * while the test's thread polls those texts through waitUntil. wait reaps the child once and joins
 * the reader before copying the output, so a result is complete. DevServer::start blocks until the
 * server reports that it is ready, then takes from its output the URLs that later requests use.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "api/http_client.hpp"
#include "support/netns.hpp"

namespace halvern::testing {

std::string halvernBinary() { return HALVERN_BINARY; }
std::string devserverBinary() { return HALVERN_DEVSERVER_BINARY; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halvern-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The pointers are taken only once the text vectors are complete, since a later push_back could
// move the strings and leave the pointers dangling. execve needs the null pointer at the end of
// both arrays.
ExecArgs::ExecArgs(const std::vector<std::string>& argv, const Env& env) : argvText_(argv) {
  for (const auto& [k, v] : env) envText_.push_back(k + "=" + v);
  for (auto& a : argvText_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : envText_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env, const std::string& input) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the original descriptors out of the executed program; the copies dup2
  // makes on 0, 1 and 2 do not carry the flag and stay open.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  // Built before the fork, because a child forked from a process with several threads should not
  // allocate memory before it calls execve.
  ExecArgs exec(argv, env);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child leads its own process group, so a signal sent to the test's group, such as Ctrl-C at
  // a terminal, does not reach it. It gets to _exit only when execve fails, which the test sees as
  // exit code 127.
  if (pid_ == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::setpgid(0, 0);
    ::execve(exec.argv()[0], exec.argv(), exec.envp());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Small inputs fit the pipe buffer; the child reads them when it wants.
  if (!input.empty()) {
    ssize_t ignored = ::write(inPipe[1], input.data(), input.size());
    (void)ignored;
  }
  ::close(inPipe[1]);
  // By now the parent has closed its own write ends; while they were open the reader would never
  // see end of file.
  reader_ = std::thread([this, o = outPipe[0], e = errPipe[0]] { readLoop(o, e); });
}

ChildProcess::~ChildProcess() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

// One loop serves both pipes, so a child that fills one of them is not stuck while the other is
// being read.
void ChildProcess::readLoop(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, 1000) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as readable too, because the remaining bytes and then the end of file are
      // still to be fetched with read.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe drops out while the other carries
        // on.
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    }
  }
  std::lock_guard lock(mu_);
  finishedReading_ = true;
}

static bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling the event, not waiting blindly
  }
  // One last check catches an event that came during the final sleep, and makes pred run at least
  // once even with a deadline of zero.
  return pred();
}

bool ChildProcess::waitForOutput(const std::function<bool(const std::string&)>& pred,
                                 std::chrono::milliseconds deadline) {
  return waitUntil([&] { return pred(out()); }, deadline);
}

bool ChildProcess::waitForStderr(const std::function<bool(const std::string&)>& pred,
                                 std::chrono::milliseconds deadline) {
  return waitUntil([&] { return pred(err()); }, deadline);
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void ChildProcess::signal(int sig) {
  if (!waited_) ::kill(pid_, sig);
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds deadline) {
  if (!waited_) {
    bool exited = waitUntil(
        [&] {
          // WNOHANG returns 0 while the child still runs, so the deadline stays in force; the call
          // that returns pid_ has also reaped the child.
          pid_t r = ::waitpid(pid_, &status_, WNOHANG);
          return r == pid_;
        },
        deadline);
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      // Overrides the status of the kill, so that a timeout is reported as exit code -1.
      status_ = -1;
    }
    // Once reaped, the PID may belong to another process; signal and the destructor check this
    // flag before they send anything.
    waited_ = true;
  }
  // The child's last bytes may still be in the pipes after its exit, so the reader has to finish
  // before the output is copied.
  if (reader_.joinable()) reader_.join();
  ProcessResult r;
  // A child that exits with 3 gives 3; one ended by SIGTERM did not exit normally and gives -1.
  r.exitCode = (status_ != -1 && WIFEXITED(status_)) ? WEXITSTATUS(status_) : -1;
  r.out = out();
  r.err = err();
  return r;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const Env& env, const std::string& input,
                         std::chrono::milliseconds deadline) {
  ChildProcess child(argv, env, input);
  return child.wait(deadline);
}

Env isolatedEnv(const TempDir& home) {
  Env env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  env["HOME"] = home.path();
  env["XDG_CONFIG_HOME"] = home.path() + "/config";
  env["TERM"] = "xterm";
  // The machine's gateway is not the tests' to ask for port mappings; a
  // lab that runs its own router removes this.
  env["HALVERN_NO_PORT_MAPPING"] = "1";
  // Sanitizer settings of the test run are passed on, as the environment is otherwise built from
  // nothing.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  return env;
}

DevServer::DevServer(std::vector<std::string> extraArgs) {
  std::vector<std::string> argv = {devserverBinary(), "--test-controls"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  start(std::move(argv));
}

DevServer::DevServer(std::vector<std::string> extraArgs, std::string netns) : netns_(std::move(netns)) {
  std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", netns_, devserverBinary(), "--test-controls"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  start(std::move(argv));
}

void DevServer::start(std::vector<std::string> argv) {
  Env env;
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  child_ = std::make_unique<ChildProcess>(argv, env);
  bool ready = child_->waitForOutput([](const std::string& out) { return out.find("ready\n") != std::string::npos; },
                                     std::chrono::seconds(30));
  if (!ready) throw std::runtime_error("devserver did not start: " + child_->err());
  // The output is parsed just once, so the URL lines must come before "ready". Each is split at
  // its first space into name and URL; a line without a space, such as "ready" itself, is skipped.
  std::istringstream lines(child_->out());
  std::string line;
  while (std::getline(lines, line)) {
    auto sp = line.find(' ');
    if (sp != std::string::npos) urls_[line.substr(0, sp)] = line.substr(sp + 1);
  }
}

// SIGTERM lets the server shut down by itself; wait kills it if it is still running after 20
// seconds.
DevServer::~DevServer() {
  child_->signal(SIGTERM);
  child_->wait(std::chrono::seconds(20));
}

std::string DevServer::testRequest(const std::string& method, const std::string& path, const std::string& body) const {
  auto perform = [&]() {
    BlockingHttpClient client;
    HttpRequest req;
    req.method = method;
    req.url = apiURL() + path;
    if (!body.empty()) req.body = body;
    return client.perform(req);
  };
  if (netns_.empty()) {
    auto reply = perform();
    if (!reply) throw std::runtime_error(reply.error().message());
    return reply->body;
  }
  // The function passed to within returns nothing, so the reply is carried out in this optional. A
  // failed request then throws here, on the caller's thread, and not on the one inside the
  // namespace.
  std::optional<decltype(perform())> reply;
  NetnsLab::within(netns_, [&] { reply.emplace(perform()); });
  if (!*reply) throw std::runtime_error(reply->error().message());
  return (*reply)->body;
}

std::string DevServer::apiGet(const std::string& path, const std::string& token) const {
  BlockingHttpClient client;
  HttpRequest req;
  req.method = "GET";
  req.url = apiURL() + path;
  req.headers = {{"Authorization", "Bearer " + token}};
  auto reply = client.perform(req);
  return reply ? reply->body : std::string();
}

}  // namespace halvern::testing
