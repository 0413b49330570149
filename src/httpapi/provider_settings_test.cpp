/*
 * Drives the settings endpoints through the harness against a real configuration file and secrets
 * directory. SetConfig lays down a starting configuration, Save posts a body as an administrator,
 * and Config and Files read back what is on disk. Tests of refused saves compare a Files snapshot
 * taken before with one taken after. The process exit of a restart is replaced by a recorder that
 * appends to a list under a mutex, so that saves can be counted without ending the test run.
 */
#include "src/httpapi/provider_settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "src/config/rewrite.h"
#include "src/httpapi/api_harness_test.h"

namespace tarnwick::httpapi::testing {
namespace {

namespace fs = std::filesystem;

// Members that let a save on an otherwise empty configuration pass the start-up check. The text
// has neither outer braces nor a trailing comma: SetConfig adds the braces, and further members
// must bring their own leading comma.
constexpr std::string_view kBase =
    R"("artifact_root":"/var/lib/tarnwick/artifacts",)"
    R"("control_state_path":"/var/lib/tarnwick/control-state.json",)"
    R"("vendor_portal":{"state_path":"/var/lib/tarnwick/vendor-state.json"})";

class ProviderSettingsTest : public APIHarness {
 protected:
  // The base class has to run first, because srv_.SecretsDir is used right after it.
  void SetUp() override {
    APIHarness::SetUp();
    ASSERT_TRUE(base::MakeDirs(srv_.SecretsDir, 0700));
    // Without this hook the restart that follows a successful save would end the test process.
    config::setRestartExitForTesting([this](int status) {
      std::lock_guard lock(mu_);
      exits_.push_back(status);
    });
  }
  void TearDown() override {
    // The recorder from SetUp holds a pointer to this fixture. Replacing it with a function that
    // captures nothing keeps a restart that fires late from touching a destroyed object.
    config::setRestartExitForTesting([](int) {});
  }

  // A configuration of the base members and `extra` (members with a leading comma, or "").
  void SetConfig(std::string_view extra) {
    ASSERT_TRUE(base::WriteFileInPlace(srv_.ConfigPath,
                                       "{" + std::string(kBase) + std::string(extra) + "}", 0600));
  }
  // Reads the file again on each call, so a test that saves several times must call it anew to see
  // the latest state.
  boost::json::object Config() const {
    return base::json::Parse(base::ReadFile(srv_.ConfigPath).value())->as_object();
  }
  std::string Secret(const std::string& name) const { return srv_.secretPath(name); }
  void WriteSecret(const std::string& name, const std::string& value) {
    ASSERT_TRUE(base::WriteFileInPlace(Secret(name), value, 0600));
  }
  // The role organisation_admin passes the administrator check, so the status reflects the body
  // and the configuration alone.
  base::http::Response Save(const std::string& body) {
    return Serve("organisation_admin", "POST", "/api/admin/settings", body);
  }
  // The configuration and every secret file with its bytes.
  std::map<std::string, std::string> Files() const {
    // The configuration goes under the plain key "config" and the secrets under their full paths.
    // Comparing two of these maps therefore reveals a file that was added, removed or changed;
    // directories are not recorded.
    std::map<std::string, std::string> out{{"config", base::ReadFile(srv_.ConfigPath).value()}};
    for (const auto& e : fs::recursive_directory_iterator(srv_.SecretsDir))
      if (e.is_regular_file()) out[e.path().string()] = base::ReadFile(e.path().string()).value();
    return out;
  }

