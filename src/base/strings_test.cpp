#include "src/base/strings.h"

#include <gtest/gtest.h>

#include "src/base/error.h"

namespace tarnwick::base {
namespace {

TEST(Strings, GoQuote) {
  EXPECT_EQ(GoQuote("abc"), "\"abc\"");
  EXPECT_EQ(GoQuote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(GoQuote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  EXPECT_EQ(GoQuote("\xc3\xa9"), "\"\xc3\xa9\"");
}

TEST(Strings, TrimSplitJoin) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(TrimSpace(" \t\n"), "");
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_TRUE(EqualFold("HeLLo", "hello"));
}

TEST(Errors, WrapAndKind) {
  Error e = wrap("request certificate", wrap("poll", NotFound("record not found")));
  EXPECT_EQ(e.text(), "request certificate: poll: record not found");
  EXPECT_TRUE(e.is(ErrorKind::kNotFound));
  Result<int> r = Error("bad");
  EXPECT_FALSE(r);
  Result<std::string> s = std::string("v");
  EXPECT_EQ(*s, "v");
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Error("failed");
    return 7;
  };
  auto g = [&](bool fail) -> Status {
    TW_TRY(int v, f(fail));
    EXPECT_EQ(v, 7);
    return {};
  };
  EXPECT_TRUE(g(false));
  EXPECT_EQ(g(true).error().text(), "failed");
}

}  // namespace
}  // namespace tarnwick::base
