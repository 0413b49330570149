/*
 * Tests the bulk certificate route from the HTTP request down to its effects, which are read back
 * from the JSON answer, the repository, the journal and the connector's list of revocations. Tests
 * store certificates with Put, send a body with Bulk and compare the flattened rows of the answer.
 * They go from refusals, selection and eligibility to execution, then to how an execution is
 * written, what a full disk does and what happens when a certificate changes meanwhile. The
 * server, the control service and the fixture share one repository, so a test that replaces it
 * must do so in all three.
 */
#include "src/httpapi/bulk.h"

#include <atomic>
#include <functional>

#include "src/httpapi/api_harness_test.h"
#include "tests/support/small_disk.h"

namespace tarnwick::httpapi::testing {
namespace {

constexpr const char* kPath = "/api/admin/bulk-certificates";

class BulkTest : public APIHarness {
 protected:
  void SetUp() override {
    APIHarness::SetUp();
    // "plain" cannot revoke; "other" is configured but disabled for issuance.
    srv_.Providers["plain"] = std::make_shared<testca::TestConnector>("plain", ca_);
    srv_.Providers["other"] = std::make_shared<testca::TestConnector>("other", ca_);
    srv_.DisabledProviders = {"other"};
    pem_ = dir_ / "leaf.pem";
    // Generating an RSA key is slow, so one key is made on first use and serves the later tests
    // too, while the leaf is issued anew in each SetUp.
    static const keymaterial::PKeyPtr key = testca::NewRSAKey(2048);
    ASSERT_TRUE(base::WriteFileInPlace(pem_, ca_->Issue(key.get(), "leaf.example.test", {}), 0600));
  }

  // Stores an active, managed certificate of provider "test" in the organisation, changed by
  // `edit`, with the id "cert-<name>".
  std::string Put(const std::string& name, const std::string& cn,
                  const std::function<void(model::Certificate&)>& edit = {},
                  const std::string& org = kOrg) {
    model::Certificate c;
    c.id = "cert-" + name;
    c.owner_id = org;
    c.common_name = cn;
    c.provider = "test";
    c.deployment_owner = "internal_staff";
    c.renewal_before_days = 30;
    c.renewal_mode = "automatic";
    c.status = "active";
    // The certificates share this one file. A test that clears the path gets an inventory-only
    // certificate, and one that points it elsewhere makes the revocation fail at reading.
    c.certificate_path = pem_;
    c.provider_request_id = "order-" + name;
    // Runs after the defaults are set, so it can override any of them.
    if (edit) edit(c);
    EXPECT_TRUE(repo_->CreateCertificate({}, c));
    return c.id;
  }

  // Stores an enabled policy: a certificate in one of the groups violates it when its provider is
  // not among the allowed ones.
  void Policy(const std::string& id, std::vector<std::string> groups,
              std::vector<std::string> providers) {
    model::EstatePolicy p;
    p.id = id;
    p.owner_id = kOrg;
    p.name = id;
    p.enabled = true;
    p.match_groups = std::move(groups);
    p.allowed_providers = std::move(providers);
    ASSERT_TRUE(repo_->CreatePolicy({}, p));
  }

  // Sends a request that must succeed and returns the parsed answer; tests of refusals call Serve
  // or RunTable instead. The check is an EXPECT because a gtest ASSERT cannot be used in a
  // function that returns a value.
  boost::json::value Bulk(const std::string& body, const std::string& role = "operator") {
    auto r = Serve(role, "POST", kPath, body);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    return Body(r);
  }

  // "id:status:message" of every row, in answer order (the message only when there is one).
  static std::vector<std::string> Rows(const boost::json::value& answer) {
    std::vector<std::string> out;
    for (const auto& item : answer.at("items").as_array()) {
      const auto& o = item.as_object();
      std::string row = std::string(o.at("certificate_id").as_string()) + ":" +
                        std::string(o.at("status").as_string());
      if (o.contains("message")) row += ":" + std::string(o.at("message").as_string());
      out.push_back(row);
    }
    return out;
  }

