/*
 * Sends requests through `APIHarness` as a named role and checks the status, the code and often
 * the message, then looks in the repository, the journal or the state file for what was really
 * kept. The fixture makes certificates through the API itself and can make the disk refuse writes,
 * either by removing the state directory or by filling a small disk. Jobs and schedules do not run
 * by themselves here: a test queues work with a request and then calls a pass of `service_`. Tests
 * that exchange parts of `srv_` after a request also clear `handler_`, so that no handler made
 * earlier answers the next one.
 */
#include "src/httpapi/certificates.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <set>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/control/certificate_list_fixture_test.h"
#include "src/control/policy.h"
#include "src/control/service.h"
#include "src/httpapi/api_harness_test.h"
#include "src/targets/store.h"
#include "tests/support/small_disk.h"

namespace tarnwick::httpapi::testing {
namespace {

// The harness's issuer with a hook that runs inside each issuance, while its job is running.
class HookedIssuer : public control::Issuer {
 public:
  // Shares the issuer it wraps, so a test can put this in front of the service's own issuer and
  // certificates are still issued as before.
  explicit HookedIssuer(std::shared_ptr<control::Issuer> inner) : inner_(std::move(inner)) {}
  base::Result<model::IssueResult> IssueWithProgress(const base::Context& ctx,
                                                     const model::IssueRequest& req,
                                                     const model::ProgressFunc& progress) override {
    // Runs before the inner issuer is called, at a point where the job has started and not yet
    // ended. An empty hook is skipped, so assigning `{}` switches it off.
    if (during) during();
    return inner_->IssueWithProgress(ctx, req, progress);
  }
  std::function<void()> during;

