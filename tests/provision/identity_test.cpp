/*
 * Checks how a device id is found, from single characters up to the asynchronous entry point. A
 * usable identity file supplies the id after trimming; otherwise the hostname is read, and the
 * piece after its last "-" must consist of numeric characters in the Unicode sense. The fixture
 * redirects the hostname path into a temporary directory but writes no file there, so each test
 * sets up the sources it needs.
 */
#include "provision/identity.hpp"

#include <gtest/gtest.h>

#include "support/prov_fixtures.hpp"

namespace vireo {
namespace {

using test::TempDir;

constexpr const char* kNonNumeric =
    "Serial number found in hostname contains non-numeric characters";

TEST(UnicodeNumeric, CategoriesNdNlNo) {
  // Includes the direct neighbours of the accepted ranges: "/" and ":" around the ASCII digits,
  // and 0x066A right after 0x0669. 0x4E00 is the ideograph for one, but its category is a letter,
  // so a numeric meaning alone is not enough.
  const std::pair<char32_t, bool> cases[] = {
      {U'0', true},    {U'9', true},      {U'/', false},  {U':', false},
      {U'a', false},   {U'-', false},     {0x0660, true},  // ARABIC-INDIC DIGIT ZERO (Nd)
      {0x0669, true},  {0x066A, false},                    // ARABIC PERCENT SIGN
      {0x00B2, true},  {0x00B9, true},                     // superscripts two and one (No)
      {0x00BD, true},  {0x2160, true},                     // one half (No), ROMAN NUMERAL ONE (Nl)
      {0xFF10, true},  {0x1D7CE, true},  // fullwidth zero, MATHEMATICAL BOLD DIGIT ZERO
      {0x4E00, false}, {0x10FFFF, false}, {0x00, false},
  };
  for (const auto& [cp, numeric] : cases) {
    EXPECT_EQ(is_unicode_numeric(cp), numeric) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(SerialFromHostname, LastPieceMustBeNumeric) {
  // No serial means the hostname is refused. " \tgw-a-b-42\n" is trimmed at both ends and cut at
  // its last "-", giving 42, while a blank inside the piece is not removed and makes it invalid.
  // Without any "-" the whole name is the piece. The serial stays text: leading zeros and
  // non-ASCII digits come back unchanged.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"gateway-000123", "000123"},
      {"12345", "12345"},
      {"gateway-7", "7"},
      {" \tgw-a-b-42\n", "42"},
      {"gw-\xD9\xA4\xD9\xA2", "\xD9\xA4\xD9\xA2"},  // Arabic-Indic four two
      {"gw-\xC2\xB2\xC2\xB3", "\xC2\xB2\xC2\xB3"},  // superscript two three
      {"gw-12a", std::nullopt},
      {"gateway", std::nullopt},
      {"gateway-7b", std::nullopt},
      {"gw-4 2", std::nullopt},
      {"gw-42-", std::nullopt},  // nothing after the last "-"
      {"", std::nullopt},
  };
  for (const auto& [hostname, serial] : cases) {
    auto r = serial_from_hostname(hostname);
    if (serial) {
      ASSERT_TRUE(r) << hostname << ": " << r.error().text();
      EXPECT_EQ(*r, *serial) << hostname;
    } else {
      ASSERT_FALSE(r) << hostname;
      EXPECT_EQ(r.error().kind(), AgentError::Kind::ConfigError) << hostname;
    }
  }
  // The loop compares only the error kind. These two lines separate the causes: a piece with a
  // wrong character, and an empty piece after the "-".
  EXPECT_EQ(serial_from_hostname("gw-12a").error().text(), kNonNumeric);
  EXPECT_EQ(serial_from_hostname("gw-").error().text(), "Serial number not found in hostname");
}

class DeviceId : public ::testing::Test {
 protected:
  ProvisioningPaths paths() const {
    ProvisioningPaths p;
    p.hostname = dir_ / "hostname";
    return p;
  }
  TempDir dir_;
};

TEST_F(DeviceId, IdentityFileWinsAndIsOnlyTrimmed) {
  // A valid hostname is present, so a wrong fallback would show up as 000123. Even an empty
  // identity file counts as usable and yields an empty id.
  dir_.write("hostname", "gateway-000123\n");
  const std::pair<std::string, std::string> cases[] = {
      {"  ABC-42 \n", "ABC-42"},
      {"not a number\n", "not a number"},
      {"", ""},
  };
  for (const auto& [content, id] : cases) {
    const std::string file = dir_.write("device_id", content);
    auto r = read_device_id(file, paths());
    ASSERT_TRUE(r) << content;
    EXPECT_EQ(*r, id);
  }
}

TEST_F(DeviceId, UnusableIdentityFileFallsBackToHostname) {
  dir_.write("hostname", "gateway-000123\n");
  const std::string not_utf8 = dir_.write("device_id", "AB\xFF");
  // Four ways to be unusable: no path given, no such file, a byte that cannot occur in UTF-8, and
  // a directory in place of a file. None of them is reported as an error.
  for (const std::optional<std::string>& file :
       {std::optional<std::string>{}, std::optional(dir_ / "missing"), std::optional(not_utf8),
        std::optional(dir_.path().string())}) {
    auto r = read_device_id(file, paths());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "000123");
  }
}

TEST_F(DeviceId, HostnameFailures) {
  // Must run before the first write below, as it needs the hostname file to be absent.
  auto missing = read_device_id(std::nullopt, paths());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().diagnostic(), AgentError::from_errno(ENOENT).diagnostic());
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");

  // Invalid UTF-8 is ignored in an identity file but is an error here, since there is no further
  // source to fall back on.
  dir_.write("hostname", "gateway-\xFF");
  EXPECT_EQ(read_device_id(std::nullopt, paths()).error().diagnostic(),
            AgentError::from_errno(EILSEQ).diagnostic());

  dir_.write("hostname", "gw-12a\n");
  EXPECT_EQ(read_device_id(std::nullopt, paths()).error().diagnostic(),
            AgentError::config(kNonNumeric).diagnostic());
}

TEST_F(DeviceId, AsyncReadsTheFilesEveryTime) {
  asio::io_context io;
  dir_.write("hostname", "gateway-1\n");
  EXPECT_EQ(*test::run_task(io, get_device_id(std::nullopt, paths())), "1");
  // Changes the hostname between two calls on the same io_context; a cached id would give 1 again.
  dir_.write("hostname", "gateway-2\n");
  EXPECT_EQ(*test::run_task(io, get_device_id(std::nullopt, paths())), "2");
}

}  // namespace
}  // namespace vireo