  // Path of the leaf certificate that Put records by default; a revocation reads it.
  std::string pem_;
};

TEST_F(BulkTest, RefusalsComeInTheirOrder) {
  // 131072 is 128 * 1024, the same as kBulkBodyLimit, so the group name alone fills the limit and
  // the JSON around it goes over. The answer is then an ordinary invalid_request.
  const std::string big = R"({"operation":"renew","groups":[")" + std::string(131072, 'g') + "\"]}";
  std::string many_groups = R"({"operation":"classify","groups":[)";
  // Builds 33 distinct names, g0 to g32, more than a classification accepts; each name but the
  // first is preceded by a comma.
  for (int i = 0; i < 33; ++i) many_groups += (i ? ",\"g" : "\"g") + std::to_string(i) + "\"";
  many_groups += "]}";
  // The role is judged before the body, and the body's form before its values. The mode is trimmed
  // and its case ignored, as " Preview " shows, and a missing mode is accepted. The operation, the
  // target provider and the revocation reason must match in case: "Renew", "TEST" and "Superseded"
  // are refused. The target "other" passes although it is disabled for issuance.
  RunTable({
      {"", "POST", kPath, "{}", 401, "unauthorized"},
      {"read_only", "POST", kPath, R"({"operation":"renew"})", 403, "operator_required"},
      {"vendor", "POST", kPath, R"({"operation":"renew"})", 403, "operator_required"},
      {"operator", "POST", kPath, R"({"operation":"renew","bogus":1})", 400, "invalid_request"},
      {"operator", "POST", kPath, R"({"operation":"renew","selector":{"tags":"x"}})", 400,
       "invalid_request"},
      {"operator", "POST", kPath, "{\"operation\":", 400, "invalid_request"},
      {"operator", "POST", kPath, big, 400, "invalid_request"},
      {"operator", "POST", kPath, "{}", 400, "invalid_operation"},
      {"operator", "POST", kPath, R"({"mode":"later","operation":"renew"})", 400, "invalid_mode"},
      {"operator", "POST", kPath, R"({"operation":"Renew"})", 400, "invalid_operation"},
      {"operator", "POST", kPath, R"({"operation":"migrate","target_provider":"  "})", 400,
       "target_provider_required"},
      {"operator", "POST", kPath, R"({"operation":"migrate","target_provider":"TEST"})", 400,
       "target_provider_invalid"},
      {"operator", "POST", kPath, R"({"operation":"migrate","target_provider":" other "})", 200,
       ""},
      {"operator", "POST", kPath, R"({"operation":"revoke"})", 400, "revocation_reason_invalid"},
      {"operator", "POST", kPath, R"({"operation":"revoke","revoke_reason":"Superseded"})", 400,
       "revocation_reason_invalid"},
      {"operator", "POST", kPath, many_groups, 400, "classification_invalid"},
      {"organisation_admin", "POST", kPath, R"({"mode":" Preview ","operation":"renew"})", 200, ""},
  });
  // The control service is taken away and the cached handler dropped, so that the next request
  // meets a server without it. The caller is an operator, since a lesser role would be refused
  // before this check.
  srv_.Control = nullptr;
  handler_ = nullptr;
  RunTable({{"operator", "POST", kPath, R"({"operation":"renew"})", 503, "control_unavailable"}});
}

TEST_F(BulkTest, SelectorsAndOrder) {
  Put("b", "b.example.test", [](auto& c) {
    c.groups = {"Web"};
    c.tags = {"PCI", "edge"};
    c.metadata = {{"Env", "Prod"}};
  });
  Put("a", "a.example.test", [](auto& c) {
    c.groups = {"web", "db", "\u03a3\u03bf\u03c6\u03af\u03b1"};
  });
  Put("c1", "same.example.test", [](auto& c) { c.tags = {"edge", "SHOP"}; });
  Put("c2", "same.example.test", [](auto& c) { c.tags = {"edge"}; });
  // Shares its common name with cert-a but belongs to another organisation, so no selector below
  // may return it, not even the empty one.
  Put("x", "a.example.test", {}, "org-2");
  struct Row {
    std::string selector;
    std::vector<std::string> ids;
  };
  // Listed groups or tags must all be present, and different kinds of selector must all match:
  // "web" with "db" leaves cert-a, "web" with "edge" leaves cert-b. Ids are trimmed but keep their
  // case, and unknown ids are passed over. Metadata keys are compared exactly, while values are
  // trimmed and compared without case; a blank value matches certificates that lack the key.
  for (const Row& r : std::vector<Row>{
           {"{}", {"cert-a", "cert-b", "cert-c1", "cert-c2"}},
           {R"({"certificate_ids":[" cert-b ","cert-x","CERT-A"]})", {"cert-b"}},
           {R"({"groups":[" WEB "]})", {"cert-a", "cert-b"}},
           {R"({"groups":["web","db"]})", {"cert-a"}},
           {R"({"tags":["pci","Edge"]})", {"cert-b"}},
           {R"({"metadata":{"Env":" prod "}})", {"cert-b"}},
           {R"({"metadata":{"env":"prod"}})", {}},
           {R"({"metadata":{"missing":" "}})", {"cert-a", "cert-b", "cert-c1", "cert-c2"}},
           {R"({"groups":["web"],"tags":["edge"]})", {"cert-b"}},
           // Simple case folding: final sigma and long s.
           {R"({"groups":["\u03c2\u03bf\u03c6\u03af\u03b1"]})", {"cert-a"}},
           {R"({"tags":["\u017fhop"]})", {"cert-c1"}},
       }) {
    SCOPED_TRACE(r.selector);
    auto answer = Bulk(R"({"operation":"classify","selector":)" + r.selector + "}");
    std::vector<std::string> ids;
    for (const auto& item : answer.at("items").as_array())
      ids.emplace_back(item.at("certificate_id").as_string());
    // Certificates with the same common name come next to each other in either order.
    if (ids.size() == 4 && ids[2] == "cert-c2") std::swap(ids[2], ids[3]);
    EXPECT_EQ(ids, r.ids);
    EXPECT_EQ(answer.at("selected").as_int64(), static_cast<int64_t>(r.ids.size()));
  }
  // A selection that matches nothing is a normal answer with zero counts and an empty list, not an
  // error. The mode was left out and reads back as preview.
  EXPECT_EQ(
      Serve("operator", "POST", kPath,
            R"({"operation":"renew","selector":{"certificate_ids":["none"]}})")
          .body,
      R"({"mode":"preview","operation":"renew","selected":0,"eligible":0,"blocked":0,"items":[]})"
      "\n");
}

// The common names run from a to i in the order of the Puts, and rows are answered by common name,
// so the expected rows follow the order of creation. Each blocked row carries one reason, so the
// rows also fix which check comes first.
TEST_F(BulkTest, EligibilityOfEachOperation) {
  Policy("Only the test CA", {"pci"}, {"test"});
  Put("ok", "a.example.test", [](auto& c) { c.groups = {"pci"}; });
  Put("revoked", "b.example.test", [](auto& c) { c.status = "revoked"; });
  // Both revoked and without a file, to show precedence: renew and migrate report it as
  // inventory-only, while revoke reports it as already revoked.
  Put("revoked-bare", "c.example.test", [](auto& c) {
    c.status = "revoked";
    c.certificate_path.clear();
  });
  Put("bare", "d.example.test", [](auto& c) { c.certificate_path.clear(); });
  Put("plain", "e.example.test", [](auto& c) { c.provider = "plain"; });
  // Blocked for revocation on two grounds; the missing support of its CA is reported ahead of its
  // being revoked already.
  Put("plain-revoked", "f.example.test", [](auto& c) {
    c.provider = "plain";
    c.status = "revoked";
  });
  Put("gone", "g.example.test", [](auto& c) { c.provider = "retired"; });
  // The capital letter matters: migrating to "other" must still find that this certificate uses
  // the target CA.
  Put("other", "h.example.test", [](auto& c) { c.provider = "Other"; });
  Put("violating", "i.example.test", [](auto& c) {
    c.groups = {"pci"};
    c.provider = "plain";
  });
  const std::string inventory = "certificate is inventory-only and has no managed lifecycle";
  const std::string violation =
      "policy violation: Only the test CA: CA adapter is not approved by policy";
  struct Row {
    std::string request;
    std::vector<std::string> rows;
  };
  // The policy is judged on the state the operation would lead to. cert-ok may be renewed with
  // "test" but not migrated to "other", and classifying everything into "pci" brings certificates
  // under the policy that were outside it before.
  for (const Row& r : std::vector<Row>{
           {R"({"operation":"renew"})",
            {"cert-ok:ready", "cert-revoked:ready:certificate is revoked",
             "cert-revoked-bare:ready:" + inventory, "cert-bare:ready:" + inventory,
             "cert-plain:ready", "cert-plain-revoked:ready:certificate is revoked",
             "cert-gone:ready", "cert-other:ready", "cert-violating:ready:" + violation}},
           {R"({"operation":"migrate","target_provider":"other"})",
            {"cert-ok:ready:policy violation: Only the test CA: CA adapter is not approved by "
             "policy",
             "cert-revoked:ready:certificate is revoked", "cert-revoked-bare:ready:" + inventory,
             "cert-bare:ready:" + inventory, "cert-plain:ready",
             "cert-plain-revoked:ready:certificate is revoked", "cert-gone:ready",
             "cert-other:ready:certificate already uses the target CA",
             "cert-violating:ready:" + violation}},
           {R"({"operation":"revoke","revoke_reason":"superseded"})",
            {"cert-ok:ready", "cert-revoked:ready:certificate is already revoked",
             "cert-revoked-bare:ready:certificate is already revoked", "cert-bare:ready",
             "cert-plain:ready:configured CA does not support revocation for this certificate",
             "cert-plain-revoked:ready:configured CA does not support revocation for this "
             "certificate",
             "cert-gone:ready:configured CA does not support revocation for this certificate",
             "cert-other:ready:configured CA does not support revocation for this certificate",
             "cert-violating:ready:configured CA does not support revocation for this "
             "certificate"}},
           {R"({"operation":"classify","groups":[" pci "]})",
            {"cert-ok:ready", "cert-revoked:ready", "cert-revoked-bare:ready", "cert-bare:ready",
             "cert-plain:ready:" + violation, "cert-plain-revoked:ready:" + violation,
             "cert-gone:ready:policy violation: Only the test CA: CA adapter is not approved by "
             "policy",
             "cert-other:ready:" + violation, "cert-violating:ready:" + violation}},
       }) {
    SCOPED_TRACE(r.request);
    auto answer = Bulk(r.request);
    EXPECT_EQ(Rows(answer), r.rows);
    int64_t eligible = 0;
    // A row without a message has one colon, as in "cert-ok:ready", and counts as eligible; a
    // message adds at least a second. For renew, four of the nine rows have no message, which
    // gives 4 eligible and 5 blocked.
    for (const auto& row : r.rows) eligible += std::count(row.begin(), row.end(), ':') == 1;
    EXPECT_EQ(answer.at("eligible").as_int64(), eligible);
    EXPECT_EQ(answer.at("blocked").as_int64(), static_cast<int64_t>(r.rows.size()) - eligible);
  }
  // A preview performs nothing and journals nothing.
  EXPECT_TRUE(repo_->ListJobs({}, kOrg)->empty());
  EXPECT_TRUE(Journal().empty());
}

TEST_F(BulkTest, ExecutionPerformsEachEligibleRow) {
  Put("a", "a.example.test");
  Put("b", "b.example.test", [](auto& c) { c.status = "revoked"; });
  Put("c", "c.example.test", [](auto& c) { c.provider = "other"; });
  // The mode is trimmed and lowered before use, and the answer repeats it in that form.
  auto renewed = Bulk(R"({"mode":" EXECUTE ","operation":"renew"})");
  ASSERT_EQ(renewed.at("mode"), "execute");
  auto jobs = repo_->ListJobs({}, kOrg);
  ASSERT_EQ(jobs->size(), 2u);
  const auto& items = renewed.at("items").as_array();
  // The rows come as a, b, c, so index 1 is the revoked certificate; it gets no job and does not
  // hold up the two around it.
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(items[i].at("status"), "queued");
    auto job = repo_->GetJob({}, kOrg, items[i].at("job_id").as_string());
    ASSERT_TRUE(job) << items[i];
    EXPECT_EQ(job->operation, "renew");
    EXPECT_EQ(job->certificate_id, items[i].at("certificate_id").as_string());
  }
  EXPECT_EQ(Rows(renewed)[1], "cert-b:ready:certificate is revoked");
  EXPECT_FALSE(items[1].as_object().contains("job_id"));

