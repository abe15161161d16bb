/*
 * Exercises the OTA parameter parser and whole updates against a local HTTP service process, with
 * real files in a temporary directory. The tests compare the returned status, the files on disk
 * and the captured log. Together they pin the order of an update: images are downloaded to the
 * destination name plus ".tmp" and checked before the first one is installed, then moved into
 * place one by one, and hashed again after the last move. What a failure leaves behind depends on
 * the step it hits, which is why the tests inspect destinations and temporaries as well as the
 * error.
 */
#include "ota/system_update.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>

#include "ota/fixtures.hpp"
#include "support/run.hpp"

namespace vireo::ota {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::slurp;
using test::TempDir;
using test::write_file;

// The step of 7 shares no factor with 26, so the letters run a, h, o, v, c and so on, repeating
// after 26 bytes. A piece written at the wrong offset changes the content unless the shift is a
// multiple of 26.
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i)
    s.push_back(static_cast<char>('a' + (i * 7) % 26));
  return s;
}

const std::string kImageA = pattern(100000);  // many chunks
const std::string kImageB = "second file\n";

json file_entry(const std::string& url, const std::string& destination, const std::string& digest,
                const std::string& type = "sha256") {
  return {{"url", url},
          {"destination", destination},
          {"checksum", {{"type", type}, {"value", digest}}}};
}

// Taking a vector makes "files" a JSON array even for a single entry, where a bare brace list
// could be read as an object.
json update_params(std::vector<json> files) {
  return {{"version", "2.4.1"}, {"files", std::move(files)}};
}

// Faults are reported in a fixed order: version, files, then url, destination and checksum of a
// file. A value of the wrong type counts as missing: version 3 with an empty file list gives
// "Missing version", not "File list is empty".
TEST(ParseUpdateParams, FirstFaultInOrder) {
  const json good = file_entry("http://h/a", "/opt/a", "00");
  const struct {
    json params;
    const char* error;
  } cases[] = {
      {json::object(), "Missing version"},
      {json::array(), "Missing version"},
      {{{"version", 3}, {"files", json::array()}}, "Missing version"},
      {{{"version", "1"}}, "Missing files"},
      {{{"version", "1"}, {"files", json::object()}}, "Missing files"},
      {{{"version", "1"}, {"files", json::array()}}, "File list is empty"},
      {update_params({json(1)}), "Missing URL"},
      {update_params({{{"destination", "/d"}}}), "Missing URL"},
      {update_params({{{"url", 5}, {"destination", "/d"}}}), "Missing URL"},
      {update_params({{{"url", "u"}}}), "Missing destination"},
      {update_params({{{"url", "u"}, {"destination", "/d"}}}), "Missing checksum or checksum type"},
      {update_params({{{"url", "u"}, {"destination", "/d"}, {"checksum", "abc"}}}),
       "Missing checksum or checksum type"},
      {update_params({{{"url", "u"}, {"destination", "/d"}, {"checksum", {{"value", "00"}}}}}),
       "Missing checksum or checksum type"},
      {update_params({{{"url", "u"}, {"destination", "/d"}, {"checksum", {{"type", "sha256"}}}}}),
       "Missing checksum or checksum type"},
      {update_params(
           {{{"url", "u"}, {"destination", "/d"}, {"checksum", {{"type", 1}, {"value", "00"}}}}}),
       "Missing checksum or checksum type"},
      // The second file is checked too, after the first passed.
      {update_params({good, {{"url", "u"}}}), "Missing destination"},
  };
  for (const auto& c : cases) {
    auto got = parse_update_params(c.params);
    ASSERT_FALSE(got.ok()) << c.params.dump();
    EXPECT_EQ(got.error(), AgentError::general(c.error)) << c.params.dump();
  }
}

// The parser hands on "md5" and the relative destination "b" unchanged and keeps the files in the
// order sent.
TEST(ParseUpdateParams, KeepsEveryFieldAndIgnoresOthers) {
  json params = update_params(
      {file_entry("http://h/a", "/opt/a", "aa", "md5"), file_entry("http://h/b", "b", "bb")});
  params["extra"] = true;
  auto got = parse_update_params(params);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->version, "2.4.1");
  ASSERT_EQ(got->files.size(), 2u);
  EXPECT_EQ(got->files[0].url, "http://h/a");
  EXPECT_EQ(got->files[0].destination, "/opt/a");
  EXPECT_EQ(got->files[0].checksum_type, "md5");
  EXPECT_EQ(got->files[0].checksum_value, "aa");
  EXPECT_EQ(got->files[1].destination, "b");
}

