// Creating certificates and queueing jobs.
#include <gtest/gtest.h>

#include "src/base/strings.h"
#include "src/control/service_fixture_test.h"

namespace tarnwick::control {
namespace {

using testing::ServiceTest;
using namespace std::chrono_literals;

// Holds just the three required fields, so a case that changes its own fresh copy fails for the
// fault it adds and not for one left by an earlier case.
CreateCertificateInput Base() {
  CreateCertificateInput in;
  in.OwnerID = "org-1";
  in.CommonName = "www.example.com";
  in.Provider = "test";
  return in;
}

// Compares the full error text, so both the wording and the order of the checks are fixed here.
// Cases with two faults show which check must run first.
TEST_F(ServiceTest, CreateCertificateRefusesInCheckOrder) {
  struct Case {
    const char* what;
    std::function<void(CreateCertificateInput&)> change;
    std::string want;
  } cases[] = {
      {"no owner", [](auto& in) { in.OwnerID = ""; },
       "owner_id, common_name and provider are required"},
      {"blank provider is not trimmed away",
       [](auto& in) {
         // Two faults at once: the missing provider must be reported, not the lead of -1, so the
         // required fields are checked before the ranges.
         in.Provider = "";
         in.RenewalBeforeDays = -1;
       },
       "owner_id, common_name and provider are required"},
      {"lead 3651", [](auto& in) { in.RenewalBeforeDays = 3651; },
       "renewal_before_days must be between 1 and 3650"},
      {"lead -1",
       [](auto& in) {
         // The lead is out of range and the mode is unknown; the lead's message must win.
         in.RenewalBeforeDays = -1;
         in.RenewalMode = "bogus";
       },
       "renewal_before_days must be between 1 and 3650"},
      {"mode capital", [](auto& in) { in.RenewalMode = "Approval"; },
       "renewal_mode must be automatic or approval"},
      {"retries 21", [](auto& in) { in.RenewalRetryCount = 21; },
       "renewal_retry_count must be between 0 and 20"},
      {"retries -1", [](auto& in) { in.RenewalRetryCount = -1; },
       "renewal_retry_count must be between 0 and 20"},
      {"delay 10081", [](auto& in) { in.RenewalRetryDelayMinutes = 10081; },
       "renewal_retry_delay_minutes must be between 1 and 10080"},
      {"window start only", [](auto& in) { in.MaintenanceWindowStart = "09:00"; },
       "maintenance window requires both start and end"},
      {"window 09:5",
       [](auto& in) {
         // Minutes need two digits, while the hour may have one: the defaults test below has
         // "9:05" accepted.
         in.MaintenanceWindowStart = "09:5";
         in.MaintenanceWindowEnd = "10:00";
       },
       "maintenance window must use HH:MM UTC"},
      {"window 24:00",
       [](auto& in) {
         // The start is valid, so the refusal comes from the end: 24:00 is past the last accepted
         // hour.
         in.MaintenanceWindowStart = "22:00";
         in.MaintenanceWindowEnd = "24:00";
       },
       "maintenance window must use HH:MM UTC"},
      {"target without platform",
       [](auto& in) {
         // Naming a target is what makes the platform necessary; without one, the next test shows
         // that even an unknown platform passes.
         in.Target = "web-1";
         in.Application = "nginx";
       },
       "platform must be linux, windows or auto"},
      {"target with unknown application",
       [](auto& in) {
         // The platform is valid here so that the check gets as far as the application name.
         in.Target = "web-1";
         in.Platform = "linux";
         in.Application = "tomcat";
       },
       "a supported application is required for deployment"},
      {"custom without plugin",
       [](auto& in) {
         in.Target = "web-1";
         in.Platform = "linux";
         in.Application = "custom";
       },
       "deployment_plugin is required for a custom application"},
      {"owner spelled differently", [](auto& in) { in.DeploymentOwner = "Internal_Staff"; },
       "deployment_owner must be tarnwick, internal_staff, external_vendor or custom_flow"},
      {"too many groups", [](auto& in) { in.Groups.assign(33, "g"); },
       "groups may contain at most 32 values"},
  };
  // The groups case holds 33 copies of one name and is still refused, so the limit of 32 counts
  // the values as given, before duplicates are dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = Base();
    c.change(in);
    auto got = svc_.CreateCertificate({}, in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want);
  }
  EXPECT_TRUE(repo_->ListCertificates({}, "org-1")->empty());
}

TEST_F(ServiceTest, CreateCertificateAppliesDefaultsAndKeepsValues) {
  auto in = Base();
  in.SANs = {"example.com"};
  // Surrounding spaces are trimmed from the mode, but its case is not folded: "Approval" is
  // refused in the test above.
  in.RenewalMode = "  approval ";
  // A one-digit hour is accepted and stored as typed, without being padded to "09:05".
  in.MaintenanceWindowStart = "9:05";
  in.MaintenanceWindowEnd = "17:00";
  // Groups are trimmed and compared without regard to case, and the first spelling is kept: " Web
  // ", "web", "ops" become "Web", "ops".
  in.Groups = {" Web ", "web", "ops"};
  in.SubjectOrganisation = "Example Ltd";
  auto c = svc_.CreateCertificate({}, in);
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The input left these three at their initial values, so 30 days, 3 retries and 60 minutes are
  // the service's defaults.
  EXPECT_EQ(c->renewal_before_days, 30);
  EXPECT_EQ(c->renewal_retry_count, 3);
  EXPECT_EQ(c->renewal_retry_delay_minutes, 60);
  EXPECT_EQ(c->renewal_mode, "approval");
  EXPECT_EQ(c->maintenance_window_start, "9:05");
  EXPECT_EQ(c->deployment_owner, "internal_staff");
  EXPECT_EQ(c->groups, (std::vector<std::string>{"Web", "ops"}));
  EXPECT_EQ(c->subject_organisation, "Example Ltd");
  EXPECT_EQ(c->status, "pending");
  // The fake clock moves only when a test advances it, so exact equality holds.
  EXPECT_EQ(c->created_at, Now());
  EXPECT_EQ(c->updated_at, Now());
  EXPECT_TRUE(base::HasPrefix(c->id, "cert-"));
  // "cert-" takes 5 characters and 24 lowercase hex digits follow, 29 in all; the search on the
  // next line starts at index 5 to skip the prefix.
  EXPECT_EQ(c->id.size(), 5u + 24u);
  EXPECT_EQ(c->id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(base::json::Encode(Cert(*c)), base::json::Encode(*c));

  // Limits that are accepted, and the deployment owner rule.
  struct Case {
    std::function<void(CreateCertificateInput&)> change;
    std::string owner;
  } cases[] = {
      {[](auto& in) {
         // The highest accepted values, each one below a value that the refusal test rejects:
         // 3651, 21 and 10081.
         in.RenewalBeforeDays = 3650;
         in.RenewalRetryCount = 20;
         in.RenewalRetryDelayMinutes = 10080;
       },
       "internal_staff"},
      {[](auto& in) {
         // With a target and a built-in application, the deployment belongs to tarnwick itself.
         in.Target = "web-1";
         in.Platform = "linux";
         in.Application = "nginx";
       },
       "tarnwick"},
      {[](auto& in) {
         // "auto" is a valid platform for a target, and a custom application with its plugin named
         // makes the owner custom_flow.
         in.Target = "web-1";
         in.Platform = "auto";
         in.Application = "custom";
         in.DeploymentPlugin = "f5";
       },
       "custom_flow"},
      {[](auto& in) {
         // Without a target, platform and application go unchecked, and the owner stays
         // internal_staff.
         in.Platform = "solaris";
         in.Application = "anything";
       },
       "internal_staff"},
      {[](auto& in) { in.DeploymentOwner = "external_vendor"; }, "external_vendor"},
  };
  // The cases reuse the owner and common name of the certificate made above, so creation must also
  // accept a second record for the same name.
  for (const auto& k : cases) {
    auto in2 = Base();
    k.change(in2);
    auto got = svc_.CreateCertificate({}, in2);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->deployment_owner, k.owner);
  }
}

// A request body that names subject_organisation must be refused, not quietly accepted; the
// defaults test sets that field from C++ instead.
TEST_F(ServiceTest, CreateCertificateInputFromJSONNeverReadsTheSubject) {
  auto in = base::json::DecodeStrict<CreateCertificateInput>(
      R"({"owner_id":"o","common_name":"a.example.com","sans":[],"provider":"test",
          "renewal_before_days":10})");
  ASSERT_TRUE(in.ok()) << in.error().text();
  EXPECT_EQ(in->RenewalBeforeDays, 10);
  EXPECT_FALSE(base::json::DecodeStrict<CreateCertificateInput>(
                   R"({"owner_id":"o","subject_organisation":"x"})")
                   .ok());
}

