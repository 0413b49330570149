#include "src/control/certificate_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/control/certificate_list_fixture_test.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/support/testsupport.h"

namespace tarnwick::control {
namespace {

constexpr const char* kOrg = "org-1";

class CertificateListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = repository::jsonfile::Repository::Open(dir_ / "control-state.json");
    ASSERT_TRUE(opened);
    repo_ = *opened;
  }

  // The connectors configured, by provider name, and whether each can revoke.
  std::map<std::string, bool> connectors_ = {{"test", false}};

  std::shared_ptr<const CertificateList::Answer> List(const std::string& org = kOrg) {
    auto view = repo_->ViewCertificates({}, org);
    EXPECT_TRUE(view);
    return list_.Make(*view, org, [&](std::string_view provider) -> std::pair<bool, bool> {
      auto it = connectors_.find(std::string(provider));
      if (it == connectors_.end()) return {false, false};
      return {true, it->second};
    });
  }

  static std::string Joined(const CertificateList::Answer& a) {
    std::string out;
    for (auto p : a.pieces) out += p;
    return out;
  }

  std::string Fresh(const std::string& org = kOrg) {
    return testing::FreshList(*repo_, org, [&](const std::string& provider) {
      std::optional<bool> r;
      if (auto it = connectors_.find(provider); it != connectors_.end()) r = it->second;
      return r;
    });
  }

  tarnwick::testing::TempDir dir_;
  std::shared_ptr<repository::jsonfile::Repository> repo_;
  CertificateList list_;
};

using testing::WebCertificate;
using testing::WebPolicy;

// A list that makes many rows at once (the first one, and every list after an estate-policy
// change) makes them on several threads; the answer is still byte for byte the one made afresh,
// each row in its place.
TEST_F(CertificateListTest, ManyRowsMadeAtOnceAnswerAsIfMadeAfresh) {
  {
    model::WriteBatch batch(*repo_);
    for (int i = 0; i < 9000; ++i) {
      model::Certificate c;
      c.id = fmt::format("cert-{:05}", i);
      c.owner_id = kOrg;
      c.common_name = fmt::format("host{}.corp.test", i);
      c.sans = {c.common_name};
      c.provider = i % 3 ? "test" : "elsewhere";
      c.renewal_before_days = 10 + i % 40;
      c.renewal_mode = i % 7 ? "automatic" : "approval";
      c.status = "active";
      c.groups = {i % 2 ? "web" : "internal"};
      c.tags = {fmt::format("t{}", i % 11)};
      if (i % 5 == 0) c.target = "web-1";
      c.created_at = c.updated_at = base::Time::FromUnix(1700000000 + i);
      ASSERT_TRUE(repo_->CreateCertificate({}, c));
    }
    ASSERT_TRUE(batch.Commit({}));
  }
  model::EstatePolicy p;
  p.id = "policy-1";
  p.owner_id = kOrg;
  p.name = "Lead";
  p.enabled = true;
  p.match_groups = {"web"};
  p.min_renewal_before_days = 30;
  ASSERT_TRUE(repo_->CreatePolicy({}, p));
  EXPECT_EQ(Joined(*List()), Fresh()) << "first list";
  p.require_automatic_renewal = true;
  ASSERT_TRUE(repo_->SavePolicy({}, p));
  EXPECT_EQ(Joined(*List()), Fresh()) << "after a policy change";
}

// Certificates that the estate policies judge alike end with one kept text of their verdicts:
// the list keeps each distinct set of verdicts once, however many rows end with it.
TEST_F(CertificateListTest, RowsJudgedAlikeShareTheTextOfTheirVerdicts) {
  for (std::string n : {"a", "b", "c", "d"}) {
    model::Certificate c = WebCertificate(n);
    if (n == "c") c.provider = "elsewhere";
    if (n == "d") c.groups = {"internal"};
    ASSERT_TRUE(repo_->CreateCertificate({}, c));
  }
  ASSERT_TRUE(repo_->CreatePolicy({}, WebPolicy("Approved CAs")));
  auto answer = List();
  // The head; a, its verdicts; b, its verdicts; c, its verdicts; d, selected by no policy; the
  // rest.
  const auto& pieces = answer->pieces;
  ASSERT_EQ(pieces.size(), 9u);
  EXPECT_EQ(pieces[2].data(), pieces[4].data()) << "a and b are judged alike";
  EXPECT_NE(pieces[2].data(), pieces[6].data()) << "c breaks the policy";
  EXPECT_EQ(
      pieces[2],
      R"(,"policy_compliance":[{"policy_id":"policy-1","policy_name":"Approved CAs","compliant":true}]})");
  EXPECT_EQ(Joined(*answer), Fresh());
}

}  // namespace
}  // namespace tarnwick::control