 private:
  std::shared_ptr<control::Issuer> inner_;
};

// `SetProfile` has to come before `Create`, since a certificate name is refused until the
// organisation has a master domain.
class CertificatesTest : public APIHarness {
 protected:
  // Leaves "corp.test" as the one master domain. The assertion ends only this helper: a test goes
  // on after a failure here and then fails at its first certificate.
  void SetProfile() {
    auto r = Serve("organisation_admin", "POST", "/api/admin/organisation-profile",
                   R"({"name":"Example Ltd","country":"GB","master_domains":["corp.test"]})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // `extra` is pasted in behind the provider, so it must begin with a comma, as in
  // `,"tags":["web"]`. A fatal assertion cannot be used in a function that returns a value, hence
  // the EXPECT.
  std::string Create(const std::string& cn, const std::string& extra = "") {
    auto r = Serve("operator", "POST", "/api/admin/certificates",
                   R"({"common_name":")" + cn + R"(","provider":"test")" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return Member(r, "id");
  }
  // Joins the parts unchecked, which lets tests build malformed paths such as an action of
  // "renew/extra".
  std::string Path(const std::string& id, const std::string& action) {
    return "/api/admin/certificates/" + id + "/" + action;
  }

  // A way the disk refuses the writes of a control state kept in `dir`: `refuse` makes it so,
  // and the write's error then ends with `error`.
  struct Refusal {
    // `what` labels the failure trace. The test first opens its state in `dir` and writes what it
    // needs there, and calls `refuse` after that.
    std::string what, dir;
    // Returns whether the disk was really brought into that state, so that a test cannot pass on a
    // disk that still takes writes.
    std::function<bool()> refuse;
    std::string error;
  };
  // The state directory removed, which the system calls "no such file or directory", and, where
  // `disk` could be mounted (a private tmpfs needs root), the disk full.
  std::vector<Refusal> Refusals(tarnwick::testing::SmallDisk& disk) {
    // `remove_all` returns the number of entries it removed; a count of 0 would mean that there
    // was no state directory to take away.
    std::vector<Refusal> ways = {
        {"state directory removed", dir_ / "state",
         [this] { return std::filesystem::remove_all(dir_ / "state") > 0; },
         "no such file or directory"}};
    // Without the small disk this way is left out and the test still runs with the other one. The
    // entry refers to `disk`, so the disk must outlive the returned list.
    if (disk.ok())
      ways.push_back({"disk full", disk.path(),
                      [this, &disk] {
                        // Padding comes first because it writes to the disk itself; once the disk
                        // is full it could no longer grow the journal.
                        return EndJournalOnAPage(disk / "control-state.json.journal") &&
                               disk.Fill();
                      },
                      "no space left on device"});
    return ways;
  }
  // An append that fits in what is left of the journal file's last page is still written on a
  // full disk, so the journal is first padded, through a filler in the metadata of the first
  // certificate, to end on a page.
  bool EndJournalOnAPage(const std::string& journal) {
    // The padding lives in a certificate's metadata, so the state must already hold one. Without
    // it the function reports failure and the caller's assertion stops the test.
    auto certs = repo_->ListCertificates({}, kOrg);
    if (!certs || certs->empty()) return false;
    const std::string id = certs->front().id;
    // Replaces the filler instead of extending it, so the length of a journal line depends on `n`
    // alone. The update goes to the repository directly and needs no request.
    const auto pad = [&](size_t n) {
      return repo_->UpdateCertificate({}, kOrg, id, [n](model::Certificate& c) {
        c.metadata["filler"] = std::string(n, 'f');
        return base::Status{};
      });
    };
    // Two sizes around a trial write with one filler character give the length of a journal line,
    // which is not known beforehand.
    const auto before = std::filesystem::file_size(journal);
    if (!pad(1)) return false;
    const auto after = std::filesystem::file_size(journal);
    const size_t line = after - before - 1;  // the line without its filler
    // With `before` 1000 and `after` 1501, `line` is 500. The next line would end at 2001, so `n`
    // becomes 2095 and the file ends at 1501 + 500 + 2095 = 4096.
    size_t n = (4096 - (after + line) % 4096) % 4096;
    // An `n` of 1 would store the very filler that the trial wrote, and 0 an empty one. Adding a
    // whole page keeps the end on a page boundary: 1 becomes 4097.
    if (n < 2) n += 4096;
    // The size is measured again because the sum holds only if this line differs from the trial
    // line in its filler and in nothing else.
    return pad(n) && std::filesystem::file_size(journal) % 4096 == 0;
  }
  // Serves from a new control state in `dir`.
  void UseStateIn(const std::string& dir) {
    // Creates the directory when it is missing, so one that an earlier round removed would be made
    // anew.
    std::filesystem::create_directories(dir);
    auto opened = repository::jsonfile::Repository::Open(dir + "/control-state.json");
    ASSERT_TRUE(opened) << opened.error().text();
    // The test, the list handlers and the service each hold their own pointer. All three must name
    // the same repository, or a request would change one state and the test would inspect another.
    repo_ = *opened;
    srv_.ControlRepository = repo_;
    service_->Repository = repo_;
    handler_ = nullptr;
  }
};

TEST_F(CertificatesTest, RolesOfTheInventoryRoutes) {
  // The columns are role, method, path, body, status and error code. The vendor rows show the
  // order of the guards: a list fails on "staff_required", a post already on "operator_required".
  // The "bogus" row shows that an unknown member makes a body invalid.
  RunTable({
      {"read_only", "GET", "/api/admin/certificates", "", 200, ""},
      {"read_only", "GET", "/api/admin/jobs", "", 200, ""},
      {"read_only", "GET", "/api/admin/schedules", "", 200, ""},
      {"read_only", "POST", "/api/admin/certificates", "{}", 403, "operator_required"},
      {"read_only", "POST", "/api/admin/schedules", "{}", 403, "operator_required"},
      {"vendor", "GET", "/api/admin/certificates", "", 403, "staff_required"},
      {"vendor", "GET", "/api/admin/jobs", "", 403, "staff_required"},
      {"vendor", "POST", "/api/admin/certificates", "{}", 403, "operator_required"},
      {"operator", "POST", "/api/admin/certificates", R"({"bogus":1})", 400, "invalid_request"},
      {"operator", "POST", "/api/admin/certificates/x/renew", "", 404, "certificate_not_found"},
  });
  // Compared as raw text: the four lists are present as empty arrays even with no certificate
  // stored, and the body ends in a newline.
  EXPECT_EQ(Serve("read_only", "GET", "/api/admin/certificates").body,
            R"({"certificates":[],"groups":[],"tags":[],"metadata_keys":[]})"
            "\n");
  // The repository is still set here. The missing service alone is enough for 503, although
  // listing jobs reads nothing but the repository.
  srv_.Control = nullptr;
  handler_ = nullptr;
  RunTable({{"read_only", "GET", "/api/admin/jobs", "", 503, "control_unavailable"}});
}

TEST_F(CertificatesTest, CreationChecksNamesTargetsAndPolicies) {
  // No master domain yet, or more than one: every name is refused, and the refusal says where
  // the console sets the one domain.
  const std::string cert = R"({"provider":"test","common_name":)";
  // `cert` stops just before the value of the common name, so each use supplies the value, any
  // further members and the closing brace.
  const std::string shop = cert + R"("shop.corp.test"})";
  const std::string where = R"("Organisation domain" on the Organisation page)";
  RunTable({{"operator", "POST", "/api/admin/certificates", shop, 400, "domain_not_approved"}});
  EXPECT_EQ(Member(Serve("operator", "POST", "/api/admin/certificates", shop), "message"),
            "certificate names must belong to the organisation's master domain, and none is set: "
            "an administrator saves one as its " +
                where);
  // The two domains are written to the identity store directly, without passing the profile route.
  // `SetProfile` below then replaces them with a single one.
  ASSERT_TRUE(srv_.Store->Update([](identity::State& s) -> base::Status {
    s.organisations[0].master_domains = {"corp.test", "other.test"};
    return {};
  }));
  EXPECT_EQ(Member(Serve("operator", "POST", "/api/admin/certificates", shop), "message"),
            "certificate names must belong to the organisation's master domain, and it has "
            "several: an administrator saves one as its " +
                where);
  SetProfile();
  // A name outside it is refused naming the domain.
  const std::string outside =
      R"(certificate names must belong to the organisation's master domain "corp.test", its )" +
      where;
  // "badcorp.test" ends in the text "corp.test" without being a name below it, so it catches a
  // comparison of endings that forgets the dot. An empty common name gets the same message as a
  // foreign one.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {cert + R"("shop.other.test"})", outside},
      {cert + R"(""})", outside},
      {cert + R"("shop.corp.test","sans":["shop.corp.test","badcorp.test"]})",
       R"(every SAN must belong to the organisation's master domain "corp.test", its )" + where +
           R"(: "badcorp.test" does not)"},
  };
  for (const auto& [body, message] : refusals) {
    auto r = Serve("operator", "POST", "/api/admin/certificates", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Member(r, "message"), message) << body;
  }
  // "corp.test.evil" is the opposite case, with the domain at the front. The target row is 503
  // because no target store is set in this test. The last row is accepted and shows that the
  // domain itself and names several labels below it are allowed.
  RunTable({
      {"operator", "POST", "/api/admin/certificates", cert + R"("","sans":[]})", 400,
       "domain_not_approved"},
      {"operator", "POST", "/api/admin/certificates",
       cert + R"("shop.corp.test","sans":["corp.test.evil"]})", 400, "domain_not_approved"},
      {"operator", "POST", "/api/admin/certificates",
       cert + R"("shop.corp.test","sans":["badcorp.test"]})", 400, "domain_not_approved"},
      // Text that is no DNS name never reaches the inventory (reports, exports, the console).
      {"operator", "POST", "/api/admin/certificates", cert + R"("=cmd|'/c calc'!A1.corp.test"})",
       400, "certificate_invalid"},
      {"operator", "POST", "/api/admin/certificates",
       cert + R"("shop.corp.test","sans":["<img src=x onerror=alert(1)>.corp.test"]})", 400,
       "certificate_invalid"},
      {"operator", "POST", "/api/admin/certificates", cert + R"("shop.corp.test","target":"  "})",
       400, "certificate_invalid"},
      {"operator", "POST", "/api/admin/certificates",
       cert + R"("shop.corp.test","target":"web-1"})", 503, "targets_unavailable"},
      {"operator", "POST", "/api/admin/certificates",
       cert + R"("shop.corp.test","sans":["corp.test","api.shop.corp.test"]})", 201, ""},
  });
  auto blank = Serve("operator", "POST", "/api/admin/certificates",
                     cert + R"("x.corp.test","target":"  ","platform":"linux"})");
  EXPECT_EQ(Member(blank, "message"), "platform must be linux, windows or auto");

  // The accepted row above stored the single certificate that this list can hold, so index 0 is
  // that one.
  auto listed = Body(Serve("read_only", "GET", "/api/admin/certificates"));
  const auto& stored = listed.at("certificates").at(0).as_object();
  // The request named neither an organisation nor a country. Both were filled in from the saved
  // profile.
  EXPECT_EQ(stored.at("subject_organisation"), "Example Ltd");
  EXPECT_EQ(stored.at("subject_country"), "GB");
  EXPECT_EQ(stored.at("status"), "pending");
  EXPECT_EQ(stored.at("revocation_supported"), true);  // the test connector revokes
  EXPECT_EQ(stored.at("deployment_owner"), "internal_staff");

  // The policy exists from here on, so a request without a target, in the same form as ones
  // accepted before, is now a conflict. The message leads with the policy's name, which tells the
  // caller whose rule it was.
  auto policy = Serve("organisation_admin", "POST", "/api/admin/policies",
                      R"({"name":"Managed","require_deployment_target":true})");
  ASSERT_EQ(policy.status, 201) << policy.body;
  auto refused = Serve("operator", "POST", "/api/admin/certificates", cert + R"("y.corp.test"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Member(refused, "message"),
            "policy violation: Managed: a managed deployment target is required");
}

// Every stored name refuses control characters and more than 200 characters; a certificate's
// connector name keeps to the characters of a connector name.
TEST_F(CertificatesTest, StoredNamesRefuseControlCharactersAndLength) {
  SetProfile();
  // One character more than the bound; `fits` below has exactly 200 and is accepted.
  const std::string long_name(201, 'n');
  const std::string cert = R"({"common_name":"shop.corp.test","provider":)";
  // Ends in a comma, and each use adds the name and the provider, one of them bad.
  const std::string vendor =
      R"({"email":"ops@vendor.test","allowed_cidrs":["127.0.0.1"],"allowed_domains":["corp.test"],)";
  // Builds a row whose path and code are still empty; the loop fills them in before adding it.
  auto admin = [](std::string body) {
    return APICase{"organisation_admin", "POST", "", body, 400, ""};
  };
  std::vector<APICase> rows;
  for (const char* bad :
       {R"("a\u0000b")", R"("../../../../etc/passwd")", R"("<b>")", R"("te\u0085st")"}) {
    rows.push_back({"operator", "POST", "/api/admin/certificates", cert + bad + "}", 400,
                    "certificate_invalid"});
    APICase v = admin(vendor + R"("name":"Vendor","provider":)" + bad + "}");
    v.target = "/api/admin/vendors";
    v.code = "vendor_invalid";
    rows.push_back(v);
    APICase p = admin(R"({"name":"P","allowed_providers":[)" + std::string(bad) + "]}");
    p.target = "/api/admin/policies";
    p.code = "policy_invalid";
    rows.push_back(p);
  }
  // Answered "certificate_invalid" and not "invalid_request", so a body of this size is still
  // decoded and it is the name that is refused.
  rows.push_back({"operator", "POST", "/api/admin/certificates",
                  cert + "\"" + std::string(50000, 'a') + "\"}", 400, "certificate_invalid"});
  // These texts have no quotes of their own, because they are pasted between quotes in each body.
  // Every one is tried as the name of a policy, a report, a vendor, an organisation and an
  // administrator.
  for (const std::string& bad : {std::string(R"(a\u0000b)"), std::string(R"(a\r\nBcc: x)"),
                                 std::string(R"(tab\there)"), long_name}) {
    rows.push_back({"organisation_admin", "POST", "/api/admin/policies",
                    R"({"name":")" + bad + R"("})", 400, "policy_invalid"});
    rows.push_back({"organisation_admin", "POST", "/api/admin/reports",
                    R"({"name":")" + bad + R"(","type":"inventory"})", 400, "report_invalid"});
    rows.push_back({"organisation_admin", "POST", "/api/admin/vendors",
                    vendor + R"("name":")" + bad + R"(","provider":"test"})", 400,
                    "vendor_invalid"});
    rows.push_back({"organisation_admin", "POST", "/api/admin/organisation-profile",
                    R"({"name":")" + bad + R"(","country":"GB","master_domains":["corp.test"]})",
                    400, "profile_invalid"});
    rows.push_back(
        {"organisation_admin", "POST", "/api/admin/administrators",
         R"({"name":")" + bad + R"(","email":"new@corp.test","password":"long enough password"})",
         400, "invalid_administrator"});
  }
  // Names at the bound, and connector names of their characters, are stored.
  const std::string fits(200, 'n');
  // Has letters, digits, a blank, a dot, an underscore and a hyphen in one name, which covers each
  // kind of character that the refusal message lists.
  rows.push_back({"operator", "POST", "/api/admin/certificates",
                  cert + R"("Lets_Encrypt-2.v1 CA"})", 201, ""});
  rows.push_back({"organisation_admin", "POST", "/api/admin/policies",
                  R"({"name":")" + fits + R"(","allowed_providers":["test"]})", 201, ""});
  rows.push_back({"organisation_admin", "POST", "/api/admin/reports",
                  R"({"name":")" + fits + R"(","type":"inventory"})", 201, ""});
  rows.push_back({"organisation_admin", "POST", "/api/admin/organisation-profile",
                  R"({"name":")" + fits + R"(","country":"GB","master_domains":["corp.test"]})",
                  200, ""});
  RunTable(rows);

  // The table compares codes only. The next requests pin down the messages, which tell a control
  // character, a forbidden character and an excessive length apart.
  auto r = Serve("operator", "POST", "/api/admin/certificates", cert + R"("a\u0000b"})");
  EXPECT_EQ(Member(r, "message"), "provider must not contain control characters");
  r = Serve("operator", "POST", "/api/admin/certificates", cert + R"("../etc"})");
  EXPECT_EQ(Member(r, "message"),
            R"(provider may hold only letters, digits, blanks, ".", "_" and "-")");
  r = Serve("organisation_admin", "POST", "/api/admin/policies",
            R"({"name":")" + long_name + R"("})");
  EXPECT_EQ(Member(r, "message"), "policy name must be at most 200 characters");

  // Classifications are stored texts too: the groups, tags and metadata of a new certificate,
  // of the classification action and of an estate policy's selectors hold no control character.
  auto created = Serve("operator", "POST", "/api/admin/certificates",
                       R"({"common_name":"www.corp.test","provider":"test"})");
  // The classification action needs a certificate that exists; otherwise the rows below could fail
  // on the lookup and prove nothing about the texts.
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Member(created, "id");
  std::vector<APICase> classified;
  for (const std::string& bad : {std::string(R"(a\u0000b)"), std::string(R"(a\r\nBcc: x)"),
                                 std::string(R"(t1\r.\rMAIL FROM:<x@evil.test>)"),
                                 std::string(R"(tab\there)"), std::string(R"(te\u0085st)")}) {
    // `member` is the form in a certificate or a classification, `selector` the form in a policy.
    // Metadata is tried twice, with the bad text as the key and as the value.
    const struct {
      std::string member, selector;
    } parts[] = {
        {R"("groups":[")" + bad + R"("])", R"("match_groups":[")" + bad + R"("])"},
        {R"("tags":[")" + bad + R"("])", R"("match_tags":[")" + bad + R"("])"},
        {R"("metadata":{")" + bad + R"(":"v"})", R"("match_metadata":{")" + bad + R"(":"v"})"},
        {R"("metadata":{"k":")" + bad + R"("})", R"("match_metadata":{"k":")" + bad + R"("})"},
    };
    // Five texts in four places on three routes make 60 rows.
    for (const auto& p : parts) {
      classified.push_back({"operator", "POST", "/api/admin/certificates",
                            R"({"common_name":"api.corp.test","provider":"test",)" + p.member + "}",
                            400, "certificate_invalid"});
      classified.push_back({"operator", "POST", "/api/admin/certificates/" + id + "/classification",
                            "{" + p.member + "}", 400, "classification_invalid"});
      classified.push_back({"organisation_admin", "POST", "/api/admin/policies",
                            R"({"name":"P",)" + p.selector + "}", 400, "policy_invalid"});
    }
  }
  RunTable(classified);
  // None of the refused classifications left a group behind on the certificate.
  EXPECT_TRUE(repo_->GetCertificate({}, kOrg, id)->groups.empty());
  // One good value does not save the list: the whole request is refused, and the message names the
  // member but does not repeat the text.
  r = Serve("operator", "POST", "/api/admin/certificates/" + id + "/classification",
            R"({"tags":["ok","t1\r.\rMAIL FROM:<x@evil.test>"]})");
  EXPECT_EQ(Member(r, "message"), "tags values must not contain control characters");
}

TEST_F(CertificatesTest, ListFacetsAndDisplayDefaults) {
  SetProfile();
  // The tags of the two certificates differ only in case. The list offers both, so these values
  // are not folded across certificates.
  Create("a.corp.test", R"(,"tags":["Web"],"metadata":{"team":"x"})");
  Create("b.corp.test", R"(,"tags":["web"],"groups":["g1"])");
  // A stored certificate without owner but with a target is shown with "tarnwick" and judged so.
  auto certs = *repo_->ListCertificates({}, kOrg);
  // Writes the record through the repository, past the checks of the API, to get a combination
  // that a request would not produce. No connector is configured under "elsewhere".
  ASSERT_TRUE(repo_->UpdateCertificate({}, kOrg, certs[0].id, [](model::Certificate& c) {
    c.deployment_owner.clear();
    c.target = "web-1";
    c.provider = "elsewhere";
    c.revocation_supported = true;
    return base::Status{};
  }));
  auto r = Body(Serve("read_only", "GET", "/api/admin/certificates"));
  EXPECT_EQ(boost::json::serialize(r.at("tags")), R"(["Web","web"])");
  EXPECT_EQ(boost::json::serialize(r.at("groups")), R"(["g1"])");
  EXPECT_EQ(boost::json::serialize(r.at("metadata_keys")), R"(["team"])");
  const auto& first = r.at("certificates").at(0).as_object();
  EXPECT_EQ(first.at("deployment_owner"), "tarnwick");
  EXPECT_EQ(first.at("revocation_supported"), true);  // unknown provider: the stored value
  // The owner shown in the list is worked out for the answer. It is not written back, so the
  // stored field is still empty after listing.
  EXPECT_TRUE(repo_->GetCertificate({}, kOrg, certs[0].id)->deployment_owner.empty());
}

// Gives the expected text for the list tests: built from the repository as it is now, without the
// rows that the server keeps. An empty optional stands for a provider with no connector, matching
// the first value of `askConnector`.
std::string ListAnswerFromCopies(const Server& s, model::Repository& repo, const std::string& org) {
  return control::testing::FreshList(repo, org, [&](const std::string& provider) {
    std::optional<bool> r;
    if (auto it = s.Providers.find(provider); it != s.Providers.end())
      r = ca::OffersRevocation(it->second.get());
    return r;
  });
}

using control::testing::WebCertificate;
using control::testing::WebPolicy;

// Whatever changes between two lists (a certificate of either organisation, an estate policy, a
// connector, a change the disk refused and undid), each organisation's answer is byte for byte
// the one made afresh: a kept answer or row is never sent once what it was made from changed.
TEST_F(CertificatesTest, TheListAnswersAsIfMadeAfreshAfterEveryChange) {
  // Fills a complete record and applies `edit` last, so a caller can override any field, the owner
  // included. The accented name puts text outside ASCII into the comparison of bytes.
  auto put = [&](const std::string& id, const std::string& cn,
                 const std::function<void(model::Certificate&)>& edit) {
    model::Certificate c;
    c.id = id;
    c.owner_id = kOrg;
    c.common_name = cn;
    c.sans = {cn, "\u00e9t\u00e9.corp.test"};
    c.provider = "test";
    c.renewal_before_days = 30;
    c.renewal_mode = "automatic";
    c.status = "active";
    // Seconds and nanoseconds, so the time has a fraction of 5 microseconds that the answer must
    // also render alike.
    c.created_at = c.updated_at = base::Time::FromUnix(1700000000, 5000);
    edit(c);
    ASSERT_TRUE(repo_->CreateCertificate({}, c));
  };
  // Returns the result instead of asserting it, because later steps expect the same kind of update
  // to be refused.
  auto update = [&](const std::string& org, const std::string& id,
                    const std::function<void(model::Certificate&)>& edit) {
    return repo_->UpdateCertificate({}, org, id, [&](model::Certificate& c) {
      edit(c);
      return base::Status{};
    });
  };
  // The angle brackets and the ampersand are characters that some JSON writers escape, so a kept
  // text and a fresh one must treat them alike.
  put("cert-a", "a.corp.test", [](auto& c) {
    c.groups = {"web", "<edge>"};
    c.tags = {"pci"};
    c.metadata = {{"env", "prod"}, {"team", "a&b"}};
    c.target = "web-1";
  });
  // Its provider has no connector at the start, so the stored revocation flag is shown until a
  // later step configures one.
  put("cert-b", "b.corp.test", [](auto& c) {
    c.provider = "elsewhere";
    c.revocation_supported = true;
    c.deployment_owner = "external_vendor";
    c.renewal_mode = "approval";
    c.groups = {"web"};
  });
  put("cert-c", "c.corp.test", [](auto& c) { c.tags = {"pci", "Web"}; });
  put("cert-x", "other.corp.test", [](auto& c) {
    c.owner_id = "org-2";
    c.groups = {"web"};
  });
  // A reader of the second organisation. Without it, only one side of a change could be listed.
  AddIdentity("read-only-2", "read_only", {.organisation = "org-2"});

  // Both organisations' lists, each against the answer made afresh.
  auto check = [&](const std::string& after) {
    const std::vector<std::pair<std::string, std::string>> callers = {{"read_only-1", kOrg},
                                                                      {"read-only-2", "org-2"}};
    // Both lists are read after each step, including the one that the step did not touch: a change
    // in one organisation must neither show up in the other's answer nor spoil it.
    for (const auto& [as, org] : callers) {
      auto r = Call(as, "GET", "/api/admin/certificates");
      ASSERT_EQ(r.status, 200) << after;
      EXPECT_EQ(r.body, ListAnswerFromCopies(srv_, *repo_, org)) << org << " after " << after;
    }
  };
  // Kept outside the steps because two of them switch this same object off and on and save it
  // again.
  model::EstatePolicy p = WebPolicy("Web rules");
  p.require_automatic_renewal = true;
  model::EstatePolicy other = p;
  other.id = "policy-2";
  other.owner_id = "org-2";
  other.allowed_providers = {"elsewhere"};

  // The rows from "on the small disk" on need a disk that can be filled.
  tarnwick::testing::SmallDisk disk;
  struct Change {
    std::string what;
    std::function<void()> run;
    // Marks steps that need a disk able to refuse writes. They come last, so skipping them leaves
    // the earlier steps unaffected.
    bool on_small_disk = false;
  };
  // The steps run in order on one state and build on each other. "Nothing" appears twice because
  // the first list may have to be made, while the second can be answered from what was kept.
  const std::vector<Change> changes = {
      {"nothing", [] {}},
      {"nothing, listed again", [] {}},
      {"a policy created", [&] { ASSERT_TRUE(repo_->CreatePolicy({}, p)); }},
      {"a certificate changed",
       [&] { ASSERT_TRUE(update(kOrg, "cert-c", [](auto& c) { c.groups = {"web"}; })); }},
      {"a policy changed",
       [&] {
         ASSERT_TRUE(repo_->UpdatePolicy({}, kOrg, "policy-1", [](model::EstatePolicy& x) {
           x.min_renewal_before_days = 45;
           return base::Status{};
         }));
       }},
      {"a policy switched off",
       [&] {
         // Saves `p` whole, so the 45 days that the step before wrote only to the stored policy
         // are replaced along with the switch.
         p.enabled = false;
         ASSERT_TRUE(repo_->SavePolicy({}, p));
       }},
      {"a policy switched on",
       [&] {
         p.enabled = true;
         ASSERT_TRUE(repo_->SavePolicy({}, p));
       }},
      {"the other organisation's policy created",
       [&] { ASSERT_TRUE(repo_->CreatePolicy({}, other)); }},
      {"a certificate created between two others",
       [&] { put("cert-d", "bb.corp.test", [](auto& c) {
               c.groups = {"web", "db"};
             }); }},
      {"a certificate renamed to the end",
       [&] {
         // Its new name moves the certificate from the front of the list to the end, so the order
         // has to change as well as the row.
         ASSERT_TRUE(update(kOrg, "cert-a", [](auto& c) { c.common_name = "zz.corp.test"; }));
       }},
      {"the other organisation's certificate changed",
       [&] { ASSERT_TRUE(update("org-2", "cert-x", [](auto& c) { c.tags = {"moved"}; })); }},
      {"a certificate created in the other organisation",
       [&] {
         put("cert-y", "a.other.corp.test", [](auto& c) {
           c.owner_id = "org-2";
           c.metadata = {{"site", "x"}};
         });
       }},
      {"a certificate moved to the other organisation",
       [&] {
         // Saves the same id under a new owner. The certificate has to leave one list and enter
         // the other, although only one record was written.
         auto c = repo_->GetCertificate({}, kOrg, "cert-c");
         ASSERT_TRUE(c);
         c->owner_id = "org-2";
         ASSERT_TRUE(repo_->SaveCertificate({}, *c));
       }},
      // The connector of cert-b's provider, configured from now on, cannot revoke.
      {"a connector configured",
       [&] {
         // From here cert-b shows what the connector says and no longer its stored flag. No
         // certificate record changes in this step, so watching the records alone would miss it.
         srv_.Providers["elsewhere"] = std::make_shared<testca::TestConnector>("elsewhere");
         handler_ = nullptr;
       }},
      {"a connector replaced by one that can revoke",
       [&] {
         srv_.Providers["elsewhere"] = std::make_shared<testca::RevokingTestConnector>("elsewhere");
         handler_ = nullptr;
       }},
      {"a connector removed",
       [&] {
         // Certificates of the provider "test" fall back to their stored flag.
         srv_.Providers.erase("test");
         handler_ = nullptr;
       }},
      {"on the small disk",
       [&] {
         // Copies the certificates of both organisations and the first policy into a new
         // repository on the small disk. Lists must then come from that one and not from rows kept
         // for the old repository.
         auto opened = repository::jsonfile::Repository::Open(disk / "control-state.json");
         ASSERT_TRUE(opened);
         for (const auto& org : {std::string(kOrg), std::string("org-2")}) {
           auto certs = repo_->ListCertificates({}, org);
           ASSERT_TRUE(certs);
           for (const auto& c : *certs) ASSERT_TRUE((*opened)->CreateCertificate({}, c));
         }
         ASSERT_TRUE((*opened)->CreatePolicy({}, p));
         repo_ = *opened;
         srv_.ControlRepository = repo_;
         handler_ = nullptr;
         // Filled last, since the copying needs room. From here until the disk is freed, writes
         // are expected to fail.
         ASSERT_TRUE(disk.Fill());
       },
       true},
      // The first refused change is longer than a page, as on a full disk an append that fits in
      // what is left of the journal file's last page is still written; every write after a
      // refused one rewrites the state file.
      {"a refused certificate change",
       [&] {
         // The update fails, yet it may already have altered the record in memory. The list made
         // next shows whether both the tag and the filler were taken back.
         EXPECT_FALSE(update(kOrg, "cert-a", [](auto& c) {
           c.tags = {"refused"};
           c.metadata["filler"] = std::string(5000, 'f');
         }));
       },
       true},
      {"a refused policy deletion",
       [&] { EXPECT_FALSE(repo_->DeletePolicy({}, kOrg, "policy-1")); }, true},
      {"a refused change in the other organisation",
       [&] { EXPECT_FALSE(update("org-2", "cert-x", [](auto& c) { c.groups = {"refused"}; })); },
       true},
      {"a batch the disk refused, listed inside it and after",
       [&] {
         // Inside the batch the update succeeds and is visible at once; the disk is asked only at
         // the commit, which fails and undoes it.
         model::WriteBatch batch(*repo_);
         ASSERT_TRUE(update(kOrg, "cert-b", [](auto& c) {
           c.common_name = "0.corp.test";
           c.groups = {"batch"};
         }));
         // Listed here on purpose, so that an answer containing the uncommitted change has been
         // made. The check after the step then proves that it is not sent again.
         check("a change inside a batch");
         EXPECT_FALSE(batch.Commit({}));
       },
       true},
      {"the disk freed, a policy deleted",
       [&] {
         // Shows that the lists still follow changes after a series of refused writes.
         disk.Free();
         ASSERT_TRUE(repo_->DeletePolicy({}, kOrg, "policy-1"));
       },
       true},
  };
  for (const auto& c : changes) {
    if (c.on_small_disk && !disk.ok()) continue;  // needs root for a private tmpfs
    c.run();
    check(c.what);
  }
}

// The list is sent as the texts kept for its certificates, not as a copy of them: listed again
// without a change, the answer is the same bytes in memory; after one certificate changed, only
// that certificate's text is new.
TEST_F(CertificatesTest, TheListIsSentFromKeptTextsWithoutCopies) {
  // Three certificates let the test change the middle one and see that its neighbours on both
  // sides keep their texts.
  for (std::string n : {"a", "b", "c"})
    ASSERT_TRUE(repo_->CreateCertificate({}, WebCertificate(n)));
  // Makes the harness leave the body in pieces. The empty `body` checked below confirms that
  // nothing joined them.
  keep_body_pieces_ = true;
  auto list = [&] {
    auto r = Serve("read_only", "GET", "/api/admin/certificates");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "") << "the answer was joined into one buffer";
    return r;
  };
  auto first = list();
  // `first` stays in scope to the end of the test, so its texts are still held and a new text
  // cannot come to lie at the same address by chance.
  const auto pieces = first.body_pieces();
  ASSERT_EQ(pieces.size(), 5u);  // the head, one text per certificate, the rest
  auto again = list();
  ASSERT_EQ(again.body_pieces().size(), pieces.size());
  // Compares addresses and not contents: equal text at another address would mean that it was
  // copied or made again.
  for (size_t i = 0; i < pieces.size(); ++i)
    EXPECT_EQ(again.body_pieces()[i].data(), pieces[i].data()) << "piece " << i;

  ASSERT_TRUE(repo_->UpdateCertificate({}, kOrg, "cert-b", [](model::Certificate& c) {
    c.tags = {"pci"};
    return base::Status{};
  }));
  auto changed = list();
  ASSERT_EQ(changed.body_pieces().size(), pieces.size());
  // Pieces 1 to 3 belong to the certificates a, b and c. The head and the rest are not compared,
  // since the rest can change with the new tag.
  EXPECT_EQ(changed.body_pieces()[1].data(), pieces[1].data());
  EXPECT_NE(changed.body_pieces()[2].data(), pieces[2].data());
  EXPECT_EQ(changed.body_pieces()[3].data(), pieces[3].data());
  // After the addresses, the content is checked as well: pieces old and new together must read
  // like an answer made afresh.
  changed.JoinBodyPieces();
  EXPECT_EQ(changed.body, ListAnswerFromCopies(srv_, *repo_, kOrg));
}

// The journal entries written from `from` on, each as its stored JSON text.
std::vector<std::string> JournalFrom(const boost::json::array& journal, size_t from) {
  // Serialises whole entries so that a failing comparison shows the complete event. A `from` at or
  // past the end gives an empty list.
  std::vector<std::string> out;
  for (size_t i = from; i < journal.size(); ++i) out.push_back(boost::json::serialize(journal[i]));
  return out;
}

TEST_F(CertificatesTest, ActionPathsAndChecksInOrder) {
  SetProfile();
  const std::string id = Create("shop.corp.test");
  // Taken after the certificate was made, so the events of its creation are left out of the
  // comparison at the end.
  const size_t before = Journal().size();
  // The changes are made at a known instant, so their journal stamps are known.
  clock_->Set(base::Time::FromUnix(1760000000, 123456789));
  // The same instant in the two forms the journal uses: `at` is the event's time, and `stamp` is
  // the compact form at the end of its id.
  const std::string at = "2025-10-09T08:53:20.123456789Z";
  const std::string stamp = "-20251009T085320.123456789";
  // The 200 rows change the certificate and are found again in the journal below, in this order.
  // The first row has both a bad role and a bad action, and the role is reported. "Renew" with a
  // capital is not found, so actions are matched by case.
  RunTable({
      {"read_only", "POST", Path("nope", "Renew"), "", 403, "operator_required"},
      {"operator", "POST", "/api/admin/certificates/" + id, "", 404, "not_found"},
      {"operator", "POST", Path(id, "renew/extra"), "", 404, "not_found"},
      {"operator", "POST", Path(id, "Renew"), "", 404, "not_found"},
      // Ownership is checked before the certificate is looked up; renewal settings after.
      {"operator", "POST", Path("cert-none", "ownership"), R"({"deployment_owner":"vendor"})", 400,
       "ownership_invalid"},
      {"operator", "POST", Path("cert-none", "policy"), R"({"renewal_before_days":0})", 404,
       "certificate_not_found"},
      {"operator", "POST", Path(id, "ownership"), R"({"deployment_owner":"custom_flow"})", 200, ""},
      {"operator", "POST", Path(id, "classification"), R"({"groups":["Web"," web "]})", 200, ""},
      {"operator", "POST", Path(id, "revoke"), R"({"reason":"keyCompromise"})", 400,
       "revocation_reason_invalid"},
      {"operator", "POST", Path(id, "approve-renewal"), "", 400, "renewal_approval_failed"},
  });
  // "Web" and " web " became one group: blanks around a value are dropped, values that differ only
  // in case count as the same, and the first spelling stays.
  EXPECT_EQ(repo_->GetCertificate({}, kOrg, id)->groups, std::vector<std::string>{"Web"});

  // A printf format: the numbers and texts are put in by `body` in the order days, mode, retries,
  // delay, window start and window end.
  const std::string policy = R"({"renewal_before_days":%d,"renewal_mode":"%s",)"
                             R"("renewal_retry_count":%d,"renewal_retry_delay_minutes":%d,)"
                             R"("maintenance_window_start":"%s","maintenance_window_end":"%s"})";
  auto body = [&](int days, const char* mode, int count, int delay, const char* start,
                  const char* end) {
    char buf[512];
    std::snprintf(buf, sizeof buf, policy.c_str(), days, mode, count, delay, start, end);
    return std::string(buf);
  };
  // Each body breaks one rule and is otherwise acceptable, so the refusal can be traced to that
  // value. The numbers lie just outside their ranges: 3651 is refused here, while another test
  // saves 3650. A window needs both ends, an hour below 24 and two digits for the minutes.
  for (const auto& bad :
       {body(0, "automatic", 3, 60, "", ""), body(3651, "automatic", 3, 60, "", ""),
        body(30, "Automatic", 3, 60, "", ""), body(30, "automatic", 21, 60, "", ""),
        body(30, "automatic", -1, 60, "", ""), body(30, "automatic", 3, 0, "", ""),
        body(30, "automatic", 3, 10081, "", ""), body(30, "automatic", 3, 60, "01:00", ""),
        body(30, "automatic", 3, 60, "24:00", "02:00"),
        body(30, "automatic", 3, 60, "1:5", "02:00"),
        body(30, "automatic", 3, 60, "01:00 ", "02:00")}) {
    auto r = Serve("operator", "POST", Path(id, "policy"), bad);
    EXPECT_EQ(Member(r, "code"), "renewal_policy_invalid") << bad;
  }
  // The accepted side of those rules: no retries at all, and a start hour of one digit, which is
  // stored as it was sent.
  auto ok =
      Serve("operator", "POST", Path(id, "policy"), body(45, "approval", 0, 30, "1:00", "23:59"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(repo_->GetCertificate({}, kOrg, id)->renewal_retry_count, 0);
  EXPECT_EQ(repo_->GetCertificate({}, kOrg, id)->maintenance_window_start, "1:00");

  // A classification holds at most 32 groups, counted as sent: 32 are stored, and 33 are refused
  // even when all but one are empty.
  clock_->Advance(1s);
  std::string groups32 = R"({"groups":[)", groups33 = R"({"groups":["Extra")";
  // `groups32` gets g00 to g31. `groups33` starts with "Extra" and gets 32 empty values, so 33
  // were sent but one would be left if empty ones were dropped before counting.
  for (int i = 0; i < 32; ++i) {
    groups32 += fmt::format("{}\"g{:02}\"", i ? "," : "", i);
    groups33 += R"(,"")";
  }
  groups32 += "]}";
  groups33 += "]}";
  RunTable({
      {"operator", "POST", Path(id, "classification"), groups32, 200, ""},
      {"operator", "POST", Path(id, "classification"), groups33, 400, "classification_invalid"},
  });
  EXPECT_EQ(Member(Serve("operator", "POST", Path(id, "classification"), groups33), "message"),
            "groups may contain at most 32 values");
  EXPECT_EQ(repo_->GetCertificate({}, kOrg, id)->groups.size(), 32u);

  // A change that an enabled estate policy forbids is neither saved nor journalled.
  ASSERT_EQ(Serve("organisation_admin", "POST", "/api/admin/policies",
                  R"({"name":"Owners","allowed_deployment_owners":["custom_flow"]})")
                .status,
            201);
  // Counted after the policy was created, because that adds an event of its own.
  const size_t with_policy = Journal().size();
  RunTable({{"operator", "POST", Path(id, "ownership"), R"({"deployment_owner":"tarnwick"})", 409,
             "policy_violation"}});
  // The certificate already has the one owner that the policy allows, so the policy itself could
  // be created and only the change away from it is refused.
  EXPECT_EQ(repo_->GetCertificate({}, kOrg, id)->deployment_owner, "custom_flow");
  EXPECT_EQ(Journal().size(), with_policy);

  // One event per change that was made, none for a refusal.
  std::string g32_list;
  // The groups as the journal writes them, in the order they were sent.
  for (int i = 0; i < 32; ++i) g32_list += fmt::format("{}\"g{:02}\"", i ? "," : "", i);
  // One second after `stamp`. The clock was moved so that the second classification gets an id
  // different from the first.
  const std::string later = "-20251009T085321.123456789";
  const std::string head = R"({"id":"event-)";
  const std::string tail = R"(","owner_id":"org-1","type":")";
  const std::string cert = R"(","certificate_id":")" + id + R"(","at":")";
  // Five events for the five changes. Comparing the complete list also proves that the refused
  // requests in between left no entry. A classification records its empty tags and metadata too.
  EXPECT_EQ(
      JournalFrom(Journal(), before),
      (std::vector<std::string>{
          head + "ownership-" + id + stamp + tail + "certificate.deployment_owner.changed" + cert +
              at +
              R"(","data":{"actor":"operator-1@example.com","deployment_owner":"custom_flow"}})",
          head + "classification-" + id + stamp + tail + "certificate.classification.changed" +
              cert + at +
              R"(","data":{"actor":"operator-1@example.com","groups":["Web"],"metadata":{},"tags":[]}})",
          head + "renewal-policy-" + id + stamp + tail + "certificate.renewal_policy.changed" +
              cert + at +
              R"(","data":{"actor":"operator-1@example.com","mode":"approval","renewal_before_days":45}})",
          head + "classification-" + id + later + tail + "certificate.classification.changed" +
              cert + "2025-10-09T08:53:21.123456789Z" +
              R"(","data":{"actor":"operator-1@example.com","groups":[)" + g32_list +
              R"(],"metadata":{},"tags":[]}})",
          R"({"id":"event-policy-policy-20251009T085321.123456789","owner_id":"org-1",)"
          R"("type":"policy.created","at":"2025-10-09T08:53:21.123456789Z",)"
          R"("data":{"actor":"organisation_admin-1@example.com","policy":"Owners"}})",
      }));
}