TEST_F(ServiceTest, QueueStoresAJobPointsTheCertificateAtItAndJournals) {
  auto c = Make({});
  // Moves the clock off the creation time. Without this, the updated_at check below would pass
  // even if Queue left the certificate's time alone.
  clock_->Advance(1min);
  auto job = svc_.Queue({}, "org-1", c.id, "renew");
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(job->status, "queued");
  EXPECT_EQ(job->stage, "queued");
  EXPECT_EQ(job->status_message, "Waiting to run");
  EXPECT_EQ(job->run_at, Now());
  EXPECT_TRUE(base::HasPrefix(job->id, "job-"));
  EXPECT_EQ(Cert(c).last_job_id, job->id);
  EXPECT_EQ(Cert(c).updated_at, Now());
  auto events = Events();
  // One event in all: queueing writes it, and creating the certificate wrote none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "job.queued");
  EXPECT_EQ(events[0].certificate_id, c.id);
  EXPECT_EQ(events[0].job_id, job->id);
  EXPECT_TRUE(events[0].data.empty());

  // A run time given in another zone is the same instant.
  auto at = base::ParseRFC3339("2030-01-01T10:00:00+02:00");
  // A second job is accepted for the same certificate while the first is still queued.
  auto later = svc_.Queue({}, "org-1", c.id, "issue", *at);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->run_at.RFC3339(), "2030-01-01T08:00:00Z");
}

