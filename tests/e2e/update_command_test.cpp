// `update` as a user runs it: a copy of the real binary in a directory of its
// own, the stand-in server announcing builds from a download directory, and a
// fake systemctl on PATH that records its calls and fails on request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/crypto.hpp"
#include "core/strings.hpp"
#include "support/process.hpp"
#include "support/scripted_http_server.hpp"
#include "support/test_certificates.hpp"

namespace halvern::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so systemctlCalls() gives "" when no call
// was recorded. Binary mode keeps the bytes exact for comparing executables.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& data,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  // The stream is a temporary, closed at the end of this statement, so the data is on file before
  // the mode is set and before a caller runs the file. The mode is set outright and does not
  // depend on the umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, perms);
}

// Records "ARGS" per call in $FAKE_SYSTEMCTL/calls. Units listed in
// $FAKE_SYSTEMCTL/units as "UNIT OWNER": OWNER "self" is the process that
// runs systemctl (the updater), "other" a shell. "stop UNIT" or "start UNIT"
// lines in $FAKE_SYSTEMCTL/fail make that call fail.
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
dir=$FAKE_SYSTEMCTL
echo "$*" >>"$dir/calls"
case "$1" in
list-units)
  [ -f "$dir/units" ] && while read -r unit owner; do echo "$unit loaded active running Halvern $unit"; done <"$dir/units"
  ;;
show)
  owner=$(grep "^$4 " "$dir/units" | cut -d' ' -f2)
  case "$owner" in self) echo "$PPID" ;; other) echo "$$" ;; *) echo 0 ;; esac
  ;;
stop | start)
  if grep -qx "$1 $2" "$dir/fail" 2>/dev/null; then
    echo "Job for $2 failed." >&2
    exit 1
  fi
  ;;
esac
exit 0
)";

// An https API server (its certificate signed by a test CA) and a cleartext
// server of someone on the path, both scripted, on a thread of their own.
// stop() ends the thread; only then may the test read what they saw.
class UpdateServers {
 public:
  // Only the API server gets a TLS context here; `plain` is left without one and so talks
  // cleartext.
  explicit UpdateServers(const TestCertificates& certs) {
    secure.tls.emplace(asio::ssl::context::tls_server);
    secure.tls->use_certificate_chain(asio::buffer(certs.serverCertPEM));
    secure.tls->use_private_key(asio::buffer(certs.serverKeyPEM), asio::ssl::context::pem);
  }
  // A test that leaves early through a failed ASSERT still ends the thread here; destroying a
  // joinable std::thread would terminate the whole test program.
  ~UpdateServers() { stop(); }
  // Both servers start before the thread does, because run() returns at once when the context has
  // no work. Set the reply handlers before this call, as they are used on the new thread
  // afterwards.
  void start() {
    secure.start();
    plain.start();
    thread_ = std::thread([this] { io_.run(); });
  }
  // io_.stop() makes run() return even with operations pending. The joinable() check lets the
  // destructor call this again after a test already has, and the join is what makes reading the
  // recorded requests free of a data race.
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Declared before the servers because both are constructed with a reference to it, and members
  // are initialised in declaration order and destroyed in reverse.
  asio::io_context io_;

 public:
  ScriptedServer secure{io_};
  ScriptedServer plain{io_};

 private:
  std::thread thread_;
};

