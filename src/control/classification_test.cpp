/*
 * Checks NormalizeClassification purely through what it returns: cleaning in one test, limits and
 * refusals in a table, colliding metadata keys in another. Refusals are compared with the full
 * message text, so rewording a message in the implementation means changing the table too.
 */
#include "src/control/classification.h"

#include <gtest/gtest.h>

namespace tarnwick::control {
namespace {

using Strings = std::vector<std::string>;
using Meta = std::map<std::string, std::string>;

// The appended index keeps the entries distinct, so none is dropped as a repeat: Many(3, "g")
// gives g0, g1, g2.
Strings Many(size_t n, const std::string& stem) {
  Strings out;
  for (size_t i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

TEST(ClassificationTest, CleansListsAndMetadata) {
  // The first spelling of each repeated entry survives, and tags stay in input order rather than
  // sorted. An empty metadata value is kept; only an empty key is refused.
  auto r = NormalizeClassification({" Web ", "web", "", "   ", "Edge", "EDGE"}, {"b", "a", "B"},
                                   {{" env ", " prod "}, {"empty", ""}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->groups, (Strings{"Web", "Edge"}));
  EXPECT_EQ(r->tags, (Strings{"b", "a"}));
  EXPECT_EQ(r->metadata, (Meta{{"env", "prod"}, {"empty", ""}}));

  // Blank entries are dropped without an error, leaving an empty list.
  auto none = NormalizeClassification({}, {"", " "}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->groups.empty());
  EXPECT_TRUE(none->tags.empty());
  EXPECT_TRUE(none->metadata.empty());
}

constexpr const char* kGroupControl = "groups values must not contain control characters";
constexpr const char* kMetadataControl =
    "metadata keys and values must not contain control characters";

TEST(ClassificationTest, Limits) {
  struct Case {
    std::string name;
    Strings groups, tags;
    Meta metadata;
    std::string error;  // empty: accepted
  };
  // Keys k0 to k31 fill the map to its limit, and "extra" matches none of them, so meta33 is
  // exactly one over.
  Meta meta32, meta33;
  for (int i = 0; i < 32; ++i) meta32["k" + std::to_string(i)] = "v";
  meta33 = meta32;
  meta33["extra"] = "v";
  // These would all be dropped in cleaning, so their refusal shows that the count is taken first.
  Strings empties33(33, "");
  // The padded tag is 67 bytes as sent and still 65 once trimmed. The bytes case holds 22 + 44 =
  // 66 bytes, over the limit of 64. The NUL case passes its length, 5, because the string would
  // otherwise end at the NUL.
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
      // Classifications are shown, mailed and written into reports: no control character,
      // whatever its place (the white space at the ends is trimmed first).
      {"group with a line break", {"web\r\nBcc: x"}, {}, {}, kGroupControl},
      {"group with NUL", {std::string("web\0x", 5)}, {}, {}, kGroupControl},
      {"group with a C1 control", {"web\xc2\x85x"}, {}, {}, kGroupControl},
      {"group with a trailing line break", {"web\n"}, {}, {}, ""},
      {"tag with a lone CR",
       {},
       {"t1\r.\rMAIL FROM:<x@evil.test>"},
       {},
       "tags values must not contain control characters"},
      {"metadata key with DEL", {}, {}, {{"k\x7f", "v"}}, kMetadataControl},
      {"metadata value with a tab", {}, {}, {{"k", "a\tb"}}, kMetadataControl},
  };
  for (const auto& c : cases) {
    auto r = NormalizeClassification(c.groups, c.tags, c.metadata);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      // Must be an assertion, since the next line reads error(), which needs a failed result. It
      // ends the test, leaving later rows unrun.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

TEST(ClassificationTest, KeysEqualAfterTrimmingKeepTheUntrimmedOne) {
  // The map visits " env", "env", "env " in that order, as a space sorts before letters and a
  // prefix before the longer key. The exact key thus has one rival before it and one after.
  auto r = NormalizeClassification({}, {}, {{" env", "a"}, {"env", "b"}, {"env ", "c"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata, (Meta{{"env", "b"}}));
  // Without an exact key, the first visited, " env", keeps its value.
  auto r2 = NormalizeClassification({}, {}, {{" env", "a"}, {"env ", "c"}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->metadata, (Meta{{"env", "a"}}));
}

}  // namespace
}  // namespace tarnwick::control
