// The one harness of the API tests: a server value over a temporary identity store, control
// repository and control service (issuing through the in-process test connector), configuration
// file and secrets directory, with a fake clock and one signed-in caller per role, served
// in-process. `SignInTest` is the same harness with an empty identity store, for the sign-in,
// first-run setup and settings tests that add their own identities.
//
// A family's tests are mostly a table: each row names the caller's role, the request and the
// status and error code expected.
//
//   RunTable({
//       {"read_only", "POST", "/api/admin/things", R"({"name":"x"})", 403, "operator_required"},
//       {"operator", "POST", "/api/admin/things", R"({"nam":"x"})", 400, "invalid_request"},
//       {"operator", "POST", "/api/admin/things", R"({"name":"x"})", 201, ""},
//   });
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/control/engine_issuer.h"
#include "src/control/service.h"
#include "src/engine/engine.h"
#include "src/httpapi/server.h"
#include "src/identity/password.h"
#include "src/identity/store.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/support/testsupport.h"
#include "tests/testca/test_connector.h"
#include "tests/testca/testca.h"

namespace tarnwick::httpapi::testing {

using namespace std::chrono_literals;

// One request of a table and what it must answer. `code` empty: no error code is checked (and
// the answer must not be an error); `role` empty: no credentials.
struct APICase {
  std::string role;
  std::string method;
  std::string target;
  std::string body;
  int status = 200;
  std::string code;
};

inline void PrintTo(const APICase& c, std::ostream* os) {
  *os << (c.role.empty() ? "anonymous" : c.role) << " " << c.method << " " << c.target << " "
      << c.body;
}

// What an identity added by the harness has beside its id and role.
struct NewIdentity {
  std::string organisation = "org-1";
  std::string email = "";      // empty: "<id>@example.com"
  std::string vendor_id = "";  // empty: the harness's vendor for the vendor role
  bool password = false;       // a local password `APIHarness::kPassword`
};

class APIHarness : public ::testing::Test {
 protected:
  static constexpr const char* kOrg = "org-1";
  static constexpr const char* kVendorID = "vendor-1";
  // The local password of identities added with a password.
  static constexpr std::string_view kPassword = "a long enough password";

  static void SetUpTestSuite() {
    if (!ca_) ca_ = testca::TestCA::Create("API Test CA");
  }

  void SetUp() override {
    auto store = identity::Store::OpenStore(dir_ / "identity-state.json");
    ASSERT_TRUE(store) << store.error().text();
    srv_.Store = *store;
    auto repo = repository::jsonfile::Repository::Open(dir_ / "control-state.json");
    ASSERT_TRUE(repo) << repo.error().text();
    repo_ = *repo;

    connector_ = std::make_shared<testca::RevokingTestConnector>("test", ca_);
    engine::Engine e;
    e.Providers = {{"test", connector_}};
    e.Artifacts.Root = dir_ / "artifacts";
    e.PollInterval = 1ms;
    e.MaximumWait = 1min;
    e.Now = clock_;
    auto service = std::make_shared<control::Service>();
    service->Repository = repo_;
    service->Issuer = std::make_shared<control::EngineIssuer>(e);
    service->Now = clock_;
    service_ = service;

    srv_.Now = clock_;
    srv_.Version = "1.11.5-checkpoint31";
    srv_.VendorEnabled = true;
    srv_.Control = service_;
    srv_.ControlRepository = repo_;
    srv_.ArtifactRoot = dir_ / "artifacts";
    srv_.ConfigPath = dir_ / "config.json";
    srv_.SecretsDir = dir_ / "secrets";
    srv_.VendorACLPath = dir_ / "vendor-acl.desired";
    srv_.ProviderHealthPath = dir_ / "provider-health.json";
    srv_.ReportsPath = dir_ / "reports.json";
    srv_.ReportOutputDir = dir_ / "reports";
    srv_.ACMEChallengeFile = dir_ / "acme-http01.json";
    srv_.Providers = {{"test", connector_}};
    ASSERT_TRUE(base::WriteFileInPlace(srv_.ConfigPath, kConfig, 0600));
    Seed();
  }