// Each header in extraHeaders must bring its own "\r\n"; an empty string is fine. httpReply(404,
// "") gives "HTTP/1.1 404 X\r\nContent-Length: 0\r\n\r\n".
std::string httpReply(int status, const std::string& extraHeaders, const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// "/x" from "GET /x HTTP/1.1\r\n...".
std::string requestPath(const std::string& request) {
  // For "GET /x HTTP/1.1" the first space is at 3, so start is 4; the next space is at 6 and the
  // two characters between are "/x". Without any space, npos + 1 wraps to 0 and the whole text is
  // returned.
  std::size_t start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

// gtest builds a new fixture for each test, so the directories, the recorded calls and the
// executable are never shared between tests. The directories are declared before `env` and
// `executable`, whose initialisers use them.
class UpdateCommandTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir downloads;
  TempDir install;  // holds the executable being updated
  TempDir fakeBin;
  Env env = isolatedEnv(home);
  std::string executable = install.file("halvern");
  // The exact bytes in place before an update. Tests compare the executable with them to show that
  // it was left alone or rolled back.
  std::string oldBuild;

  void SetUp() override {
    env["NO_COLOR"] = "1";
    // The fake directory comes first so that its systemctl wins over a system one; the rest is
    // needed for the grep and cut the fake script calls.
    env["PATH"] = fakeBin.path() + ":/usr/bin:/bin";
    env["FAKE_SYSTEMCTL"] = fakeBin.path();
    // The "installed" build: the real one with a marker appended, so the
    // swap is visible in the bytes.
    oldBuild = realBuild() + "old build";
    // Mode 0750 is neither writeFile's default nor a common one for executables, so finding it
    // after an update shows that the mode was carried over.
    writeFile(executable, oldBuild, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }

  // The binary under test without its debug information: a sanitizer build
  // with it is larger than the largest update.
  std::string realBuild() {
    // The stripped copy goes to fakeBin rather than install, where leftovers() would report it,
    // and is removed once read.
    std::string stripped = fakeBin.file("stripped");
    auto r = runProcess({"/usr/bin/strip", "--strip-debug", "-o", stripped, halvernBinary()}, env);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void. If
    // strip fails, the test goes on with whatever could be read, possibly an empty build.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string build = readFile(stripped);
    fs::remove(stripped);
    return build;
  }

  // End each line of `units` with a newline: the script's `read` loop skips an unterminated last
  // line. A line in `failures` must match the verb and unit as a whole, and it fails every such
  // call, not just the first.
  void installFakeSystemctl(const std::string& units, const std::string& failures = "") {
    writeFile(fakeBin.file("systemctl"), kFakeSystemctl, fs::perms::owner_all);
    writeFile(fakeBin.file("units"), units);
    writeFile(fakeBin.file("fail"), failures);
  }
  std::string systemctlCalls() { return readFile(fakeBin.file("calls")); }

  // Runs the installed copy, so the updater replaces its own file. After a successful update a
  // second call would start whatever was installed, not the real binary.
  ProcessResult update(const DevServer& server, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {executable, "update", "--server", server.apiURL()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runProcess(argv, env);
  }
  // Names in the install directory besides the executable: staged or backup files.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(install.path())) {
      if (e.path().filename() != "halvern") out.push_back(e.path().filename().string());
    }
    return out;
  }
  // For servers announcing "0.3.16" without a "v"; the announced text is printed as it came, so a
  // "v0.3.16" needs its own expectation.
  std::string successOutput() {
    return "Halvern Update\nCurrent: 0.3.15\nLatest: 0.3.16\nExecutable: " + executable +
           "\nupdated Halvern from 0.3.15 to 0.3.16\n";
  }
  unsigned modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type. If stat fails,
    // the zeroed struct gives mode 0, which no test expects.
    return st.st_mode & 07777;
  }
};

