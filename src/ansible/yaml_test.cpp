/*
 * Checks the YAML writer at three levels: exact text for layout and scalars, a round trip through
 * PyYAML, and a run of Ansible itself. For the round trip, ParseWithPyYAML reports what a parser
 * sees, including which strings carried the !unsafe tag, and Tagged builds the same shape from the
 * input, so a lost tag or a retyped string shows up as a difference. The tests start python3 and
 * ansible as child processes, so both must be installed, with PyYAML available to python3.
 */
#include "src/ansible/yaml.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "src/ansible/runner.h"
#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/process.h"
#include "tests/support/testsupport.h"

namespace tarnwick::ansible {
namespace {

namespace js = boost::json;
using tarnwick::testing::TempDir;

// Reads YAML with PyYAML (the parser Ansible uses) and prints it as JSON, each !unsafe string as
// {"unsafe": text}, so a test sees exactly what Ansible would get.
js::value ParseWithPyYAML(const std::string& yaml) {
  // The constructor goes on a subclass of SafeLoader, which would otherwise reject the unknown
  // tag. Wrapping the text in an object keeps a tagged string distinct from an untagged one in the
  // JSON output.
  static const char* kScript = R"(import sys, json, yaml
class L(yaml.SafeLoader):
    pass
L.add_constructor('!unsafe', lambda l, n: {'unsafe': l.construct_scalar(n)})
sys.stdout.write(json.dumps(yaml.load(sys.stdin.read(), Loader=L)))
)";
  base::ProcessOptions o;
  o.argv = {"python3", "-c", kScript};
  o.stdin_data = yaml;
  auto r = base::RunProcess(base::Context::Background(), o);
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // here and null returned, leaving the caller to carry on with its own comparison.
  EXPECT_TRUE(r && r->success()) << (r ? r->stderr_text : r.error().text()) << "\n" << yaml;
  if (!r || !r->success()) return nullptr;
  auto v = base::json::Parse(r->stdout_text);
  EXPECT_TRUE(v);
  return v ? *v : js::value(nullptr);
}

// What the document must read back as: every string wrapped as {"unsafe": text}.
js::value Tagged(const js::value& v) {
  if (v.is_string()) return js::object{{"unsafe", v}};
  if (v.is_array()) {
    js::array a;
    for (const auto& x : v.get_array()) a.push_back(Tagged(x));
    return a;
  }
  if (v.is_object()) {
    js::object o;
    // Keys are copied without a wrapper because the writer quotes them but does not tag them.
    for (const auto& m : v.get_object()) o[m.key()] = Tagged(m.value());
    return o;
  }
  return v;
}

TEST(UnsafeYAML, BlockLayout) {
  js::value v = js::parse(R"({"all":{"hosts":{"web01":{"ansible_host":"10.0.0.5","ansible_port":22,
    "flag":true,"none":null,"empty":{},"list":[],"items":["a",{"k":"v","n":[1,2]},[3]]}}}})");
  // The round trip below ignores member order, as Boost.JSON compares objects without regard to
  // it, so this exact text is what pins insertion order and indentation.
  EXPECT_EQ(UnsafeYAML(v),
            "\"all\":\n"
            "  \"hosts\":\n"
            "    \"web01\":\n"
            "      \"ansible_host\": !unsafe \"10.0.0.5\"\n"
            "      \"ansible_port\": 22\n"
            "      \"flag\": true\n"
            "      \"none\": null\n"
            "      \"empty\": {}\n"
            "      \"list\": []\n"
            "      \"items\":\n"
            "        - !unsafe \"a\"\n"
            "        - \"k\": !unsafe \"v\"\n"
            "          \"n\":\n"
            "            - 1\n"
            "            - 2\n"
            "        - - 3\n");
  EXPECT_EQ(ParseWithPyYAML(UnsafeYAML(v)), Tagged(v));
}

