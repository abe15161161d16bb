/*
 * Feeds raw payloads to handle_rpc_message and checks the published reply, the log, the files on
 * disk and whether a reboot would follow. The client sends into an in-memory channel whose
 * receiving end the fixture drains, so no broker is needed. Two hooks in the environment take the
 * place of the reboot: one keeps the update lock it is handed, the other counts factory resets.
 * The update lock is reached through static functions and so is shared by all tests, which must
 * leave it free when they end.
 */
#include "rpc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "ota/fixtures.hpp"
#include "support/run.hpp"

namespace vireo::rpc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using test::write_file;

// Served at /image and also the source of the checksum in update_request, so the two always agree.
const std::string kImage = "new firmware\n";

class Dispatcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The /trickle body goes out in 200 chunks of 10 bytes with a pause between them, so a short
    // update limit expires in the middle of the download.
    const json routes = {
        {"/image", {{"body", kImage}}},
        {"/trickle",
         {{"body", std::string(2000, 'x')}, {"mode", "trickle"}, {"chunk", 10}, {"delay", 0.1}}},
    };
    service_ = std::make_unique<test::HttpServiceProcess>(routes);
  }
  static void TearDownTestSuite() { service_.reset(); }

  Dispatcher() {
    // The sending end goes to the client and the receiving end stays here, where published() reads
    // it. A test that closes the receiver makes publishing fail.
    auto [tx, rx] = make_channel<mqtt::Request>(io_.get_executor(), 10);
    client_ = mqtt::ClientHandle(tx);
    rx_ = std::move(rx);
    Mqtt m;
    m.client_cert_path = dir_ / "certs/cert.pem";
    m.client_key_path = dir_ / "certs/key.pem";
    m.topics = MqttTopics{"gw/data", "gw/response", "gw/rpc"};
    mqtt_ = std::make_shared<Mqtt>(m);
    env_.paths.config_dir = dir_ / "config/";
    // Moving the guard into a member keeps the lock held after the handler returns, as it would be
    // while a reboot is pending. A test can then look at it and release it.
    env_.after_update = [this](Executor, UpdateLock::Guard guard) {
      reboot_lock_.emplace(std::move(guard));
    };
    env_.after_factory_reset = [this](Executor) { ++resets_; };
  }

  // Runs one message to completion, so its reply is already queued on return. The members are read
  // at the time of the call, which lets a test change env_ or close rx_ beforehand.
  Status handle(const std::string& payload, std::string topic = "gw/rpc") {
    return test::run(io_, handle_rpc_message(std::move(topic), payload, client_, mqtt_, env_));
  }

  // Everything queued with the client since the last call.
  std::vector<mqtt::PublishRequest> published() {
    // Takes only what is already queued and does not wait. std::get throws if the client queued
    // anything other than a publication.
    std::vector<mqtt::PublishRequest> out;
    while (auto r = rx_.try_receive())
      out.push_back(std::get<mqtt::PublishRequest>(std::move(*r)));
    return out;
  }

  // The one response to the last request, checked for topic and QoS.
  std::string response() {
    auto p = published();
    // A function that returns a value cannot use ASSERT macros, so a wrong count is recorded by
    // hand. The empty string returned then makes the caller's comparison fail as well.
    if (p.size() != 1) {
      ADD_FAILURE() << p.size() << " publications";
      return {};
    }
    // Replies are expected on the data topic, although a separate gw/response topic is configured.
    EXPECT_EQ(p[0].topic, "gw/data");
    EXPECT_EQ(p[0].qos, mqtt::QoS::AtMostOnce);
    EXPECT_FALSE(p[0].retain);
    return p[0].payload;
  }

  static std::string update_request(const std::string& url, const std::string& destination,
                                    const std::string& id) {
    // json::array keeps the list with a single file an array. The checksum is that of kImage
    // whatever the url, so only /image can pass verification.
    json files =
        json::array({{{"url", url},
                      {"destination", destination},
                      {"checksum", {{"type", "sha256"}, {"value", test::sha256_hex(kImage)}}}}});
    // The id arrives as text and is converted, so that the request carries a JSON number; text
    // that does not start with a number would throw.
    return json({{"jsonrpc", "2.0"},
                 {"method", "systemUpdate"},
                 {"params", {{"version", "9"}, {"files", files}}},
                 {"id", std::stoull(id)}})
        .dump();
  }

  static inline std::unique_ptr<test::HttpServiceProcess> service_;
  TempDir dir_;
  test::LogCapture logs_;
  asio::io_context io_;
  mqtt::ClientHandle client_;
  Receiver<mqtt::Request> rx_;
  std::shared_ptr<Mqtt> mqtt_;
  RpcEnvironment env_;
  // Empty until an update succeeds. As a member it releases the lock at the latest when the
  // fixture is destroyed.
  std::optional<UpdateLock::Guard> reboot_lock_;
  int resets_ = 0;
};