  // cert-a is the one row that can migrate here: cert-b is revoked and cert-c already uses the
  // target. The spaces around the target must not reach the job.
  auto migrated = Bulk(R"({"mode":"execute","operation":"migrate","target_provider":" other "})");
  auto job = repo_->GetJob({}, kOrg, migrated.at("items").at(0).at("job_id").as_string());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->operation, "migrate");
  EXPECT_EQ(job->target_provider, "other");

  // A row that fails reads "failed", is not eligible and counts as blocked; the others go on.
  Put("d", "d.example.test", [](auto& c) { c.certificate_path = "/nonexistent/leaf.pem"; });
  auto revoked = Bulk(R"({"mode":"execute","operation":"revoke","revoke_reason":"key_compromise",)"
                      R"("selector":{"certificate_ids":["cert-a","cert-d","cert-b"]}})");
  auto rows = Rows(revoked);
  // The ids were asked for as a, d, b but are answered by common name, so cert-d comes last. Its
  // message is compared by its start, because the rest is the system's own error text.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "cert-a:completed");
  EXPECT_EQ(rows[1], "cert-b:ready:certificate is already revoked");
  EXPECT_TRUE(rows[2].starts_with("cert-d:failed:read certificate for revocation: ")) << rows[2];
  EXPECT_EQ(revoked.at("eligible").as_int64(), 1);
  EXPECT_EQ(revoked.at("blocked").as_int64(), 2);
  auto a = repo_->GetCertificate({}, kOrg, "cert-a");
  EXPECT_EQ(a->status, "revoked");
  EXPECT_EQ(a->revocation_reason, "key_compromise");
  // cert-d failed while its file was being read, so the authority was asked to revoke cert-a
  // alone.
  ASSERT_EQ(connector_->Revocations().size(), 1u);

  // One request event per execution, also when nothing was selected.
  Bulk(R"({"mode":"execute","operation":"renew","selector":{"tags":["none"]}})");
  std::vector<std::string> bulk_events;
  for (const auto& e : Journal()) {
    const std::string type(e.at("type").as_string());
    // The journal also holds events about single certificates; this test looks at the ones written
    // once for a whole request.
    if (!type.starts_with("certificate.bulk.")) continue;
    const auto& d = e.at("data");
    bulk_events.push_back(type + " " + std::string(d.at("actor").as_string()) + " " +
                          std::to_string(d.at("selected").as_int64()) + " [" +
                          std::string(d.at("target_provider").as_string()) + "]");
    EXPECT_TRUE(std::string(e.at("id").as_string()).starts_with("event-bulk-20"));
    EXPECT_EQ(e.at("owner_id"), kOrg);
    // The event stands for the whole request, so it names no single certificate.
    EXPECT_FALSE(e.as_object().contains("certificate_id"));
  }
  // The number is what was selected, not what was performed: each of the first three requests
  // counts 3 although some of their rows were blocked or failed.
  EXPECT_EQ(bulk_events, (std::vector<std::string>{
                             "certificate.bulk.renew operator-1@example.com 3 []",
                             "certificate.bulk.migrate operator-1@example.com 3 [other]",
                             "certificate.bulk.revoke operator-1@example.com 3 []",
                             "certificate.bulk.renew operator-1@example.com 0 []",
                         }));
}

