/*
 * Runs factory_reset on a temporary directory tree and checks which files are gone, which remain
 * and what was logged. The fixture points the certificate, key and configuration paths into that
 * tree without creating anything, so a test sets its starting point with touch and
 * create_directories. After the call the log is reduced to level and text and compared with
 * literal records, either as a whole list, where order and extra records count, or record by
 * record. The cases cover a full reset, an empty tree, failing steps and certificate directories
 * that must stay.
 */
#include "rpc/factory_reset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/run.hpp"

namespace vireo {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

void touch(const std::string& path, const std::string& text = "secret") {
  test::write_file(path, text);
}

// The records with their level, e.g. "WARN  lib] No active config found to delete."
std::vector<std::string> records(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    // Cuts the timestamp: "[2030-01-01T10:00:00Z INFO  lib] x" becomes "INFO  lib] x". A line
    // without the mark is kept whole, so it still shows up in a comparison. Level names are padded
    // to five characters, hence the two spaces after INFO and WARN in the expected texts.
    const auto z = line.find("Z ");
    out.push_back(z == std::string::npos ? line : line.substr(z + 2));
  }
  return out;
}

bool has(const std::vector<std::string>& recs, const std::string& record) {
  return std::find(recs.begin(), recs.end(), record) != recs.end();
}

// Certificate and key lie in different directories, so a test can tell the removal of the
// certificate's directory from the deletion of the key file.
class FactoryReset : public ::testing::Test {
 protected:
  FactoryReset() {
    paths_.config_dir = dir_ / "config/";
    mqtt_.client_cert_path = dir_ / "certs/device.crt";
    mqtt_.client_key_path = dir_ / "keys/device.key";
  }

  TempDir dir_;
  ProvisioningPaths paths_;
  Mqtt mqtt_;
  test::LogCapture logs_;
};

TEST_F(FactoryReset, DestroysCredentialsConfigurationAndDialerFile) {
  touch(mqtt_.client_cert_path);
  // A neighbour of the certificate: it has no shred record in the list below, but goes with the
  // directory.
  touch(dir_ / "certs/root-ca.pem");
  touch(mqtt_.client_key_path);
  touch(paths_.active_config(), "{}");
  touch(paths_.custom_dialer(), "[Dialer custom]\n");
  touch(paths_.default_config(), "{}");

  ASSERT_TRUE(factory_reset(mqtt_, paths_).ok());
  EXPECT_FALSE(fs::exists(dir_ / "certs"));
  EXPECT_FALSE(fs::exists(mqtt_.client_key_path));
  EXPECT_TRUE(fs::exists(dir_ / "keys"));  // only the certificate's directory goes
  EXPECT_FALSE(fs::exists(paths_.active_config()));
  EXPECT_FALSE(fs::exists(paths_.custom_dialer()));
  EXPECT_TRUE(fs::exists(paths_.default_config()));

  const auto recs = records(logs_);
  const std::vector<std::string> expected = {
      "INFO  lib] Shredded file: " + mqtt_.client_cert_path,
      "INFO  lib] Shredded file: " + mqtt_.client_key_path,
      "INFO  lib] Removed directory: " + (dir_ / "certs"),
      "INFO  lib] Deleted active config: " + paths_.active_config(),
      "INFO  lib] Shredded file: " + paths_.custom_dialer(),
      "INFO  lib] Custom PPP config deleted",
  };
  EXPECT_EQ(recs, expected);
}

TEST_F(FactoryReset, NothingToDeleteGivesOneWarningAndOneDebugLine) {
  ASSERT_TRUE(factory_reset(mqtt_, paths_).ok());
  const std::vector<std::string> expected = {
      "WARN  lib] No active config found to delete.",
      "DEBUG lib] Found no PPP config to delete",
  };
  EXPECT_EQ(records(logs_), expected);
}

// A non-empty directory at the active configuration's path cannot be deleted as a file, so the
// system answers EISDIR (21). Unlike a failed shred, this ends the reset with an error before the
// dialer step.
TEST_F(FactoryReset, ActiveConfigurationNotRemovableFailsAndKeepsDialerFile) {
  touch(mqtt_.client_cert_path);
  fs::create_directories(paths_.active_config() + "/inside");
  touch(paths_.custom_dialer());
  Status st = factory_reset(mqtt_, paths_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), AgentError::io("Is a directory (os error 21)"));
  EXPECT_TRUE(fs::exists(paths_.custom_dialer()));
  EXPECT_FALSE(fs::exists(mqtt_.client_cert_path));  // the steps before it ran
  for (const auto& r : records(logs_))
    EXPECT_EQ(r.find("PPP"), std::string::npos) << r;
}

TEST_F(FactoryReset, ShredFailuresAreLoggedAndTheResetGoesOn) {
  touch(mqtt_.client_key_path);
  fs::create_directories(paths_.custom_dialer());  // shred refuses a directory
  touch(paths_.active_config());
  ASSERT_TRUE(factory_reset(mqtt_, paths_).ok());
  const auto recs = records(logs_);
  EXPECT_TRUE(has(recs, "ERROR lib] Shred failed: " + paths_.custom_dialer()));
  // This record tells that the step ran, not that the file is gone: it is expected beside the
  // failed shred.
  EXPECT_TRUE(has(recs, "INFO  lib] Custom PPP config deleted"));
  EXPECT_FALSE(fs::exists(paths_.active_config()));
}

