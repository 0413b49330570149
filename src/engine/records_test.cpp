/*
 * Pins the JSON form of the issuance records: key names, key order, which members are left out
 * when unset, and how times are printed. Whole encoded strings are compared, so a renamed,
 * reordered or added key fails here. Strict decoding must refuse a key the record lacks, where
 * lenient decoding skips it.
 */
#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/model/issuance.h"

namespace tarnwick::model {
namespace {

TEST(IssueRequest, RenewalWindowDefaultsToThirty) {
  // Strict decoding must accept both a null list and a missing renewal_before_days, which
  // RenewalWindow() then answers with 30.
  auto absent = base::json::DecodeStrict<IssueRequest>(
      R"({"job_id":"j","common_name":"a.example.com","sans":null,"provider":"sectigo"})");
  ASSERT_TRUE(absent.ok()) << absent.error().text();
  EXPECT_EQ(absent->RenewalWindow(), 30);
  IssueRequest r;
  r.renewal_before_days = 45;
  EXPECT_EQ(r.RenewalWindow(), 45);
  // 0 is left out of the request's JSON.
  EXPECT_EQ(base::json::Encode(IssueRequest{"j", "a.example.com", {}, "p"}),
            R"({"job_id":"j","common_name":"a.example.com","sans":[],"provider":"p"})");
}

TEST(IssueRequest, DecodedRequestNeverCarriesACSR) {
  // The field's own name is tried along with two other spellings, since none may fill csr_pem from
  // JSON.
  for (const char* key : {"csr_pem", "CSRPEM", "csr"}) {
    std::string text = std::string(R"({"job_id":"j","common_name":"a.example.com",")") + key +
                       R"(":"-----BEGIN CERTIFICATE REQUEST-----"})";
    auto lenient = base::json::DecodeLenient<IssueRequest>(text);
    ASSERT_TRUE(lenient.ok());
    EXPECT_TRUE(lenient->csr_pem.empty()) << key;
    auto strict = base::json::DecodeStrict<IssueRequest>(text);
    EXPECT_FALSE(strict.ok()) << key;  // not a member of the record at all
  }
}

TEST(IssueResult, MembersInOrderAndPathsLeftOutForACallersCSR) {
  IssueResult r;
  r.contract_version = kContractVersion;
  r.job_id = "job-1";
  r.status = kIssueStatusSuccess;
  r.provider = "sectigo";
  r.provider_request_id = "42";
  r.common_name = "a.example.com";
  r.sans = {"a.example.com"};
  r.renewal_before_days = 30;
  // Half a second prints as ".5", without trailing zeros; the whole second below prints no
  // fraction.
  r.issued_at = base::Time::FromUnix(1700000000, 500000000);
  r.expires_at = base::Time::FromUnix(1710000000);
  r.certificate_path = "/a/certificate.pem";
  EXPECT_EQ(base::json::Encode(r),
            R"({"contract_version":"1.0","job_id":"job-1","status":"success",)"
            R"("provider":"sectigo","provider_request_id":"42","common_name":"a.example.com",)"
            R"("sans":["a.example.com"],"renewal_before_days":30,)"
            R"("issued_at":"2023-11-14T22:13:20.5Z","expires_at":"2024-03-09T16:00:00Z",)"
            R"("certificate_path":"/a/certificate.pem"})");
  // Once set, both paths follow certificate_path, and the closing brace in the searched text
  // proves that they end the object.
  r.private_key_path = "/a/private-key.pem";
  r.csr_path = "/a/request.csr";
  std::string full = base::json::Encode(r);
  EXPECT_NE(full.find(R"("private_key_path":"/a/private-key.pem","csr_path":"/a/request.csr"})"),
            std::string::npos);
  auto back = base::json::DecodeStrict<IssueResult>(full);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The half second must survive the round trip.
  EXPECT_EQ(back->issued_at, r.issued_at);
  EXPECT_EQ(base::json::Encode(Progress{"waiting", 50, "Waiting"}),
            R"({"stage":"waiting","percent":50,"message":"Waiting"})");
}

}  // namespace
}  // namespace tarnwick::model