// The service is started once for the suite and shared, so its routes must not depend on a test.
// The io_context, directory and log capture are ordinary members, which GoogleTest builds anew for
// each test.
class SystemUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const json routes = {
        {"/a", {{"body", kImageA}}},
        {"/b", {{"body", kImageB}}},
        {"/moved/a", {{"status", 302}, {"location", "/a"}}},
        {"/cut", {{"body", pattern(20000)}, {"mode", "close_mid_body"}}},
        {"/trickle", {{"body", pattern(2000)}, {"mode", "trickle"}, {"chunk", 10}, {"delay", 0.1}}},
    };
    service_ = std::make_unique<test::HttpServiceProcess>(routes);
  }
  static void TearDownTestSuite() { service_.reset(); }

  static std::string url(const std::string& path) { return service_->url(path); }

  // Blocks until the update coroutine has finished, so the files can be inspected as soon as it
  // returns.
  Status update(json params) { return test::run(io_, perform_system_update(std::move(params))); }

  static inline std::unique_ptr<test::HttpServiceProcess> service_;
  asio::io_context io_;
  TempDir dir_;
  test::LogCapture logs_;
};

TEST_F(SystemUpdate, InstallsEveryFileAndLeavesNoTemporaries) {
  // An old file to replace, a directory that does not exist yet, a redirect,
  // and a checksum type that is not examined.
  write_file(dir_ / "opt/app/bin", "old binary");
  const std::string a = dir_ / "opt/app/bin";
  const std::string b = dir_ / "new/dir/conf";
  // "/moved/a" answers 302 and has no image itself, so kImageA arrives at its destination only if
  // the redirect is followed.
  Status st =
      update(update_params({file_entry(url("/moved/a"), a, test::sha256_hex(kImageA), "md5"),
                            file_entry(url("/b"), b, test::sha256_hex(kImageB))}));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(slurp(a), kImageA);
  EXPECT_EQ(slurp(b), kImageB);
  EXPECT_FALSE(fs::exists(a + ".tmp"));
  EXPECT_FALSE(fs::exists(b + ".tmp"));
  EXPECT_TRUE(logs_.contains("Starting OTA update for version 2.4.1"));
  EXPECT_TRUE(logs_.contains("File moved to final destination: " + b));
  EXPECT_TRUE(logs_.contains("OTA update completed successfully for version 2.4.1"));
}

TEST_F(SystemUpdate, BadDigestKeepsOldFilesAndRemovesAllDownloads) {
  const std::string a = dir_ / "a", b = dir_ / "b";
  write_file(a, "old a");
  write_file(b, "old b");
  std::string upper = test::sha256_hex(kImageB);
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first file's digest is right in both rounds, yet its download must go too. A failed round
  // leaves the old files and no temporaries, so the next can use the same paths. The caller gets
  // the general error, while the log names the mismatch.
  for (const std::string& wrong : {test::sha256_hex("something else"), upper}) {
    Status st = update(update_params(
        {file_entry(url("/a"), a, test::sha256_hex(kImageA)), file_entry(url("/b"), b, wrong)}));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), AgentError::general("Checksum validation failed"));
    EXPECT_EQ(slurp(a), "old a");
    EXPECT_EQ(slurp(b), "old b");
    EXPECT_FALSE(fs::exists(a + ".tmp"));
    EXPECT_FALSE(fs::exists(b + ".tmp"));
    EXPECT_TRUE(logs_.contains("Validation failed: General error: Checksum mismatch"));
  }
}

