/*
 * Checks the reading and writing of configuration documents: the exact error texts with their
 * positions, the handling of null, unknown and repeated keys, the partial and credentials forms,
 * and the written layout byte for byte. Small builders produce documents with a known line layout,
 * and tables pair each with the error it must give, where empty means accepted. The writing tests
 * compare against literal text and also read their output back, so reader and writer are held to
 * the same keys and order. The expected layouts and columns depend on each other, so a change to a
 * builder shifts the positions in the tables.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/exact_buffer.hpp"

namespace vireo {
namespace {

using test::ExactBuffer;

// The text is parsed through a local buffer that is gone on return, so neither the config nor the
// error may refer back into it.
Result<Config, std::string> read_config(std::string_view text) {
  ExactBuffer buf(text);
  return parse_config(buf.view());
}

// The required part of a document, laid out so that a line added to `mqtt`
// starts at line 8 column 5 and a member added at the top level at line 9
// (line 8 without an `mqtt` addition) column 3.
std::string config_doc(std::string_view mqtt_extra = {}, std::string_view top_extra = {}) {
  std::string doc =
      "{\n"
      "  \"mqtt\": {\n"
      "    \"ca_path\": \"ca\",\n"
      "    \"client_cert_path\": \"crt\",\n"
      "    \"client_key_path\": \"key\",\n"
      "    \"credentials_url\": \"https://c\",\n"
      "    \"configuration_url\": \"https://d\"";
  // The comma goes in front of an addition, so the document stays well formed whether or not there
  // is one.
  if (!mqtt_extra.empty()) doc += ",\n    " + std::string(mqtt_extra);
  doc += "\n  }";
  if (!top_extra.empty()) doc += ",\n  " + std::string(top_extra);
  doc += "\n}";
  return doc;
}

// Must hold the same values as config_doc writes, since parsed documents are compared with it.
Mqtt base_mqtt() {
  Mqtt m;
  m.ca_path = "ca";
  m.client_cert_path = "crt";
  m.client_key_path = "key";
  m.credentials_url = "https://c";
  m.configuration_url = "https://d";
  return m;
}

// One row of the three tables of rejected and accepted documents.
struct Case {
  std::string text;
  std::string expected;  // the error text; empty: the document is accepted
};

TEST(ConfigRead, RejectsWithPositionedTexts) {
  // A bad number or string is reported at its last character: "port" starts at column 5, so 70000
  // fills columns 13 to 17 and the error says 17. A missing field is reported at the closing brace
  // of its object, a repeated one at the end of the second key, and a map in the wrong place at
  // its opening brace. A surplus array element is a trailing character at its own position. Column
  // 0 means that the input ended right after a line feed.
  const Case cases[] = {
      {config_doc(), ""},
      {config_doc("\"port\": 8883"), ""},
      {config_doc("\"port\": 70000"),
       "invalid value: integer `70000`, expected u16 at line 8 column 17"},
      {config_doc("\"port\": -1"), "invalid value: integer `-1`, expected u16 at line 8 column 14"},
      {config_doc("\"port\": 8883.0"),
       "invalid type: floating point `8883.0`, expected u16 at line 8 column 18"},
      {config_doc("\"port\": \"8883\""),
       "invalid type: string \"8883\", expected u16 at line 8 column 18"},
      {"{\"mqtt\": {\"client_cert_path\": \"crt\", \"client_key_path\": \"key\",\n"
       "  \"credentials_url\": \"u\", \"configuration_url\": \"v\"\n}}",
       "missing field `ca_path` at line 3 column 1"},
      {"{\"serial\": {}}", "missing field `mqtt` at line 1 column 14"},
      {"{}", "missing field `mqtt` at line 1 column 2"},
      {"{\"mqtt\": null}", "invalid type: null, expected struct Mqtt at line 1 column 13"},
      {config_doc("\"watchdog\": {\"device\": \"/dev/watchdog\", \"hardware_timeout_s\": 60}"),
       "missing field `event_timeout_s` at line 8 column 69"},
      {config_doc("\"watchdog\": {\"device\": \"w\", \"hardware_timeout_s\": 1, "
                  "\"event_timeout_s\": 18446744073709551615}"),
       ""},
      {config_doc({}, "\"mqtt\": {}"), "duplicate field `mqtt` at line 9 column 8"},
      {config_doc({},
                  "\"internet\": {\"cellular\": {\"ppp_config\": {\"fields\": {\"Init1\": 5}}}}"),
       "invalid type: integer `5`, expected a string at line 9 column 64"},
      {config_doc({}, "\"internet\": {\"cellular\": {\"ppp_config\": {}}}"),
       "missing field `fields` at line 9 column 44"},
      {config_doc({}, "\"serial\": {\"baud_rate_list\": [115200, -1]}"),
       "invalid value: integer `-1`, expected u32 at line 9 column 42"},
      {config_doc({}, "\"serial\": {\"baud_rate_list\": {}}"),
       "invalid type: map, expected a sequence at line 9 column 32"},
      {config_doc({}, "\"tcp\": \"10.0.0.1:502\""),
       "invalid type: string \"10.0.0.1:502\", expected struct Tcp at line 9 column 23"},
      // Array forms: every field in order, optional ones as null.
      {config_doc({}, "\"tcp\": [\"10.0.0.1\", 502, null, 5]"), ""},
      {config_doc({}, "\"tcp\": [\"10.0.0.1\"]"),
       "invalid length 1, expected struct Tcp with 4 elements at line 9 column 21"},
      {config_doc({}, "\"tcp\": [\"h\", 1, null, null, 0]"),
       "trailing characters at line 9 column 31"},
      {config_doc({}, "\"internet\": [[]]"),
       "invalid length 0, expected struct Cellular with 1 element at line 9 column 17"},
      {config_doc({}, "\"internet\": [[[{\"k\": \"v\"}]]]"), ""},
      {"[]", "invalid length 0, expected struct Config with 5 elements at line 1 column 2"},
      // The spool: a required path, an optional budget.
      {config_doc({}, "\"spool\": {\"path\": \"/var/spool\"}"), ""},
      {config_doc({}, "\"spool\": {\"path\": \"/s\", \"max_bytes\": null}"), ""},
      {config_doc({}, "\"spool\": {\"max_bytes\": 1}"), "missing field `path` at line 9 column 27"},
      {config_doc({}, "\"spool\": {\"path\": \"/s\", \"max_bytes\": -1}"),
       "invalid value: integer `-1`, expected u64 at line 9 column 41"},
      {config_doc({}, "\"spool\": {\"path\": \"/s\", \"max_bytes\": \"64M\"}"),
       "invalid type: string \"64M\", expected u64 at line 9 column 44"},
      {config_doc({}, "\"spool\": {\"path\": \"/s\", \"path\": \"/t\"}"),
       "duplicate field `path` at line 9 column 32"},
      {config_doc({}, "\"spool\": [\"/s\"]"),
       "invalid length 1, expected struct Spool with 2 elements at line 9 column 17"},
      {"5", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
      // What may follow the document, and where the end of input is reported.
      {config_doc() + " \n\t\r\n", ""},
      {config_doc() + " x", "trailing characters at line 9 column 3"},
      {config_doc().substr(0, config_doc().size() - 1),
       "EOF while parsing an object at line 9 column 0"},
      {"{\"mqtt\": {\n", "EOF while parsing an object at line 2 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = read_config(c.text);
    // Acceptance becomes an empty text, so one comparison covers both outcomes and a failure
    // prints the unexpected error.
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << "document:\n" << c.text;
  }
}

TEST(ConfigRead, NullAndUnknownKeys) {
  auto with_null = read_config(config_doc("\"client_id\": null, \"topics\": null"));
  ASSERT_TRUE(with_null) << with_null.error();
  // Null for an optional member reads the same as leaving it out.
  EXPECT_EQ(with_null->mqtt, base_mqtt());

  // Unknown keys anywhere are skipped, repeated ones included, and never
  // written back.
  auto with_unknown = read_config(config_doc(
      R"("x_mqtt": {"a": [1, {"b": null}], "a": 2}, "x_mqtt": true, "port": 1883,
    "topics": {"subscribe": "in", "x_topics": []},
    "watchdog": {"device": "w", "x_wd": "?", "hardware_timeout_s": 5, "event_timeout_s": 9})",
      R"("x_top": [1, 2.5e3, {"y": "z"}], "tcp": {"x_tcp": 0, "addr": "h", "port": 2})"));
  ASSERT_TRUE(with_unknown) << with_unknown.error();
  Config expected;
  expected.mqtt = base_mqtt();
  expected.mqtt.port = 1883;
  // The members are in the order publish_data, publish_response, subscribe, so only subscribe is
  // set here.
  expected.mqtt.topics = MqttTopics{{}, {}, "in"};
  expected.mqtt.watchdog = WatchdogConfig{"w", 5, 9};
  expected.tcp = Tcp{"h", 2, {}, {}};
  EXPECT_EQ(*with_unknown, expected);
  // The unknown keys placed directly in the records share the prefix x_, so one search shows that
  // none of them was kept.
  EXPECT_EQ(write_config(*with_unknown).find("\"x_"), std::string::npos);

  // Later member wins inside the free-form `fields` map.
  auto fields = read_config(config_doc(
      {},
      R"("internet": {"cellular": {"ppp_config": {"fields": {"A": "1", "B": "", "A": "3"}}}})"));
  ASSERT_TRUE(fields) << fields.error();
  // Unlike a record, where a repeated known key is an error, the map takes duplicates: "A" goes
  // from "1" to "3". An empty value is kept as a value.
  const std::unordered_map<std::string, std::string> expected_fields{{"A", "3"}, {"B", ""}};
  EXPECT_EQ(fields->internet->cellular->ppp_config->fields, expected_fields);
}

TEST(ConfigRead, PartialConfig) {
  // The partial form relaxes the top level and mqtt only. A tcp object, when present, still needs
  // addr and port, and with both missing the first one is named. Positions follow the same rules:
  // 65536 is one above the u16 range and ends at column 23.
  const Case cases[] = {
      {"{}", ""},
      {R"({"mqtt": {"addr": "broker", "port": 8883}, "serial": {}})", ""},
      {R"({"tcp": {"addr": "h"}})", "missing field `port` at line 1 column 21"},
      {R"({"tcp": {}})", "missing field `addr` at line 1 column 10"},
      {R"({"mqtt": []})",
       "invalid length 0, expected struct PartialMqtt with 11 elements at line 1 column 11"},
      {"[]", "invalid length 0, expected struct PartialConfig with 5 elements at line 1 column 2"},
      {R"({"mqtt": {"port": 65536}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 23"},
  };
  for (const auto& c : cases) {
    ExactBuffer buf(c.text);
    auto r = parse_partial_config(buf.view());
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << "document: " << c.text;
  }
  // The temporary buffer dies at the end of this statement, so the result used below has to own
  // its strings.
  auto partial = parse_partial_config(
      ExactBuffer(R"({"mqtt": {"addr": "broker", "port": 8883}, "serial": {}})").view());
  ASSERT_TRUE(partial);
  PartialConfig expected;
  expected.mqtt = PartialMqtt{};
  expected.mqtt->addr = "broker";
  expected.mqtt->port = 8883;
  // An empty object gives a record that is present with nothing set, which is not equal to an
  // absent one.
  expected.serial = Serial{};
  EXPECT_EQ(*partial, expected);
}

TEST(ConfigRead, Credentials) {
  const auto doc = [](std::string_view name, std::string_view key_pair) {
    return R"({"thingArn": "arn", "thingId": "id", "serialNumber": "42", "thingName": )" +
           std::string(name) +
           ",\n \"certificateArn\": \"carn\", \"certificateId\": \"cid\", "
           "\"certificatePem\": \"PEM\\n\",\n \"keyPair\": " +
           std::string(key_pair) + "}";
  };
  // A key pair is accepted as an object, where the unknown "extra" is skipped, or as an array with
  // the public key first.
  const Case cases[] = {
      {doc("\"gw-42\"", R"({"publicKey": "pub", "privateKey": "priv", "extra": 1})"), ""},
      {doc("\"gw-42\"", R"(["pub", "priv"])"), ""},
      {doc("\"gw-42\"", R"({"privateKey": "k"})"), "missing field `publicKey` at line 3 column 31"},
      {doc("42", R"({"publicKey": "p", "privateKey": "k"})"),
       "invalid type: integer `42`, expected a string at line 1 column 74"},
      {R"(["a"])",
       "invalid length 1, expected struct Credentials with 8 elements at line 1 column 5"},
      {R"({"thingArn": "a"})", "missing field `thingId` at line 1 column 17"},
  };
  for (const auto& c : cases) {
    ExactBuffer buf(c.text);
    auto r = parse_credentials(buf.view());
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << "document: " << c.text;
  }
  auto creds = parse_credentials(ExactBuffer(doc("\"gw-42\"", R"(["pub", "priv"])")).view());
  ASSERT_TRUE(creds);
  // The document holds the escape sequence backslash n, which must arrive as a real line feed at
  // the end of the certificate text.
  const Credentials expected{"arn", "id", "42", "gw-42", "carn", "cid", "PEM\n", {"pub", "priv"}};
  EXPECT_EQ(*creds, expected);
}

// The example document as an installation would have it.
constexpr std::string_view kExampleDocument = R"({
  "mqtt": {
    "ca_path": "/etc/vireo/ca.pem",
    "client_cert_path": "/mnt/config/vireo/device.crt",
    "client_key_path": "/mnt/config/vireo/device.key",
    "credentials_url": "https://credentials.example.test",
    "configuration_url": "https://configuration.example.test",
    "watchdog": {
      "device": "/dev/watchdog0",
      "hardware_timeout_s": 60,
      "event_timeout_s": 600
    }
  },
  "serial": {
    "tty_path": "/dev/ttyS1",
    "baud_rate_list": [115200, 9600]
  },
  "tcp": {
    "addr": "192.0.2.7",
    "port": 502
  },
  "internet": {
    "cellular": {
      "ppp_config": {
        "fields": {
          "Init3": "AT+CGDCONT=1,\"IP\",\"apn\""
        }
      }
    }
  }
}
)";

// Differs from the document read in two ways: each array element has a line of its own, and no
// line feed follows the last brace.
constexpr std::string_view kExampleWritten = R"({
  "mqtt": {
    "ca_path": "/etc/vireo/ca.pem",
    "client_cert_path": "/mnt/config/vireo/device.crt",
    "client_key_path": "/mnt/config/vireo/device.key",
    "credentials_url": "https://credentials.example.test",
    "configuration_url": "https://configuration.example.test",
    "watchdog": {
      "device": "/dev/watchdog0",
      "hardware_timeout_s": 60,
      "event_timeout_s": 600
    }
  },
  "serial": {
    "tty_path": "/dev/ttyS1",
    "baud_rate_list": [
      115200,
      9600
    ]
  },
  "tcp": {
    "addr": "192.0.2.7",
    "port": 502
  },
  "internet": {
    "cellular": {
      "ppp_config": {
        "fields": {
          "Init3": "AT+CGDCONT=1,\"IP\",\"apn\""
        }
      }
    }
  }
})";

TEST(ConfigWrite, ExampleDocumentByteForByte) {
  auto config = read_config(kExampleDocument);
  ASSERT_TRUE(config) << config.error();
  Config expected;
  expected.mqtt.ca_path = "/etc/vireo/ca.pem";
  expected.mqtt.client_cert_path = "/mnt/config/vireo/device.crt";
  expected.mqtt.client_key_path = "/mnt/config/vireo/device.key";
  expected.mqtt.credentials_url = "https://credentials.example.test";
  expected.mqtt.configuration_url = "https://configuration.example.test";
  expected.mqtt.watchdog = WatchdogConfig{"/dev/watchdog0", 60, 600};
  // The empty braces are baud_rate, read_timeout_s and retry_delay_s, absent in the document and
  // so expected to stay out of the output as well.
  expected.serial = Serial{"/dev/ttyS1", {}, std::vector<std::uint32_t>{115200, 9600}, {}, {}};
  expected.tcp = Tcp{"192.0.2.7", 502, {}, {}};
  expected.internet = Internet{Cellular{PppConfig{{{"Init3", "AT+CGDCONT=1,\"IP\",\"apn\""}}}}};
  EXPECT_EQ(*config, expected);
  // This writes the parsed config, not the one built by hand, so the text has gone through both
  // reader and writer.
  EXPECT_EQ(write_config(*config), kExampleWritten);
}

TEST(ConfigWrite, CompletedMembersTakeTheirTablePositions) {
  // The members are assigned out of order on purpose of the comparison below: client_id is set
  // after port yet written first, because position comes from the writer's table.
  Config config;
  config.mqtt = base_mqtt();
  config.mqtt.topics = MqttTopics{"things/gw/output", "things/gw/response", "things/gw/input"};
  config.mqtt.port = 8883;
  config.mqtt.client_id = "gw";
  config.mqtt.addr = "broker.example.test";
  config.mqtt.device_id_path = "/etc/device-id";
  // An empty but present serial record is written as {}, while the absent tcp and spool leave no
  // key behind.
  config.serial = Serial{};
  // The fields map is not optional inside ppp_config, so even when empty it is written, as {}.
  config.internet = Internet{Cellular{PppConfig{}}};
  EXPECT_EQ(write_config(config), R"({
  "mqtt": {
    "client_id": "gw",
    "addr": "broker.example.test",
    "port": 8883,
    "ca_path": "ca",
    "client_cert_path": "crt",
    "client_key_path": "key",
    "device_id_path": "/etc/device-id",
    "credentials_url": "https://c",
    "configuration_url": "https://d",
    "topics": {
      "publish_data": "things/gw/output",
      "publish_response": "things/gw/response",
      "subscribe": "things/gw/input"
    }
  },
  "serial": {},
  "internet": {
    "cellular": {
      "ppp_config": {
        "fields": {}
      }
    }
  }
})");
}

// Every member of every record with its own value, so that a key paired
// with the wrong member, in reading or in writing, shows here.
constexpr std::string_view kEveryMember = R"({
  "mqtt": {
    "client_id": "m1",
    "addr": "m2",
    "port": 3,
    "ca_path": "m4",
    "client_cert_path": "m5",
    "client_key_path": "m6",
    "device_id_path": "m7",
    "credentials_url": "m8",
    "configuration_url": "m9",
    "topics": {
      "publish_data": "t1",
      "publish_response": "t2",
      "subscribe": "t3"
    },
    "watchdog": {
      "device": "w1",
      "hardware_timeout_s": 2,
      "event_timeout_s": 3
    }
  },
  "serial": {
    "tty_path": "s1",
    "baud_rate": 2,
    "baud_rate_list": [
      3
    ],
    "read_timeout_s": 4,
    "retry_delay_s": 5
  },
  "tcp": {
    "addr": "c1",
    "port": 2,
    "read_timeout_s": 3,
    "retry_delay_s": 4
  },
  "internet": {
    "cellular": {
      "ppp_config": {
        "fields": {
          "p1": "p2"
        }
      }
    }
  },
  "spool": {
    "path": "q1",
    "max_bytes": 2
  }
})";

TEST(ConfigWrite, EveryMemberUnderItsOwnKey) {
  Config expected;
  // Mqtt, serial and tcp members are set by name, so a change in declaration order cannot shift a
  // value to its neighbour unnoticed.
  Mqtt& m = expected.mqtt;
  m.client_id = "m1";
  m.addr = "m2";
  m.port = 3;
  m.ca_path = "m4";
  m.client_cert_path = "m5";
  m.client_key_path = "m6";
  m.device_id_path = "m7";
  m.credentials_url = "m8";
  m.configuration_url = "m9";
  m.topics.emplace();
  m.topics->publish_data = "t1";
  m.topics->publish_response = "t2";
  m.topics->subscribe = "t3";
  m.watchdog.emplace();
  m.watchdog->device = "w1";
  m.watchdog->hardware_timeout_s = 2;
  m.watchdog->event_timeout_s = 3;
  Serial& s = expected.serial.emplace();
  s.tty_path = "s1";
  s.baud_rate = 2;
  s.baud_rate_list = std::vector<std::uint32_t>{3};
  s.read_timeout_s = 4;
  s.retry_delay_s = 5;
  Tcp& t = expected.tcp.emplace();
  t.addr = "c1";
  t.port = 2;
  t.read_timeout_s = 3;
  t.retry_delay_s = 4;
  // Each emplace creates the optional level and returns a reference to it, which lets the chain
  // reach the map in one statement.
  expected.internet.emplace().cellular.emplace().ppp_config.emplace().fields = {{"p1", "p2"}};
  expected.spool = Spool{"q1", 2};

  auto read = read_config(kEveryMember);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, expected);
  // The config built by hand is written here, not the one just read. Otherwise a reader and a
  // writer that swapped the same two keys would cancel each other out and still reproduce the
  // text.
  EXPECT_EQ(write_config(expected), kEveryMember);

  // The partial form reads the same keys into its own members.
  auto partial = parse_partial_config(ExactBuffer(kEveryMember).view());
  ASSERT_TRUE(partial) << partial.error();
  ASSERT_TRUE(partial->mqtt);
  // PartialMqtt is a type of its own, so its members are compared one by one with those of Mqtt.
  // The other records have the same type in both forms and are compared whole.
  const PartialMqtt& p = *partial->mqtt;
  EXPECT_EQ(p.client_id, m.client_id);
  EXPECT_EQ(p.addr, m.addr);
  EXPECT_EQ(p.port, m.port);
  EXPECT_EQ(p.ca_path, m.ca_path);
  EXPECT_EQ(p.client_cert_path, m.client_cert_path);
  EXPECT_EQ(p.client_key_path, m.client_key_path);
  EXPECT_EQ(p.device_id_path, m.device_id_path);
  EXPECT_EQ(p.credentials_url, m.credentials_url);
  EXPECT_EQ(p.configuration_url, m.configuration_url);
  EXPECT_EQ(p.topics, m.topics);
  EXPECT_EQ(p.watchdog, m.watchdog);
  EXPECT_EQ(partial->serial, expected.serial);
  EXPECT_EQ(partial->tcp, expected.tcp);
  EXPECT_EQ(partial->internet, expected.internet);
  EXPECT_EQ(partial->spool, expected.spool);
}

TEST(ConfigWrite, WrittenThenReadComparesEqual) {
  // Holds the awkward values: the largest number of each width, zeros, empty strings and an empty
  // list. Each must come back as present, not as absent.
  Config full;
  full.mqtt = base_mqtt();
  // Quotes, backslashes and control characters cannot stand as they are in a JSON string, so this
  // one survives only if writer and reader agree on the escapes.
  full.mqtt.client_id = "id with \"quotes\", \\ and \x01 control";
  // Two bytes of UTF-8 for one character, which must come back unchanged.
  full.mqtt.addr = "br\xC3\xB6ker";
  full.mqtt.port = 65535;
  full.mqtt.device_id_path = "";
  full.mqtt.topics = MqttTopics{"d", {}, "s"};
  full.mqtt.watchdog = WatchdogConfig{"/dev/watchdog", 0, 18446744073709551615u};
  // The empty baud rate list must not turn into a missing one, nor the timeout of 0 into an unset
  // one.
  full.serial = Serial{"/dev/ttyUSB0", 4294967295u, std::vector<std::uint32_t>{}, 0, 7};
  full.tcp = Tcp{"::1", 0, 30, 5};
  // The map is unordered, so with three entries the order of the written lines is not fixed; the
  // test therefore compares the config read back and not the text. An empty key and a line feed as
  // value are legal here.
  full.internet = Internet{Cellular{PppConfig{{{"Init1", "ATZ"}, {"Baud", "460800"}, {"", "\n"}}}}};
  full.spool = Spool{"/var/lib/spool", 67108864};

  // The opposite case: an internet record without cellular, and a spool whose required path is
  // empty but still has to be written, or reading it back would fail.
  Config sparse;
  sparse.mqtt = base_mqtt();
  sparse.internet = Internet{};
  sparse.spool = Spool{"", {}};

  for (const Config& config : {full, sparse}) {
    const std::string text = write_config(config);
    EXPECT_NE(text.back(), '\n');
    auto back = read_config(text);
    // Without a parsed value there is nothing to compare, so the test stops here and shows the
    // text that was refused.
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    EXPECT_EQ(*back, config) << text;
  }
  // Absent members are left out, not written as null. No string in this config contains the word,
  // so finding it could only mean a written null.
  EXPECT_EQ(write_config(sparse).find("null"), std::string::npos);
}

}  // namespace
}  // namespace vireo
