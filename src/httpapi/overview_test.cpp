#include "src/httpapi/overview.h"

#include "src/base/ids.h"
#include "src/httpapi/api_harness_test.h"
#include "src/targets/store.h"

namespace tarnwick::httpapi::testing {
namespace {

constexpr const char* kPath = "/api/admin/overview";

class OverviewTest : public APIHarness {
 protected:
  void PutCertificate(const std::string& id, const std::function<void(model::Certificate&)>& edit,
                      const std::string& org = kOrg) {
    model::Certificate c;
    c.id = id;
    c.owner_id = org;
    c.common_name = id + ".example.test";
    c.provider = "test";
    c.deployment_owner = "internal_staff";
    c.renewal_mode = "automatic";
    c.status = "active";
    edit(c);
    ASSERT_TRUE(repo_->CreateCertificate({}, c));
  }
  void PutJob(const std::string& id, std::string_view status, const std::string& org = kOrg) {
    model::Job j;
    j.id = id;
    j.owner_id = org;
    j.certificate_id = "cert-x";
    j.operation = "renew";
    j.status = std::string(status);
    j.created_at = clock_->Now().AddDays(-400);
    ASSERT_TRUE(repo_->CreateJob({}, j));
  }
  void PutTargetStore() {
    auto store = targets::Store::Open(
        dir_ / "targets.json", dir_.Write("targets.key", base::RandomBytes(32)), dir_ / "ansible");
    ASSERT_TRUE(store) << store.error().text();
    srv_.Targets = *store;
  }
};

TEST_F(OverviewTest, RolesAndAnEmptyOrganisation) {
  RunTable({
      {"", "GET", kPath, "", 401, "unauthorized"},
      {"vendor", "GET", kPath, "", 403, "staff_required"},
      {"organisation_admin", "GET", kPath, "", 200, ""},
      {"operator", "GET", kPath, "", 200, ""},
  });
  const std::string empty =
      R"({"metrics":{"certificates":0,"expiring_30_days":0,"expiring_7_days":0,"failed_jobs":0,)"
      R"("awaiting_approval":0,"verification_failed":0,"non_compliant":0,)"
      R"("unmanaged_discovered":0,"vendors":0},"certificates":[],"vendor_renewals":[],)"
      R"("deployment_ownership":{"custom_flow":0,"external_vendor":0,"internal_staff":0,)"
      R"("tarnwick":0},"target_health":{"failed":0,"healthy":0,"unchecked":0},"ca_usage":{}})"
      "\n";
  ASSERT_TRUE(srv_.Store->Update([](identity::State& s) -> base::Status {
    s.assignments.clear();
    return {};
  }));
  EXPECT_EQ(Serve("read_only", "GET", kPath).body, empty);
  // Without a control repository or a target store the answer is the same.
  srv_.ControlRepository = nullptr;
  handler_ = nullptr;
  EXPECT_EQ(Serve("read_only", "GET", kPath).body, empty);
}

TEST_F(OverviewTest, CountersListsAndTallies) {
  const base::Time now = clock_->Now();
  model::EstatePolicy p;
  p.id = "policy-1";
  p.owner_id = kOrg;
  p.name = "Automatic only";
  p.enabled = true;
  p.require_automatic_renewal = true;
  ASSERT_TRUE(repo_->CreatePolicy({}, p));

  PutCertificate("in-30-days", [&](auto& c) { c.expires_at = now.AddDays(30); });
  PutCertificate("in-29-days", [&](auto& c) {
    c.expires_at = now.AddDays(29);
    c.provider = "";
  });
  PutCertificate("in-6-days", [&](auto& c) {
    c.expires_at = now.AddDays(6);
    c.deployment_owner = "";
    c.target = "web01";
  });
  PutCertificate("expired", [&](auto& c) {
    c.expires_at = now.AddDays(-1);
    c.deployment_owner = "";
    c.application = "custom";
    c.provider = "discovered";
  });
  PutCertificate("no-expiry", [&](auto& c) {
    c.renewal_mode = "approval";
    c.provider = "imported";
    c.verification_status = "failed";
    c.deployment_owner = "someone_else";
  });
  PutCertificate(
      "elsewhere", [&](auto& c) { c.expires_at = now.AddDays(3); }, "org-2");
  PutJob("job-failed", model::kJobFailed);
  PutJob("job-waiting", model::kJobPendingApproval);
  PutJob("job-done", model::kJobSucceeded);
  PutJob("job-other-org", model::kJobFailed, "org-2");

  ASSERT_TRUE(srv_.Store->Update([&](identity::State& s) -> base::Status {
    s.vendors.push_back({.id = "vendor-2", .name = "Vendor Two", .enabled = false});
    s.assignments.push_back({.id = "a-2", .organisation_id = kOrg, .vendor_id = kVendorID});
    s.assignments.push_back({.id = "a-3", .organisation_id = kOrg, .vendor_id = "vendor-gone"});
    s.assignments.push_back({.id = "a-4", .organisation_id = "org-2", .vendor_id = "vendor-2"});
    auto request = [&](std::string id, std::string org, std::optional<base::Time> expires) {
      identity::RequestRecord r;
      r.id = std::move(id);
      r.organisation_id = std::move(org);
      r.vendor_id = kVendorID;
      r.status = "succeeded";
      r.expires_at = expires;
      r.certificate_path = "/var/lib/tarnwick/artifacts/" + r.id + ".pem";
      s.requests.push_back(r);
    };
    request("req-late", kOrg, now.AddDays(60));
    request("req-unissued", kOrg, std::nullopt);
    request("req-early", kOrg, now.AddDays(10));
    request("req-other-org", "org-2", now.AddDays(1));
    return {};
  }));
  PutTargetStore();
  for (const char* id : {"web01", "web02", "web03"}) {
    targets::Target t;
    t.id = id;
    t.organisation_id = kOrg;
    t.name = id;
    t.host = "127.0.0.1";
    t.platform = "linux";
    t.username = "deploy";
    ASSERT_TRUE(srv_.Targets->Upsert(t, "pw", ""));
  }
  ASSERT_TRUE(srv_.Targets->RecordHealth("web01", "failed", "down", 5, now));
  ASSERT_TRUE(srv_.Targets->RecordHealth("web02", "healthy", "up", 5, now));

  auto r = Serve("read_only", "GET", kPath);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = Body(r);
  EXPECT_EQ(boost::json::serialize(body.at("metrics")),
            R"({"certificates":5,"expiring_30_days":2,"expiring_7_days":1,"failed_jobs":1,)"
            R"("awaiting_approval":1,"verification_failed":1,"non_compliant":1,)"
            R"("unmanaged_discovered":2,"vendors":1})");
  std::vector<std::string> order, owners;
  for (const auto& c : body.at("certificates").as_array()) {
    order.emplace_back(c.at("id").as_string());
    owners.emplace_back(c.at("deployment_owner").as_string());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"expired", "in-6-days", "in-29-days", "in-30-days",
                                             "no-expiry"}));
  EXPECT_EQ(owners, (std::vector<std::string>{"custom_flow", "tarnwick", "internal_staff",
                                              "internal_staff", "someone_else"}));
  const auto& violating = body.at("certificates").at(4).at("policy_compliance").at(0);
  EXPECT_EQ(boost::json::serialize(violating),
            R"({"policy_id":"policy-1","policy_name":"Automatic only","compliant":false,)"
            R"("violations":["automatic renewal is required"]})");
  std::vector<std::string> renewals;
  for (const auto& v : body.at("vendor_renewals").as_array())
    renewals.emplace_back(v.at("id").as_string());
  EXPECT_EQ(renewals, (std::vector<std::string>{"req-early", "req-late"}));
  EXPECT_EQ(body.at("vendor_renewals").at(0).at("certificate_path"),
            "/var/lib/tarnwick/artifacts/req-early.pem");
  EXPECT_EQ(boost::json::serialize(body.at("deployment_ownership")),
            R"({"custom_flow":1,"external_vendor":0,"internal_staff":2,"someone_else":1,)"
            R"("tarnwick":1})");
  EXPECT_EQ(boost::json::serialize(body.at("target_health")),
            R"({"failed":1,"healthy":1,"unchecked":1})");
  EXPECT_EQ(boost::json::serialize(body.at("ca_usage")),
            R"({"":1,"discovered":1,"imported":1,"test":2})");

  // Nothing was stored: the filled owner and the verdicts exist only in the answer.
  EXPECT_EQ(repo_->GetCertificate({}, kOrg, "in-6-days")->deployment_owner, "");
  EXPECT_TRUE(repo_->GetCertificate({}, kOrg, "no-expiry")->policy_compliance.empty());
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
