#include "src/control/classification.h"

#include <gtest/gtest.h>

namespace tarnwick::control {
namespace {

using Strings = std::vector<std::string>;
using Meta = std::map<std::string, std::string>;

Strings Many(size_t n, const std::string& stem) {
  Strings out;
  for (size_t i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

TEST(ClassificationTest, CleansListsAndMetadata) {
  auto r = NormalizeClassification({" Web ", "web", "", "   ", "Edge", "EDGE"}, {"b", "a", "B"},
                                   {{" env ", " prod "}, {"empty", ""}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->groups, (Strings{"Web", "Edge"}));
  EXPECT_EQ(r->tags, (Strings{"b", "a"}));
  EXPECT_EQ(r->metadata, (Meta{{"env", "prod"}, {"empty", ""}}));

  auto none = NormalizeClassification({}, {"", " "}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->groups.empty());
  EXPECT_TRUE(none->tags.empty());
  EXPECT_TRUE(none->metadata.empty());
}

TEST(ClassificationTest, Limits) {
  struct Case {
    std::string name;
    Strings groups, tags;
    Meta metadata;
    std::string error;  // empty: accepted
  };
  Meta meta32, meta33;
  for (int i = 0; i < 32; ++i) meta32["k" + std::to_string(i)] = "v";
  meta33 = meta32;
  meta33["extra"] = "v";
  Strings empties33(33, "");
  const Case cases[] = {
      {"32 groups", Many(32, "g"), {}, {}, ""},
      {"33 groups even if empty", empties33, {}, {}, "groups may contain at most 32 values"},
      {"64 tags", {}, Many(64, "t"), {}, ""},
      {"65 tags", {}, Many(65, "t"), {}, "tags may contain at most 64 values"},
      {"group of 64", {std::string(64, 'a')}, {}, {}, ""},
      {"group of 65",
       {std::string(65, 'a')},
       {},
       {},
       "groups values must be 64 characters or fewer"},
      {"tag of 65 padded",
       {},
       {" " + std::string(65, 'a') + " "},
       {},
       "tags values must be 64 characters or fewer"},
      {"groups checked before tags",
       {std::string(65, 'a')},
       Many(65, "t"),
       {},
       "groups values must be 64 characters or fewer"},
      {"32 keys", {}, {}, meta32, ""},
      {"33 keys", {}, {}, meta33, "metadata may contain at most 32 keys"},
      {"empty key", {}, {}, {{"  ", "v"}}, "metadata keys cannot be empty"},
      {"key of 65",
       {},
       {},
       {{std::string(65, 'k'), "v"}},
       "metadata keys must be 64 characters or fewer and values 256 characters or fewer"},
      {"value of 256", {}, {}, {{"k", std::string(256, 'v')}}, ""},
      {"value of 257",
       {},
       {},
       {{"k", std::string(257, 'v')}},
       "metadata keys must be 64 characters or fewer and values 256 characters or fewer"},
      {"bytes, not characters",
       {std::string(22, 'a') + std::string(22 * 2, '\xc3')},
       {},
       {},
       "groups values must be 64 characters or fewer"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeClassification(c.groups, c.tags, c.metadata);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

TEST(ClassificationTest, KeysEqualAfterTrimmingKeepTheUntrimmedOne) {
  auto r = NormalizeClassification({}, {}, {{" env", "a"}, {"env", "b"}, {"env ", "c"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata, (Meta{{"env", "b"}}));
  auto r2 = NormalizeClassification({}, {}, {{" env", "a"}, {"env ", "c"}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->metadata, (Meta{{"env", "a"}}));
}

}  // namespace
}  // namespace tarnwick::control
