/*
 * Runs configure() against a local HTTP service process and a temporary device directory, then
 * tests merge_partial_config by itself. A run settles on a source file, creates the active file
 * from it if there is none, fetches the remote configuration or credentials when parts are
 * missing, writes the result back and validates it last. The tests follow these steps through
 * request counts, inode numbers, file contents and log lines. The service is shared by the suite
 * and its request list keeps growing, so counts are compared with a value taken earlier in the
 * same test.
 */
#include "provision/configure.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "base/atomic_file.hpp"
#include "support/prov_fixtures.hpp"

namespace vireo {
namespace {

using test::HttpServiceProcess;
using test::read_file;
using test::TempDir;

constexpr const char* kNoConfiguration = "No configuration could be found.";

// thingName becomes the client id and part of the topic names. The PEM texts end in a newline so
// that a trimmed or altered copy shows up in the files written.
nlohmann::json credentials_json() {
  return {
      {"thingArn", "arn:thing"},      {"thingId", "tid"},
      {"serialNumber", "42"},         {"thingName", "gw42"},
      {"certificateArn", "arn:cert"}, {"certificateId", "cid"},
      {"certificatePem", "CERT\n"},   {"keyPair", {{"publicKey", "pub"}, {"privateKey", "KEY\n"}}}};
}

// Detects a rewrite even when the content stays equal: a new file renamed over the old one has
// another inode. A failed stat gives 0, so two missing files would compare equal; use it on files
// known to exist.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ConfigureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // client_id is sent on purpose although the device must not take it. The ppp_config fields end
    // up in the custom dialer file.
    const nlohmann::json remote = {
        {"mqtt", {{"addr", "broker.test"}, {"port", 8883}, {"client_id", "not-taken"}}},
        {"internet", {{"cellular", {{"ppp_config", {{"fields", {{"Phone", "*99#"}}}}}}}}}};
    service_ = std::make_unique<HttpServiceProcess>(nlohmann::json{
        {"/conf/42", {{"status", 200}, {"body", remote.dump()}}},
        {"/creds/42", {{"status", 200}, {"body", credentials_json().dump()}}},
        {"/conf404/42", {{"status", 404}}},
        {"/confbad/42", {{"status", 200}, {"body", "{\"tcp\": {}}"}}},
        {"/noport/42", {{"status", 200}, {"body", R"({"mqtt": {"addr": "other"}})"}}},
    });
  }
  static void TearDownTestSuite() { service_.reset(); }

  // The host name "gateway-42" leads to requests ending in "/42", which the routes above rely on.
  // The certs directory is not created here, so a first start has to make it before storing
  // credentials.
  void SetUp() override {
    dir_.write("hostname", "gateway-42\n");
    dir_.write("wvdial.conf", "[Dialer Defaults]\n");
    dir_.write("ca.pem", "ca");
    std::filesystem::create_directories(dir_ / "vireo");
  }

  // Points the device files into this test's directory. The active and default configuration paths
  // are derived from config_dir: "config_active.json" and "config.json" below "vireo".
  ProvisioningPaths paths() const {
    ProvisioningPaths p;
    p.config_dir = dir_ / "vireo/";
    p.hostname = dir_ / "hostname";
    p.default_dialer = dir_ / "wvdial.conf";
    return p;
  }
  std::string active() const { return paths().active_config(); }
  std::string initial() const { return paths().default_config(); }

  // A first-start configuration: no broker, no names, no credential files.
  nlohmann::json fresh(const std::string& conf = "/conf") const {
    // Both service URLs are bases to which the device number is appended, so "/conf" is requested
    // as "/conf/42". The certificate and key are named here but not written, which is what
    // triggers the credentials request.
    return {{"mqtt",
             {{"ca_path", dir_ / "ca.pem"},
              {"client_cert_path", dir_ / "vireo/certs/cert.pem"},
              {"client_key_path", dir_ / "vireo/certs/key.pem"},
              {"credentials_url", service_->url("/creds")},
              {"configuration_url", service_->url(conf)},
              {"not_a_known_key", true}}}};
  }