TEST(UnsafeYAML, HostileStringsReadBackExactly) {
  // Templates, text that plain YAML would retype, YAML syntax, control characters and multi-byte
  // text. The entry with a NUL is given its length of 8, or the string would end at "nul".
  const std::string hostile[] = {
      "{{ lookup('pipe','id') }}",
      "{% for x in range(3) %}x{% endfor %}",
      "0x10",
      "yes",
      "null",
      "~",
      "",
      "  leading and trailing  ",
      "- not a list",
      "key: value",
      "# not a comment",
      "&anchor *alias !tag %YAML @ `",
      "quote \" backslash \\ single '",
      "line\nbreak\r\ttab",
      std::string("nul\0byte", 8),
      "del\x7f c1\xc2\x85 nel\xc2\x9f",
      "ls\xe2\x80\xa8 ps\xe2\x80\xa9 bom\xef\xbb\xbf nonchar\xef\xbf\xbe\xef\xbf\xbf",
      "caf\xc3\xa9 \xf0\x9f\x94\x92 \xe6\x97\xa5\xe6\x9c\xac",
  };
  js::object doc;
  js::array list;
  for (size_t i = 0; i < std::size(hostile); ++i) {
    doc["v" + std::to_string(i)] = js::string(hostile[i]);
    list.push_back(js::string(hostile[i]));
  }
  // The strings also as keys and inside a list.
  doc[hostile[0]] = "as key";
  doc["list"] = list;
  js::value v = doc;
  EXPECT_EQ(ParseWithPyYAML(UnsafeYAML(v)), Tagged(v));
}

TEST(UnsafeYAML, InvalidUTF8BecomesReplacementCharacter) {
  // The literal is split before "b" because b is a hex digit and would be read as part of the \xfe
  // escape.
  js::value v = js::object{{"bad", js::string("a\xff\xfe"
                                              "b")}};
  // Each of the two invalid bytes yields its own U+FFFD, so the expected text has two of them.
  EXPECT_EQ(ParseWithPyYAML(UnsafeYAML(v)),
            Tagged(js::object{{"bad", js::string("a\xef\xbf\xbd\xef\xbf\xbd"
                                                 "b")}}));
}

TEST(UnsafeYAML, Scalars) {
  EXPECT_EQ(UnsafeYAML(js::value("x")), "!unsafe \"x\"\n");
  EXPECT_EQ(UnsafeYAML(js::value(-5)), "-5\n");
  EXPECT_EQ(UnsafeYAML(js::object{}), "{}\n");
  EXPECT_EQ(UnsafeYAML(js::array{}), "[]\n");
  // A top-level list starts at indent 0, so its dashes have no leading spaces.
  EXPECT_EQ(UnsafeYAML(js::array{1, "a"}), "- 1\n- !unsafe \"a\"\n");
}

// Real Ansible reads an extra-variables file written this way as plain data: a template in a
// value is never rendered, so the command in it never runs, and a number-like text stays text.
TEST(UnsafeYAML, AnsibleNeverRendersTheValues) {
  TempDir tmp;
  // The pipe lookup would create this file if Ansible rendered the payload, so its absence
  // afterwards shows that the command did not run.
  std::string marker = tmp / "marker";
  js::object vars;
  vars["payload"] = "{{ lookup('pipe', 'touch " + marker + "') }}";
  vars["number"] = "0x10";
  std::string file = tmp.Write("vars.yml", UnsafeYAML(vars));

  AnsibleRun run;
  // The trailing comma makes "localhost," an inline host list rather than an inventory path, and
  // "@" loads the variables from the file. The msg argument is itself a template, so Ansible does
  // substitute payload and number; only their contents must stay unrendered.
  run.argv = {"ansible", "localhost",
              "-c",      "local",
              "-i",      "localhost,",
              "-m",      "ansible.builtin.debug",
              "-a",      "msg=\"[{{ payload }}] {{ number | type_debug }} {{ number | length }}\"",
              "-e",      "@" + file};
  run.env = {{"ANSIBLE_NOCOLOR", "1"}};
  auto out = RunAnsible(base::Context::Background(), run, tmp / "ansible");
  ASSERT_TRUE(out) << out.error().text();
  // The run has to succeed before the marker means anything: an Ansible that failed early would
  // not have created it either.
  ASSERT_EQ(out->exit_code, 0) << out->output;
  EXPECT_NE(out->output.find("[{{ lookup('pipe', 'touch " + marker + "') }}]"), std::string::npos)
      << out->output;
  // Text of four characters, not the number 16.
  EXPECT_NE(out->output.find("] AnsibleUnsafeText 4\""), std::string::npos) << out->output;
  EXPECT_FALSE(base::FileExists(marker));
}

}  // namespace
}  // namespace tarnwick::ansible
