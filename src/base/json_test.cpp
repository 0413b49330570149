/*
 * Pins the exact text that the JSON writer produces and the exact errors that the parser and the
 * record decoder return. Two sample records, one nested in the other, carry most encoding and
 * decoding cases, while the string, number and generic-document cases call the lower functions
 * directly. Most cases sit in tables whose loop streams the input into the failure message, so a
 * failing row can be recognised. Expected strings are compared whole, so a change to member order,
 * escaping or error wording fails here.
 */
#include "src/base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::base::json {
namespace {

struct Inner {
  std::string name;
  int64_t count = 0;
};
// The table sits in the records' own namespace because argument-dependent lookup has to find it. A
// count of 0 is left out of the output, whereas an empty name is still written as "".
TW_JSON(Inner, TW_M(name), TW_MO(count));

struct Outer {
  std::string id;
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;
  Inner inner;
  std::vector<Inner> items;
  Time at;
  Time maybe;
  bool flag = false;
  std::optional<int64_t> opt;
  boost::json::value free;
};
// Members are written in this order, so the expected texts below depend on it as well as on which
// members are marked TW_MO.
TW_JSON(Outer, TW_M(id), TW_MO(tags), TW_M(metadata), TW_M(inner), TW_MO(items), TW_M(at),
        TW_MO(maybe), TW_M(flag), TW_MO(opt), TW_MO(free));

TEST(JsonWriter, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a>&b", "\"\\u003ca\\u003e\\u0026b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01", 1), "\"\\u0001\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

TEST(JsonWriter, NumbersLikeGo) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {{0, "0"}, {1.5, "1.5"}, {-2, "-2"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
               {123456789, "123456789"}, {0.000001, "0.000001"}};
  // The rows 1e21 and 0.000001 stand on the two limits: the first is already in exponent form, the
  // second still in fixed notation.
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, IndentedLikeMarshalIndent) {
  Outer o;
  o.id = "x";
  // Given as b then a, yet written as a then b, since std::map iterates in key order.
  o.metadata = {{"b", "2"}, {"a", "1"}};
  o.inner.name = "n";
  // Half a second in nanoseconds; the expected text shows it as ".5", without trailing zeros.
  o.at = Time::FromUnix(1700000000, 500000000);
  EXPECT_EQ(Encode(o, 2),
            "{\n  \"id\": \"x\",\n  \"metadata\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  },\n"
            "  \"inner\": {\n    \"name\": \"n\"\n  },\n  \"at\": \"2023-11-14T22:13:20.5Z\",\n"
            "  \"flag\": false\n}");
  // Empty members differ by their mark: metadata (TW_M) is written as {} and the zero time as year
  // 1, while tags, items, maybe, opt and free disappear.
  Outer empty;
  EXPECT_EQ(Encode(empty),
            "{\"id\":\"\",\"metadata\":{},\"inner\":{\"name\":\"\"},\"at\":\"0001-01-01T00:00:00Z\","
            "\"flag\":false}");
}

TEST(JsonDecode, RoundTrip) {
  Outer o;
  o.id = "id-1";
  o.tags = {"a", "b"};
  o.items = {{"one", 1}, {"two", 2}};
  // Seven nanoseconds, the finest step, so a loss of precision in either direction would change
  // the second text.
  o.at = Time::FromUnix(1, 7);
  o.opt = 5;
  // Keys out of byte order on purpose: a free-form member keeps its stored order, so z must still
  // come before a after the round trip.
  o.free = boost::json::parse(R"({"z":1,"a":[true,null]})");
  auto text = Encode(o, 2);
  auto back = DecodeStrict<Outer>(text);
  ASSERT_TRUE(back) << back.error().text();
  // The records have no equality operator, so the second encoding is compared with the first.
  EXPECT_EQ(Encode(*back, 2), text);
}

TEST(JsonDecode, StrictRefusals) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"id":"a","bogus":1})", "json: unknown field \"bogus\""},
      {R"({"inner":{"name":"x","extra":true}})", "json: unknown field \"extra\""},
      {R"({"id":5})", "json: cannot unmarshal number into field id of type string"},
      {R"({"inner":{"count":1.5}})",
       "json: cannot unmarshal number 1.5 into field inner.count of type integer"},
      {R"({"inner":{"count":1e2}})",
       "json: cannot unmarshal number 100 into field inner.count of type integer"},
      {R"({"inner":{"count":99999999999999999999}})",
       "json: cannot unmarshal number 100000000000000000000 into field inner.count of type "
       "integer"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type list"},
      {R"({"at":"yesterday"})", "parsing time \"yesterday\": invalid date"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  // A type error names the dotted path (inner.count), or "value" when the path is empty at the top
  // level; an unknown field is named by its key alone. 1e2 is refused although it is whole,
  // because an exponent makes it a double, and 99999999999999999999 exceeds 64 bits and becomes
  // the double 1e20.
  for (const auto& c : cases) {
    auto r = DecodeStrict<Outer>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
}

TEST(JsonDecode, LenientIgnoresUnknownAndFoldsCase) {
  auto r = DecodeLenient<Inner>(R"({"NAME":"x","Count":3,"other":{}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "x");
  EXPECT_EQ(r->count, 3);
  // Leniency covers undeclared members only; a wrong type is still an error.
  EXPECT_FALSE(DecodeLenient<Inner>(R"({"name":1})"));
}

TEST(JsonParse, HostileInput) {
  // Nesting of 100,000 levels against the default limit of 64.
  EXPECT_FALSE(Parse(std::string(100000, '[')));
  EXPECT_FALSE(Parse("{\"a\":1} x"));
  EXPECT_TRUE(ParseFirst("{\"a\":1} x"));
  EXPECT_FALSE(Parse(""));
  EXPECT_FALSE(Parse("{\"a\":"));
}

// A name given twice in one object, at any depth, is refused: two readers of the text could
// take different values. Names are compared as read, after their escapes.
TEST(JsonParse, UniqueRefusesANameGivenTwice) {
  struct Case {
    std::string text;
    std::optional<std::string> repeated;  // none: accepted
  } cases[] = {
      {R"({"name":"dup1","name":"dup2"})", "name"},
      {R"({"a":1,"b":2,"a":1})", "a"},
      {R"({"name":"x","\u006eame":"y"})", "name"},
      {R"({"outer":{"env":"a","env":"b"}})", "env"},
      {R"([{"k":1},{"k":2,"k":3}])", "k"},
      {R"({"":1,"":2})", ""},
      {R"({"a":{"k":1},"b":{"k":2},"c":[{"a":1}],"d":{"a":{"a":1}}})", std::nullopt},
      {R"({"name":"x","Name":"y"})", std::nullopt},  // two names; a record refuses them (below)
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Parse(c.text)) << c.text;  // Parse itself keeps its reading
    auto r = ParseUnique(c.text);
    if (!c.repeated) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(),
              "invalid JSON: member " + GoQuote(*c.repeated) + " is given twice in one object")
        << c.text;
  }
  // Broken text is refused as Parse refuses it, and 200,000 distinct names pass.
  EXPECT_EQ(ParseUnique("{\"a\":").error().text(), Parse("{\"a\":").error().text());
  std::string many = "{";
  // Builds "0":0,"1":0 and so on up to "199999":0, with a comma before each member but the first.
  for (int i = 0; i < 200000; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  many += ",\"0\":1}";
  EXPECT_FALSE(ParseUnique(many));
  // The last comma is the one before the repeated "0":1, so cutting there removes just that member
  // and the closing brace, which is then put back.
  many.resize(many.rfind(','));
  many += "}";
  EXPECT_TRUE(ParseUnique(many));
}

// With `unique`, a record member that two keys fill (they differ only in letter case) is an
// error instead of the later key winning; without it Go's reading stands.
TEST(JsonDecode, UniqueRefusesTwoKeysForOneMember) {
  const DecodeOptions unique{.strict = true, .unique = true};
  struct Case {
    std::string text, member;
  } cases[] = {
      {R"({"name":"x","Name":"y"})", "name"},
      {R"({"NAME":"x","name":"y"})", "name"},
      {R"({"name":null,"nAme":"y"})", "name"},
      {R"({"name":"x","count":1,"COUNT":2})", "count"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    Inner in;
    // A member counts as filled before its value is read, so even the null in the third row makes
    // the second key a repeat.
    auto st = Decode(*parsed, in, unique);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().text(), "json: field \"" + c.member + "\" is given twice") << c.text;
    EXPECT_TRUE(Decode(*parsed, in, DecodeOptions{.strict = true})) << c.text;
    // Inside a record too.
    Outer out;
    // Wrapping the same object as "inner" checks that the options reach nested records.
    EXPECT_FALSE(Decode(boost::json::object{{"inner", *parsed}}, out, unique)) << c.text;
  }
  // The keys of a map are its own: "env" and "ENV" are two entries.
  Outer out;
  ASSERT_TRUE(Decode(*Parse(R"({"metadata":{"env":"a","ENV":"b"},"id":"x"})"), out, unique));
  EXPECT_EQ(out.metadata.size(), 2u);
  EXPECT_EQ(out.id, "x");
}

TEST(JsonSerialize, SortedKeys) {
  auto v = boost::json::parse(R"({"b":{"d":1,"c":2},"a":[{"z":1,"y":2}]})");
  // Sorting applies to objects at each depth, while array elements keep their places.
  EXPECT_EQ(Serialize(v, 0, true), R"({"a":[{"y":2,"z":1}],"b":{"c":2,"d":1}})");
  EXPECT_EQ(Serialize(boost::json::object{}, 2), "{}");
  EXPECT_EQ(Serialize(boost::json::array{}, 2), "[]");
}

TEST(JsonSerialize, NumbersKeepTheirSourceText) {
  std::string text = R"({"a":1.50,"b":[1e3,123456789012345678901234],"c":7,"d":-0.0})";
  auto v = *Parse(text);
  // Holds the doubles only: 7 is read as an integer and needs no source text.
  auto numbers = CollectNumberTexts(text);
  v.as_object()["e"] = 2.5;  // a number that came from elsewhere: written in Go's form
  std::string out;
  Writer(out, 0).Value(v, true, &numbers);
  EXPECT_EQ(out, R"({"a":1.50,"b":[1e3,123456789012345678901234],"c":7,"d":-0.0,"e":2.5})");
  // Without the collected texts the doubles take Go's form: 1.50 becomes 1.5, 1e3 becomes 1000,
  // and -0.0 keeps its sign as -0.
  EXPECT_EQ(Serialize(v, 0, true), R"({"a":1.5,"b":[1000,1.2345678901234567e+23],"c":7,"d":-0,"e":2.5})");
  EXPECT_TRUE(CollectNumberTexts("{\"a\":1.5").empty());
}

}  // namespace
}  // namespace tarnwick::base::json