TEST_F(UpdateCommandTest, ReplacesTheExecutableWithTheServedBuild) {
  std::string build = realBuild();
  writeFile(downloads.file("linux-amd64"), build);
  DevServer server({"--latest-version", "v0.3.16", "--downloads-dir", downloads.path()});
  auto r = update(server, {"--token", "agent-secret"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Halvern Update\nCurrent: 0.3.15\nLatest: v0.3.16\nExecutable: " + executable +
                       "\nupdated Halvern from 0.3.15 to v0.3.16\n");
  EXPECT_EQ(r.err, "");
  // EXPECT_TRUE on a comparison, not EXPECT_EQ, so that a failure does not print two whole
  // binaries.
  EXPECT_TRUE(readFile(executable) == build);
  EXPECT_EQ(modeOf(executable), 0750u);  // rwxr-x--- kept
  EXPECT_TRUE(leftovers().empty());

  // The version request carries the token; the downloads carry neither it nor
  // the API's version header.
  std::string requests = server.testRequest("GET", "/_test/requests");
  EXPECT_NE(requests.find("Bearer agent-secret"), std::string::npos) << requests;
  EXPECT_NE(requests.find("\"target\":\"/downloads/linux-amd64.sha256\""), std::string::npos) << requests;
  // The closing quote in the pattern matters: without it the ".sha256" request would match too and
  // the build's own request would go unchecked.
  EXPECT_NE(requests.find("\"target\":\"/downloads/linux-amd64\""), std::string::npos);
  // Everything from the first download request to the end of the log is searched. Were there no
  // download, this would be npos and the three checks below would pass emptily; the two target
  // checks above rule that out.
  size_t downloadsStart = requests.find("/downloads/");
  EXPECT_EQ(requests.find("agent-secret", downloadsStart), std::string::npos) << requests;
  EXPECT_EQ(requests.find("authorization", downloadsStart), std::string::npos) << requests;
  EXPECT_EQ(requests.find("x-halvern-version", downloadsStart), std::string::npos) << requests;

  // The new build runs and reports its version.
  auto version = runProcess({executable, "version", "--server", "http://127.0.0.1:1"}, env);
  // Still 0.3.15, because the served file is the same real binary; 0.3.16 is only what the server
  // announces.
  EXPECT_EQ(version.out, "Halvern Version\nClient: 0.3.15\n");
}

TEST_F(UpdateCommandTest, NothingToDo) {
  writeFile(downloads.file("linux-arm64"), "another platform");
  // "v0.3.9" is older than 0.3.15 by number but newer when compared as text, so it catches a
  // string comparison. "dev" is no version number and counts as nothing newer. The last case does
  // announce a newer version, but only linux-arm64 has a file.
  struct Case {
    std::string latest;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {"0.3.15", 0, "Halvern 0.3.15 is already current\n", ""},
      {"v0.3.9", 0, "Halvern 0.3.15 is already current\n", ""},
      {"dev", 0, "Halvern 0.3.15 is already current\n", ""},
      {"  ", 1, "", "error: update server did not report a latest version\n"},
      {"0.3.16", 1, "", "error: update server has no download for linux-amd64\n"},
  };
  for (const auto& c : cases) {
    // The announced version is fixed on the command line, so each case needs its own server, which
    // also keeps the request checks of the cases apart.
    DevServer server({"--latest-version", c.latest, "--downloads-dir", downloads.path()});
    auto r = update(server);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.latest;
    EXPECT_EQ(r.out, c.out) << c.latest;
    EXPECT_EQ(r.err, c.err) << c.latest;
    std::string requests = server.testRequest("GET", "/_test/requests");
    EXPECT_EQ(requests.find("/downloads/"), std::string::npos) << c.latest;
  }
  EXPECT_TRUE(readFile(executable) == oldBuild);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdateCommandTest, UnverifiedDownloadsAreNotInstalled) {
  writeFile(downloads.file("linux-amd64"), "#!/bin/sh\necho tampered\n");
  std::string goodDigest = sha256Hex("something else");
  // The first case is a well-formed digest of other data, with a file name after it that the error
  // leaves out. The last two differ in kind: 63 hex digits are too short, while "z" plus 63 digits
  // has the right length but a wrong character.
  struct Case {
    std::string checksum;
    std::string err;
  } cases[] = {
      {goodDigest + "  halvern\n", "error: download checksum mismatch: got " + sha256Hex("#!/bin/sh\necho tampered\n") +
                                       ", want " + goodDigest + "\n"},
      {"", "error: update checksum is empty\n"},
      {goodDigest.substr(1) + "\n", "error: update checksum is malformed\n"},
      {"z" + goodDigest.substr(1) + "\n", "error: update checksum is malformed\n"},
  };
  DevServer server({"--latest-version", "0.3.16", "--downloads-dir", downloads.path()});
  for (const auto& c : cases) {
    // The one server stays up while the checksum file changes, so each run must be given the
    // file's current content.
    writeFile(downloads.file("linux-amd64.sha256"), c.checksum);
    auto r = update(server);
    EXPECT_EQ(r.exitCode, 1);
    // Not even the "Halvern Update" heading is printed when verification fails.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(leftovers().empty()) << c.err;
  }
  EXPECT_TRUE(readFile(executable) == oldBuild);
}

TEST_F(UpdateCommandTest, UsageAndFlagErrors) {
  DevServer server({"--latest-version", "0.3.16"});
  auto r = update(server, {"now"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: usage: halvern update [--server URL]\n");
  r = update(server, {"--force"});
  EXPECT_EQ(r.err, "error: flag provided but not defined: -force\n");
  // Bad arguments must be refused before the server is contacted at all.
  std::string requests = server.testRequest("GET", "/_test/requests");
  EXPECT_EQ(requests.find("/v1/version"), std::string::npos);
}

TEST_F(UpdateCommandTest, OwnUnitsAreStoppedAndStartedOthersLeftAlone) {
  writeFile(downloads.file("linux-amd64"), "#!/bin/sh\necho 'Client: 0.3.16'\n");
  installFakeSystemctl(
      "halvern@web.service self\nhalvern@other.service other\nsshd.service self\n"
      "halvern@db.service self\n");
  DevServer server({"--latest-version", "0.3.16", "--downloads-dir", downloads.path()});
  auto r = update(server);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, successOutput());
  // The fake lists sshd.service although the pattern excludes it, so the absence of a "show" for
  // it proves that the updater filters names itself. other.service is asked for its PID but, not
  // being the updater's parent unit, is neither stopped nor started.
  EXPECT_EQ(systemctlCalls(),
            "list-units --type=service --state=active --no-legend --plain halvern@*.service\n"
            "show --property=MainPID --value halvern@web.service\n"
            "stop halvern@web.service\n"
            "show --property=MainPID --value halvern@other.service\n"
            "show --property=MainPID --value halvern@db.service\n"
            "stop halvern@db.service\n"
            "start halvern@web.service\n"
            "start halvern@db.service\n");
  // The new build is a script, so running it shows that the installed file is both complete and
  // executable.
  EXPECT_EQ(runProcess({executable}, env).out, "Client: 0.3.16\n");
  EXPECT_EQ(modeOf(executable), 0750u);
}

TEST_F(UpdateCommandTest, FailingStopStartsTheStoppedUnitsAgain) {
  writeFile(downloads.file("linux-amd64"), "new build");
  installFakeSystemctl("halvern@a.service self\nhalvern@b.service self\n", "stop halvern@b.service\n");
  DevServer server({"--latest-version", "0.3.16", "--downloads-dir", downloads.path()});
  auto r = update(server);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: stop halvern@b.service: Job for halvern@b.service failed.: exit status 1\n");
  std::string calls = systemctlCalls();
  // The two lines must be adjacent: right after b fails to stop, a is started again. Units are
  // stopped before the file is replaced, so the old bytes must still be there.
  EXPECT_NE(calls.find("stop halvern@b.service\nstart halvern@a.service\n"), std::string::npos) << calls;
  EXPECT_TRUE(readFile(executable) == oldBuild);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdateCommandTest, FailingStartRollsBack) {
  writeFile(downloads.file("linux-amd64"), "broken build");
  installFakeSystemctl("halvern@a.service self\n", "start halvern@a.service\n");
  DevServer server({"--latest-version", "0.3.16", "--downloads-dir", downloads.path()});
  auto r = update(server);
  EXPECT_EQ(r.exitCode, 1);
  // The start fails twice, once with the new build and once after the old one is put back, because
  // the fake fails each matching call. Both errors are reported, joined by a newline, and the call
  // list below shows both starts.
  EXPECT_EQ(r.err,
            "error: restart Halvern services: start halvern@a.service: Job for halvern@a.service failed.: exit "
            "status 1\n"
            "start halvern@a.service: Job for halvern@a.service failed.: exit status 1\n");
  EXPECT_EQ(systemctlCalls(),
            "list-units --type=service --state=active --no-legend --plain halvern@*.service\n"
            "show --property=MainPID --value halvern@a.service\n"
            "stop halvern@a.service\n"
            "start halvern@a.service\n"
            "start halvern@a.service\n");
  EXPECT_TRUE(readFile(executable) == oldBuild);
  EXPECT_EQ(modeOf(executable), 0750u);  // the rolled-back build still runs
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdateCommandTest, WithoutSystemctlTheFileIsReplaced) {
  writeFile(downloads.file("linux-amd64"), "new build");
  env["PATH"] = fakeBin.path();  // empty: no systemctl anywhere
  DevServer server({"--latest-version", "0.3.16", "--downloads-dir", downloads.path()});
  auto r = update(server);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, successOutput());
  EXPECT_EQ(readFile(executable), "new build");
}

// The build and its checksum come over https from an https server: neither
// an http download URL nor a redirect to http is followed, so nobody on the
// path can supply both.
TEST_F(UpdateCommandTest, AnHTTPSServersBuildNeverComesInClearText) {
  TestCertificates certs = makeTestCertificates();
  ASSERT_FALSE(certs.caPEM.empty());
  writeFile(fakeBin.file("ca.pem"), certs.caPEM);
  // Makes OpenSSL trust the test CA, so that the refusals below come from the scheme and not from
  // an unknown certificate.
  env["SSL_CERT_FILE"] = fakeBin.file("ca.pem");
  const std::string build = "#!/bin/sh\necho 'Client: 0.3.16'\n";
  const std::string planted = "#!/bin/sh\necho planted\n";
  UpdateServers servers(certs);
  const std::string secure = servers.secure.url(""), plain = servers.plain.url("");

  enum Download { Direct, BothRedirected, BuildRedirected, PlainURL };
  struct Case {
    const char* name;
    Download download;
    std::string err;  // empty: updated
  } cases[] = {
      {"build and checksum redirected to http", BothRedirected,
       "error: download update checksum: Get \"" + secure + "/build.sha256\": refusing a redirect to \"" + plain +
           "/build.sha256\": it lowers the scheme from https to http\n"},
      {"build redirected to http", BuildRedirected,
       "error: download update: Get \"" + secure + "/build\": refusing a redirect to \"" + plain +
           "/build\": it lowers the scheme from https to http\n"},
      {"http download URL", PlainURL,
       "error: refusing to download the update from " + plain +
           "/build: the update server uses https and the download does not\n"},
      {"https all the way", Direct, ""},
  };
  // Atomic because the test thread sets it between runs while the reply handler reads it on the
  // server thread.
  std::atomic<Download> download = Direct;
  servers.secure.reply = [&](const std::string& request) {
    std::string path = requestPath(request);
    if (path == "/v1/version") {
      std::string url = (download == PlainURL ? plain : secure) + "/build";
      return httpReply(200, "Content-Type: application/json\r\n",
                       R"({"latest_version":"0.3.16","downloads":{"linux-amd64":")" + url + R"("}})");
    }
    // BuildRedirected lets the checksum arrive over https, so the updater gets as far as the build
    // and must refuse that redirect too. BothRedirected already stops at the checksum.
    if (download == BothRedirected || (download == BuildRedirected && path == "/build")) {
      return httpReply(302, "Location: " + plain + path + "\r\n");
    }
    if (path == "/build.sha256") return httpReply(200, "", sha256Hex(build) + "  halvern\n");
    if (path == "/build") return httpReply(200, "", build);
    return httpReply(404, "");
  };
  // Serves a planted build with its matching checksum, so an updater that followed either route to
  // http would pass verification and install it; the checksum alone would not reveal the swap.
  servers.plain.reply = [&](const std::string& request) {
    bool checksum = endsWith(requestPath(request), ".sha256");
    return httpReply(200, "", checksum ? sha256Hex(planted) + "\n" : planted);
  };
  servers.start();
  // The successful case has to come last: it replaces the executable with a script that cannot run
  // another update, and the refused cases compare against oldBuild.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    download = c.download;
    auto r = runProcess({executable, "update", "--server", secure}, env);
    if (c.err.empty()) {
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, successOutput());
      EXPECT_EQ(readFile(executable), build);
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_TRUE(readFile(executable) == oldBuild);
    }
    EXPECT_TRUE(leftovers().empty());
  }
  // Joins the server thread before its recorded requests are read below. The front() there is
  // evaluated only if the check fails, when the list is not empty.
  servers.stop();
  // Nothing was asked of the cleartext server.
  EXPECT_TRUE(servers.plain.requests.empty()) << servers.plain.requests.front();
}

}  // namespace
}  // namespace halvern::testing