TEST_F(Dispatcher, AnswersFromTheMethodTable) {
  // Method names are case-sensitive, a missing id is answered as 0, and null params count as
  // missing. The "1.0" request gets as far as the file list check, so the protocol version is not
  // enforced. The last request has neither a version nor files and is told about the version, so
  // that is checked first.
  const struct {
    const char* request;
    const char* response;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"reboot","id":42})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":null},"id":42})"},
      {R"({"jsonrpc":"2.0","method":"FactoryReset","id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":null},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"systemUpdate"})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":null},"id":0})"},
      {R"({"jsonrpc":"2.0","method":"systemUpdate","params":null,"id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":null},"id":5})"},
      {R"({"jsonrpc":"1.0","method":"systemUpdate","params":{"version":"1","files":[]},"id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"System update failed",)"
       R"("data":"General error: File list is empty"},"id":7})"},
      {R"({"jsonrpc":"2.0","method":"systemUpdate","params":{"files":[]},"id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"System update failed",)"
       R"("data":"General error: Missing version"},"id":8})"},
  };
  for (const auto& c : cases) {
    Status st = handle(c.request);
    // Answering with an error still counts as handling the message; the status fails only when no
    // answer could be sent.
    EXPECT_TRUE(st.ok()) << c.request;
    EXPECT_EQ(response(), c.response) << c.request;
    // A failed update must give the lock back, or each later request would be refused as already
    // in progress.
    EXPECT_FALSE(UpdateLock::held()) << c.request;
  }
  EXPECT_FALSE(reboot_lock_.has_value());
  EXPECT_TRUE(logs_.contains(
      R"(Published RPC error response: JsonRpcErrorResponse { jsonrpc: "2.0", error: JsonRpcError { )"
      R"(code: -32601, message: "Method not found", data: None }, id: 42 })"));
  const auto lines = logs_.lines();
  // Ties level and target to the message within one line, which the text match above does not do.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("ERROR vireo::mqtt] Published RPC error response") != std::string::npos;
  }));
}

TEST_F(Dispatcher, UnparseablePayloadsAreLoggedAndNotAnswered) {
  // An id must be a non-negative whole number, and nothing may follow the JSON object. The first
  // four payloads name factoryReset, so the reset count at the end proves that a rejected request
  // is not carried out either.
  const char* payloads[] = {
      R"({"jsonrpc":"2.0","method":"factoryReset","id":1} trailing)",
      R"({"jsonrpc":"2.0","method":"factoryReset","id":"1"})",
      R"({"jsonrpc":"2.0","method":"factoryReset","id":-1})",
      R"({"jsonrpc":"2.0","method":"factoryReset","id":1.5})",
      "not json",
  };
  for (const char* p : payloads) {
    logs_.clear();
    EXPECT_TRUE(handle(p).ok()) << p;
    EXPECT_TRUE(published().empty()) << p;
    EXPECT_TRUE(logs_.contains("Failed to parse payload as JSON-RPC request: ")) << p;
  }
  EXPECT_EQ(resets_, 0);
}

TEST_F(Dispatcher, LogsTopicAsByteStringAndPayloadDecodedLossily) {
  // The topic is logged byte by byte, so even a valid two-byte character appears as \xc3\xa9. The
  // payload is logged as text: the stray 0xff becomes the replacement character, and the valid
  // character after it is kept.
  ASSERT_TRUE(handle("\xff{\"a\":\"\xc3\xa9\"}", "gw/\x01\xc3\xa9\"\\").ok());
  EXPECT_TRUE(
      logs_.contains("Received message on topic b\"gw/\\x01\\xc3\\xa9\\\"\\\\\": "
                     "\xEF\xBF\xBD{\"a\":\"\xc3\xa9\"}"));
  EXPECT_TRUE(published().empty());
}

TEST_F(Dispatcher, SecondUpdateIsRefusedWhileTheLockIsHeld) {
  // Holding the lock here has the same effect as an update in progress.
  auto held = UpdateLock::try_acquire();
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(handle(update_request(service_->url("/image"), dir_ / "app", "11")).ok());
  EXPECT_EQ(
      response(),
      R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"System update already in progress","data":null},"id":11})");
  // No temporary file means that the request was refused before any download began.
  EXPECT_FALSE(fs::exists(dir_ / "app.tmp"));
  held.reset();
  EXPECT_FALSE(UpdateLock::held());
}

TEST_F(Dispatcher, SuccessfulUpdateHandsTheLockToTheReboot) {
  // The opt directory does not exist yet, so the update has to create it as well.
  const std::string app = dir_ / "opt/app";
  ASSERT_TRUE(handle(update_request(service_->url("/image"), app, "9")).ok());
  EXPECT_EQ(
      response(),
      R"({"jsonrpc":"2.0","result":{"message":"System image prepared for installation. Rebooting now.","status":"success"},"id":9})");
  EXPECT_EQ(test::slurp(app), kImage);
  EXPECT_TRUE(logs_.contains("Successfully published RPC success response."));
  ASSERT_TRUE(reboot_lock_.has_value());
  // The handler has returned but the lock is still held, now by the hook's guard. The second
  // request shows the purpose: no new update can start between a finished one and its reboot.
  EXPECT_TRUE(UpdateLock::held());

  ASSERT_TRUE(handle(update_request(service_->url("/image"), app, "10")).ok());
  EXPECT_EQ(
      response(),
      R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"System update already in progress","data":null},"id":10})");
  // Frees the shared lock for the tests that follow.
  reboot_lock_.reset();
  EXPECT_FALSE(UpdateLock::held());
}