  // Needs no request: broker, names and credential files all present.
  nlohmann::json complete() const {
    // Besides returning JSON, this writes the certificate and key files. A test that wants them
    // absent must remove them after the call.
    auto j = fresh();
    j["mqtt"]["addr"] = "broker.test";
    j["mqtt"]["port"] = 8883;
    j["mqtt"]["client_id"] = "c";
    j["mqtt"]["topics"] = {{"publish_data", "d"}, {"publish_response", "r"}, {"subscribe", "s"}};
    dir_.write("vireo/certs/cert.pem", "cert");
    dir_.write("vireo/certs/key.pem", "key");
    return j;
  }

  Result<Config> run(std::optional<std::string> config_path = std::nullopt) {
    return test::run_task(io_, configure(std::move(config_path), paths()));
  }

  // Counts exact paths over the whole suite so far. The list is copied once so that both iterators
  // belong to the same container.
  static long count(const std::string& path) {
    const auto all = service_->paths();
    return std::count(all.begin(), all.end(), path);
  }

  static std::unique_ptr<HttpServiceProcess> service_;
  asio::io_context io_;
  TempDir dir_;
  test::LogCapture logs_;
};

// The static member is declared without inline, so it needs this one definition outside the class.
std::unique_ptr<HttpServiceProcess> ConfigureTest::service_;

TEST_F(ConfigureTest, FirstStartProvisionsAndWritesTheActiveFile) {
  dir_.write("vireo/config.json", fresh().dump(4));
  const long conf_before = count("/conf/42"), creds_before = count("/creds/42");

  auto r = run();
  ASSERT_TRUE(r) << r.error().diagnostic();
  const Mqtt& m = r->mqtt;
  EXPECT_EQ(m.addr, "broker.test");
  EXPECT_EQ(m.port, 8883);
  EXPECT_EQ(m.client_id, "gw42");  // the remote client_id is not taken
  EXPECT_EQ(m.topics,
            (MqttTopics{"things/gw42/output", "things/gw42/response", "things/gw42/input"}));
  EXPECT_EQ(read_file(m.client_cert_path), "CERT\n");
  EXPECT_EQ(read_file(m.client_key_path), "KEY\n");
  EXPECT_EQ(test::file_mode(m.client_key_path), 0600u);

  // Written back in the fixed form, without the unknown key of the source.
  EXPECT_EQ(read_file(active()), write_config(*r));
  EXPECT_EQ(read_file(active())->find("not_a_known_key"), std::string::npos);
  EXPECT_EQ(count("/conf/42"), conf_before + 1);
  EXPECT_EQ(count("/creds/42"), creds_before + 1);
  EXPECT_TRUE(logs_.contains("Created active config from " + initial()));
  // The remote dialer settings reached the device's dialer file.
  EXPECT_NE(read_file(paths().custom_dialer()).value_or("").find("[Dialer Custom]\nPhone = *99#\n"),
            std::string::npos);
}

TEST_F(ConfigureTest, LaterStartsAskNothingUntilAKeyIsDeleted) {
  dir_.write("vireo/config.json", fresh().dump());
  auto first = run();
  ASSERT_TRUE(first) << first.error().diagnostic();
  // Taken after the first run, as the state a later start must leave alone.
  const auto written = read_file(active());
  const ino_t active_inode = inode(active());
  const long conf = count("/conf/42"), creds = count("/creds/42");
  // Drops the first run's messages, so the empty log expected below speaks for the second run
  // alone.
  logs_.clear();

  auto second = run();
  ASSERT_TRUE(second) << second.error().diagnostic();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(count("/conf/42"), conf);
  EXPECT_EQ(count("/creds/42"), creds);
  EXPECT_EQ(inode(active()), active_inode);  // not rewritten
  EXPECT_TRUE(logs_.lines().empty());

  // The certificate is still there, but one missing file of the pair is enough to ask for
  // credentials again. Broker and port are known, so the configuration service is not asked.
  std::filesystem::remove(first->mqtt.client_key_path);
  auto third = run();
  ASSERT_TRUE(third) << third.error().diagnostic();
  EXPECT_EQ(count("/conf/42"), conf);
  EXPECT_EQ(count("/creds/42"), creds + 1);
  EXPECT_EQ(read_file(first->mqtt.client_key_path), "KEY\n");
  // The file is replaced after any fetch, even though the same credentials lead to the same text.
  EXPECT_NE(inode(active()), active_inode);
  EXPECT_EQ(read_file(active()), written);
}