TEST_F(CertificatesTest, RenewRunsAndRevokeEndsTheCertificate) {
  SetProfile();
  const std::string id = Create("shop.corp.test");
  // 202 says only that the job is queued. The pass below carries it out, and without it the
  // certificate would not become active.
  auto queued = Serve("operator", "POST", Path(id, "renew"));
  ASSERT_EQ(queued.status, 202) << queued.body;
  base::Discard(service_->RunDueWithPolicy({}, 10),
                "the test reads the job's status through the API, not the pass's result");
  auto jobs = Body(Serve("read_only", "GET", "/api/admin/jobs"));
  EXPECT_EQ(jobs.at("jobs").at(0).at("status"), "succeeded");
  auto cert = repo_->GetCertificate({}, kOrg, id);
  EXPECT_EQ(cert->status, "active");
  // The issuance also planned the next renewal: the certificate has its time, and one schedule
  // exists for it without having been requested.
  EXPECT_FALSE(cert->next_renewal_at.IsZero());
  EXPECT_EQ(
      Body(Serve("read_only", "GET", "/api/admin/schedules")).at("schedules").as_array().size(),
      1u);

  // The rows depend on their order. The first one ends the certificate; after that a second
  // revocation and a renewal are both refused as bad requests, each with the code of its own
  // action.
  RunTable({
      {"operator", "POST", Path(id, "revoke"), R"({"reason":"superseded","message":"moved"})", 200,
       ""},
      {"operator", "POST", Path(id, "revoke"), R"({"reason":"superseded"})", 400,
       "revocation_failed"},
      {"operator", "POST", Path(id, "renew"), "", 400, "queue_failed"},
  });
  EXPECT_EQ(repo_->GetCertificate({}, kOrg, id)->status, "revoked");
}

