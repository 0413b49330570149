/*
 * Tests loading, refusals, secret handling and the lenient section readers. The fixture gives each
 * test its own directory, and most cases build their text with Minimal, save it with Write and
 * pass the path to Load. The pending-secret test calls Parse directly, since its text needs no
 * file. Error texts are mostly compared in full, so a change of wording in the loader or decoder
 * shows up here.
 */
#include "src/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/config/section.h"

namespace tarnwick::config {
namespace {

// Owns a scratch directory for the length of one test; files made with Write need no cleanup of
// their own.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("tw-config-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The default mode 0600 is one that ReadSecret accepts, so only tests of the permission rule
  // pass another.
  std::string Write(const std::string& name, const std::string& data, mode_t mode = 0600) {
    std::string p = dir_ / name;
    EXPECT_TRUE(base::WriteFileInPlace(p, data, mode));
    return p;
  }
  // Holds just the three members Parse insists on. The extra text lands between the last member
  // and the closing brace, so it must start with a comma, as in ,"ldap":5.
  std::string Minimal(const std::string& extra = "") {
    return R"({"artifact_root":"/a","control_state_path":"/c.json","vendor_portal":{"state_path":"/s.json"})" +
           extra + "}";
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, LoadsMinimalAndAppliesAccessorDefaults) {
  auto r = Load(Write("c.json", Minimal()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->config.artifact_root, "/a");
  EXPECT_EQ(r->config.PollInterval(), std::chrono::seconds(15));
  EXPECT_EQ(r->config.MaximumWait(), std::chrono::seconds(900));
  EXPECT_EQ(r->config.SchedulerInterval(), std::chrono::seconds(15));
  EXPECT_EQ(r->config.VendorListen(), "127.0.0.1:8080");
  EXPECT_TRUE(r->sectigo_client_secret.empty());
}

TEST_F(ConfigTest, Accessors) {
  Config c;
  // 1 is the smallest value that passes through unchanged; 0 and -5 both fall back to 15.
  for (auto [in, want] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 15}, {-5, 15}, {1, 1}, {30, 30}}) {
    c.poll_seconds = in;
    EXPECT_EQ(c.PollInterval().count(), want);
  }
  // A listen value without a host is returned as written; the default's host is not added to it.
  c.vendor_portal.listen = ":9000";
  EXPECT_EQ(c.VendorListen(), ":9000");
}

TEST_F(ConfigTest, Refusals) {
  std::string secret640 = Write("s640", "x\n", 0640);
  // The creation mode can be narrowed by the umask: with 0077 a requested 0640 becomes 0600 and
  // the secret would be accepted. The explicit chmod makes the refusal certain.
  ASSERT_EQ(chmod(secret640.c_str(), 0640), 0);
  std::string good = Write("good", "  abc \n");
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"artifact_root":"/a","vendor_portal":{"state_path":"/s"}})", "incomplete configuration"},
      {R"({"artifact_root":"/a","control_state_path":"/c"})", "incomplete configuration"},
      {Minimal(R"(,"bogus":1)"), "json: unknown field \"bogus\""},
      // Plain text: the answer that carries the message escapes it, once.
      {Minimal(R"(,"<b>&":1)"), "json: unknown field \"<b>&\""},
      {R"({"artifact_root":"/a","control_state_path":"/c","vendor_portal":{"state_path":"/s","x":1}})",
       "json: unknown field \"x\""},
      {Minimal(R"(,"acme_providers":[{"name":"a","nope":""}])"), "json: unknown field \"nope\""},
      {Minimal(R"(,"ldap":5)"), "json: cannot unmarshal number into field ldap of type object"},
      {Minimal(R"(,"oidc":"x")"), "json: cannot unmarshal string into field oidc of type object"},
      {Minimal(R"(,"oidc":[])"), "json: cannot unmarshal array into field oidc of type object"},
      {Minimal(R"(,"ldap":false)"), "json: cannot unmarshal bool into field ldap of type object"},
      {Minimal(R"(,"poll_seconds":1.5)"),
       "json: cannot unmarshal number 1.5 into field poll_seconds of type integer"},
      {Minimal(R"(,"poll_seconds":"15")"),
       "json: cannot unmarshal string into field poll_seconds of type integer"},
      {Minimal(R"(,"sectigo":{"api_base":"https://a","auth_url":"https://b"})"),
       "Sectigo adapter is only partially configured"},
      {Minimal(
           R"(,"sectigo":{"api_base":"https://a","auth_url":"https://b","client_id":"c","client_secret_file":")" +
           secret640 + "\"}"),
       "read Sectigo client secret: secret file must not be accessible by group or other users"},
  };
  // The cases share one file name, so each write replaces the text of the case before it.
  for (const auto& c : cases) {
    auto r = Load(Write("c.json", c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
  // Only the failure is checked for a missing file and for broken JSON, not the wording.
  EXPECT_FALSE(Load((dir_ / "missing.json").string()));
  EXPECT_FALSE(Load(Write("c.json", "{not json")));
}

TEST_F(ConfigTest, AcceptsFreeFormAndSecretOnlySectigo) {
  std::string text = Minimal(
      R"(,"ldap":{"anything":{"deep":[1]}},"oidc":{"x":true},"generic_providers":[{"name":"g","static_fields":{"k":{"z":1}}}],"sectigo":{"client_secret_file":"/nowhere"},"vendor_portal":{"state_path":"/s","public_base_url":"whatever"}})");
  // The last vendor_portal wins over the first in the text above only if the decoder keeps the
  // last duplicate; keep the test independent of that by checking what both have in common.
  auto r = Load(Write("c.json", text));
  // Success also shows that the secret file was not opened: /nowhere stands alone in the sectigo
  // section, which therefore counts as unused.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->config.ldap.is_object());
  // The member k is kept although no record declares it; strict decoding stops at the free-form
  // static_fields.
  EXPECT_EQ(r->config.generic_providers.at(0).static_fields.size(), 1u);
  EXPECT_TRUE(r->sectigo_client_secret.empty());
}

TEST_F(ConfigTest, TrailingContentIgnored) {
  // The added text holds an unclosed brace, so the load would fail if anything after the first
  // value were parsed.
  auto r = Load(Write("c.json", Minimal() + " trailing garbage {"));
  EXPECT_TRUE(r) << r.error().text();
}

TEST_F(ConfigTest, SecretRules) {
  std::string good = Write("good", "  s3cret \n");
  std::string blank = Write("blank", " \n\t\n");
  // 0604 covers the bits of other users, where the 0640 file in Refusals covers those of the
  // group.
  std::string open = Write("open", "x", 0604);
  ASSERT_EQ(chmod(open.c_str(), 0604), 0);
  EXPECT_EQ(*ReadSecret(good), "s3cret");
  EXPECT_EQ(ReadSecret(blank).error().text(), "secret file is empty");
  EXPECT_EQ(ReadSecret(open).error().text(),
            "secret file must not be accessible by group or other users");
  // An empty path fails in stat, before any content is read.
  EXPECT_FALSE(ReadSecret(""));
  std::string text = Minimal(
      R"(,"sectigo":{"api_base":"https://a","auth_url":"https://b","client_id":"c","client_secret_file":")" +
      good + "\"}");
  auto r = Load(Write("c.json", text));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->sectigo_client_secret, "s3cret");
}

// A check of a configuration not yet saved reads the pending secrets in place of their files,
// with the same rules on their content.
TEST_F(ConfigTest, PendingSecretsStandInForTheirFiles) {
  // This path is never created, so a secret found under it can only come from the pending map.
  const std::string missing = (dir_ / "not-yet-written").string();
  std::string text = Minimal(
      R"(,"sectigo":{"api_base":"https://a","auth_url":"https://b","client_id":"c","client_secret_file":")" +
      missing + "\"}");
  // Without a pending entry the same text is refused, because stat finds no file.
  EXPECT_FALSE(Parse(text));
  auto r = Parse(text, {{missing, " new-secret\n"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->sectigo_client_secret, "new-secret");
  // The map moves into the result, so later calls of Secret on it still find the pending value.
  EXPECT_EQ(r->Secret(missing).value(), "new-secret");
  // The message does not name the file, as name_secret_files is left at its default of false.
  EXPECT_EQ(Parse(text, {{missing, " \t"}}).error().text(),
            "read Sectigo client secret: secret file is empty");
}

// Sections read leniently from the document: other types count as empty, also inside nested
// records, and undeclared members are ignored.
TEST(Section, LenientReadAndValue) {
  // The text mixes good members with wrong types at both levels: period is a string, api_base and
  // the nested phone are numbers, and extra is undeclared.
  auto v = boost::json::parse(R"({"product_type":"DV","period":"two","api_base":7,"extra":true,)"
                              R"("contact":{"email":"a@b","phone":5}})");
  auto g = SectionFrom<GoDaddy>(v);
  EXPECT_EQ(g.product_type, "DV");
  EXPECT_EQ(g.period, 0);
  EXPECT_EQ(g.api_base, "");
  EXPECT_EQ(g.contact.email, "a@b");
  EXPECT_EQ(g.contact.phone, "");
  // A section that is not an object at all reads as an empty record, as does one missing from the
  // document, checked next.
  EXPECT_EQ(SectionFrom<GoDaddy>(boost::json::value("x")).product_type, "");
  EXPECT_EQ(SectionOf<Sectigo>(boost::json::object{}, "sectigo").client_id, "");
  // The values are given by position, so this line depends on the member order in Sectigo.
  auto back = SectionValue(Sectigo{"https://a", "https://b", "c", "/s"});
  // Comparing parsed JSON objects ignores the order of their members, so only names and values
  // matter here.
  EXPECT_EQ(back, boost::json::parse(R"({"api_base":"https://a","auth_url":"https://b",)"
                                     R"("client_id":"c","client_secret_file":"/s"})"));
}

}  // namespace
}  // namespace tarnwick::config
