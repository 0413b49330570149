/*
 * Pins the JSON form of the records by encoding hand-filled values and comparing the text, whole
 * or in part. Two tests also decode the text strictly, so that writing and reading are held to the
 * same member tables. The last test covers the owner check and the not-found error instead.
 */
#include "src/model/records.h"

#include <gtest/gtest.h>

#include "src/model/repository.h"

namespace tarnwick::model {
namespace {

using base::Time;
namespace json = base::json;

TEST(RecordsTest, BareCertificateWritesOnlyRequiredMembersInOrder) {
  Certificate c;
  c.id = "cert-1";
  c.owner_id = "org-1";
  c.common_name = "a.example.com";
  c.provider = "sectigo";
  c.deployment_owner = std::string(kOwnerTarnwick);
  c.status = std::string(kCertificatePending);
  c.created_at = Time::FromUnix(1700000000, 500000000);
  c.updated_at = Time::FromUnix(1700000000);
  // The whole text is compared, so a reordered member fails too. The empty sans still appears as
  // [] because it is a TW_M member, while empty TW_MO members such as groups vanish. 500000000
  // nanoseconds print as ".5", and a whole second prints no fraction.
  EXPECT_EQ(json::Encode(c),
            R"({"id":"cert-1","owner_id":"org-1","common_name":"a.example.com","sans":[],)"
            R"("provider":"sectigo","deployment_owner":"tarnwick","renewal_before_days":0,)"
            R"("status":"pending","created_at":"2023-11-14T22:13:20.5Z",)"
            R"("updated_at":"2023-11-14T22:13:20Z"})");
}

TEST(RecordsTest, FullCertificateRoundTrips) {
  Certificate c;
  c.id = "cert-1";
  c.sans = {"a", "b"};
  c.groups = {"Web"};
  c.tags = {"t"};
  c.metadata = {{"env", "prod"}};
  c.renewal_retry_count = 2;
  c.expires_at = Time::FromUnix(1800000000);
  c.revocation_supported = true;
  c.policy_compliance = {{"p1", "P", false, {"x"}}};
  std::string text = json::Encode(c, 2);
  auto back = json::DecodeStrict<Certificate>(text);
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the second encoding with the first checks every written member without needing an
  // equality operator on Certificate.
  EXPECT_EQ(json::Encode(*back, 2), text);
  EXPECT_NE(text.find("\"revocation_supported\": true"), std::string::npos);
}

TEST(RecordsTest, JobLeavesOutAbsentErrorAndResult) {
  Job j;
  j.id = "job-1";
  j.status = std::string(kJobQueued);
  std::string bare = json::Encode(j);
  // A bare word search suffices because no other member name or value in this job contains "error"
  // or "result".
  EXPECT_EQ(bare.find("error"), std::string::npos);
  EXPECT_EQ(bare.find("result"), std::string::npos);
  EXPECT_EQ(bare.find("started_at"), std::string::npos);
  j.error = JobError{"issue_failed", "boom", false};
  j.result = IssueResult{};
  j.result->renewal_before_days = 30;
  std::string full = json::Encode(j);
  EXPECT_NE(full.find(R"("error":{"code":"issue_failed","message":"boom","retryable":false})"),
            std::string::npos);
  // The default result leaves out private_key_path and csr_path, so strict decoding must also
  // accept their absence.
  auto back = json::DecodeStrict<Job>(full);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->result);
  EXPECT_EQ(back->result->renewal_before_days, 30);
}

TEST(RecordsTest, EventDataKeysInByteOrderAndLeftOutWhenEmpty) {
  Event e;
  e.id = "evt-1";
  e.type = "job.queued";
  // Unix second 0 is 1970, not the zero time, which is written as year 1.
  e.at = Time::FromUnix(0);
  EXPECT_EQ(json::Encode(e), R"({"id":"evt-1","owner_id":"","type":"job.queued",)"
                             R"("at":"1970-01-01T00:00:00Z"})");
  // Inserted in reverse order, so the expected text shows the map's key order rather than
  // insertion order.
  e.data["zeta"] = 1;
  e.data["alpha"] = "x";
  EXPECT_NE(json::Encode(e).find(R"("data":{"alpha":"x","zeta":1})"), std::string::npos);
}

TEST(RecordsTest, ScheduleAndPolicyForms) {
  Schedule s;
  s.id = "schedule-1";
  s.frequency = std::string(kFrequencyDaily);
  std::string text = json::Encode(s);
  EXPECT_EQ(text.find("interval_seconds"), std::string::npos);
  // next_run_at is a TW_M member, so even the zero time is written.
  EXPECT_NE(text.find(R"("enabled":false,"next_run_at":"0001-01-01T00:00:00Z")"),
            std::string::npos);

  EstatePolicy p;
  p.id = "p";
  p.name = "n";
  EXPECT_EQ(json::Encode(p), R"({"id":"p","owner_id":"","name":"n","enabled":false,)"
                             R"("created_at":"0001-01-01T00:00:00Z",)"
                             R"("updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(RecordsTest, DeploymentOwners) {
  EXPECT_TRUE(IsDeploymentOwner("custom_flow"));
  EXPECT_FALSE(IsDeploymentOwner(" tarnwick"));
  EXPECT_FALSE(IsDeploymentOwner(""));
  EXPECT_TRUE(IsRecordNotFound(RecordNotFound()));
  EXPECT_EQ(RecordNotFound().text(), "record not found");
}

}  // namespace
}  // namespace tarnwick::model
