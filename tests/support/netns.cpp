/*
 * Builds throwaway network namespaces by running the ip tool through runProcess, and moves single
 * threads into them for sockets of the test process itself. add() records each namespace it
 * creates, and the destructor deletes the recorded ones, newest first. A program enters a
 * namespace through the prefix that inside() puts before its argv, while in-process code goes
 * through within(), as the HTTP request of servicesOnline() does.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/http_client.hpp"
#include "core/json.hpp"

namespace halvern::testing {

namespace {

// Tells apart the labs of one process: with PID 812 the first lab gets the prefix hv812x0 and the
// second hv812x1.
std::atomic<int> labCount{0};

}  // namespace

NetnsLab::NetnsLab() : prefix_("hv" + std::to_string(::getpid()) + "x" + std::to_string(labCount++)) {}

NetnsLab::~NetnsLab() {
  // Deleting a namespace removes its interfaces (and the veth peers in other
  // namespaces) and its nftables rules.
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
    runProcess({"/usr/sbin/ip", "netns", "del", *it}, {});
  }
}

std::optional<std::string> NetnsLab::unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft"}) {
    if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
  }
  std::string probe = "hvprobe" + std::to_string(::getpid());
  // Being root does not prove that namespaces can be made, for instance in a restricted container,
  // so one is really created and deleted.
  auto made = runProcess({"/usr/sbin/ip", "netns", "add", probe}, {});
  if (made.exitCode != 0) return "cannot create a network namespace: " + made.err;
  runProcess({"/usr/sbin/ip", "netns", "del", probe}, {});
  return std::nullopt;
}

std::string NetnsLab::add(const std::string& role) {
  std::string name = prefix_ + role;
  auto made = runProcess({"/usr/sbin/ip", "netns", "add", name}, {});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  if (made.exitCode == 0) names_.push_back(name);
  runProcess({"/usr/sbin/ip", "-n", name, "link", "set", "lo", "up"}, {});
  return name;
}

bool NetnsLab::sh(const std::string& script) {
  Env env{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  auto r = runProcess({"/bin/sh", "-ec", script}, env);
  EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.out << r.err;
  return r.exitCode == 0;
}

std::vector<std::string> NetnsLab::inside(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
  return argv;
}

void NetnsLab::within(const std::string& ns, const std::function<void()>& fn) {
  // setns moves only the calling thread, so a short-lived thread enters the namespace and the
  // test's own thread stays where it was. A failed ASSERT returns from this lambda before fn runs.
  // The join lets fn use the caller's locals by reference.
  std::thread worker([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << ns;
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << ns;
    ::close(fd);
    fn();
  });
  worker.join();
}

size_t NetnsLab::servicesOnline(const std::string& ns, const std::string& apiURL) {
  size_t count = 0;
  within(ns, [&] {
    BlockingHttpClient client;
    HttpRequest req;
    req.method = "GET";
    req.url = apiURL + "/v1/private/services";
    req.headers = {{"Authorization", "Bearer tok"}};
    auto r = client.perform(req);
    if (!r) return;
    auto parsed = parseJSON(r->body);
    if (parsed && parsed->is_object() && parsed->as_object().contains("services")) {
      count = parsed->at("services").as_array().size();
    }
  });
  return count;
}

}  // namespace halvern::testing
