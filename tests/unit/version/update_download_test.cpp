// The update's transfers against the stand-in server's download directory:
// checksum files of every shape, and the size limits of the build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/crypto.hpp"
#include "support/process.hpp"
#include "version/update.hpp"

namespace halvern {
namespace {

using testing::DevServer;
using testing::TempDir;

// The stream closes on return, so the server can read the whole file right afterwards. Binary mode
// keeps the bytes as given.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A file of that many zero bytes that takes no room on disk.
void writeSparse(const std::string& path, off_t size) {
  // ASSERT macros return from the function they stand in, so this helper must return void, and a
  // failure here leaves only the helper and not the calling test.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// The order of the members matters: downloads must exist before server, whose arguments use its
// path, and is destroyed after it, so the directory outlives the server reading from it.
class UpdateDownloadTest : public ::testing::Test {
 protected:
  TempDir downloads;
  TempDir work;
  DevServer server{{"--downloads-dir", downloads.path()}};

  std::string url(const std::string& name) const { return server.apiURL() + "/downloads/" + name; }
};

TEST_F(UpdateDownloadTest, ChecksumFiles) {
  // Any valid digest will do, since this test never fetches a build to compare with it.
  const std::string digest = sha256Hex("build");
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Accepted rows all yield the bare digest in lower case, whatever follows it on the line. In the
  // last row 4090 blanks leave room for only 6 of the 64 digits within the 4096 bytes, so the
  // checksum is malformed.
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the digest, or the error
  } cases[] = {
      {"sha256sum line", digest + "  halvern-linux-amd64\n", digest},
      {"digest alone without newline", digest, digest},
      {"upper case", upper + "\n", digest},
      {"tab separated, CRLF", digest + "\thalvern\r\n", digest},
      {"leading blanks", "  " + digest + "\n", digest},
      {"empty", "", "update checksum is empty"},
      {"blank first line", "\n" + digest + "\n", "update checksum is malformed"},
      {"63 digits", digest.substr(1) + "  halvern\n", "update checksum is malformed"},
      {"65 digits", digest + "0  halvern\n", "update checksum is malformed"},
      {"not hex", "g" + digest.substr(1) + "\n", "update checksum is malformed"},
      // Only the first 4096 bytes count: a digest behind them is never seen.
      {"beyond 4096 bytes", std::string(4090, ' ') + digest + "\n", "update checksum is malformed"},
  };
  for (const auto& c : cases) {
    writeFile(downloads.file("linux-amd64.sha256"), c.body);
    auto got = fetchUpdateChecksum(url("linux-amd64.sha256"));
    // The value and the error message share one comparison, so a row expecting an error also fails
    // when a digest comes back.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.name;
  }
  auto missing = fetchUpdateChecksum(url("nothing.sha256"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "download update checksum: 404 Not Found");
  auto unreachable = fetchUpdateChecksum("http://127.0.0.1:1/x.sha256");
  ASSERT_FALSE(unreachable);
  // Only the start is compared, because the rest is the connection error's own text. rfind with
  // position 0 matches nowhere but at the start.
  EXPECT_EQ(unreachable.error().message().rfind("download update checksum: Get \"http://127.0.0.1:1/x.sha256\": ", 0),
            0u)
      << unreachable.error().message();
}

TEST_F(UpdateDownloadTest, DownloadIsWrittenAndHashed) {
  std::string build(300000, '\0');
  // 7 is odd, so the low byte runs through all 256 values before repeating. The build therefore
  // holds zeros, newlines and high bytes that a text-mode or string-based copy would damage.
  for (size_t i = 0; i < build.size(); ++i) build[i] = static_cast<char>(i * 7);
  writeFile(downloads.file("linux-amd64"), build);
  // The caller opens and closes the descriptor; downloadUpdate only writes to it.
  int fd = ::open(work.file("staged").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  auto digest = downloadUpdate(url("linux-amd64"), fd);
  ::close(fd);
  ASSERT_TRUE(digest) << digest.error().message();
  // The digest comes back with the download, so a caller can compare it with the published
  // checksum without reading the file again.
  EXPECT_EQ(*digest, sha256Hex(build));
  std::ifstream in(work.file("staged"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), build);
  // The stand-in computes the checksum file when the directory has none.
  EXPECT_EQ(*fetchUpdateChecksum(url("linux-amd64.sha256")), sha256Hex(build));
}

// The limit is inclusive: 256 * 1024 * 1024 = 268435456 bytes pass, and one more fails.
TEST_F(UpdateDownloadTest, SizeLimits) {
  struct Case {
    const char* name;
    off_t size;
    std::string error;  // empty: accepted
  } cases[] = {
      {"exactly 256 MiB", static_cast<off_t>(kMaxUpdateBytes), ""},
      {"one byte more", static_cast<off_t>(kMaxUpdateBytes) + 1, "downloaded update exceeds 268435456 bytes"},
      {"empty", 0, "downloaded update is empty"},
  };
  for (const auto& c : cases) {
    writeSparse(downloads.file("linux-amd64"), c.size);
    // O_TRUNC is needed because the first round leaves 256 MiB in the same file, which would
    // distort the size read in later rounds.
    int fd = ::open(work.file("staged").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    auto digest = downloadUpdate(url("linux-amd64"), fd);
    // The size is taken after failures as well, to see how much was written before the download
    // gave up.
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    if (c.error.empty()) {
      ASSERT_TRUE(digest) << c.name << ": " << digest.error().message();
      EXPECT_EQ(*digest, *fetchUpdateChecksum(url("linux-amd64.sha256"))) << c.name;
      EXPECT_EQ(st.st_size, c.size) << c.name;
    } else {
      ASSERT_FALSE(digest) << c.name;
      EXPECT_EQ(digest.error().message(), c.error) << c.name;
      // An oversized download may leave a partial file, but never one larger than the limit.
      EXPECT_LE(static_cast<std::uint64_t>(st.st_size), kMaxUpdateBytes) << c.name;
    }
  }
}

TEST_F(UpdateDownloadTest, FailedReplies) {
  int fd = ::open(work.file("staged").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Has to run before the build is written below, while the name still gives a 404.
  auto missing = downloadUpdate(url("linux-amd64"), fd);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "download update: 404 Not Found");
  // Credentials in a download URL are refused, never sent.
  writeFile(downloads.file("linux-amd64"), "build");
  std::string withUser = "http://user:secret@" + server.apiURL().substr(7) + "/downloads/linux-amd64";
  auto refused = downloadUpdate(withUser, fd);
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("download update: Get ", 0), 0u) << refused.error().message();
}

// darwin is renamed to macos, and windows has one key for both processors listed. An unsupported
// pair gives an error naming the system and processor as passed in.
TEST(UpdatePlatformKeyTest, SystemAndProcessor) {
  struct Case {
    const char* system;
    const char* processor;
    const char* want;
  } cases[] = {
      {"linux", "amd64", "linux-amd64"},
      {"linux", "arm64", "linux-arm64"},
      {"darwin", "arm64", "macos-arm64"},
      {"darwin", "amd64", "macos-amd64"},
      {"windows", "amd64", "windows"},
      {"windows", "arm64", "windows"},
      {"linux", "386", "self-update is not supported on linux/386"},
      {"freebsd", "amd64", "self-update is not supported on freebsd/amd64"},
  };
  for (const auto& c : cases) {
    auto key = updatePlatformKey(c.system, c.processor);
    EXPECT_EQ(key ? *key : key.error().message(), c.want) << c.system << "/" << c.processor;
  }
}

}  // namespace
}  // namespace halvern
