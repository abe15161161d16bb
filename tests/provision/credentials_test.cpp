/*
 * Runs credential fetching, first-time provisioning and configuration validation against a local
 * HTTP service and a temporary directory. One service process serves the whole suite, with a route
 * for each outcome, while SetUp gives each test a hostname ending in 42, so requests normally go
 * to the base URL plus "/42". The fetch and ensure helpers run the coroutines to completion on the
 * fixture's io_context and hand back plain results. Since the service outlives a test, request
 * counts are compared before and after a call, not with zero.
 */
#include "provision/credentials.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/atomic_file.hpp"
#include "support/prov_fixtures.hpp"

namespace vireo {
namespace {

using test::HttpServiceProcess;
using test::read_file;
using test::TempDir;

// Only the thing name varies, so a test can tell from it which route replied and which names were
// derived from the reply.
nlohmann::json credentials_json(const std::string& thing_name) {
  return {{"thingArn", "arn:thing"},
          {"thingId", "tid"},
          {"serialNumber", "42"},
          {"thingName", thing_name},
          {"certificateArn", "arn:cert"},
          {"certificateId", "cid"},
          {"certificatePem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
          {"keyPair", {{"publicKey", "pub"}, {"privateKey", "-----BEGIN KEY-----\nsecret\n"}}}};
}

class CredentialsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Well-formed JSON that lacks just the public key. FetchFailureTexts expects it to be refused
    // like a body that is not JSON at all, so the key is a required field even though only the
    // private key gets written to disk.
    auto no_public = credentials_json("gw42");
    no_public["keyPair"].erase("publicKey");
    // Routes are keyed by base path plus device id, so a test picks an outcome by its base alone
    // while the id stays 42. The "/broken" route has a valid body, which leaves the cut transfer
    // as the only cause of failure.
    service_ = std::make_unique<HttpServiceProcess>(nlohmann::json{
        {"/creds/42", {{"status", 200}, {"body", credentials_json("gw42").dump()}}},
        {"/creds/ABC-7", {{"status", 200}, {"body", credentials_json("abc").dump()}}},
        {"/c404/42", {{"status", 404}, {"body", "no such device"}}},
        {"/c500/42", {{"status", 500}}},
        {"/garbage/42", {{"status", 200}, {"body", "<html>oops</html>"}}},
        {"/nopub/42", {{"status", 200}, {"body", no_public.dump()}}},
        {"/broken/42",
         {{"status", 200}, {"body", credentials_json("gw42").dump()}, {"mode", "close_mid_body"}}},
    });
  }
  // Ends the service with the suite; the static pointer would otherwise keep it until static
  // destruction at program exit.
  static void TearDownTestSuite() { service_.reset(); }

  // The piece after the last "-" is the serial, here 42, and the trailing newline must be trimmed
  // off before the URL is built.
  void SetUp() override { dir_.write("hostname", "gateway-42\n"); }

  ProvisioningPaths paths() const {
    ProvisioningPaths p;
    p.hostname = dir_ / "hostname";
    return p;
  }

  // A configuration whose credential files would live in dir_/certs.
  Config config() const {
    // Only ca.pem is really written. The certs directory does not exist yet, and client id and
    // topics are left unset, so a plain config() makes ensure_credentials fetch. Tests that want
    // less to be missing fill in the rest themselves.
    Config c;
    c.mqtt.ca_path = dir_.write("ca.pem", "ca");
    c.mqtt.client_cert_path = dir_ / "certs/cert.pem";
    c.mqtt.client_key_path = dir_ / "certs/key.pem";
    c.mqtt.credentials_url = service_->url("/creds");
    c.mqtt.configuration_url = service_->url("/conf");
    return c;
  }

  // Counts exact matches over all requests since the suite began, so only the difference between
  // two calls says something about one test.
  static long requests_for(const std::string& path) {
    const auto all = service_->paths();
    return std::count(all.begin(), all.end(), path);
  }

  // Without an identity file path the device id comes from the hostname file that paths() points
  // to.
  Result<Credentials> fetch(const std::string& base,
                            std::optional<std::string> device_id_path = std::nullopt) {
    return test::run_task(io_, fetch_credentials(std::move(device_id_path), base, paths()));
  }
  Result<Provisioned> ensure(Config c) {
    return test::run_task(io_, ensure_credentials(c, paths()));
  }