TEST_F(FactoryReset, MissingShredProgram) {
  const char* old = std::getenv("PATH");
  // Copied, because the pointer from getenv may no longer be valid once setenv has replaced the
  // variable.
  const std::string saved = old ? old : "";
  TempDir empty_bin;
  // An existing but empty directory as the whole PATH: the lookup of shred ends with ENOENT (2).
  fs::create_directories(empty_bin / "bin");
  ::setenv("PATH", (empty_bin / "bin").c_str(), 1);
  touch(mqtt_.client_cert_path);
  touch(mqtt_.client_key_path);
  touch(paths_.custom_dialer());
  Status st = factory_reset(mqtt_, paths_);
  ::setenv("PATH", saved.c_str(), 1);

  // Checked after PATH is restored: a failing ASSERT leaves the test at once and would pass the
  // empty PATH on to the tests that follow.
  ASSERT_TRUE(st.ok());
  const auto recs = records(logs_);
  for (const auto& p : {mqtt_.client_cert_path, mqtt_.client_key_path, paths_.custom_dialer()}) {
    EXPECT_TRUE(has(recs, "ERROR lib] Failed to execute shred: " + p +
                              " - No such file or directory (os error 2)"))
        << p;
  }
  // Without shred the files stay, there is no fallback to a plain delete. The two checked here lie
  // outside the certificate's directory.
  EXPECT_TRUE(fs::exists(mqtt_.client_key_path));
  EXPECT_TRUE(fs::exists(paths_.custom_dialer()));
  EXPECT_TRUE(has(recs, "INFO  lib] Custom PPP config deleted"));
}

// The certificate's directory is removed whole, except where that would take
// the configuration directory with it, by whichever path it is reached.
TEST_F(FactoryReset, NeverRemovesTheConfigurationDirectoryOrItsAncestors) {
  struct Link {
    std::string at, to;
  };
  const struct {
    const char* name;
    std::string config_dir;
    std::string cert;
    // The directory as the certificate path spells it, not resolved: the symbolic link case
    // expects "link", though "config" is what it leads to.
    std::string refused;  // the directory named in the error line
    std::string reason;
    // Created in the order listed. The last case needs this: its second link lies inside the
    // target of the first.
    std::vector<Link> links;
  } cases[] = {
      {"the configuration directory",
       dir_ / "config/",
       dir_ / "config/device.crt",
       dir_ / "config",
       "refusing to remove the configuration directory",
       {}},
      {"an ancestor",
       dir_ / "a/b/config/",
       dir_ / "a/device.crt",
       dir_ / "a",
       "refusing to remove a directory that holds the configuration directory",
       {}},
      {"through a symbolic link",
       dir_ / "config/",
       dir_ / "link/device.crt",
       dir_ / "link",
       "refusing to remove the configuration directory",
       {{dir_ / "link", dir_ / "config"}}},
      {"the parent of a linked configuration directory",
       dir_ / "mnt/config/vireo/",
       dir_ / "mnt/config/client.crt",
       dir_ / "mnt/config",
       "refusing to remove a directory that holds the configuration directory",
       {{dir_ / "mnt/config/vireo", dir_ / "data/vireo"}}},
      {"the parent of where a linked configuration directory leads",
       dir_ / "mnt2/config/vireo/",
       dir_ / "data2/client.crt",
       dir_ / "data2",
       "refusing to remove a directory that holds the configuration directory",
       {{dir_ / "mnt2/config/vireo", dir_ / "data2/vireo"}}},
      {"the directory holding a link met on the way",
       dir_ / "mnt3/config/vireo/",
       dir_ / "data3/config/client.crt",
       dir_ / "data3/config",
       "refusing to remove a directory that holds the configuration directory",
       {{dir_ / "mnt3/config", dir_ / "data3/config"},
        {dir_ / "data3/config/vireo", dir_ / "real3/vireo"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    ProvisioningPaths paths;
    paths.config_dir = c.config_dir;
    for (const auto& l : c.links) {
      fs::create_directories(l.to);
      fs::create_directories(fs::path(l.at).parent_path());
      if (!fs::is_symlink(l.at)) fs::create_directory_symlink(l.to, l.at);
    }
    // Comes after the links, so the path is followed through them. Made earlier, real directories
    // would stand where the links belong.
    fs::create_directories(c.config_dir);
    touch(c.cert);
    touch(paths.active_config());
    touch(paths.custom_dialer());
    touch(c.config_dir + "config.json");
    Mqtt m;
    m.client_cert_path = c.cert;
    ASSERT_TRUE(factory_reset(m, paths).ok());
    EXPECT_TRUE(has(records(logs_),
                    "ERROR lib] Failed to remove directory: " + c.refused + " - " + c.reason));
    // In the last case the files live in real3/vireo, outside the refused data3/config. Removing
    // that directory would still take the vireo link in it, and mnt3/config/vireo/ would lead
    // nowhere.
    for (const auto& l : c.links)
      EXPECT_TRUE(fs::is_symlink(l.at)) << l.at;
    EXPECT_TRUE(fs::exists(c.config_dir + "config.json"));
    // The refusal covers the directory alone; the certificate in it is destroyed all the same.
    EXPECT_FALSE(fs::exists(c.cert));
    // The steps after the refusal found the configuration where it was.
    EXPECT_FALSE(fs::exists(paths.active_config()));
    EXPECT_FALSE(fs::exists(paths.custom_dialer()));
    EXPECT_TRUE(has(records(logs_), "INFO  lib] Deleted active config: " + paths.active_config()));
  }
}

}  // namespace
}  // namespace vireo