  // Two organisations, a vendor assigned to the first, and the caller of each role.
  virtual void Seed() {
    ASSERT_TRUE(srv_.Store->Update([&](identity::State& s) -> base::Status {
      s.organisations.push_back({.id = kOrg, .name = "Example Org"});
      s.organisations.push_back({.id = "org-2", .name = "Other Org"});
      s.vendors.push_back({.id = kVendorID, .name = "Vendor One", .enabled = true});
      identity::Assignment a;
      a.id = "assignment-1";
      a.organisation_id = kOrg;
      a.vendor_id = kVendorID;
      a.allowed_cidrs = {"127.0.0.0/8"};
      a.enabled = true;
      s.assignments.push_back(a);
      return {};
    }));
    for (const char* role : {"organisation_admin", "operator", "read_only", "vendor"})
      AddIdentity(std::string(role) + "-1", role);
  }

  // Adds an enabled identity with the API key "<id>.secret-<id>"; the first identity of each
  // role is the caller that `Serve` uses for that role.
  identity::Identity AddIdentity(const std::string& id, const std::string& role,
                                 const NewIdentity& n = {}) {
    identity::Identity who;
    who.id = id;
    who.organisation_id = n.organisation;
    who.email = n.email.empty() ? id + "@example.com" : n.email;
    who.role = role;
    who.enabled = true;
    who.key_id = id;
    who.key_sha256 = identity::HashAPIKey("secret-" + id);
    if (role == "vendor") who.vendor_id = n.vendor_id.empty() ? kVendorID : n.vendor_id;
    if (n.password) {
      auto p = identity::newStoredPassword(kPassword);
      who.password_salt = p.salt;
      who.password_hash = p.hash;
    }
    EXPECT_TRUE(srv_.Store->Update([&](identity::State& s) -> base::Status {
      s.identities.push_back(who);
      return {};
    }));
    return who;
  }

  // Serves one request as the first identity of `role` (no credentials for an empty role), from
  // 127.0.0.1. The handler is built at the first request, so a test may change `srv_` before.
  base::http::Response Serve(const std::string& role, std::string method, std::string target,
                             std::string body = "", std::vector<std::string> header_lines = {}) {
    return Call(role.empty() ? "" : role + "-1", std::move(method), std::move(target),
                std::move(body), "127.0.0.1", std::move(header_lines));
  }