// An existing active file wins over both the default and --config. A --config path that does not
// exist is an error all the same, with no fallback to the active or default file.
TEST_F(ConfigureTest, SourceChoice) {
  const std::string source_text = complete().dump(3) + "\n";  // odd layout: copied as it is
  // The client id tells the origin of a result: "c" comes from the default or operator file,
  // "from-active" from the active one.
  auto other = complete();
  other["mqtt"]["client_id"] = "from-active";
  const std::string active_text = other.dump();
  const std::string operator_file = dir_ / "operator.json";
  const std::string missing = dir_ / "missing.json";

  struct Case {
    const char* name;
    bool with_active, with_default, with_operator;
    std::optional<std::string> config_path;
    std::optional<std::string> client_id;  // nullopt: "No configuration could be found."
    std::optional<std::string> copied_from;
  };
  const Case cases[] = {
      {"nothing at all", false, false, false, std::nullopt, std::nullopt, std::nullopt},
      {"default only", false, true, false, std::nullopt, "c", initial()},
      {"active wins over default", true, true, false, std::nullopt, "from-active", std::nullopt},
      {"--config without active", false, true, true, operator_file, "c", operator_file},
      {"--config with active", true, false, true, operator_file, "from-active", std::nullopt},
      {"missing --config with active", true, true, false, missing, std::nullopt, std::nullopt},
      {"missing --config, default present", false, true, false, missing, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one directory, and an active file left by an earlier case would win in the
    // next. Removing a file that is not there is no error.
    for (const auto& f : {active(), initial(), operator_file})
      std::filesystem::remove(f);
    if (c.with_active) dir_.write("vireo/config_active.json", active_text);
    if (c.with_default) dir_.write("vireo/config.json", source_text);
    if (c.with_operator) dir_.write("operator.json", source_text);
    logs_.clear();

    auto r = run(c.config_path);
    if (!c.client_id) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().diagnostic(), AgentError::config(kNoConfiguration).diagnostic())
          << c.name;
      // A failed choice must neither create an active file nor delete the one the case put there.
      EXPECT_EQ(path_exists(active()), c.with_active) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().diagnostic();
    EXPECT_EQ(r->mqtt.client_id, c.client_id) << c.name;
    if (c.copied_from) {
      // This holds because the source is complete: a run that has to fetch something would write
      // the file again in the fixed form.
      EXPECT_EQ(read_file(active()), source_text) << c.name;  // byte for byte
      EXPECT_TRUE(logs_.contains("Created active config from " + *c.copied_from)) << c.name;
    } else {
      EXPECT_EQ(read_file(active()), active_text) << c.name;
      EXPECT_FALSE(logs_.contains("Created active config")) << c.name;
    }
  }
}

