/*
 * Checks sha256_file and the validate_checksum coroutine against real files in temporary
 * directories. The hashing tests compare digests with known values and pin the error texts for a
 * path that cannot be opened or cannot be read. The validation tests drive the coroutine on an
 * io_context and look at its returned status, at whether the file survived and, where a digest was
 * compared, at the log line.
 */
#include "ota/checksum.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "ota/fixtures.hpp"
#include "support/run.hpp"

namespace vireo::ota {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Published SHA-256 test vectors; the million-byte one spans many 8192-byte
// reads and ends in a partial one.
TEST(Sha256File, MatchesKnownVectors) {
  TempDir dir;
  // 1000000 bytes make 122 full 8192-byte reads and a last one of 576. The 8192-byte case ends
  // exactly on a read boundary, so end of file follows a full buffer.
  const struct {
    std::string data, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(8192, 'a'), test::sha256_hex(std::string(8192, 'a'))},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "f", c.data);
    auto got = sha256_file(dir / "f");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.digest) << "size " << c.data.size();
  }
}

TEST(Sha256File, OpenAndReadFailures) {
  TempDir dir;
  auto missing = sha256_file(dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            AgentError::general("Failed to open file: No such file or directory (os error 2)"));
  // A directory opens but cannot be read.
  auto directory = sha256_file(dir.path().string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(),
            AgentError::general("Failed to read file: Is a directory (os error 21)"));
}

TEST(ValidateChecksum, ComparesByteForByteAndRemovesMismatches) {
  const std::string data = "firmware image\n";
  const std::string digest = test::sha256_hex(data);
  // Upper-casing alters just the letters a to f, so this case needs a digest that contains at
  // least one of them.
  std::string upper = digest;
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string expected;
    bool ok;
  } cases[] = {
      {"exact", digest, true},
      {"upper case", upper, false},
      {"trailing space", digest + " ", false},
      {"other file's digest", test::sha256_hex("other"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, because a mismatch deletes the image.
    TempDir dir;
    test::write_file(dir / "image.tmp", data);
    test::LogCapture logs;
    asio::io_context io;
    Status st = test::run(io, validate_checksum(dir / "image.tmp", c.expected));
    if (c.ok) {
      EXPECT_TRUE(st.ok());
      EXPECT_TRUE(fs::exists(dir / "image.tmp"));
      EXPECT_TRUE(
          logs.contains("SHA256 checksum validation successful for " + (dir / "image.tmp")));
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), AgentError::general("Checksum mismatch"));
      EXPECT_FALSE(fs::exists(dir / "image.tmp"));
      EXPECT_TRUE(logs.contains("SHA256 checksum validation failed for " + (dir / "image.tmp")));
    }
  }
}

TEST(ValidateChecksum, MissingFileIsAnOpenError) {
  TempDir dir;
  asio::io_context io;
  // The expected digest is that of empty input: if a missing file were hashed as empty, validation
  // would succeed instead of reporting the open error.
  Status st = test::run(io, validate_checksum(dir / "gone", test::sha256_hex("")));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "General error: Failed to open file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vireo::ota
