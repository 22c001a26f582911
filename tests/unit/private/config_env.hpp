#pragma once
// Points the per-user base directory at a fresh temporary directory for one
// test and restores the environment afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "support/process.hpp"

namespace halvern {

class ConfigEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::unsetenv("APPDATA");
    ::setenv("XDG_CONFIG_HOME", base.path().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  static void writeFile(const std::string& path, const std::string& data) {
    ASSERT_FALSE(makeDirectories(parentDirectory(path)));
    std::ofstream(path) << data;
  }
  std::string clientFile(const std::string& name) const { return base.path() + "/Halvern/" + name; }

  testing::TempDir base;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace halvern