TEST_F(ConfigureTest, UnreadableOrInvalidActiveFile) {
  // The byte 0xFF cannot occur in UTF-8. Such a file is reported like an absent one, not as a
  // parse error.
  dir_.write("vireo/config_active.json", "{\"mqtt\": \"\xFF\"}");
  auto not_utf8 = run();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().diagnostic(), AgentError::config(kNoConfiguration).diagnostic());

  auto j = complete();
  j["mqtt"].erase("ca_path");
  dir_.write("vireo/config_active.json", j.dump(2));
  auto invalid = run();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), AgentError::Kind::ConfigError);
  // The line number depends on the layout of the dump, so the comparison stops before it.
  EXPECT_EQ(invalid.error().text().rfind("missing field `ca_path` at line ", 0), 0u)
      << invalid.error().text();

  // The active file cannot be created where a plain file stands in for the directory.
  dir_.write("operator.json", complete().dump());
  // complete() above has just written credentials below "vireo", so the directory can be replaced
  // by a plain file only after that call.
  std::filesystem::remove_all(dir_ / "vireo");
  dir_.write("vireo", "not a directory");
  auto copy = run(dir_ / "operator.json");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind(), AgentError::Kind::IoError);
  EXPECT_EQ(copy.error().text().rfind("Failed to create active config: ", 0), 0u)
      << copy.error().text();
}

// A failed configuration request ends the run: the credentials count stays the same and no key
// file appears.
TEST_F(ConfigureTest, RemoteConfigurationFailuresStopBeforeCredentials) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port());
  const std::pair<std::string, std::string> cases[] = {
      {"/conf404", "Failed to fetch configuration from {url}: HTTP status 404 Not Found"},
      {"/confbad",
       "Failed to deserialize configuration response from {url}: error decoding "
       "response body"},
      {refused, "Failed to send request to {url}: "},
  };
  for (const auto& [conf, text] : cases) {
    // An active file from the previous case would be preferred to the new config.json and its URL.
    std::filesystem::remove(active());
    auto j = fresh();
    // Entries starting with "/" are routes of the test service; the refused one is already a full
    // URL.
    j["mqtt"]["configuration_url"] = conf.front() == '/' ? service_->url(conf) : conf;
    dir_.write("vireo/config.json", j.dump());
    const std::string url = j["mqtt"]["configuration_url"].get<std::string>() + "/42";
    std::string expected = text;
    // 5 is the length of "{url}". Every text in the table must contain it, since replace throws
    // when find returns npos. For "/conf404" the inserted URL ends in "/conf404/42".
    expected.replace(expected.find("{url}"), 5, url);
    const long creds = count("/creds/42");

    auto r = run();
    ASSERT_FALSE(r) << conf;
    EXPECT_EQ(r.error().kind(), AgentError::Kind::HttpError);
    EXPECT_EQ(r.error().text().substr(0, expected.size()), expected);
    EXPECT_EQ(count("/creds/42"), creds) << conf;
    EXPECT_FALSE(path_exists(dir_ / "vireo/certs/key.pem"));
  }
}

TEST_F(ConfigureTest, MissingPortStaysMissingWhenTheServiceHasNone) {
  // The absent port alone makes the run ask for the remote configuration, as broker address, names
  // and credentials are present.
  auto j = complete();
  j["mqtt"].erase("port");
  j["mqtt"]["configuration_url"] = service_->url("/noport");
  dir_.write("vireo/config.json", j.dump());
  auto r = run();
  ASSERT_TRUE(r) << r.error().diagnostic();
  EXPECT_EQ(r->mqtt.addr, "other");
  EXPECT_FALSE(r->mqtt.port);
  EXPECT_EQ(read_file(active()), write_config(*r));  // merged, so written back
}

TEST_F(ConfigureTest, ValidationRunsLast) {
  // A complete file with its root CA gone: fails, and is not rewritten.
  auto j = complete();
  j["mqtt"]["ca_path"] = dir_ / "gone.pem";
  dir_.write("vireo/config_active.json", j.dump());
  const ino_t before = inode(active());
  auto no_ca = run();
  ASSERT_FALSE(no_ca);
  EXPECT_EQ(no_ca.error().diagnostic(),
            AgentError::config("Root CA certificate file not found at '" + dir_ / "gone.pem" + "'")
                .diagnostic());
  // Nothing was fetched, so there was nothing to write back before validation failed.
  EXPECT_EQ(inode(active()), before);

  // A configured identity file that is missing: the downloads use the host
  // name, the result is written back, and only then does the step fail.
  std::filesystem::remove(active());
  auto k = fresh();
  k["mqtt"]["device_id_path"] = dir_ / "no-id";
  dir_.write("vireo/config.json", k.dump());
  auto no_id = run();
  ASSERT_FALSE(no_id);
  EXPECT_EQ(
      no_id.error().diagnostic(),
      AgentError::config("Device ID file not found at '" + dir_ / "no-id" + "'").diagnostic());
  // An unreadable file becomes empty text, which fails to parse and stops at the assertion instead
  // of dereferencing an empty optional.
  auto written = parse_config(read_file(active()).value_or(""));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->mqtt.client_id, "gw42");
}