// The rows of an execution are written together: one durable write for the whole request (not
// one or more per row), and the answer comes after that write.
TEST_F(BulkTest, AnExecutionIsWrittenOnceBeforeItIsAnswered) {
  for (int i = 0; i < 30; ++i) Put(std::to_string(i), "h" + std::to_string(i) + ".example.test");
  for (const char* body : {R"({"mode":"execute","operation":"renew"})",
                           R"({"mode":"execute","operation":"migrate","target_provider":"other"})",
                           R"({"mode":"execute","operation":"classify","tags":["moved"]})"}) {
    const auto before = repo_->writes();
    auto answer = Bulk(body);
    EXPECT_EQ(answer.at("eligible").as_int64(), 30) << body;
    // At most one more, by the background writer, should it wake during the request.
    EXPECT_LE(repo_->writes() - before, 2) << body;
    // A second repository opened on the same file sees what was written to disk, not what the
    // first one holds in memory, so finding the jobs there proves they were stored before the
    // answer.
    auto reopened = repository::jsonfile::Repository::Open(repo_->path());
    ASSERT_TRUE(reopened);
    for (const auto& item : answer.at("items").as_array()) {
      const auto& o = item.as_object();
      // Classify rows carry no job, so this loop checks nothing for them; the tag on cert-7 after
      // the loop covers that operation.
      if (!o.contains("job_id")) continue;
      EXPECT_TRUE((*reopened)->GetJob({}, kOrg, o.at("job_id").as_string())) << body;
    }
  }
  auto reopened = repository::jsonfile::Repository::Open(repo_->path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->GetCertificate({}, kOrg, "cert-7")->tags,
            std::vector<std::string>{"moved"});
}

