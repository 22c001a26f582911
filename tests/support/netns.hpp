#pragma once
// Network namespaces made by one test: a lab of named namespaces joined by
// veth pairs, with nftables rules inside them, all removed again when the
// lab goes (also when the test fails). Names carry the test's PID so that
// parallel runs do not collide. Needs root; where namespaces cannot be made
// the lab says why and tests skip.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace halvern::testing {

class NetnsLab {
 public:
  NetnsLab();
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // Why namespaces cannot be used here; nothing when they can.
  static std::optional<std::string> unavailable();

  // Creates a namespace with loopback up; returns its full name.
  std::string add(const std::string& role);
  // Runs a shell script (set -e) on the host; false with its output logged
  // as a test failure when it fails.
  bool sh(const std::string& script);
  // argv run inside the namespace.
  static std::vector<std::string> inside(const std::string& ns, std::vector<std::string> argv);
  // Runs fn on a thread whose network namespace is ns (for sockets of the
  // test process itself).
  static void within(const std::string& ns, const std::function<void()>& fn);
  // How many private services the server at apiURL lists for the token
  // "tok", asked from inside ns (0 when it cannot be asked).
  static size_t servicesOnline(const std::string& ns, const std::string& apiURL);

 private:
  std::string prefix_;
  std::vector<std::string> names_;
};

}  // namespace halvern::testing