TEST_F(CertificatesTest, RevokeWhileTheCertificatesJobRunsIsAConflict) {
  SetProfile();
  const std::string id = Create("shop.corp.test");
  // Wraps the issuer that the service already has, so the job still succeeds once the hook has
  // run.
  auto hooked = std::make_shared<HookedIssuer>(service_->Issuer);
  service_->Issuer = hooked;
  base::http::Response during;
  // Sends the revocation from inside the issuance, on the same thread, so the overlap needs no
  // timing. The answer is stored because the checks come after the pass.
  hooked->during = [&] {
    during = Serve("operator", "POST", Path(id, "revoke"), R"({"reason":"superseded"})");
  };
  ASSERT_EQ(Serve("operator", "POST", Path(id, "renew")).status, 202);
  base::Discard(service_->RunDueWithPolicy({}, 10),
                "the test checks the revocation answered while the job ran, not the pass's result");
  // Cleared so that no later issuance sends another revocation.
  hooked->during = {};
  EXPECT_EQ(during.status, 409) << during.body;
  EXPECT_EQ(Member(during, "code"), "certificate_busy");
  EXPECT_EQ(Member(during, "message"), std::string(control::kMessageJobRunning));
  // The running job ended normally: the refused revocation neither stopped it nor marked the
  // certificate.
  EXPECT_EQ(repo_->GetCertificate({}, kOrg, id)->status, "active");
  // The identical request now succeeds, so the conflict came from the running job and from nothing
  // lasting.
  RunTable({{"operator", "POST", Path(id, "revoke"), R"({"reason":"superseded"})", 200, ""}});
}