// Each case fails before the digest is compared, so the same kImageA digest serves them all. The
// two obstacles created first make the directory step and the temporary file step fail.
TEST_F(SystemUpdate, DownloadFailuresStopAtOnce) {
  const std::string a = dir_ / "a";
  write_file(dir_ / "blocker", "a file where a directory should be");
  fs::create_directories(dir_ / "t.tmp");
  const struct {
    const char* name;
    std::string url, destination, error;
    bool prefix_only;
  } cases[] = {
      {"404", url("/missing"), a, "Failed to download file: HTTP 404 Not Found", false},
      {"no server", "http://127.0.0.1:1/a", a, "Download failed: ", true},
      {"body cut short", url("/cut"), a, "Download chunk failed: ", true},
      {"parent is a file", url("/a"), dir_ / "blocker/x",
       "Failed to create directory " + (dir_ / "blocker") + ": ", true},
      {"temp path is a directory", url("/a"), dir_ / "t",
       "Failed to create temp file: Is a directory (os error 21)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st =
        update(update_params({file_entry(c.url, c.destination, test::sha256_hex(kImageA))}));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), AgentError::Kind::Error);
    // The tail of some messages comes from the system or a library, so just the start is fixed.
    // The size check still demands that a cause follows the prefix.
    if (c.prefix_only) {
      EXPECT_EQ(st.error().text().rfind(c.error, 0), 0u) << st.error().text();
      EXPECT_GT(st.error().text().size(), c.error.size());
    } else {
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // A 404 never creates the temporary file.
  EXPECT_FALSE(fs::exists(a));
}

// A failed download cleans nothing up, unlike a bad digest, which removes the temporaries of both
// files.
TEST_F(SystemUpdate, SecondDownloadFailingLeavesFirstTemporaryAndInstallsNothing) {
  const std::string a = dir_ / "a", b = dir_ / "b";
  write_file(a, "old a");
  Status st = update(update_params({file_entry(url("/a"), a, test::sha256_hex(kImageA)),
                                    file_entry(url("/cut"), b, test::sha256_hex(kImageB))}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("Download chunk failed: ", 0), 0u) << st.error().text();
  EXPECT_EQ(slurp(a + ".tmp"), kImageA);
  EXPECT_EQ(slurp(a), "old a");
  EXPECT_TRUE(fs::exists(b + ".tmp"));  // the partial one stays too
  EXPECT_FALSE(fs::exists(b));
}

TEST_F(SystemUpdate, InstallFailureKeepsWhatWasInstalledAndTheRestInTemporaries) {
  // The second destination is a directory: "delete existing" fails on it.
  const std::string a = dir_ / "a", d = dir_ / "dest";
  write_file(a, "old a");
  fs::create_directories(d + "/inside");
  Status st = update(update_params({file_entry(url("/a"), a, test::sha256_hex(kImageA)),
                                    file_entry(url("/b"), d, test::sha256_hex(kImageB))}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            AgentError::general("Failed to delete existing file: Is a directory (os error 21)"));
  // The first install stands: a failure at the second file does not bring "old a" back.
  EXPECT_EQ(slurp(a), kImageA);
  EXPECT_TRUE(fs::is_directory(d + "/inside"));
  EXPECT_EQ(slurp(d + ".tmp"), kImageB);
}

TEST_F(SystemUpdate, MoveFailure) {
  // The same destination twice: the second move finds its temporary gone
  // (and the first install was replaced by nothing).
  const std::string d = dir_ / "twice";
  // Both downloads share "twice.tmp". The first install renames it to "twice"; the second deletes
  // "twice" as an existing file and then has nothing to move. Installing each file right after its
  // download would hide this, since the second download would create the temporary again.
  Status st = update(update_params({file_entry(url("/b"), d, test::sha256_hex(kImageB)),
                                    file_entry(url("/b"), d, test::sha256_hex(kImageB))}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            AgentError::general("Failed to move file: No such file or directory (os error 2)"));
}

TEST_F(SystemUpdate, PostMoveFailureRemovesEveryInstalledFile) {
  // "f.tmp" is both the first destination and the second file's temporary:
  // the second move carries the first file away, so its re-check fails.
  const std::string f = dir_ / "f";
  // The first file's temporary is "f.tmp.tmp", the second's is "f.tmp". Install one puts its image
  // at "f.tmp", install two renames that to "f", and "f.tmp" is gone when it is hashed again. Both
  // entries use the same image, so "f" holds correct content and is still removed.
  Status st = update(update_params({file_entry(url("/a"), f + ".tmp", test::sha256_hex(kImageA)),
                                    file_entry(url("/a"), f, test::sha256_hex(kImageA))}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), AgentError::general("Post-move checksum validation failed"));
  EXPECT_TRUE(logs_.contains("Post-move validation failed for " + f +
                             ".tmp: General error: Failed to open file: No such file or "
                             "directory (os error 2)"));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(fs::exists(f + ".tmp"));
}

TEST_F(SystemUpdate, TimeLimitCancelsADownloadInProgress) {
  const std::string t = dir_ / "slow";
  const auto started = std::chrono::steady_clock::now();
  auto outcome = test::run(
      io_,
      run_system_update(update_params({file_entry(url("/trickle"), t, test::sha256_hex("x"))}),
                        std::chrono::milliseconds(500)),
      std::chrono::seconds(15));
  // An empty outcome means the time limit struck; a failed update would give a value that holds an
  // error.
  EXPECT_FALSE(outcome.has_value());
  // The trickle takes 20 s; the stop flag ended it long before.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // At 10 bytes every 0.1 s, about 50 of the 2000 bytes arrive within 500 ms. The partial
  // temporary stays after cancellation, and the destination is not created.
  const auto partial = slurp(t + ".tmp");
  EXPECT_FALSE(partial.empty());
  EXPECT_LT(partial.size(), 2000u);
  EXPECT_FALSE(fs::exists(t));
}

TEST_F(SystemUpdate, WithinTheTimeLimitTheOutcomeIsReturned) {
  const std::string b = dir_ / "b";
  auto ok = test::run(
      io_, run_system_update(update_params({file_entry(url("/b"), b, test::sha256_hex(kImageB))}),
                             std::chrono::seconds(30)));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->ok());
  // The inner status carries the update's own error, here from the parser, so callers must test
  // the optional before the status.
  auto failed = test::run(io_, run_system_update(json::object(), std::chrono::seconds(30)));
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error(), AgentError::general("Missing version"));
}

}  // namespace
}  // namespace vireo::ota