// merge_partial_config, rule by rule.
class MergeTest : public ::testing::Test {
 protected:
  // Each call writes the empty default dialer file again, so the custom file's expected text holds
  // nothing but the added section.
  ProvisioningPaths paths() const {
    ProvisioningPaths p;
    p.config_dir = dir_ / "";
    p.default_dialer = dir_.write("default.conf", "");
    return p;
  }
  TempDir dir_;
  test::LogCapture logs_;
};

// The local side of a merge, with no broker address or port and no internet, serial or tcp
// section, so a rule has to supply what it tests.
Config base() {
  Config c;
  c.mqtt.client_id = "id";
  c.mqtt.ca_path = "ca";
  c.mqtt.client_cert_path = "cert";
  c.mqtt.client_key_path = "key";
  c.mqtt.credentials_url = "creds";
  c.mqtt.configuration_url = "conf";
  return c;
}

// The expected result is the local configuration plus an edit, so a field changed without being
// named in that edit fails its case.
TEST_F(MergeTest, Rules) {
  using Edit = std::function<void(Config&)>;
  using Remote = std::function<void(PartialConfig&)>;
  const auto ppp = [](std::string phone) {
    return Internet{Cellular{PppConfig{{{"Phone", std::move(phone)}}}}};
  };
  struct Case {
    const char* name;
    Edit local;
    Remote partial;
    Edit expect;  // applied to the local configuration
  };
  // As the local edit it means the plain base; as the expectation it means that the merge must
  // change nothing.
  const Edit none = [](Config&) {};
  const Case cases[] = {
      {"mqtt: broker and service URLs taken", none,
       [](PartialConfig& p) {
         auto& m = p.mqtt.emplace();
         m.addr = "a";
         m.port = 1;
         m.credentials_url = "c2";
         m.configuration_url = "f2";
       },
       [](Config& c) {
         c.mqtt.addr = "a";
         c.mqtt.port = 1;
         c.mqtt.credentials_url = "c2";
         c.mqtt.configuration_url = "f2";
       }},
      {"mqtt: the other seven ignored", none,
       [](PartialConfig& p) {
         auto& m = p.mqtt.emplace();
         m.client_id = m.ca_path = m.client_cert_path = m.client_key_path = m.device_id_path = "x";
         m.topics = MqttTopics{"x", "x", "x"};
         m.watchdog = WatchdogConfig{"x", 1, 2};
       },
       none},
      {"mqtt: absent fields keep local values",
       [](Config& c) {
         // The remote section carries an address but no port, so the result pairs "new" with the
         // old port 7.
         c.mqtt.addr = "old";
         c.mqtt.port = 7;
       },
       [](PartialConfig& p) { p.mqtt.emplace().addr = "new"; },
       [](Config& c) { c.mqtt.addr = "new"; }},
      {"internet replaced whole, even without cellular", [&](Config& c) { c.internet = ppp("1"); },
       [](PartialConfig& p) { p.internet.emplace(); }, [](Config& c) { c.internet = Internet{}; }},
      {"internet kept when not sent", [&](Config& c) { c.internet = ppp("1"); },
       [](PartialConfig&) {}, none},
      {"serial taken whole when absent", none,
       [](PartialConfig& p) { p.serial.emplace().tty_path = "/dev/x"; },
       [](Config& c) { c.serial.emplace().tty_path = "/dev/x"; }},
      {"serial merged field by field, list as a whole",
       [](Config& c) {
         c.serial = Serial{"/dev/a", 9600, std::vector<std::uint32_t>{1, 2, 3}, 5, 6};
       },
       [](PartialConfig& p) {
         // The list is one value: [1, 2, 3] merged with [4] gives [4], not [1, 2, 3, 4]. The path,
         // baud rate and other delay are not sent and stay.
         auto& s = p.serial.emplace();
         s.baud_rate_list = std::vector<std::uint32_t>{4};
         s.retry_delay_s = 9;
       },
       [](Config& c) {
         c.serial->baud_rate_list = std::vector<std::uint32_t>{4};
         c.serial->retry_delay_s = 9;
       }},
      {"tcp taken whole when absent, empty address and port 0 included", none,
       [](PartialConfig& p) {
         // With no local section there is nothing to merge into, so even "" and 0 are copied
         // literally.
         p.tcp = Tcp{"", 0, std::nullopt, std::nullopt};
       },
       [](Config& c) {
         c.tcp = Tcp{"", 0, std::nullopt, std::nullopt};
       }},
      {"tcp: empty address and port 0 change nothing",
       [](Config& c) {
         c.tcp = Tcp{"peer", 502, 1, 2};
       },
       [](PartialConfig& p) {
         // Here "" and 0 count as not sent, so "peer" and 502 stay. The absent timeout stays 1,
         // and the retry delay goes from 2 to 8.
         p.tcp = Tcp{"", 0, std::nullopt, 8};
       },
       [](Config& c) { c.tcp->retry_delay_s = 8; }},
      {"tcp: real address and port replace",
       [](Config& c) {
         c.tcp = Tcp{"peer", 502, 1, 2};
       },
       [](PartialConfig& p) {
         p.tcp = Tcp{"other", 503, 4, std::nullopt};
       },
       [](Config& c) {
         c.tcp->addr = "other";
         c.tcp->port = 503;
         c.tcp->read_timeout_s = 4;
       }},
  };
  for (const auto& c : cases) {
    Config local = base();
    c.local(local);
    // Copied before the merge, because merge_partial_config changes its first argument in place.
    Config expected = local;
    c.expect(expected);
    PartialConfig partial;
    c.partial(partial);
    merge_partial_config(local, partial, paths());
    EXPECT_EQ(local, expected) << c.name;
  }
}