  static std::unique_ptr<HttpServiceProcess> service_;
  asio::io_context io_;
  TempDir dir_;
};

// The in-class declaration is not inline, so the static member needs this one definition. It stays
// null until SetUpTestSuite runs.
std::unique_ptr<HttpServiceProcess> CredentialsTest::service_;

TEST_F(CredentialsTest, FetchBuildsTheUrlFromTheIdentity) {
  auto from_hostname = fetch(service_->url("/creds"));
  ASSERT_TRUE(from_hostname) << from_hostname.error().text();
  EXPECT_EQ(from_hostname->thing_name, "gw42");
  EXPECT_EQ(from_hostname->key_pair.private_key, "-----BEGIN KEY-----\nsecret\n");

  // The file's content is trimmed to ABC-7 and, unlike a hostname serial, need not be numeric. The
  // name "abc" can only come from /creds/ABC-7, which proves that the file was preferred to the
  // hostname's 42.
  auto from_file = fetch(service_->url("/creds"), dir_.write("id", " ABC-7 \n"));
  ASSERT_TRUE(from_file) << from_file.error().text();
  EXPECT_EQ(from_file->thing_name, "abc");
}

TEST_F(CredentialsTest, FetchFailureTexts) {
  // A loopback port with no listener, so the connection itself fails. This base does not begin
  // with "/", which is how the loop knows not to prefix it with the service's address.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port());
  const std::pair<std::string, std::string> cases[] = {
      {"/c404", "Failed to fetch credentials from {url}: HTTP status 404 Not Found"},
      {"/c500", "Failed to fetch credentials from {url}: HTTP status 500 Internal Server Error"},
      {"/garbage", "Failed to deserialize response: error decoding response body"},
      {"/nopub", "Failed to deserialize response: error decoding response body"},
      {"/broken", "Failed to deserialize response: transfer closed with "},
      {refused, "Failed to send request to {url}: "},
  };
  for (const auto& [base_or_path, text] : cases) {
    const std::string base =
        base_or_path.front() == '/' ? service_->url(base_or_path) : base_or_path;
    const std::string url = base + "/42";
    std::string expected = text;
    // The port is known only at run time, so the texts carry a five-character {url} marker. For
    // "/c404" it becomes the service URL followed by /c404/42; texts without the marker stay as
    // they are.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
    auto r = fetch(base);
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().kind(), AgentError::Kind::HttpError) << base;
    // A text ending in a space is only a prefix: the detail after it comes from the transport and
    // is not pinned down. The size check still demands that some detail follows.
    if (expected.back() == ' ') {
      EXPECT_EQ(r.error().text().rfind(expected, 0), 0u) << r.error().text();
      EXPECT_GT(r.error().text().size(), expected.size()) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), expected);
    }
  }
}

TEST_F(CredentialsTest, NonNumericSerialFailsBeforeAnyRequest) {
  dir_.write("hostname", "gateway-7b\n");
  // Counts requests on every path, because a serial that slipped through would ask for a path
  // other than /creds/42.
  const auto before = service_->requests().size();
  auto r = fetch(service_->url("/creds"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().diagnostic(),
            AgentError::config("Serial number found in hostname contains non-numeric characters")
                .diagnostic());
  EXPECT_EQ(service_->requests().size(), before);
}

TEST_F(CredentialsTest, NothingMissingMeansNoRequest) {
  // Client id, all three topics and both files are in place, so the configuration must come back
  // equal to the input and marked unchanged.
  Config c = config();
  c.mqtt.client_id = "mine";
  c.mqtt.topics = MqttTopics{"a", "b", "c"};
  dir_.write("certs/cert.pem", "cert");
  dir_.write("certs/key.pem", "key");
  const long before = requests_for("/creds/42");
  auto r = ensure(c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->config, c);
  EXPECT_EQ(requests_for("/creds/42"), before);
}

TEST_F(CredentialsTest, FirstFetchWritesFilesAndDerivesNames) {
  auto r = ensure(config());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->changed);
  const Mqtt& m = r->config.mqtt;
  EXPECT_EQ(m.client_id, "gw42");
  // All three topics are built from the thing name in the reply, gw42, and not from the device id
  // 42 used in the URL.
  EXPECT_EQ(m.topics,
            (MqttTopics{"things/gw42/output", "things/gw42/response", "things/gw42/input"}));
  EXPECT_EQ(read_file(m.client_cert_path), credentials_json("gw42")["certificatePem"]);
  EXPECT_EQ(read_file(m.client_key_path), "-----BEGIN KEY-----\nsecret\n");
  // The private key must be readable and writable by its owner alone, and no temporary copy may
  // stay beside it.
  EXPECT_EQ(test::file_mode(m.client_key_path), 0600u);
  EXPECT_FALSE(path_exists(m.client_key_path + ".tmp"));
}

