#pragma once
// Points the per-user base directory at a fresh temporary directory for one
// test and restores the environment afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/files.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace halvern {

class ConfigEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("APPDATA");
    env.set("XDG_CONFIG_HOME", base.path());
  }
  static void writeFile(const std::string& path, const std::string& data) {
    ASSERT_FALSE(makeDirectories(parentDirectory(path)));
    std::ofstream(path) << data;
  }
  std::string clientFile(const std::string& name) const { return base.path() + "/Halvern/" + name; }

  testing::TempDir base;
  testing::ScopedEnv env;
};

}  // namespace halvern
