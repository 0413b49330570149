/*
 * Checks how the two lenient readers treat good, odd and missing members, using one small JSON
 * object.
 */
#include "src/notify/settings_change.h"

#include <gtest/gtest.h>

namespace tarnwick::notify {
namespace {

TEST(NotificationSettingsTest, IntAndListSettings) {
  auto o = base::json::Parse(
               R"({"a":"42","b":"-3","c":"+7","d":"x1","e":0,"f":12.9,"g":-5,"h":true,"i":"",)"
               R"("l":[" x ","",3,"y"],"m":"x"})")
               ->as_object();
  struct Case {
    const char* key;
    int64_t want;
  };
  // The fallback is 587, so that result means the member was not accepted. Note the difference
  // between "b" and "g": a negative string is kept, a negative number is not. "z" is absent from
  // the object.
  for (const auto& c : std::vector<Case>{{"a", 42},
                                         {"b", -3},
                                         {"c", 7},
                                         {"d", 587},
                                         {"e", 587},
                                         {"f", 12},
                                         {"g", 587},
                                         {"h", 587},
                                         {"i", 587},
                                         {"z", 587}})
    EXPECT_EQ(intSetting(o, c.key, 587), c.want) << c.key;
  EXPECT_EQ(stringSliceSetting(o, "l"), (std::vector<std::string>{"x", "y"}));
  // A plain string is not taken as a list of one.
  EXPECT_TRUE(stringSliceSetting(o, "m").empty());
}

}  // namespace
}  // namespace tarnwick::notify