TEST_F(CertificatesTest, PolicyMovesTheArmedRenewal) {
  SetProfile();
  const std::string id = Create("shop.corp.test");
  ASSERT_EQ(Serve("operator", "POST", Path(id, "renew")).status, 202);
  base::Discard(
      service_->RunDueWithPolicy({}, 10),
      "the pass runs the renewal, which arms the next; the test reads the schedule afterwards");
  // Finds the certificate's own schedule and expects exactly one, as moving a renewal must not
  // leave a second schedule beside the old. If none is found, an empty one is returned so that the
  // checks fail without reading past the end.
  auto armed = [&] {
    std::vector<model::Schedule> mine;
    auto all = repo_->ListSchedules({}, kOrg);
    for (const auto& s : *all)
      if (s.certificate_id == id) mine.push_back(s);
    EXPECT_EQ(mine.size(), 1u);
    return mine.empty() ? model::Schedule{} : mine[0];
  };
  const auto policy = [](int days) {
    return R"({"renewal_before_days":)" + std::to_string(days) +
           R"(,"renewal_mode":"automatic","renewal_retry_count":3,)"
           R"("renewal_retry_delay_minutes":60})";
  };
  // Read after the pass, because the expected times are worked out from the real issue and expiry
  // times of this certificate.
  const auto issued = *repo_->GetCertificate({}, kOrg, id);
  const base::Time expires = issued.expires_at;
  ASSERT_FALSE(issued.issued_at.IsZero());
  // A lead as long as the validity renews at two thirds of it, as after the issuance: saving it
  // does not make the certificate due at once (and order again at every save).
  const base::Time two_thirds = issued.issued_at.Add(expires.Sub(issued.issued_at) * 2 / 3);
  struct Case {
    int days;
    base::Time want;
    bool due_now;
  };
  // The leads are saved one after another on the same certificate. The long one comes twice
  // because saving it again must give the same time and not move it further.
  std::vector<Case> cases = {{45, expires.AddDays(-45), false},
                             {10, expires.AddDays(-10), false},
                             {3650, two_thirds, false},
                             {3650, two_thirds, false}};
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // Later, inside a lead that is shorter than the validity: due at once.
      clock_->Advance(expires.Sub(clock_->Now()) - std::chrono::hours(24 * 5));
      cases = {{10, expires.AddDays(-10), true}};
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.days);
      auto r = Serve("operator", "POST", Path(id, "policy"), policy(c.days));
      ASSERT_EQ(r.status, 200) << r.body;
      auto cert = repo_->GetCertificate({}, kOrg, id);
      EXPECT_EQ(cert->next_renewal_at, c.want);
      auto s = armed();
      EXPECT_TRUE(s.enabled);
      EXPECT_EQ(s.frequency, "once");
      // The schedule and the certificate both carry the time of the next renewal, and the two must
      // agree, or the renewal would run at a time other than the one shown.
      EXPECT_EQ(s.next_run_at, cert->next_renewal_at);
      // Also in the file, together with the certificate.
      auto reopened = repository::jsonfile::Repository::Open(repo_->path());
      // A second repository opened on the same path can know only what was written, so it tells a
      // change in memory from one that reached the file.
      ASSERT_TRUE(reopened);
      auto on_disk = (*reopened)->ListSchedules({}, kOrg);
      ASSERT_TRUE(on_disk);
      ASSERT_EQ(on_disk->size(), 1u);
      EXPECT_EQ(on_disk->at(0).next_run_at, cert->next_renewal_at);
      // Compares with the test's clock: future times in the first round, a past one in the second.
      EXPECT_EQ(s.next_run_at.Before(clock_->Now()), c.due_now);
    }
  }
  // A lead moved into the past renews at the next pass.
  EXPECT_EQ(service_->ProcessSchedules({}, 10).count, 1);

  // A revoked certificate's schedule stays disabled whatever its renewal settings become.
  RunTable({{"operator", "POST", Path(id, "revoke"), R"({"reason":"superseded"})", 200, ""}});
  // The policy is still saved for a revoked certificate. What must not happen is that saving it
  // switches the schedule on again.
  ASSERT_EQ(Serve("operator", "POST", Path(id, "policy"), policy(20)).status, 200);
  EXPECT_FALSE(armed().enabled);
}