// With the disk full, the one write of an execution is refused: the request is answered as a
// failed save, 500 "bulk_save_failed" with the disk's error, as a single action's would be, and
// none of its jobs, changes or journal entries is kept, neither in memory nor in the file after
// the next write and a restart. A revocation, which the certificate authority makes before its
// record is written, is saved on its own: the first whose record the disk refuses stops the
// execution, so that the authority revokes nothing more that the records cannot hold.
TEST_F(BulkTest, ARefusedWriteIsAFailedSaveAndKeepsNothing) {
  tarnwick::testing::SmallDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  auto opened = repository::jsonfile::Repository::Open(disk / "control-state.json");
  ASSERT_TRUE(opened);
  // The fixture, the server and the service must all move to the repository on the small disk; one
  // left on the old repository would go on writing to a disk with room.
  repo_ = *opened;
  srv_.ControlRepository = repo_;
  service_->Repository = repo_;
  // Records longer than a page: on a full disk, an append that fits in what is left of the
  // journal file's last page is still written.
  const auto large = [](auto& c) { c.metadata["filler"] = std::string(5000, 'f'); };
  Put("a", "a.example.test", large);
  Put("b", "b.example.test", large);
  // Already revoked, so it is never eligible here and does not appear in the counts of the stopped
  // revocation.
  Put("r", "r.example.test", [](auto& c) { c.status = "revoked"; });
  // Comparing the whole encoded state shows up any leftover at once, be it a job, a changed
  // certificate or a journal entry.
  const std::string before = repo_->EncodeState();
  ASSERT_TRUE(disk.Fill());
  for (const char* body :
       {R"({"mode":"execute","operation":"renew"})",
        R"({"mode":"execute","operation":"classify","groups":["g"]})",
        R"({"mode":"execute","operation":"migrate","target_provider":"other"})"}) {
    auto r = Serve("operator", "POST", kPath, body);
    EXPECT_EQ(r.status, 500) << body << ": " << r.body;
    EXPECT_EQ(Member(r, "code"), "bulk_save_failed") << body;
    EXPECT_TRUE(Member(r, "message").ends_with("no space left on device")) << r.body;
    EXPECT_EQ(repo_->EncodeState(), before) << body;
  }
  // Revocation differs from the three operations above, because the authority acts before the
  // record is saved and a refused write cannot undo that.
  auto r = Serve("operator", "POST", kPath,
                 R"({"mode":"execute","operation":"revoke","revoke_reason":"superseded"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Member(r, "code"), "bulk_save_failed");
  const std::string message = Member(r, "message");
  EXPECT_TRUE(
      message.starts_with("the revocation of a.example.test (cert-a) is not recorded: "
                          "the control state could not be written: "))
      << message;
  EXPECT_NE(message.find("no space left on device"), std::string::npos) << message;
  // The counts cover eligible rows only: cert-a was the first, so 0 came before it, and cert-b is
  // the 1 after it.
  EXPECT_TRUE(
      message.ends_with("the execution stopped there: 0 certificate(s) before it are "
                        "revoked and recorded, 1 after it were not revoked"))
      << message;
  ASSERT_EQ(connector_->Revocations().size(), 1u) << "b was asked for after a's record failed";
  // The record of cert-a stays active although the authority has been asked to revoke it; the
  // message above is what tells the operator of the difference.
  EXPECT_EQ(repo_->GetCertificate({}, kOrg, "cert-a")->status, "active");
  EXPECT_EQ(repo_->GetCertificate({}, kOrg, "cert-b")->status, "active");

  disk.Free();
  // A further successful write would carry along anything that the refused requests had left
  // pending, so the file is reopened only after it.
  Put("c", "c.example.test");
  auto reopened = repository::jsonfile::Repository::Open(repo_->path());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE((*reopened)->ListJobs({}, kOrg)->empty());
  EXPECT_TRUE((*reopened)->GetCertificate({}, kOrg, "cert-a")->groups.empty());
  EXPECT_EQ((*reopened)->GetCertificate({}, kOrg, "cert-a")->provider, "test");
  EXPECT_EQ((*reopened)->EncodeState().find("certificate.bulk."), std::string::npos);
}

// A server clock that, the first time it is read, first runs `meanwhile`: the bulk handler reads
// it only after listing the certificates, so `meanwhile` acts as another task would between the
// handler's listing and its save.
class MeddlingClock : public base::Clock {
 public:
  MeddlingClock(base::Time t, std::function<void()> meanwhile)
      : t_(t), meanwhile_(std::move(meanwhile)) {}
  base::Time Now() const override {
    // The flag is set before the callback runs, so one that reads the clock itself does not start
    // it again, and with several readers only the first runs it. The flag is mutable because Now
    // is const.
    if (!done_.exchange(true)) meanwhile_();
    return t_;
  }

 private:
  base::Time t_;
  std::function<void()> meanwhile_;
  mutable std::atomic<bool> done_{false};
};

TEST_F(BulkTest, ClassifyChangesOnlyTheClassificationAsStoredAtTheSave) {
  Put("a", "a.example.test", [](auto& c) {
    c.groups = {"old"};
    c.metadata = {{"keep", "no"}};
  });
  // The clock goes on giving the fixture's time, so updated_at can be compared exactly. The
  // callback plays another task that renames the certificate after the handler has listed it.
  srv_.Now = std::make_shared<MeddlingClock>(clock_->Now(), [&] {
    ASSERT_TRUE(repo_->UpdateCertificate({}, kOrg, "cert-a", [](model::Certificate& c) {
      c.common_name = "renamed.example.test";
      c.last_error = "changed meanwhile";
      return base::Status();
    }));
  });
  // The groups are trimmed and repeats dropped without regard to case, keeping the first spelling:
  // " Web " and "web" become "Web". Metadata keys and values are trimmed as well.
  auto answer =
      Bulk(R"({"mode":"execute","operation":"classify","groups":[" Web ","web"],"tags":["t"],)"
           R"("metadata":{" team ":" ops "}})");
  EXPECT_EQ(Rows(answer), std::vector<std::string>{"cert-a:completed"});
  // The answer shows the certificate as listed, before the other change.
  EXPECT_EQ(answer.at("items").at(0).at("common_name"), "a.example.test");
  auto c = repo_->GetCertificate({}, kOrg, "cert-a");
  // The new classification replaces the old one instead of adding to it, so the group "old" and
  // the key "keep" are gone.
  EXPECT_EQ(c->groups, std::vector<std::string>{"Web"});
  EXPECT_EQ(c->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(c->metadata, (std::map<std::string, std::string>{{"team", "ops"}}));
  // The other task's changes survive because the save alters the certificate as stored at that
  // moment; writing back the listed copy would undo the rename.
  EXPECT_EQ(c->common_name, "renamed.example.test");
  EXPECT_EQ(c->last_error, "changed meanwhile");
  EXPECT_EQ(c->status, "active");
  EXPECT_EQ(c->updated_at, clock_->Now());
  auto journal = Journal();
  // One event is for the certificate and comes first; the other is for the request as a whole.
  ASSERT_EQ(journal.size(), 2u);
  const auto& e = journal[0].as_object();
  EXPECT_TRUE(std::string(e.at("id").as_string()).starts_with("event-bulk-classification-cert-a-"));
  EXPECT_EQ(e.at("type"), "certificate.classification.changed");
  EXPECT_EQ(e.at("certificate_id"), "cert-a");
  EXPECT_EQ(boost::json::serialize(e.at("data")),
            R"({"actor":"operator-1@example.com","bulk":true,"groups":["Web"],)"
            R"("metadata":{"team":"ops"},"tags":["t"]})");
}

// One request selects at most kMaxBulkSelection certificates, in either mode.
TEST_F(BulkTest, SelectionIsBounded) {
  {
    // The inner block ends the batch before Flush is called.
    model::DeferredWrites batch;
    // The loop includes the limit itself and so stores kMaxBulkSelection + 1 certificates, one
    // tagged "first" and the others "rest". Everything together is one too many, while "rest"
    // alone is exactly the limit.
    for (size_t i = 0; i <= kMaxBulkSelection; ++i)
      Put(std::to_string(i), "host" + std::to_string(i) + ".example.test",
          [&](auto& c) { c.tags = {i == 0 ? "first" : "rest"}; });
  }
  ASSERT_TRUE(repo_->Flush({}));
  for (const char* mode : {"preview", "execute"}) {
    SCOPED_TRACE(mode);
    RunTable(
        {{"operator", "POST", kPath, std::string(R"({"operation":"renew","mode":")") + mode + "\"}",
          400, "selection_too_large"}});
  }
  // A selection that is too large is refused whole, not cut down to the limit, and even the
  // execute request leaves no job and no request event.
  EXPECT_TRUE(repo_->ListJobs({}, kOrg)->empty());
  EXPECT_TRUE(Journal().empty());
  // A selection of exactly the limit is still accepted.
  auto narrowed = Bulk(R"({"operation":"renew","selector":{"tags":["rest"]}})");
  EXPECT_EQ(narrowed.at("selected").as_int64(), static_cast<int64_t>(kMaxBulkSelection));
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