// The dialer section follows the merged configuration, wherever its
// settings came from.
TEST_F(MergeTest, DialerSectionFromTheResult) {
  const std::string custom = paths().custom_dialer();
  // Cellular without ppp_config gives no dialer section, and the custom file is not created at
  // all.
  Config plain = base();
  PartialConfig no_ppp;
  no_ppp.internet = Internet{Cellular{}};
  merge_partial_config(plain, no_ppp, paths());
  EXPECT_FALSE(path_exists(custom));

  // The remote part is empty, so the section can come from the local settings alone.
  Config local = base();
  local.internet = Internet{Cellular{PppConfig{{{"Phone", "*99#"}}}}};
  merge_partial_config(local, PartialConfig{}, paths());
  EXPECT_EQ(read_file(custom), "\n[Dialer Custom]\nPhone = *99#\n");

  // Replaced by the remote section, but the file already has one: untouched.
  PartialConfig remote;
  remote.internet = Internet{Cellular{PppConfig{{{"Phone", "1"}}}}};
  merge_partial_config(local, remote, paths());
  // Configuration and dialer file now differ: the merged value is "1" while the file keeps "*99#".
  // An existing section is left as it is, and a log line reports it.
  EXPECT_EQ(local.internet->cellular->ppp_config->fields.at("Phone"), "1");
  EXPECT_EQ(read_file(custom), "\n[Dialer Custom]\nPhone = *99#\n");
  EXPECT_TRUE(logs_.contains("PPP config section 'Custom' already exists in " + custom));
}

}  // namespace
}  // namespace vireo