TEST_F(CertificatesTest, SchedulesBelongToTheCaller) {
  SetProfile();
  const std::string id = Create("shop.corp.test");
  // Put into the repository directly, since the caller's requests create certificates for their
  // own organisation only.
  model::Certificate other;
  other.id = "cert-other";
  other.owner_id = "org-2";
  other.common_name = "x.other.test";
  ASSERT_TRUE(repo_->CreateCertificate({}, other));
  // Another organisation's certificate gets the same code as an unusable interval. The last row is
  // the caller's own certificate with a plain frequency, and it is accepted.
  RunTable({
      {"operator", "POST", "/api/admin/schedules",
       R"({"certificate_id":"cert-other","frequency":"daily"})", 400, "schedule_invalid"},
      {"operator", "POST", "/api/admin/schedules",
       R"({"certificate_id":")" + id + R"(","frequency":"custom","interval_seconds":30})", 400,
       "schedule_invalid"},
      {"operator", "POST", "/api/admin/schedules",
       R"({"certificate_id":")" + id + R"(","frequency":"daily"})", 201, ""},
  });
}

// A schedule that the disk refuses to store is a failed save, 500 with its own code and the
// disk's error, whatever the disk said (full, or the state directory gone, which the system
// calls "no such file"); nothing of it is kept. A refusal of the request itself stays 400.
TEST_F(CertificatesTest, AScheduleTheDiskRefusesIsAFailedSave) {
  // Declared before the loop because the entries of `Refusals` keep a reference to it.
  tarnwick::testing::SmallDisk disk;
  SetProfile();
  for (const auto& way : Refusals(disk)) {
    SCOPED_TRACE(way.what);
    // Each way starts from its own new state. The certificate must be made before the disk
    // refuses, since making it needs a write.
    UseStateIn(way.dir);
    const std::string id = Create("shop.corp.test");
    const std::string body = R"({"certificate_id":")" + id + R"(","frequency":"daily"})";
    ASSERT_TRUE(way.refuse());
    // The two 400 rows run on the same refusing disk. They show that a bad request is recognised
    // before anything is written and is not reported as a storage failure.
    RunTable({
        {"operator", "POST", "/api/admin/schedules", body, 500, "schedule_save_failed"},
        {"operator", "POST", "/api/admin/schedules",
         R"({"certificate_id":"cert-none","frequency":"daily"})", 400, "schedule_invalid"},
        {"operator", "POST", "/api/admin/schedules",
         R"({"certificate_id":")" + id + R"(","frequency":"custom","interval_seconds":30})", 400,
         "schedule_invalid"},
    });
    auto r = Serve("operator", "POST", "/api/admin/schedules", body);
    // Only the end of the message is compared, since what comes before the system's error can
    // differ between the two ways.
    EXPECT_TRUE(Member(r, "message").ends_with(way.error)) << r.body;
    EXPECT_TRUE(repo_->ListSchedules({}, kOrg)->empty());
    // Looks through the whole encoded state for the member name of a schedule, so a leftover would
    // be found even where the list does not show it.
    EXPECT_EQ(repo_->EncodeState().find("\"frequency\""), std::string::npos);
  }
}