// Whatever is missing, both files are rewritten, and names already present
// stay although the service's thing name differs.
TEST_F(CredentialsTest, PresentNamesStayWhenFilesAreRefetched) {
  Config c = config();
  c.mqtt.client_id = "mine";
  // Only the third topic is preset, so the other two must be filled in one by one without
  // replacing the whole set.
  c.mqtt.topics = MqttTopics{std::nullopt, std::nullopt, "custom/in"};
  // The certificate exists but the key does not. One missing file is enough to fetch, and the old
  // certificate must be replaced too, since a certificate and a key from different replies would
  // not match.
  dir_.write("certs/cert.pem", "old cert");
  auto r = ensure(c);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->config.mqtt.client_id, "mine");
  EXPECT_EQ(r->config.mqtt.topics,
            (MqttTopics{"things/gw42/output", "things/gw42/response", "custom/in"}));
  EXPECT_NE(read_file(c.mqtt.client_cert_path), "old cert");
  EXPECT_TRUE(path_exists(c.mqtt.client_key_path));
}

TEST_F(CredentialsTest, FailuresLeaveTheKeyUnwritten) {
  Config unreachable = config();
  // The 404 arrives before there is anything to store, so not even the certificate may appear.
  unreachable.mqtt.credentials_url = service_->url("/c404");
  auto fetch_failed = ensure(unreachable);
  ASSERT_FALSE(fetch_failed);
  EXPECT_EQ(fetch_failed.error().kind(), AgentError::Kind::HttpError);
  EXPECT_FALSE(path_exists(unreachable.mqtt.client_cert_path));

  Config blocked = config();
  // A regular file stands where the certificate's parent directory should be, so creating that
  // directory fails. The key path lies elsewhere and is not blocked; its absence shows that the
  // failed certificate write ends the work.
  dir_.write("not-a-dir", "x");
  blocked.mqtt.client_cert_path = dir_ / "not-a-dir/cert.pem";
  auto write_failed = ensure(blocked);
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error().kind(), AgentError::Kind::IoError);
  EXPECT_EQ(write_failed.error().text().rfind("Failed to create directory: ", 0), 0u);
  EXPECT_FALSE(path_exists(blocked.mqtt.client_key_path));
}

TEST_F(CredentialsTest, ValidationOrderAndTexts) {
  const std::string missing = dir_ / "missing";
  struct Case {
    std::function<void(Config&)> change;
    std::optional<std::string> error;
  };
  // Each entry changes a valid configuration, and no error text means it must pass. Entries with
  // two faults fix the order of the checks: device id file first, then root CA, then topics. The
  // unchanged entry passes although no client certificate or key was written, so validation does
  // not require them.
  const Case cases[] = {
      {[](Config&) {}, std::nullopt},
      {[&](Config& c) { c.mqtt.device_id_path = missing; },
       "Device ID file not found at '" + missing + "'"},
      {[&](Config& c) {
         c.mqtt.device_id_path = missing;
         c.mqtt.ca_path = missing;
       },
       "Device ID file not found at '" + missing + "'"},
      {[&](Config& c) { c.mqtt.ca_path = missing; },
       "Root CA certificate file not found at '" + missing + "'"},
      {[&](Config& c) {
         c.mqtt.ca_path = missing;
         c.mqtt.topics.reset();
       },
       "Root CA certificate file not found at '" + missing + "'"},
      {[](Config& c) { c.mqtt.topics.reset(); }, "MQTT topics configuration is missing."},
      {[](Config& c) { c.mqtt.topics->publish_response.reset(); }, "Missing required MQTT topics."},
      {[](Config& c) { c.mqtt.topics = MqttTopics{}; }, "Missing required MQTT topics."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Built anew for each case, so that one case's change cannot carry over into the next.
    Config c = config();
    c.mqtt.device_id_path = dir_.write("id", "x");
    c.mqtt.topics = MqttTopics{"a", "b", "c"};
    cases[i].change(c);
    auto r = validate_provisioning(c);
    if (!cases[i].error) {
      EXPECT_TRUE(r) << i;
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().diagnostic(), AgentError::config(*cases[i].error).diagnostic()) << i;
    }
  }
}

}  // namespace
}  // namespace vireo