  // Guards exits_, which the restart hook may fill from another thread while the test reads it.
  std::mutex mu_;
  std::vector<int> exits_;
};

// The role is checked before the body is decoded, so the read_only caller gets 403 whatever it
// posts.
TEST_F(ProviderSettingsTest, AdministratorsOnly) {
  RunTable({
      {"operator", "GET", "/api/admin/settings", "", 403, "admin_required"},
      {"read_only", "POST", "/api/admin/settings", "{}", 403, "admin_required"},
      {"vendor", "GET", "/api/admin/settings", "", 403, "admin_required"},
  });
  // The table rows carry only a status and a code, so the message text is checked separately.
  auto r = Serve("operator", "GET", "/api/admin/settings");
  EXPECT_EQ(Member(r, "message"), "super administrator required");
}

// The rows pin the order in which sections are tried. A sectigo section counts only with a
// client_id that is a non-blank string: "  " falls through to digicert and 7 to digicert_acme. In
// acme_providers the last entry is shown, an empty list falls through to godaddy, and a list
// ending in a non-object gives "none" although godaddy is present. A section that is not an
// object, such as "godaddy":"nonsense", is passed over.
TEST_F(ProviderSettingsTest, ReadFollowsThePrecedenceWithoutSecrets) {
  const struct {
    std::string extra;
    std::string provider;
    // What remains after the key filter. "Account_Key_FILE" and "Client_Secret" go because keys
    // are compared in lower case, and container_id stays the number 5 rather than turning into
    // text.
    std::string settings;
  } rows[] = {
      {"", "none", "{}"},
      {R"(,"sectigo":{"client_id":"c","api_base":"https://s","client_secret_file":"/x"},)"
       R"("digicert":{"product_id":"p"})",
       "sectigo", R"({"client_id":"c","api_base":"https://s"})"},
      {R"(,"sectigo":{"client_id":"  "},"digicert":{"product_id":"p","api_key_file":"/k",)"
       R"("container_id":5})",
       "digicert", R"({"product_id":"p","container_id":5})"},
      {R"(,"sectigo":{"client_id":7},"digicert_acme":{"directory_url":"https://d",)"
       R"("eab_kid":"k","eab_hmac_file":"/e"})",
       "digicert_acme", R"({"directory_url":"https://d","eab_kid":"k"})"},
      {R"(,"acme_providers":[{"name":"a"},"x"],"godaddy":{"product_type":"t"})", "none", "{}"},
      {R"(,"acme_providers":[{"name":"a"},{"name":"b","Account_Key_FILE":"/k"}])", "generic_acme",
       R"({"name":"b"})"},
      {R"(,"acme_providers":[],"godaddy":{"product_type":"t","api_secret_file":"/s",)"
       R"("Client_Secret":"x","access_token":"y"})",
       "godaddy", R"({"product_type":"t"})"},
      {R"(,"godaddy":"nonsense","letsencrypt":{"email":"a@b"})", "letsencrypt",
       R"({"email":"a@b"})"},
      {R"(,"sslstore":{"product_code":"p","auth_token_file":"/t"})", "sslstore",
       R"({"product_code":"p"})"},
      {R"(,"generic_providers":[{"name":"g","auth_header":"X-Key","auth_value_file":"/v",)"
       R"("static_fields":{"api_key":"kept"}}])",
       "generic", R"({"name":"g","auth_header":"X-Key","static_fields":{"api_key":"kept"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.extra);
    SetConfig(row.extra);
    auto r = Serve("organisation_admin", "GET", "/api/admin/settings");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Member(r, "provider"), row.provider);
    // Both sides are parsed values, and object equality ignores member order, so a row may list
    // its members in whatever order reads best.
    EXPECT_EQ(Body(r).at("provider_settings"), base::json::Parse(row.settings).value());
  }
}

// Each switch is read on its own: require_mfa holding the text "yes" counts as false, yet enabled
// in the same section is still true. The vendor portal has a section but no enabled member, which
// reads as false.
TEST_F(ProviderSettingsTest, ReadShowsTheSwitches) {
  SetConfig(R"(,"external_requester":["x"],"ldap":{"enabled":true},)"
            R"("oidc":{"enabled":true,"require_mfa":"yes"})");
  auto r = Serve("organisation_admin", "GET", "/api/admin/settings");
  // The whole body is compared as text, which also fixes the member order, the array passed
  // through in external_requester and the final newline.
  EXPECT_EQ(r.body, R"({"provider":"none","provider_settings":{},"external_requester":["x"],)"
                    R"("vendor_enabled":false,"ldap_configured":true,"sso_configured":true,)"
                    R"("mfa_configured":false})"
                    "\n");
  // An empty array is well-formed JSON, but a configuration has to be an object, so it is refused
  // as invalid.
  ASSERT_TRUE(base::WriteFileInPlace(srv_.ConfigPath, "[]", 0600));
  RunTable(
      {{"organisation_admin", "GET", "/api/admin/settings", "", 500, "configuration_invalid"}});
  // With the file gone the read fails before parsing, which has a code of its own.
  ASSERT_EQ(::unlink(srv_.ConfigPath.c_str()), 0);
  RunTable(
      {{"organisation_admin", "GET", "/api/admin/settings", "", 500, "configuration_unavailable"}});
}

// A missing value answers provider_incomplete and an unacceptable one provider_invalid. An email
// that is the number 7 counts as missing, whereas an ftp directory or an empty health_url counts
// as invalid. A settings object that names its own api_key_file gets provider_secret_inline even
// though a credential is sent beside it.
TEST_F(ProviderSettingsTest, RefusalsOfEachBranch) {
  SetConfig("");
  // Everything this branch needs except the client_id and client_secret pair. It ends in a comma,
  // so each row adds one half of the pair and is refused for lacking the other.
  const std::string sectigo =
      R"("provider":"sectigo","external_requester":"r","api_base":"https://s","auth_url":"https://a",)";
  RunTable({
      {"organisation_admin", "POST", "/api/admin/settings", R"({"nope":1})", 400,
       "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/settings", R"({"provider":"acme"})", 400,
       "provider_unsupported"},
      {"organisation_admin", "POST", "/api/admin/settings",
       "{" + sectigo + R"("client_secret":"s"})", 400, "provider_incomplete"},
      {"organisation_admin", "POST", "/api/admin/settings", "{" + sectigo + R"("client_id":"c"})",
       400, "provider_incomplete"},
      {"organisation_admin", "POST", "/api/admin/settings",
       R"({"provider":"sectigo","external_requester":"r","api_base":"http://s",)"
       R"("auth_url":"https://a","client_id":"c","client_secret":"s"})",
       400, "provider_invalid"},
      {"organisation_admin", "POST", "/api/admin/settings",
       R"({"provider":"letsencrypt","provider_settings":{"email":7}})", 400, "provider_incomplete"},
      {"organisation_admin", "POST", "/api/admin/settings",
       R"({"provider":"letsencrypt","provider_settings":{"email":"a@b","directory_url":"ftp://x"}})",
       400, "provider_invalid"},
      {"organisation_admin", "POST", "/api/admin/settings",
       R"({"provider":"digicert_acme","provider_settings":{"email":"a@b","directory_url":"https://d"}})",
       400, "provider_incomplete"},
      {"organisation_admin", "POST", "/api/admin/settings",
       R"({"provider":"generic_acme","provider_settings":{"email":"a@b","directory_url":"https://d","eab_kid":"k"}})",
       400, "provider_incomplete"},
      {"organisation_admin", "POST", "/api/admin/settings",
       R"({"provider":"generic_acme","provider_settings":{"name":"n","email":"a@b","directory_url":"https://d","eab_kid":"k"}})",
       400, "provider_incomplete"},
      {"organisation_admin", "POST", "/api/admin/settings", R"({"provider":"digicert"})", 400,
       "provider_incomplete"},
      {"organisation_admin", "POST", "/api/admin/settings",
       R"({"provider":"digicert","provider_settings":{"api_key_file":"/x"},"credential":"k"})", 400,
       "provider_secret_inline"},
      {"organisation_admin", "POST", "/api/admin/settings",
       R"({"provider":"generic","provider_settings":{"name":"g","health_url":""},"credential":"k"})",
       400, "provider_invalid"},
      {"organisation_admin", "POST", "/api/admin/settings",
       R"({"provider":"digicert","provider_settings":{"product_id":"p"}})", 400,
       "provider_incomplete"},
      {"organisation_admin", "POST", "/api/admin/settings",
       R"({"provider":"godaddy","provider_settings":{"product_type":"p"},"credential":"k"})", 400,
       "provider_incomplete"},
  });
  // The restart hook takes the same lock when it records an exit.
  std::lock_guard lock(mu_);
  EXPECT_TRUE(exits_.empty());
}

// The saves run one after another on the same configuration, so later checks depend on what
// earlier saves left behind; external_requester, for example, is set by the first save, kept by
// the second and cleared by the fifth.
TEST_F(ProviderSettingsTest, EachBranchWritesItsSectionAndSecrets) {
  // The old section holds an extra member, which lets the comparison below tell a replaced section
  // from a merged one.
  SetConfig(R"(,"external_requester":"keep","sectigo":{"client_id":"old","extra":1})");
  // Sectigo replaces its section; the secret goes to its own file, as sent, with a newline.
  auto r = Save(R"({"provider":" SECTIGO ","external_requester":" r ","api_base":"https://s",)"
                R"("auth_url":"HTTPS://a","client_id":" c","client_secret":" s3cret "})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The members come out in alphabetical order, although the handler names saved first.
  EXPECT_EQ(r.body, "{\"restarting\":true,\"saved\":true}\n");
  auto c = Config();
  EXPECT_EQ(c.at("external_requester"), "r");
  // Blanks around client_id and external_requester are trimmed, and the upper-case scheme of
  // auth_url is accepted and stored as typed. The section holds the path of the secret file, not
  // the secret.
  EXPECT_EQ(c.at("sectigo"),
            (boost::json::object{{"api_base", "https://s"},
                                 {"auth_url", "HTTPS://a"},
                                 {"client_id", "c"},
                                 {"client_secret_file", Secret("sectigo-client-secret")}}));
  EXPECT_EQ(base::ReadFile(Secret("sectigo-client-secret")).value(), " s3cret \n");
  struct stat st {};
  ASSERT_EQ(::stat(Secret("sectigo-client-secret").c_str(), &st), 0);
  // The mask leaves only the permission bits. The mode matters beyond privacy: the start-up
  // refuses a secret file that group or others can access, so a wider mode would block the
  // restarted server.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Let's Encrypt keeps external_requester; an empty directory is the production one.
  ASSERT_EQ(Save(R"({"provider":"letsencrypt","provider_settings":{"email":" a@b "}})").status,
            200);
  c = Config();
  EXPECT_EQ(c.at("external_requester"), "r");
  EXPECT_EQ(c.at("letsencrypt").at("directory_url"),
            "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(c.at("letsencrypt").at("email"), "a@b");

  // A custom ACME connector whose name ends in "_": the EAB file keeps the "-", the account key
  // and state directory do not; no kid means no EAB file member.
  ASSERT_EQ(Save(R"({"provider":"generic_acme","provider_settings":{"name":"My CA_",)"
                 R"("email":"a@b","directory_url":"https://d","eab_kid":"kid"},"credential":"h"})")
                .status,
            200);
  // "My CA_" is lower-cased, and its blank and underscore become hyphens, giving "my-ca-". Between
  // "acme-" and "-eab-hmac" that makes "acme-my-ca--eab-hmac" with two hyphens in a row.
  EXPECT_EQ(base::ReadFile(Secret("acme-my-ca--eab-hmac")).value(), "h\n");
  auto entry = Config().at("acme_providers").as_array().back().as_object();
  EXPECT_EQ(entry.at("name"), "My CA_");
  EXPECT_EQ(entry.at("eab_hmac_file").as_string(), Secret("acme-my-ca--eab-hmac"));
  // Here the trailing hyphen of "my-ca-" is dropped before the suffix is added, so there is a
  // single hyphen before "account-key.pem".
  EXPECT_EQ(entry.at("account_key_file").as_string(), Secret("acme-my-ca-account-key.pem"));
  EXPECT_EQ(entry.at("state_dir"), "/var/lib/tarnwick/acme/acme-my-ca");
  // Saved again under the same name, it replaces its entry instead of registering it twice.
  ASSERT_EQ(Save(R"({"provider":"generic_acme","provider_settings":{"name":"My CA_",)"
                 R"("email":"b@b","directory_url":"https://d"}})")
                .status,
            200);
  auto list = Config().at("acme_providers").as_array();
  // The name is the identity of an entry: the second save has the same name and a new email, and
  // the list still holds one element.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("email"), "b@b");
  // The entry is replaced as a whole. The earlier kid is not carried over but becomes an empty
  // string, and the member naming the EAB file disappears with it.
  EXPECT_EQ(list[0].at("eab_kid"), "");
  EXPECT_FALSE(list[0].as_object().contains("eab_hmac_file"));

  // DigiCert without external_requester clears it.
  ASSERT_EQ(Save(R"({"provider":"digicert","provider_settings":{"product_id":"p",)"
                 R"("api_base":"https://d","container_id":5},"credential":"key"})")
                .status,
            200);
  c = Config();
  EXPECT_EQ(c.at("external_requester"), "");
  // container_id stays a number, and the credential that was sent appears only as the path of the
  // file it was written to.
  EXPECT_EQ(c.at("digicert"),
            (boost::json::object{{"product_id", "p"},
                                 {"api_base", "https://d"},
                                 {"container_id", 5},
                                 {"api_key_file", Secret("digicert-credential")}}));

  // Provider "none" with vendor_enabled only switches the vendor portal, keeping its members.
  ASSERT_EQ(Save(R"({"provider":"none","vendor_enabled":true})").status, 200);
  c = Config();
  // The comparison covers the whole object: state_path has to survive, since the start-up requires
  // it, and enabled is the one member added.
  EXPECT_EQ(c.at("vendor_portal"),
            (boost::json::object{{"state_path", "/var/lib/tarnwick/vendor-state.json"},
                                 {"enabled", true}}));
  // Restarts are recorded some time after the replies, so this polls up to 200 times at 50 ms,
  // about 10 seconds. The six are the saves above: sectigo, letsencrypt, generic_acme twice,
  // digicert and none.
  for (int i = 0; i < 200; ++i) {
    {
      // The inner block releases the lock before the sleep; held across it, the lock would keep
      // the hook from recording.
      std::lock_guard lock(mu_);
      if (exits_.size() == 6) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::lock_guard lock(mu_);
  // The loop also ends when its tries run out, so the count is checked once more here.
  EXPECT_EQ(exits_.size(), 6u);
}

// Every check runs before any file is written: a save that the start-up would refuse, or that
// names a credential of white space only, leaves every file byte for byte as it was.
TEST_F(ProviderSettingsTest, RefusedSaveChangesNoFile) {
  // The existing digicert_acme connector is what the duplicate-name row collides with.
  SetConfig(R"(,"digicert_acme":{"directory_url":"https://d","email":"a@b",)"
            R"("account_key_file":"/k","state_dir":"/s","challenge_file":"/c"})");
  // An old credential on disk makes a premature write visible: the first row sends "new" for the
  // same file.
  WriteSecret("digicert-credential", "old\n");
  // One snapshot serves all rows, because each of them must leave the files unchanged for the
  // next.
  const auto before = Files();
  // What the start-up would refuse is refused as every save that restarts refuses it; the
  // branch's own refusals keep their code.
  const std::string startup = "configuration_refused", branch = "provider_invalid";
  const struct {
    std::string body, code, message;
  } rows[] = {
      // The start-up decodes strictly: an undeclared member would stop the restarted server.
      {R"({"provider":"digicert","provider_settings":{"product_id":"p","colour":"red"},)"
       R"("credential":"new"})",
       startup, "the server would not start with these settings: json: unknown field \"colour\""},
      // A connector name that another connector already has.
      {R"({"provider":"generic_acme","provider_settings":{"name":"digicert_acme","email":"a@b",)"
       R"("directory_url":"https://d","eab_kid":"k"},"credential":"hmac"})",
       startup,
       "the server would not start with these settings: duplicate CA provider \"digicert_acme\""},
      // A constructor's refusal, naming the connector.
      {R"({"provider":"generic","provider_settings":{"name":"g","request_url":"https://r"},)"
       R"("credential":"v"})",
       startup,
       "the server would not start with these settings: generic_providers \"g\": generic REST "
       "provider name, URLs and response fields are required"},
      // Connector names that no certificate could name.
      {R"({"provider":"generic_acme","provider_settings":{"name":"../../etc","email":"a@b",)"
       R"("directory_url":"https://d"}})",
       branch,
       R"(Custom ACME provider name may hold only letters, digits, blanks, ".", "_" and "-")"},
      {R"({"provider":"generic","provider_settings":{"name":"g\u0000","request_url":"https://r"},)"
       R"("credential":"v"})",
       branch, "generic provider name must not contain control characters"},
      // Credentials of white space only, also one that the start-up never reads.
      {R"({"provider":"digicert","provider_settings":{"product_id":"p","api_base":"https://d",)"
       R"("container_id":5},"credential":"k","secondary_credential":"   "})",
       branch, "a credential cannot be only white space"},
      {R"({"provider":"digicert","provider_settings":{"product_id":"p"},"credential":" \n\t"})",
       branch, "a credential cannot be only white space"},
      {R"({"provider":"sectigo","external_requester":"r","api_base":"https://s",)"
       R"("auth_url":"https://a","client_id":"c","client_secret":"  "})",
       branch, "a credential cannot be only white space"},
  };
  // The message is compared in full as well as the code, because it is what tells the
  // administrator which member or connector to correct.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = Save(row.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Member(r, "code"), row.code) << r.body;
    EXPECT_EQ(Member(r, "message"), row.message) << r.body;
    EXPECT_EQ(Files(), before);
  }
}

// Every save that ends in a restart runs the start-up's checks first: on a configuration that
// the restarted server would refuse, each save answers 400 naming the file or member at fault,
// writes no file (neither the configuration nor the secret it carries) and does not restart.
TEST_F(ProviderSettingsTest, EverySaveThatRestartsRefusesWhatTheStartUpRefuses) {
  // These three files are written with mode 0644 in each round, but they cause a refusal only
  // where the configuration of that round refers to them.
  const std::string open_secret = Secret("sectigo-client-secret");
  const std::string digicert_key = Secret("digicert-credential");
  const std::string smtp_password = Secret("old-smtp-password");
  // config is the complete file text rather than an addition to the base members, because some
  // faults consist in leaving a base member out or changing it. reason is the part of the message
  // after the common prefix.
  struct Problem {
    std::string name, config, reason;
  };
  const std::string base(kBase);
  const std::vector<Problem> problems = {
      {"a secret file made 0644",
       "{" + base + R"(,"sectigo":{"api_base":"https://s","auth_url":"https://a",)" +
           R"("client_id":"c","client_secret_file":")" + open_secret + R"("}})",
       "read Sectigo client secret: " + open_secret +
           ": secret file must not be accessible by group or other users"},
      {"a connector's key file made 0644",
       "{" + base + R"(,"digicert":{"product_id":"p","api_key_file":")" + digicert_key + R"("}})",
       "digicert.api_key_file: " + digicert_key +
           ": secret file must not be accessible by group or other users"},
      // Refusals that named nothing: a connector without its key file, and a constructor's
      // refusal of an entry of a list of connectors.
      {"a connector without its key file", "{" + base + R"(,"digicert":{"product_id":"p"}})",
       "digicert.api_key_file: no secret file is named"},
      {"an ACME entry with a plain HTTP directory",
       "{" + base + R"(,"acme_providers":[{"name":"lab","directory_url":"http://ca.test/dir",)" +
           R"("email":"a@b","account_key_file":"/k","state_dir":"/s","challenge_file":"/c"}]})",
       "acme_providers \"lab\": ACME directory URL must use HTTPS"},
      {"a required member missing",
       R"({"artifact_root":"/a","vendor_portal":{"state_path":"/var/lib/tarnwick/v.json"}})",
       "incomplete configuration: control_state_path must be set"},
      {"a relative state path",
       R"({"artifact_root":"/a","control_state_path":"/c","vendor_portal":{"state_path":"v.json"}})",
       "vendor_portal.state_path: vendor state path must be absolute"},
      {"a member the start-up does not know", "{" + base + R"(,"colour":"red"})",
       R"(json: unknown field "colour")"},
      {"a mail secret made 0644",
       "{" + base + R"(,"notifications":{"enabled":true,"state_path":"/n.json",)" +
           R"("recipients":["ops@example.org"],"smtp":{"host":"mail","port":25,)" +
           R"("security":"none","from":"t@example.org","username":"u","password_file":")" +
           smtp_password + R"("}}})",
       "notifications: " + smtp_password +
           ": secret file must not be accessible by group or other users"},
  };
  // Inside this test the local type hides the fixture's method of the same name, so requests go
  // through Serve with the path of each endpoint.
  struct Save {
    std::string name, path, body, code;
    // Set for the save that writes the notifications section anew, and with it removes a fault
    // that lies in the old section.
    bool replaces_notifications;
  };
  // The faults lie in the existing configuration and not in these bodies. Two of the bodies carry
  // new passwords, so the file comparison would also show a secret written before the check.
  const std::vector<Save> saves = {
      {"connector switch", "/api/admin/connectors/enabled", R"({"name":"test","enabled":false})",
       "configuration_refused", false},
      {"provider settings", "/api/admin/settings", R"({"provider":"none","vendor_enabled":true})",
       "configuration_refused", false},
      {"identity settings", "/api/admin/identity-settings",
       R"({"ldap":{"bind_password":"new bind password"},"oidc":{"client_secret":"new"}})",
       "configuration_refused", false},
      {"notification settings", "/api/admin/notifications",
       R"({"enabled":false,"password":"new smtp password"})", "configuration_refused", true},
  };
  for (const auto& problem : problems) {
    for (const auto& save : saves) {
      // The notification settings save replaces the section that names the unreadable mail secret,
      // so the resulting configuration no longer has this fault and the expected refusal would not
      // come.
      if (save.replaces_notifications && problem.name == "a mail secret made 0644") continue;
      SCOPED_TRACE(save.name + " with " + problem.name);
      // Written afresh in each round, so that no round depends on what the one before it left.
      ASSERT_TRUE(base::WriteFileInPlace(srv_.ConfigPath, problem.config, 0600));
      for (const auto& f : {open_secret, digicert_key, smtp_password}) {
        ASSERT_TRUE(base::WriteFileInPlace(f, "secret\n", 0644));
        // A mode given when a file is created is cut by the umask: under 0077, 0644 would come out
        // as 0600 and the fault would vanish. chmod sets the bits exactly.
        ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
      }
      // Taken after the faults are in place, so a difference can only come from the save.
      const auto before = Files();
      auto r = Serve("organisation_admin", "POST", save.path, save.body);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(Member(r, "code"), save.code) << r.body;
      EXPECT_EQ(Member(r, "message"),
                "the server would not start with these settings: " + problem.reason);
      EXPECT_EQ(Files(), before);
    }
  }
  // A restart is scheduled rather than immediate; the pause gives one that was wrongly scheduled
  // time to reach the recorder before the list is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(exits_.empty());
}

// The start-up check reads the secrets of the save from memory: a first save with a new
// credential passes although its file does not exist yet.
TEST_F(ProviderSettingsTest, StartupCheckUsesTheNewSecrets) {
  SetConfig("");
  auto r =
      Save(R"({"provider":"godaddy","provider_settings":{"product_type":"DV_SSL",)"
           R"("api_base":"https://api.godaddy.example","contact":{"email":"ops@example.org"}},)"
           R"("credential":"key",)"
           R"("secondary_credential":"secret"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Each credential goes to its own file with a newline added, so "key" is stored as "key\n".
  EXPECT_EQ(base::ReadFile(Secret("godaddy-credential")).value(), "key\n");
  EXPECT_EQ(base::ReadFile(Secret("godaddy-secondary-credential")).value(), "secret\n");
  // A stored secret that the start-up cannot read is caught too.
  ASSERT_EQ(::chmod(Secret("godaddy-credential").c_str(), 0644), 0);
  // The same settings without credentials: nothing new is held in memory for the check, so it has
  // to read the stored file and meets the wrong mode.
  r = Save(R"({"provider":"godaddy","provider_settings":{"product_type":"DV_SSL",)"
           R"("api_base":"https://api.godaddy.example","contact":{"email":"ops@example.org"}}})");
  EXPECT_EQ(r.status, 400);
  // Only part of the message is looked for, since the full text also names the file.
  EXPECT_NE(Member(r, "message").find("secret file must not be accessible"), std::string::npos)
      << r.body;
}

// When the configuration cannot be written, the secrets that the save wrote get their earlier
// content back (and new ones are removed).
TEST_F(ProviderSettingsTest, FailedWriteRestoresTheSecrets) {
  SetConfig("");
  // One of the two credentials exists beforehand and the other does not, so the test covers both
  // putting back old content and removing a new file.
  WriteSecret("godaddy-credential", "old-key\n");
  // A directory cannot be opened for writing as a file, so occupying this path makes the
  // configuration write fail after the settings themselves have passed the checks.
  ASSERT_TRUE(base::MakeDirs(srv_.ConfigPath + ".tmp", 0700));  // the write cannot go through
  const auto before = Files();
  auto r = Save(R"({"provider":"godaddy","provider_settings":{"product_type":"DV_SSL",)"
                R"("api_base":"https://g","contact":{"email":"ops@example.org"}},)"
                R"("credential":"new-key","secondary_credential":"s"})");
  // The request was in order and the server could not store it, hence 500 and not the 400 of a
  // refused save.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Member(r, "code"), "configuration_write_failed");
  // The snapshot holds the old key and no secondary credential, so equality proves the restore and
  // the removal at once.
  EXPECT_EQ(Files(), before);
}

// Each generic REST connector keeps a credential file of its own: saving a second one leaves the
// first one's credential alone, and an existing entry keeps the file it names.
TEST_F(ProviderSettingsTest, GenericConnectorsKeepTheirOwnCredentials) {
  // The legacy entry names a file that does not follow the pattern built from a connector's name,
  // so a save that always derived the path would show up as a changed auth_value_file.
  SetConfig(R"(,"generic_providers":[{"name":"legacy","request_url":"https://l/r",)"
            R"("status_url":"https://l/s","download_url":"https://l/d","request_id_field":"id",)"
            R"("status_field":"st","auth_header":"X-Key","auth_value_file":")" +
            Secret("generic-credential") + R"("}])");
  WriteSecret("generic-credential", "legacy-value\n");
  // The body names an auth_value_file of its own, which must not end up in the configuration; the
  // server alone decides the path. The name and credential are pasted in unescaped, so they must
  // not contain quotes or backslashes.
  auto generic = [](const std::string& name, const std::string& credential) {
    return R"({"provider":"generic","provider_settings":{"name":")" + name +
           R"(","request_url":"https://x/r","status_url":"https://x/s",)"
           R"("download_url":"https://x/d","request_id_field":"id","status_field":"st",)"
           R"("auth_header":"X-Key","auth_value_file":"/etc/shadow"},"credential":")" +
           credential + R"("})";
  };
  ASSERT_EQ(Save(generic("Alpha One", "alpha-value")).status, 200);
  ASSERT_EQ(Save(generic("beta", "beta-value")).status, 200);
  // A new value for the existing entry has to go into the file that the entry already names.
  ASSERT_EQ(Save(generic("legacy", "legacy-new")).status, 200);
  ASSERT_EQ(Save(generic("beta", "")).status, 200);  // the stored credential is kept

  std::map<std::string, std::string> files;
  // Kept in a named variable because the loop below walks a reference into it; a temporary from
  // Config() could be destroyed before the first step of the loop.
  const auto saved = Config();
  for (const auto& e : saved.at("generic_providers").as_array())
    files[std::string(e.at("name").as_string())] = std::string(e.at("auth_value_file").as_string());
  // "Alpha One" is lower-cased and its blank becomes a hyphen, giving
  // "generic-alpha-one-credential". Collecting the entries by name makes the check independent of
  // their order in the list.
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"Alpha One", Secret("generic-alpha-one-credential")},
                       {"beta", Secret("generic-beta-credential")},
                       {"legacy", Secret("generic-credential")}}));
  EXPECT_EQ(base::ReadFile(Secret("generic-alpha-one-credential")).value(), "alpha-value\n");
  // The last save of this connector sent an empty credential, which means keep what is stored
  // rather than write an empty file.
  EXPECT_EQ(base::ReadFile(Secret("generic-beta-credential")).value(), "beta-value\n");
  EXPECT_EQ(base::ReadFile(Secret("generic-credential")).value(), "legacy-new\n");
}

