// The hosting runtime's status file: where it goes and what it holds.
#include "private/runtime_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config_env.hpp"

namespace halvern {
namespace {

using RuntimeStatusTest = ConfigEnvTest;

TEST_F(RuntimeStatusTest, PathBesideConfigOrInStatusDirectory) {
  auto beside = privateRuntimeStatusPath(base.file("conf/other-name.yml"));
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, base.file("conf/halvern.status.json"));
  auto fallback = privateRuntimeStatusPath("");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, clientFile("status/private-serve.json"));
}

TEST_F(RuntimeStatusTest, WritesOrderedIndentedJSON) {
  PrivateRuntimeStatus s;
  s.UpdatedAt = 1700000000;
  s.PID = 77;
  s.State = "connected";
  s.MachineID = "m-1";
  s.MachineName = "box";
  // Given in reverse order, because the writer must sort the IDs.
  s.ServiceIDs = {"svc-b", "svc-a"};
  s.ServiceCount = 2;
  s.ActiveDirect = 1;
  s.ActiveRelay = 2;
  s.ActiveConnections = 3;
  // The largest unsigned 64-bit value, which a signed integer or a double on the way to JSON would
  // corrupt.
  s.SentTotal = 18446744073709551615ull;
  s.RecvTotal = 5;
  s.SendRate = 1500;
  s.RecvRate = 0;
  s.ClientVersion = "0.3.15";
  ASSERT_FALSE(savePrivateRuntimeStatus("", s));
  std::string path = clientFile("status/private-serve.json");
  // The comparison is byte for byte, so key order, indentation and the missing final newline all
  // count. Mode was never set above, so its text comes from the struct's default.
  EXPECT_EQ(*readWholeFile(path), R"({
  "updated_at": 1700000000,
  "pid": 77,
  "mode": "destination serve",
  "state": "connected",
  "machine_id": "m-1",
  "machine_name": "box",
  "service_ids": [
    "svc-a",
    "svc-b"
  ],
  "service_count": 2,
  "active_direct": 1,
  "active_relay": 2,
  "active_connections": 3,
  "sent_total": 18446744073709551615,
  "recv_total": 5,
  "send_rate": 1500,
  "recv_rate": 0,
  "client_version": "0.3.15",
  "config_path": ""
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  struct stat dir {};
  ASSERT_EQ(::stat(clientFile("status").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
}

TEST_F(RuntimeStatusTest, WriteFailureIsReturned) {
  // A regular file in the directory's place makes creating the path fail even for root, which a
  // permission-based setup would not.
  writeFile(base.file("blocker"), "a file where a directory is needed");
  EXPECT_TRUE(savePrivateRuntimeStatus(base.file("blocker/sub/halvern.yaml"), PrivateRuntimeStatus{}));
}

}  // namespace
}  // namespace halvern
