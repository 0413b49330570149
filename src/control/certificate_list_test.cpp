#include "src/control/certificate_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
// change) makes them on several threads (as many rows as here make each of eight threads write
// more than one block of texts); the answer is still byte for byte the one made afresh, each
// row in its place.
TEST_F(CertificateListTest, ManyRowsMadeAtOnceAnswerAsIfMadeAfresh) {
  {
    model::WriteBatch batch(*repo_);
    for (int i = 0; i < 17000; ++i) {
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

// An estate-policy change judges every row again, and only that: each row keeps the text before
// its verdicts where it was made, whether the change gives it verdicts, takes them away or changes
// them, and the answer is the one made afresh.
TEST_F(CertificateListTest, APolicyChangeJudgesTheRowsAgainAndKeepsTheirTexts) {
  model::Certificate internal = WebCertificate("c");
  internal.groups = {"internal"};
  for (const auto& c : {WebCertificate("a"), WebCertificate("b"), internal})
    ASSERT_TRUE(repo_->CreateCertificate({}, c));
  model::EstatePolicy p = WebPolicy("Approved CAs");
  ASSERT_TRUE(repo_->CreatePolicy({}, p));
  auto first = List();
  // The head; a, its verdicts; b, its verdicts; c, selected by no policy; the rest.
  ASSERT_EQ(first->pieces.size(), 7u);
  const char* made[] = {first->pieces[1].data(), first->pieces[3].data(),
                        first->pieces[5].data()};
  struct Change {
    const char* what;
    std::vector<std::string> groups;
    std::vector<std::string> providers;
  };
  const Change changes[] = {
      {"the policy selects c instead of a and b", {"internal"}, {"test"}},
      {"it selects a and b again", {"web"}, {"test"}},
      {"its verdicts on a and b change", {"web"}, {"elsewhere"}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    p.match_groups = change.groups;
    p.allowed_providers = change.providers;
    ASSERT_TRUE(repo_->SavePolicy({}, p));
    auto again = List();
    EXPECT_EQ(Joined(*again), Fresh());
    // The head, then each row's text (and its verdicts, or the record's closing brace).
    std::vector<const char*> rows;
    for (size_t i = 1; i + 1 < again->pieces.size(); ++i)
      if (again->pieces[i].starts_with(",{") || again->pieces[i].starts_with("{"))
        rows.push_back(again->pieces[i].data());
    ASSERT_EQ(rows.size(), 3u);
    for (size_t r = 0; r < 3; ++r) EXPECT_EQ(rows[r], made[r]) << "row " << r << " made again";
  }
}

// Certificates that come and go move the others in the list; the others' rows still serve, found
// by id where they no longer sit where they sat.
TEST_F(CertificateListTest, RowsServeAgainWhenCertificatesComeAndGoBeforeThem) {
  for (std::string n : {"a", "b", "c", "d", "e"})
    ASSERT_TRUE(repo_->CreateCertificate({}, WebCertificate(n)));
  auto first = List();
  ASSERT_EQ(first->pieces.size(), 7u);  // the head, a to e, the rest
  model::Certificate between = WebCertificate("ab");
  ASSERT_TRUE(repo_->CreateCertificate({}, between));
  auto gone = repo_->GetCertificate({}, kOrg, "cert-c");
  ASSERT_TRUE(gone);
  gone->owner_id = "org-2";
  ASSERT_TRUE(repo_->SaveCertificate({}, *gone));
  auto again = List();
  ASSERT_EQ(again->pieces.size(), 7u);  // the head, a, ab, b, d, e, the rest
  const std::pair<size_t, size_t> kept[] = {{1, 1}, {2, 3}, {4, 4}, {5, 5}};
  for (auto [was, is] : kept)
    EXPECT_EQ(again->pieces[is].data(), first->pieces[was].data()) << "piece " << is;
  EXPECT_EQ(Joined(*again), Fresh());
  EXPECT_EQ(Joined(*List("org-2")), Fresh("org-2"));
}

// Each row is written member by member straight from the stored record, and must be byte for
// byte what the JSON writer writes for the record: strings that need escaping (quotes,
// backslashes, control characters, HTML characters, U+2028 and U+2029, invalid UTF-8) and that
// do not (other non-ASCII text), times with and without fractions and at the ends of the years
// written with four digits, members left out when empty, written as empty, or written as null,
// maps, negative numbers, and the list's own adjustments (the connector's revocation answer, the
// default owner, the verdicts, or none).
TEST_F(CertificateListTest, RowsAreWrittenByteForByteAsTheJsonWriterWritesTheRecord) {
  const std::string hostile =
      "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f<a>&amp; \xe2\x80\xa8\xe2\x80\xa9 caf\xc3\xa9 "
      "\xe6\x97\xa5\xf0\x9f\x94\x92 bad\xff\xc3(\xe2\x80";
  auto cert = [](std::string n) {
    model::Certificate c = WebCertificate(n);
    c.sans = {c.common_name};
    c.created_at = c.updated_at = base::Time::FromUnix(1700000000);
    return c;
  };
  std::vector<std::pair<std::string, std::function<void(model::Certificate&)>>> cases = {
      {"nothing but what every record has",
       [](model::Certificate& c) {
         c.sans.clear();
         c.groups.clear();
         c.status.clear();
       }},
      {"hostile text in every string",
       [&](model::Certificate& c) {
         c.common_name = c.provider = c.target = c.platform = c.application = hostile;
         c.subject_organisation = c.subject_ou = c.subject_locality = hostile;
         c.subject_province = c.subject_country = c.renewal_mode = hostile;
         c.maintenance_window_start = c.maintenance_window_end = c.status = hostile;
         c.certificate_path = c.provider_request_id = c.certificate_serial = hostile;
         c.deployed_certificate_serial = c.deployed_provider_request_id = hostile;
         c.revocation_reason = c.verification_status = c.verification_message = hostile;
         c.last_job_id = c.last_error = c.deployment_owner = hostile;
         c.sans = {hostile, "", "b.corp.test"};
         c.groups = {"web", hostile};
         c.tags = {hostile, ""};
         c.metadata = {{hostile, hostile}, {"", ""}, {"env", "prod"}};
       }},
      {"one character that needs care in each string",
       [](model::Certificate& c) {
         c.common_name = "a<b";
         c.target = "a>b";
         c.platform = "a&b";
         c.application = "caf\xc3\xa9";
         c.subject_ou = "\xe2\x80\xa8";
         c.subject_locality = "a\"b";
         c.subject_province = "a\\b";
         c.subject_country = "\x01";
         c.renewal_mode = "\x7f";
         c.status = "\xff";
         c.sans = {"\xe2\x80\xa9"};
         c.tags = {"<"};
         c.metadata = {{"&", "\n"}};
       }},
      {"empty strings in lists and maps",
       [](model::Certificate& c) {
         c.sans = {""};
         c.groups = {""};
         c.tags = {""};
         c.metadata = {{"", ""}};
       }},
      {"times with fractions",
       [](model::Certificate& c) {
         c.expires_at = base::Time::FromUnix(1800000000, 500000000);
         c.next_renewal_at = base::Time::FromUnix(1800000000, 1);
         c.issued_at = base::Time::FromUnix(1800000000, 120000000);
         c.revoked_at = base::Time::FromUnix(1800000000, 999999999);
         c.verified_at = base::Time::FromUnix(-1, 0);
         c.created_at = base::Time();  // the zero time, always written
         c.updated_at = base::Time::FromUnix(0, 100);
       }},
      {"times at the ends of four-digit years and beyond",
       [](model::Certificate& c) {
         c.expires_at = base::Time::FromCivil(9999, 12, 31, 23, 59, 59, 999999999);
         c.next_renewal_at = base::Time::FromCivil(10000, 1, 1);
         c.issued_at = base::Time::FromCivil(0, 1, 1);
         c.revoked_at = base::Time::FromCivil(-1, 6, 15, 1, 2, 3);
         c.verified_at = base::Time::FromCivil(1, 1, 1, 0, 0, 0, 1);
         c.created_at = base::Time::FromCivil(2000, 2, 29, 12, 0, 0);
       }},
      {"numbers and flags",
       [](model::Certificate& c) {
         c.renewal_before_days = -5;
         c.renewal_retry_count = std::numeric_limits<int64_t>::max();
         c.renewal_retry_delay_minutes = std::numeric_limits<int64_t>::min();
         c.revocation_supported = true;
       }},
      {"zero numbers, a stored revocation answer without a connector",
       [](model::Certificate& c) {
         c.provider = "elsewhere";
         c.revocation_supported = true;
         c.renewal_before_days = 0;
       }},
      {"an owner of its own, selected by no policy",
       [](model::Certificate& c) {
         c.deployment_owner = "external_vendor";
         c.groups = {"internal"};
       }},
      {"a default owner from the deployment plugin",
       [](model::Certificate& c) {
         c.deployment_plugin = "plug";
         c.target = "web-1";
       }},
  };
  const std::vector<model::EstatePolicy> policies = [] {
    model::EstatePolicy p = WebPolicy("Approved \"CAs\" <\xe2\x80\xa8>");
    p.allowed_deployment_owners = {"tarnwick", "internal_staff"};
    return std::vector{p};
  }();
  auto ask = [&](std::string_view provider) -> std::pair<bool, bool> {
    auto it = connectors_.find(std::string(provider));
    if (it == connectors_.end()) return {false, false};
    return {true, it->second};
  };
  auto revocation = [&](const std::string& provider) {
    std::optional<bool> r;
    if (auto it = connectors_.find(provider); it != connectors_.end()) r = it->second;
    return r;
  };
  // Each case alone, so that a difference names it, then all of them in one list.
  auto list = [&](const std::vector<model::Certificate>& stored) {
    model::CertificateView view;
    auto refs = std::make_shared<std::vector<model::CertificateRef>>();
    for (size_t i = 0; i < stored.size(); ++i)
      refs->push_back({std::make_shared<const model::Certificate>(stored[i]), i + 1});
    view.certificates = refs;
    view.revision = 100;
    view.policies = policies;
    view.policies_revision = 200;
    CertificateList fresh;
    return Joined(*fresh.Make(view, kOrg, ask));
  };
  std::vector<model::Certificate> all;
  for (size_t i = 0; i < cases.size(); ++i) {
    model::Certificate c = cert(fmt::format("{:02}", i));
    cases[i].second(c);
    all.push_back(c);
    EXPECT_EQ(list({c}), testing::FreshListOf({c}, policies, revocation)) << cases[i].first;
  }
  EXPECT_EQ(list(all), testing::FreshListOf(all, policies, revocation)) << "all together";
}

}  // namespace
}  // namespace tarnwick::control
