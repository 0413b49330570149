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

TEST(Strings, UnicodeTrimAndLowerCase) {
  struct Case {
    std::string in, trimmed, lowered;
  } cases[] = {
      {"\u00c5SA@EXAMPLE.COM\u00a0", "\u00c5SA@EXAMPLE.COM", "\u00e5sa@example.com\u00a0"},
      {"\u3000\u2003Gr\u00dcppe\u2028", "Gr\u00dcppe", "\u3000\u2003gr\u00fcppe\u2028"},
      {"\u0085\u202f\u0394\u0395\u039b\u03a4\u0391\u205f", "\u0394\u0395\u039b\u03a4\u0391",
       "\u0085\u202f\u03b4\u03b5\u03bb\u03c4\u03b1\u205f"},
      {"  Tag  ", "Tag", "  tag  "},
      // Not white space: zero-width space (a format character) and a lone continuation byte.
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {"\x80 A \xc3", "\x80 A \xc3", "\x80 a \xc3"},
      {"\u00a0", "", "\u00a0"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(ToLower(c.in), c.lowered) << c.in;
  }
  EXPECT_EQ(ToLower(TrimSpace("\u00c5SA@EXAMPLE.COM\u00a0")), "\u00e5sa@example.com");
  EXPECT_TRUE(EqualFold("\u00c5sa@Example.com", "\u00e5SA@example.COM"));
  EXPECT_FALSE(EqualFold("\u00c5sa", "asa"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
}

TEST(Strings, EqualFoldIsSimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      // Final sigma, long s, Kelvin sign and the capital sharp s fold into their orbits.
      {"\u03a3\u03bf\u03c6\u03af\u03b1", "\u03c2\u03bf\u03c6\u03af\u03b1", true},
      {"\u03a3\u039f\u03a6\u038a\u0391", "\u03c3\u03bf\u03c6\u03af\u03b1", true},
      {"SHOP", "\u017fhop", true},
      {"\u212aelvin", "KELVIN", true},
      {"\u1e9e", "\u00df", true},
      {"\u1f88", "\u1f80", true},
      {"\u13a0", "\uab70", true},
      {"\u00c5sa@Example.com", "\u00e5SA@example.COM", true},
      // Only one-to-one foldings: no expansion, and the dotted capital I stays itself.
      {"stra\u00dfe", "STRASSE", false},
      {"\u0130", "i", false},
      {"\u0131", "I", false},
      {"\u00c5sa", "asa", false},
      {"ab", "abc", false},
      // Bytes that are not UTF-8 compare as they are.
      {"A\xff", "a\xff", true},
      {"\xfe", "\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
    // The folded form is what the comparison compares, so texts can be looked up by it.
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(FoldCase("Ann@Example.COM"), "ann@example.com");
}

TEST(Strings, CutUTF8KeepsWholeSequences) {
  EXPECT_EQ(CutUTF8("abc", 5), "abc");
  EXPECT_EQ(CutUTF8("abcdef", 3), "abc");
  EXPECT_EQ(CutUTF8("a\u00e5b", 2), "a");  // the two-byte letter would be split
  EXPECT_EQ(CutUTF8("a\u00e5b", 3), "a\u00e5");
  EXPECT_EQ(CutUTF8("\U0001f600x", 3), "");                   // four-byte sequence
  EXPECT_EQ(CutUTF8("\x80\x80\x80\x80\x80", 2), "\x80\x80");  // not UTF-8: cut at the bound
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
