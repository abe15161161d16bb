// Topic names are checked once, by Topic::make and the filter check, with
// the texts a publication or subscription fails with.

#include <gtest/gtest.h>

#include "mqtt/client/topic.hpp"

namespace vireo::mqtt {
namespace {

// Each name goes through both checks, because a wildcard name such as a/+/b is refused as a topic
// yet accepted as a filter.
TEST(Topic, NamesThatCannotBePublishedToAreRefusedWithTheirReason) {
  // The 65535 and 65536 byte names sit on either side of the length limit. The explicit length 4
  // keeps the NUL inside the string; without it the name would end at nul and pass.
  const struct {
    std::string name;
    const char* problem;  // nullptr: a topic
    bool filter_ok;
  } cases[] = {
      {"data/dev-1", nullptr, true},
      {std::string(65535, 'a'), nullptr, true},
      {"", "Invalid topic: a topic must not be empty", false},
      {"a/+/b", "Invalid topic: a published topic must hold no wildcard (+ or #)", true},
      {"a/#", "Invalid topic: a published topic must hold no wildcard (+ or #)", true},
      {std::string(65536, 'a'), "Invalid topic: longer than 65535 bytes", false},
      {"bad\xC3", "Invalid topic: not valid UTF-8 or holding U+0000", false},
      {std::string("nul\0", 4), "Invalid topic: not valid UTF-8 or holding U+0000", false},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters so that a failure does not print a 65536 byte name.
    SCOPED_TRACE(c.name.substr(0, 20));
    auto topic = Topic::make(c.name);
    if (!c.problem) {
      ASSERT_TRUE(topic.ok()) << topic.error().text;
      EXPECT_EQ(topic.value().name(), c.name);
    } else {
      ASSERT_FALSE(topic.ok());
      EXPECT_EQ(topic.error(), (ClientError{ClientError::Kind::InvalidTopic, c.problem}));
    }
    EXPECT_EQ(!topic_problem(c.name, true), c.filter_ok);
  }
}

}  // namespace
}  // namespace vireo::mqtt