TEST_F(ServiceTest, QueueRefusals) {
  auto c = Make({});
  // The certificate exists, but under org-1; another owner gets the same answer as for an unknown
  // id.
  EXPECT_EQ(svc_.Queue({}, "org-2", c.id, "renew").error().text(), "record not found");
  // Migration has its own entry point, QueueMigration, because it needs a target provider.
  EXPECT_EQ(svc_.Queue({}, "org-1", c.id, "migrate").error().text(),
            "operation must be issue or renew");
  // Writes the status straight to the repository, so the test needs no real revocation.
  Edit(c, [](auto& x) { x.status = "revoked"; });
  EXPECT_EQ(svc_.Queue({}, "org-1", c.id, "renew").error().text(),
            "revoked certificates cannot be issued or renewed");
  EXPECT_EQ(svc_.QueueMigration({}, "org-1", c.id, "other").error().text(),
            "revoked certificates cannot be migrated");
  // None of the refused calls may leave a job behind.
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(ServiceTest, QueueMigration) {
  CreateCertificateInput in;
  // The fixture's engine has connectors only for "test" and "other", so this test also shows that
  // queueing does not require a connector for either provider.
  in.Provider = "digicert";
  auto c = Make(in);
  // Spaces and case are ignored in the comparison, so " DigiCert " counts as the current provider
  // "digicert".
  EXPECT_EQ(svc_.QueueMigration({}, "org-1", c.id, " DigiCert ").error().text(),
            "target provider must differ from the current provider");
  EXPECT_EQ(svc_.QueueMigration({}, "org-1", c.id, "  ").error().text(),
            "target provider is required");
  auto job = svc_.QueueMigration({}, "org-1", c.id, "  sectigo ");
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(job->operation, "migrate");
  EXPECT_EQ(job->target_provider, "sectigo");
  EXPECT_EQ(job->status_message, "Waiting to migrate certificate authority");
  auto events = Events();
  // The two refused migrations above must not have been journaled.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "migration.queued");
  EXPECT_EQ(events[0].data.at("from_provider"), boost::json::value("digicert"));
  EXPECT_EQ(events[0].data.at("to_provider"), boost::json::value("sectigo"));
}

}  // namespace
}  // namespace tarnwick::control
