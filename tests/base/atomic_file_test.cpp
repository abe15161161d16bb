#include "base/atomic_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/prov_fixtures.hpp"

namespace vireo {
namespace {

using test::file_mode;
using test::read_file;
using test::TempDir;

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicFile, CreatesDirectoriesAndReplacesWithoutLeavingTheTemporary) {
  TempDir dir;
  const std::string path = dir / "a/b/c/cert.pem";
  ASSERT_TRUE(write_file_atomically(path, "first"));
  ASSERT_TRUE(write_file_atomically(path, "second"));
  EXPECT_EQ(read_file(path), "second");
  EXPECT_FALSE(path_exists(path + ".tmp"));
}

TEST(AtomicFile, ModeIsExactAndDefaultFollowsUmask) {
  TempDir dir;
  UmaskGuard mask(022);
  ASSERT_TRUE(write_file_atomically(dir / "plain", "x"));
  EXPECT_EQ(file_mode(dir / "plain"), 0644u);
  {
    UmaskGuard strict(0277);  // would strip the owner's write bit from 0600
    ASSERT_TRUE(write_file_atomically(dir / "key", "secret", 0600));
  }
  EXPECT_EQ(file_mode(dir / "key"), 0600u);
  // Replacing a wider file narrows it.
  dir.write("wide", "old");
  ::chmod((dir / "wide").c_str(), 0666);
  ASSERT_TRUE(write_file_atomically(dir / "wide", "secret", 0600));
  EXPECT_EQ(file_mode(dir / "wide"), 0600u);
}

// A stale temporary must not be reused: writing the key through its inode
// would put the secret into a world-readable file for a moment (and for good
// into whatever else links to that inode).
TEST(AtomicFile, StaleTemporaryIsNeverWrittenThrough) {
  TempDir dir;
  const std::string key = dir / "key.pem";
  const std::string other = dir.write("other", "public");
  ::chmod(other.c_str(), 0644);
  ASSERT_EQ(::link(other.c_str(), (key + ".tmp").c_str()), 0);

  ASSERT_TRUE(write_file_atomically(key, "secret", 0600));
  EXPECT_EQ(read_file(key), "secret");
  EXPECT_EQ(file_mode(key), 0600u);
  EXPECT_EQ(read_file(other), "public");
  EXPECT_EQ(file_mode(other), 0644u);

  // The same through a symbolic link left in the temporary's place.
  const std::string target = dir.write("target", "untouched");
  ASSERT_EQ(::symlink(target.c_str(), (key + ".tmp").c_str()), 0);
  ASSERT_TRUE(write_file_atomically(key, "newer", 0600));
  EXPECT_EQ(read_file(key), "newer");
  EXPECT_EQ(read_file(target), "untouched");
}

TEST(AtomicFile, FailuresAreIoErrors) {
  TempDir dir;
  dir.write("plain-file", "x");

  auto no_dir = write_file_atomically(dir / "plain-file/sub/cert.pem", "x");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind(), AgentError::Kind::IoError);
  EXPECT_EQ(no_dir.error().text().rfind("Failed to create directory: ", 0), 0u)
      << no_dir.error().text();

  // Renaming onto a directory fails; the temporary stays for inspection.
  std::filesystem::create_directory(dir / "taken");
  auto rename = write_file_atomically(dir / "taken", "x");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().diagnostic(), AgentError::from_errno(EISDIR).diagnostic());
  EXPECT_TRUE(path_exists(dir / "taken.tmp"));
}

TEST(FileHelpers, ReadUtf8AndExistence) {
  TempDir dir;
  EXPECT_EQ(*read_utf8_file(dir.write("ok", "h\xC3\xA9llo")), "h\xC3\xA9llo");
  EXPECT_EQ(read_utf8_file(dir.write("bad", "h\xC3llo")).error(), EILSEQ);
  EXPECT_EQ(read_utf8_file(dir / "missing").error(), ENOENT);
  EXPECT_TRUE(path_exists(dir.path().string()));  // any file type counts
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  EXPECT_FALSE(path_exists(dir / "dangling"));
}

}  // namespace
}  // namespace vireo