// A renewal, an approval, a revocation or a new certificate that the disk refuses to store is a
// failed save, 500 with the action's own code and the disk's error, whatever the disk said;
// nothing of it is kept. A refusal of the request itself stays 400.
TEST_F(CertificatesTest, AnActionTheDiskRefusesIsAFailedSave) {
  tarnwick::testing::SmallDisk disk;
  SetProfile();
  for (const auto& way : Refusals(disk)) {
    SCOPED_TRACE(way.what);
    UseStateIn(way.dir);
    // Three certificates for three situations: `fresh` has not been issued, `issued` is active
    // after the pass and `revoked` is set to its final status by hand.
    const std::string fresh = Create("fresh.corp.test");
    const std::string issued = Create("issued.corp.test");
    ASSERT_EQ(Serve("operator", "POST", Path(issued, "renew")).status, 202);
    ASSERT_EQ(service_->RunDueWithPolicy({}, 10).count, 1);
    const std::string revoked = Create("revoked.corp.test");
    ASSERT_TRUE(repo_->UpdateCertificate({}, kOrg, revoked, [](model::Certificate& c) {
      c.status = model::kCertificateRevoked;
      return base::Status{};
    }));
    // Gives `fresh` a job that waits for approval. Without it the approval would be refused as a
    // bad request and would not get as far as writing.
    model::Job waiting;
    waiting.id = "job-waiting";
    waiting.owner_id = kOrg;
    waiting.certificate_id = fresh;
    waiting.operation = model::kOperationRenew;
    waiting.status = model::kJobPendingApproval;
    waiting.stage = control::kStageAwaitingApproval;
    ASSERT_TRUE(repo_->CreateJob({}, waiting));
    // Brings everything so far to the disk while it still accepts writes.
    ASSERT_TRUE(repo_->Flush({}));
    ASSERT_TRUE(way.refuse());
    // Taken after the refusal was set up, because padding the journal changes a certificate's
    // metadata and would otherwise count as a difference.
    const std::string before = repo_->EncodeState();
    const std::string create = R"({"common_name":"new.corp.test","provider":"test")";
    // For each action one request that fails on the disk stands next to one that is wrong in
    // itself. The last row asks for a lead of 4000 days, which is beyond the limit.
    const std::vector<APICase> rows = {
        {"operator", "POST", Path(fresh, "renew"), "", 500, "renewal_save_failed"},
        {"operator", "POST", Path(revoked, "renew"), "", 400, "queue_failed"},
        {"operator", "POST", Path(fresh, "approve-renewal"), "", 500,
         "renewal_approval_save_failed"},
        {"operator", "POST", Path(issued, "approve-renewal"), "", 400, "renewal_approval_failed"},
        {"operator", "POST", Path(issued, "revoke"), R"({"reason":"superseded"})", 500,
         "revocation_save_failed"},
        {"operator", "POST", Path(revoked, "revoke"), R"({"reason":"superseded"})", 400,
         "revocation_failed"},
        {"operator", "POST", "/api/admin/certificates", create + "}", 500,
         "certificate_save_failed"},
        {"operator", "POST", "/api/admin/certificates", create + R"(,"renewal_before_days":4000})",
         400, "certificate_invalid"},
    };
    // Sent one by one and not through `RunTable`, so that the message of the failed saves can be
    // checked too.
    for (const auto& row : rows) {
      SCOPED_TRACE(::testing::PrintToString(row));
      auto r = Serve(row.role, row.method, row.target, row.body);
      EXPECT_EQ(r.status, row.status) << r.body;
      EXPECT_EQ(Member(r, "code"), row.code) << r.body;
      if (row.status == 500) {
        EXPECT_TRUE(Member(r, "message").ends_with(way.error)) << r.body;
      }
    }
    // Equal encodings mean that none of the eight requests left anything behind, neither in a
    // record nor in the journal.
    EXPECT_EQ(repo_->EncodeState(), before);
  }
}

// On a full disk the renewal-policy action answers 500 and keeps nothing of the change: not in
// memory, not re-armed, not written later when the disk has room again.
TEST_F(CertificatesTest, APolicySaveTheDiskRefusesIsUndone) {
  tarnwick::testing::SmallDisk disk;
  // Skipped openly when no disk can be filled, as this test has no second way of refusing writes.
  if (!disk.ok()) GTEST_SKIP() << "needs a private tmpfs (root)";
  auto opened = repository::jsonfile::Repository::Open(disk / "control-state.json");
  ASSERT_TRUE(opened);
  // Set by hand before the first request of this test, so there is no earlier handler to clear.
  repo_ = *opened;
  srv_.ControlRepository = repo_;
  service_->Repository = repo_;
  SetProfile();
  const std::string id = Create("shop.corp.test");
  ASSERT_EQ(Serve("operator", "POST", Path(id, "renew")).status, 202);
  // An issued certificate has an armed schedule. The policy change would move it, which gives the
  // undo more than one record to restore.
  ASSERT_EQ(service_->RunDueWithPolicy({}, 10).count, 1);
  ASSERT_EQ(repo_->GetCertificate({}, kOrg, id)->status, "active");
  const auto schedules_before = *repo_->ListSchedules({}, kOrg);
  // Searches the encoded state and not the file, so it would also find an entry waiting in memory.
  const auto journalled = [&] {
    return repo_->EncodeState().find("certificate.renewal_policy.changed") != std::string::npos;
  };

  // The change's record is longer than a page: on a full disk, an append that fits in what is
  // left of the journal file's last page is still written.
  ASSERT_TRUE(repo_->UpdateCertificate({}, kOrg, id, [](model::Certificate& c) {
    // 5000 characters exceed a page of 4096 bytes by themselves, so the record needs new space
    // wherever the journal happens to end.
    c.metadata["filler"] = std::string(5000, 'f');
    return base::Status{};
  }));
  // Read after the filler was stored, so it is the state directly before the refused request.
  const auto before = *repo_->GetCertificate({}, kOrg, id);
  ASSERT_TRUE(disk.Fill());
  auto r = Serve("operator", "POST", Path(id, "policy"),
                 R"({"renewal_before_days":45,"renewal_mode":"approval","renewal_retry_count":3,)"
                 R"("renewal_retry_delay_minutes":60})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Member(r, "code"), "renewal_policy_save_failed");
  auto now = *repo_->GetCertificate({}, kOrg, id);
  // The lead, the mode and the next renewal are compared one by one, as each of them would have
  // changed had the save gone through.
  EXPECT_EQ(now.renewal_before_days, before.renewal_before_days);
  EXPECT_EQ(now.renewal_mode, before.renewal_mode);
  EXPECT_EQ(now.next_renewal_at, before.next_renewal_at);
  // Encoding both lists compares all encoded fields of the schedules at once.
  EXPECT_EQ(base::json::Encode(*repo_->ListSchedules({}, kOrg)),
            base::json::Encode(schedules_before));
  EXPECT_FALSE(journalled());

  // With room again, the next write carries nothing of the refused change to the file.
  disk.Free();
  ASSERT_TRUE(repo_->Flush({}));
  // An unrelated action that succeeds. If the refused change were still held somewhere, this write
  // would carry it to the file.
  ASSERT_EQ(Serve("operator", "POST", Path(id, "classification"), R"({"tags":["later"]})").status,
            200);
  // Opened anew from the file, because the repository in use could be right in memory while the
  // file is wrong.
  auto reopened = repository::jsonfile::Repository::Open(disk / "control-state.json");
  ASSERT_TRUE(reopened);
  auto stored = (*reopened)->GetCertificate({}, kOrg, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->renewal_before_days, before.renewal_before_days);
  EXPECT_EQ(stored->renewal_mode, before.renewal_mode);
  EXPECT_EQ(stored->next_renewal_at, before.next_renewal_at);
  EXPECT_EQ(base::json::Encode(*(*reopened)->ListSchedules({}, kOrg)),
            base::json::Encode(schedules_before));
}

// A custom plugin that a deployment could not run is refused when the certificate is created,
// before any job orders a certificate for it; so is a plugin on a target whose application is
// not "custom", which would otherwise be dropped.
TEST_F(CertificatesTest, CreationRefusesAPluginTheDeploymentCannotRun) {
  const std::string root = dir_ / "plugins";
  ::setenv("TARNWICK_PLUGIN_ROOT", root.c_str(), 1);
  // The destructor runs even when a failed assertion leaves the test early, so the variable does
  // not leak into tests that run later in the same process.
  struct Unset {
    ~Unset() { ::unsetenv("TARNWICK_PLUGIN_ROOT"); }
  } unset;
  // "hold" is the one complete plugin, with a manifest and the playbook it names. The others each
  // differ from it in one point.
  ASSERT_TRUE(base::MakeDirs(root + "/hold", 0700));
  ASSERT_TRUE(base::WriteFileInPlace(root + "/hold/plugin.json",
                                     R"({"platform":"linux","playbook":"deploy.yaml"})", 0600));
  ASSERT_TRUE(base::WriteFileInPlace(root + "/hold/deploy.yaml", "- hosts: all\n", 0600));
  // The playbook it names does exist, but in the directory of another plugin. The refusal is
  // therefore about the place and not about a missing file.
  ASSERT_TRUE(base::MakeDirs(root + "/escapes", 0700));
  ASSERT_TRUE(base::WriteFileInPlace(root + "/escapes/plugin.json",
                                     R"({"platform":"linux","playbook":"../hold/deploy.yaml"})",
                                     0600));
  // Has a manifest but not the playbook named in it.
  ASSERT_TRUE(base::MakeDirs(root + "/noplay", 0700));
  ASSERT_TRUE(base::WriteFileInPlace(root + "/noplay/plugin.json",
                                     R"({"platform":"linux","playbook":"deploy.yaml"})", 0600));
  ASSERT_TRUE(base::WriteFileInPlace(dir_ / "targets.key", base::RandomBytes(32), 0600));
  auto store = targets::Store::Open(dir_ / "targets.json", dir_ / "targets.key", dir_ / "ansible");
  ASSERT_TRUE(store) << store.error().text();
  // A target in the caller's organisation whose application is "custom", the kind that may have a
  // plugin.
  targets::Target t;
  t.id = "app-01";
  t.organisation_id = kOrg;
  t.name = "App";
  t.host = "127.0.0.1";
  t.platform = "linux";
  t.application = "custom";
  t.username = "deploy";
  ASSERT_TRUE((*store)->Upsert(t, "", ""));
  // With the store set, naming a target no longer ends in 503 as it does where no store is
  // configured.
  srv_.Targets = *store;
  SetProfile();

  const auto body = [](const std::string& plugin) {
    return R"({"common_name":"app.corp.test","provider":"test","target":"app-01",)"
           R"("deployment_plugin":")" +
           plugin + R"("})";
  };
  struct Row {
    std::string plugin, message;
  };
  // `message` is a part of the expected text. "hold/../hold" leads back to a directory that exists
  // and is refused all the same, so the name is judged as written and not by where it leads.
  const Row rows[] = {
      {"missing", "read plugin manifest: "},
      {"..", "invalid custom deployment plugin name"},
      {"hold/../hold", "invalid custom deployment plugin name"},
      {"escapes", "plugin playbook escapes its plugin directory"},
      {"noplay", "deploy.yaml"},
  };
  for (const auto& row : rows) {
    auto r = Serve("operator", "POST", "/api/admin/certificates", body(row.plugin));
    EXPECT_EQ(r.status, 400) << row.plugin << ": " << r.body;
    EXPECT_EQ(Member(r, "code"), "certificate_invalid") << row.plugin;
    EXPECT_NE(Member(r, "message").find(row.message), std::string::npos)
        << row.plugin << ": " << Member(r, "message");
  }
  // Checked before the good plugin is tried, so a certificate stored by a refused request could
  // not be mistaken for it.
  EXPECT_TRUE(repo_->ListCertificates({}, kOrg)->empty());
  auto made = Serve("operator", "POST", "/api/admin/certificates", body("hold"));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(Member(made, "deployment_plugin"), "hold");

  // A plugin, or the application "custom", on a target of another application is refused with
  // that application named, and nothing is stored; the application alone is the target's.
  t.id = "web-01";
  t.application = "nginx";
  // The object is reused with a new id, so this adds a second target and leaves "app-01" as it
  // was.
  ASSERT_TRUE((*store)->Upsert(t, "", ""));
  const auto on_web = [](const std::string& extra) {
    return R"({"common_name":"web.corp.test","provider":"test","target":"web-01")" + extra + "}";
  };
  // Here the field `plugin` holds the members added to the body. The second row gives no
  // application, and the plugin alone is enough for the refusal.
  const Row refused[] = {
      {R"(,"application":"custom","deployment_plugin":"hold")",
       R"(deployment target "web-01" runs the application "nginx", not "custom"; the deployment )"
       R"(plugin "hold" needs a target whose application is "custom")"},
      {R"(,"deployment_plugin":"hold")",
       R"(deployment target "web-01" runs the application "nginx", not "custom"; the deployment )"
       R"(plugin "hold" needs a target whose application is "custom")"},
      {R"(,"application":"custom")",
       R"(deployment target "web-01" runs the application "nginx", not "custom"; the )"
       R"(application "custom" needs a target whose application is "custom")"},
  };
  for (const auto& row : refused) {
    auto r = Serve("operator", "POST", "/api/admin/certificates", on_web(row.plugin));
    EXPECT_EQ(r.status, 400) << row.plugin << ": " << r.body;
    EXPECT_EQ(Member(r, "code"), "target_invalid") << row.plugin;
    EXPECT_EQ(Member(r, "message"), row.message) << row.plugin;
  }
  // The one certificate is the one made with "hold" above.
  EXPECT_EQ(repo_->ListCertificates({}, kOrg)->size(), 1u);
  // Asks for another application and another platform than the target has. The request is
  // accepted, and the target's values are stored in place of those sent.
  auto nginx = Serve("operator", "POST", "/api/admin/certificates",
                     on_web(R"(,"application":"apache","platform":"windows")"));
  ASSERT_EQ(nginx.status, 201) << nginx.body;
  EXPECT_EQ(Member(nginx, "application"), "nginx");
  EXPECT_EQ(Member(nginx, "platform"), "linux");
}