// A connector name becomes part of file and directory names only as letters, digits, "." and
// "-": it can neither leave the secrets directory nor end the path early. A new connector's
// name keeps to the characters a certificate can name (no "/", no control character), so such
// names are refused with nothing written; a name of dots and blanks stays inside.
TEST_F(ProviderSettingsTest, ConnectorNamesStayInsideTheirDirectories) {
  SetConfig("");
  auto body = [](const std::string& name) {
    return boost::json::serialize(boost::json::object{
        {"provider", "generic_acme"},
        {"provider_settings",
         boost::json::object{
             {"name", name}, {"email", "a@b"}, {"directory_url", "https://d"}, {"eab_kid", "k"}}},
        {"credential", "h"}});
  };
  const auto before = Files();
  // The explicit length 3 is needed: built from the literal alone, the string would stop at the
  // zero byte and be just "x", a valid name.
  for (const std::string& name : {std::string("../../x"), std::string("x\0y", 3)}) {
    auto r = Save(body(name));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Member(r, "code"), "provider_invalid");
    // Files were snapshotted before the loop, so each refusal has to leave both the configuration
    // and the secrets directory as they were.
    EXPECT_EQ(Files(), before);
  }
  // Dots are kept and the blank becomes a hyphen, so ".. x" turns into "..-x". With its prefix
  // that is "acme-..-x", an ordinary single path component and not a step to the parent directory.
  auto r = Save(body(".. x"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto entry = Config().at("acme_providers").as_array().back().as_object();
  EXPECT_EQ(entry.at("eab_hmac_file").as_string(), Secret("acme-..-x-eab-hmac"));
  EXPECT_EQ(entry.at("state_dir"), "/var/lib/tarnwick/acme/acme-..-x");
  // Reading the file at the expected path shows that the credential was written there, not merely
  // that the entry names it.
  EXPECT_EQ(base::ReadFile(Secret("acme-..-x-eab-hmac")).value(), "h\n");
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