TEST_F(Dispatcher, UpdateOverTheTimeLimitTimesOut) {
  // Far shorter than the trickled body needs, so the limit expires during the download. The lock
  // must be freed and the reboot hook left uncalled, as nothing was installed.
  env_.update_limit = std::chrono::milliseconds(300);
  ASSERT_TRUE(handle(update_request(service_->url("/trickle"), dir_ / "slow", "4")).ok());
  EXPECT_EQ(
      response(),
      R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"System update timed out","data":null},"id":4})");
  EXPECT_FALSE(UpdateLock::held());
  EXPECT_FALSE(reboot_lock_.has_value());
  EXPECT_TRUE(fs::exists(dir_ / "slow.tmp"));  // what was written stays
}

TEST_F(Dispatcher, FactoryResetSucceedsThenReboots) {
  write_file(mqtt_->client_cert_path, "cert");
  write_file(mqtt_->client_key_path, "key");
  write_file(env_.paths.active_config(), "{}");
  ASSERT_TRUE(
      handle(R"({"jsonrpc":"2.0","method":"factoryReset","params":{"ignored":true},"id":1})").ok());
  EXPECT_EQ(
      response(),
      R"({"jsonrpc":"2.0","result":{"message":"Factory reset complete. Rebooting now.","status":"success"},"id":1})");
  EXPECT_EQ(resets_, 1);
  // The whole directory goes, not just the two files in it. The unexpected params in the request
  // did not stop the reset.
  EXPECT_FALSE(fs::exists(dir_ / "certs"));
  EXPECT_FALSE(fs::exists(env_.paths.active_config()));
}

TEST_F(Dispatcher, FactoryResetFailureIsAnsweredWithoutReboot) {
  // A directory where the active configuration should be cannot be unlinked.
  fs::create_directories(env_.paths.active_config() + "/x");
  // This file must still be there after the reset has failed on the active configuration.
  write_file(env_.paths.custom_dialer(), "[Dialer Defaults]\n");
  ASSERT_TRUE(handle(R"({"jsonrpc":"2.0","method":"factoryReset","id":2})").ok());
  EXPECT_EQ(response(),
            R"j({"jsonrpc":"2.0","error":{"code":-32002,"message":"Factory reset failed",)j"
            R"j("data":"Is a directory (os error 21)"},"id":2})j");
  EXPECT_EQ(resets_, 0);
  EXPECT_TRUE(fs::exists(env_.paths.custom_dialer()));
}

TEST_F(Dispatcher, PublishFailureIsAnMqttErrorAndTheRebootStillFollows) {
  rx_.close();
  // Publishes once directly to learn the client's own error text, so the check below does not
  // depend on its wording.
  const mqtt::ClientResult expected =
      test::run(io_, client_.publish("gw/data", mqtt::QoS::AtMostOnce, false, "x"));
  ASSERT_FALSE(expected.ok());
  Status st = handle(R"({"jsonrpc":"2.0","method":"factoryReset","id":1})");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), AgentError::mqtt(expected.error().text));
  // The reset was already done when the reply failed, so the reboot must follow even though the
  // caller gets an error. Neither certificates nor an active configuration exist in this test, so
  // missing files do not make a reset fail.
  EXPECT_EQ(resets_, 1);
}

TEST_F(Dispatcher, MissingDataTopicIsAnError) {
  // Works on a copy, so the fixture's settings stay intact, and calls the handler directly because
  // handle() would pass mqtt_.
  auto m = std::make_shared<Mqtt>(*mqtt_);
  m->topics->publish_data.reset();
  auto no_data = test::run(
      io_, handle_rpc_message("gw/rpc", R"({"jsonrpc":"2.0","method":"x"})", client_, m, env_));
  ASSERT_FALSE(no_data.ok());
  EXPECT_EQ(no_data.error().text(), "No publish data topic!");
  // Dropping the whole set of topics is reported differently from lacking only the data topic. In
  // neither case is anything queued, since there is nowhere to send a reply.
  m->topics.reset();
  auto no_topics = test::run(
      io_, handle_rpc_message("gw/rpc", R"({"jsonrpc":"2.0","method":"x"})", client_, m, env_));
  ASSERT_FALSE(no_topics.ok());
  EXPECT_EQ(no_topics.error().text(), "No topics!");
  EXPECT_TRUE(published().empty());
}

}  // namespace
}  // namespace vireo::rpc