// Each certificate action costs one durable write of the control state, which carries both the
// change and its journal entry: answered once both are on disk, never one without the other.
TEST_F(CertificatesTest, EachActionIsOneWriteOfTheChangeWithItsJournalEntry) {
  SetProfile();
  const std::string id = Create("shop.corp.test");
  // Reads the files and not the repository's memory. A failed read gives an empty text, in which
  // the marks expected after the action would be missing.
  const auto file = [&] {
    auto text = repository::jsonfile::Repository::ReadStateFiles(dir_ / "control-state.json");
    return text ? *text : std::string();
  };
  struct Row {
    std::string action, body;
    int status;
    // What the file holds after the action and did not before: the change and the entry.
    std::function<std::vector<std::string>(const base::http::Response&)> marks;
    // Work that prepares the next row. It runs after the checks, so its own writes are not counted
    // for the action.
    std::function<void()> after = {};
  };
  // For rows whose marks are known beforehand. The renewal needs a function of the answer, because
  // the job's id exists only after the request.
  const auto fixed = [](std::vector<std::string> m) {
    return [m](const base::http::Response&) { return m; };
  };
  // One certificate goes through the rows in order: the renewal issues it, the policy sets
  // approval mode, the schedule makes a job that needs approval, and the revocation ends it.
  // Moving a row would break those after it.
  const std::vector<Row> rows = {
      {"classification", R"({"tags":["one-write"]})", 200,
       fixed({R"("one-write")", R"("certificate.classification.changed")"})},
      {"ownership", R"({"deployment_owner":"external_vendor"})", 200,
       fixed({R"("deployment_owner": "external_vendor")",
              R"("certificate.deployment_owner.changed")"})},
      {"renew", "", 202,
       [](const base::http::Response& r) {
         // The job's id must appear both in the certificate and in the job or its event, so the
         // three marks cover all that the one write has to carry.
         const std::string job = Member(r, "id");
         return std::vector<std::string>{R"("last_job_id": ")" + job + '"',
                                         R"("job_id": ")" + job + '"', R"("job.queued")"};
       },
       [&] { ASSERT_EQ(service_->RunDueWithPolicy({}, 10).count, 1); }},
      // With the certificate issued, the renewal schedule moves with the policy in the same write.
      {"policy",
       R"({"renewal_before_days":45,"renewal_mode":"approval","renewal_retry_count":3,)"
       R"("renewal_retry_delay_minutes":60})",
       200, fixed({R"("renewal_mode": "approval")", R"("certificate.renewal_policy.changed")"}),
       [&] {
         auto made = Serve("operator", "POST", "/api/admin/schedules",
                           R"({"certificate_id":")" + id + R"(","frequency":"once"})");
         // In approval mode the processed schedule leaves a job waiting, and the next row approves
         // it.
         ASSERT_EQ(made.status, 201) << made.body;
         ASSERT_EQ(service_->ProcessSchedules({}, 10).count, 1);
       }},
      {"approve-renewal", "", 202,
       fixed({R"("Approved and waiting to run")", R"("renewal.approved")"})},
      {"revoke", R"({"reason":"superseded"})", 200,
       fixed({R"("revocation_reason": "superseded")", R"("certificate.revoked")"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    // Completes writes left over from the previous row, so that they are neither missing from
    // `before` nor counted below.
    ASSERT_TRUE(repo_->Flush({}));
    const std::string before = file();
    const int64_t writes = repo_->writes();
    auto r = Serve("operator", "POST", Path(id, row.action), row.body);
    ASSERT_EQ(r.status, row.status) << r.body;
    // Two writes would mean a moment when the file holds the change without its journal entry, or
    // the entry without the change.
    EXPECT_EQ(repo_->writes() - writes, 1);
    const std::string after = file();
    for (const auto& mark : row.marks(r)) {
      // The absence beforehand matters as much as the presence afterwards: a mark that was already
      // in the file would prove nothing about this action.
      EXPECT_EQ(before.find(mark), std::string::npos) << mark;
      EXPECT_NE(after.find(mark), std::string::npos) << mark;
    }
    if (row.after) row.after();
  }
  EXPECT_EQ(repo_->GetCertificate({}, kOrg, id)->status, "revoked");
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