  // Serves one request as the identity `as` (its API key; empty: no credentials) from `ip`, with
  // extra header lines ("Name: value"). A body without a Content-Type line is sent as JSON.
  base::http::Response Call(const std::string& as, std::string method, std::string target,
                            std::string body = "", const std::string& ip = "127.0.0.1",
                            std::vector<std::string> header_lines = {}) {
    if (!handler_) handler_ = srv_.Handler();
    base::http::Headers h;
    if (!as.empty()) h.Add("Authorization", "Bearer " + as + ".secret-" + as);
    for (const auto& line : header_lines) {
      auto colon = line.find(':');
      h.Add(line.substr(0, colon), std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    if (!body.empty() && !h.Has("Content-Type")) h.Add("Content-Type", "application/json");
    base::http::Request req(std::move(method), std::move(target), std::move(h), std::move(body));
    req.SetRemote(ip, 40000);
    base::http::Response resp;
    handler_(req, resp);
    if (!keep_body_pieces_) resp.JoinBodyPieces();  // the tests read the body as one text
    return resp;
  }

  // A password sign-in (with a one-time code when `otp` is given) and extra header lines.
  base::http::Response Login(const std::string& email, const std::string& password,
                             const std::string& otp = "", std::vector<std::string> extra = {}) {
    boost::json::object body{{"email", email}, {"password", password}};
    if (!otp.empty()) body["otp"] = otp;
    extra.push_back("Content-Type: application/json; charset=utf-8");
    return Call("", "POST", "/api/session/login", boost::json::serialize(body), "127.0.0.1",
                std::move(extra));
  }

  // The identity `id` as it is stored now (null when absent); valid until the next call.
  const identity::Identity* Find(std::string_view id) {
    snap_ = srv_.Store->Snapshot();
    for (const auto& who : snap_->identities)
      if (who.id == id) return &who;
    return nullptr;
  }

  // Runs every row and reports each mismatch with its row.
  void RunTable(const std::vector<APICase>& rows) {
    for (const auto& c : rows) {
      SCOPED_TRACE(::testing::PrintToString(c));
      auto r = Serve(c.role, c.method, c.target, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      const std::string code = Member(r, "code");
      if (!c.code.empty())
        EXPECT_EQ(code, c.code) << r.body;
      else
        EXPECT_TRUE(r.status >= 400 || code == "<none>") << r.body;
    }
  }

  // The journal as the control state's files hold it, oldest first.
  boost::json::array Journal() {
    EXPECT_TRUE(repo_->Flush({}));
    auto text = repository::jsonfile::Repository::ReadStateFiles(dir_ / "control-state.json");
    auto v = base::json::Parse(text ? *text : "");
    if (!v || !v->as_object().contains("events") || v->at("events").is_null()) return {};
    return v->at("events").as_array();
  }

  static boost::json::value Body(const base::http::Response& r) {
    auto v = base::json::Parse(r.body);
    return v ? *v : boost::json::value();
  }
  // The "Set-Cookie" line of the named cookie ("<none>" when not set).
  static std::string SetCookie(const base::http::Response& r, std::string_view name) {
    for (auto v : r.headers.Values("Set-Cookie"))
      if (base::HasPrefix(v, std::string(name) + "=")) return std::string(v);
    return "<none>";
  }
  // The value of the named cookie set by the answer.
  static std::string CookieValue(const base::http::Response& r, std::string_view name) {
    std::string c = SetCookie(r, name);
    if (c == "<none>") return c;
    c = c.substr(name.size() + 1);
    return c.substr(0, c.find(';'));
  }
  // The members of an object, written without its braces, with `changes` (written the same way)
  // in place of the members of the same names and the others added at the end: a request body
  // names each member once.
  static std::string WithMembers(std::string_view members, std::string_view changes) {
    auto o = boost::json::parse("{" + std::string(members) + "}").as_object();
    const boost::json::value changed = boost::json::parse("{" + std::string(changes) + "}");
    for (const auto& kv : changed.as_object()) o[kv.key()] = kv.value();
    const std::string text = boost::json::serialize(o);
    return text.substr(1, text.size() - 2);
  }
  // A top-level member of a JSON answer as text ("<none>" when absent).
  static std::string Member(const base::http::Response& r, std::string_view key) {
    auto v = Body(r);
    if (!v.is_object() || !v.as_object().contains(key)) return "<none>";
    const auto& m = v.as_object().at(key);
    return m.is_string() ? std::string(m.as_string()) : boost::json::serialize(m);
  }

  static constexpr const char* kConfig =
      R"({"artifact_root":"/var/lib/tarnwick/artifacts","control_state_path":"/var/lib/tarnwick/control-state.json","vendor_portal":{"state_path":"/var/lib/tarnwick/vendor-state.json"}})";

  static inline std::shared_ptr<testca::TestCA> ca_;
  tarnwick::testing::TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::Time::Now().TruncateToDay().Add(12h));
  std::shared_ptr<repository::jsonfile::Repository> repo_;
  std::shared_ptr<testca::RevokingTestConnector> connector_;
  std::shared_ptr<control::Service> service_;
  Server srv_;
  base::http::Handler handler_;
  // Answers keep their body pieces instead of joining them (for tests of how a body is sent).
  bool keep_body_pieces_ = false;
  std::shared_ptr<const identity::State> snap_;
};

// The harness with an empty identity store, at a fixed time.
class SignInTest : public APIHarness {
 protected:
  void SetUp() override {
    APIHarness::SetUp();
    clock_->Set(base::Time::FromUnix(1760000000));  // 2025-10-09T08:53:20Z
  }
  void Seed() override {}
};

}  // namespace tarnwick::httpapi::testing
