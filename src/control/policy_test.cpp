/*
 * Checks policy cleaning, selection, verdicts and the combined refusal on records built in memory.
 * The tests start from an enabled policy without selectors or requirements and change only what a
 * case needs, so a result can be traced to that change. Violation texts are compared in full and
 * in order, which pins both the wording and the sequence of the checks.
 */
#include "src/control/policy.h"

#include <gtest/gtest.h>

namespace tarnwick::control {
namespace {

using Strings = std::vector<std::string>;

// Enabled is set explicitly because PolicyMatches rejects a disabled policy before it looks at any
// selector. As returned, the policy selects every certificate and finds no violation.
model::EstatePolicy Policy(std::string name = "P") {
  model::EstatePolicy p;
  p.id = "pol-1";
  p.owner_id = "org-1";
  p.name = std::move(name);
  p.enabled = true;
  return p;
}

TEST(EstatePolicyTest, NormalizeCleansAndSorts) {
  auto p = Policy("  Web estate ");
  // After trimming, the two differ only in case and count as one group, of which the first
  // spelling stays. Matching is stricter: there "Web" does not select "web".
  p.match_groups = {" Web ", "web"};
  p.match_metadata = {{" env ", " prod "}};
  // Four entries become two: trimming makes both "sectigo" entries equal, the empty one is
  // dropped, and sorting puts "digicert" first.
  p.allowed_providers = {" sectigo ", "digicert", "sectigo", ""};
  p.allowed_deployment_owners = {"custom_flow", "tarnwick", "custom_flow"};
  // The upper bound itself is accepted; 3651 is among the refusals below.
  p.min_renewal_before_days = 3650;
  p.require_deployment_target = true;
  auto r = NormalizeEstatePolicy(p);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name, "Web estate");
  EXPECT_EQ(r->match_groups, Strings{"Web"});
  EXPECT_EQ(r->match_metadata.at("env"), "prod");
  EXPECT_EQ(r->allowed_providers, (Strings{"digicert", "sectigo"}));
  EXPECT_EQ(r->allowed_deployment_owners, (Strings{"custom_flow", "tarnwick"}));
  EXPECT_TRUE(r->require_deployment_target);
  EXPECT_EQ(r->id, "pol-1");
}

TEST(EstatePolicyTest, NormalizeRefusals) {
  struct Case {
    std::string name;
    model::EstatePolicy policy;
    std::string error;
  };
  // Each call changes a fresh policy, so no case inherits a fault from another and its error text
  // has one possible cause.
  auto with = [](auto f) {
    auto p = Policy();
    f(p);
    return p;
  };
  const Case cases[] = {
      {"blank name", Policy("   "), "policy name is required"},
      {"33 match groups", with([](auto& p) { p.match_groups = Strings(33, "g"); }),
       "groups may contain at most 32 values"},
      {"long match tag", with([](auto& p) { p.match_tags = {std::string(65, 't')}; }),
       "tags values must be 64 characters or fewer"},
      {"owner with leading space",
       with([](auto& p) { p.allowed_deployment_owners = {" tarnwick"}; }),
       "invalid deployment owner \" tarnwick\""},
      {"owner with quote", with([](auto& p) { p.allowed_deployment_owners = {"a\"b\n"}; }),
       "invalid deployment owner \"a\\\"b\\n\""},
      {"lead 3651", with([](auto& p) { p.min_renewal_before_days = 3651; }),
       "minimum renewal lead time must be between 0 and 3650 days"},
      {"lead -1", with([](auto& p) { p.min_renewal_before_days = -1; }),
       "minimum renewal lead time must be between 0 and 3650 days"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeEstatePolicy(c.policy);
    // ASSERT ends the test here if a policy was accepted, before error() is read from a successful
    // result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

TEST(EstatePolicyTest, Matching) {
  model::Certificate cert;
  cert.groups = {"web", "edge"};
  cert.tags = {"pci"};
  cert.metadata = {{"team", "ops"}};
  struct Case {
    std::string name;
    model::EstatePolicy policy;
    bool matches;
  };
  auto with = [](auto f) {
    auto p = Policy();
    f(p);
    return p;
  };
  const Case cases[] = {
      {"no selectors", Policy(), true},
      {"disabled", with([](auto& p) { p.enabled = false; }), false},
      {"group exact", with([](auto& p) {
         // Every listed group has to be present, and here both are; their order plays no part.
         p.match_groups = {"web", "edge"};
       }),
       true},
      {"group case differs", with([](auto& p) { p.match_groups = {"Web"}; }), false},
      {"missing tag", with([](auto& p) {
         // The certificate carries "pci" but not "sox", and one tag of two is not enough.
         p.match_tags = {"pci", "sox"};
       }),
       false},
      {"metadata equal", with([](auto& p) {
         p.match_metadata = {{"team", "ops"}};
       }),
       true},
      {"metadata differs", with([](auto& p) {
         p.match_metadata = {{"team", "dev"}};
       }),
       false},
      {"empty value matches absent key", with([](auto& p) {
         // The certificate has no "env" key, which reads as empty and so equals the wanted empty
         // value.
         p.match_metadata = {{"env", ""}};
       }),
       true},
      {"value for absent key", with([](auto& p) {
         p.match_metadata = {{"env", "prod"}};
       }),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(PolicyMatches(c.policy, cert), c.matches) << c.name;
}

TEST(EstatePolicyTest, EvaluationGivesViolationsInOrder) {
  model::Certificate cert;
  // Each field set here breaks exactly one requirement of the policy below, so all five violations
  // must appear together.
  cert.provider = "godaddy";
  cert.deployment_owner = "external_vendor";
  // Spaces alone count as no target, since the check trims the value first.
  cert.target = "  ";
  cert.renewal_mode = "approval";
  cert.renewal_before_days = 10;
  auto p = Policy("Strict");
  p.allowed_providers = {"sectigo"};
  p.allowed_deployment_owners = {"tarnwick"};
  p.require_deployment_target = true;
  p.require_automatic_renewal = true;
  p.min_renewal_before_days = 30;
  auto v = EvaluateEstatePolicy(p, cert);
  EXPECT_EQ(v.policy_id, "pol-1");
  EXPECT_EQ(v.policy_name, "Strict");
  EXPECT_FALSE(v.compliant);
  EXPECT_EQ(
      v.violations,
      (Strings{"CA adapter is not approved by policy", "deployment owner is not allowed by policy",
               "a managed deployment target is required", "automatic renewal is required",
               "renewal must begin at least 30 days before expiry"}));

  model::Certificate good;
  good.provider = "sectigo";
  good.deployment_owner = "tarnwick";
  good.target = "tgt-1";
  good.renewal_mode = "automatic";
  // Exactly the policy's minimum: only a smaller number of days is a violation.
  good.renewal_before_days = 30;
  auto ok = EvaluateEstatePolicy(p, good);
  EXPECT_TRUE(ok.compliant);
  EXPECT_TRUE(ok.violations.empty());

  // The certificate that broke all five rules now passes, because a disabled policy selects
  // nothing and its requirements are never examined.
  p.enabled = false;
  auto off = EvaluateEstatePolicy(p, cert);
  EXPECT_TRUE(off.compliant);
  EXPECT_TRUE(off.violations.empty());
}

TEST(EstatePolicyTest, AnUnsetOwnerIsJudgedAsItsDefault) {
  // A record stored without an owner is listed under its default owner; the policy gate of
  // every action must judge it by the same owner, or it refuses what the list calls compliant.
  const struct {
    // The policy permits only the owner in "allowed", so the verdict reveals which default was
    // chosen for the certificate. The last case repeats the second with another permitted owner,
    // to show that a wrong one is refused.
    std::string application, plugin, target, allowed;
    bool compliant;
  } cases[] = {
      {"nginx", "", "", "internal_staff", true},
      {"nginx", "", "tgt-1", "tarnwick", true},
      {"custom", "", "tgt-1", "custom_flow", true},
      {"nginx", "my-plugin", "", "custom_flow", true},
      {"nginx", "", "tgt-1", "internal_staff", false},
  };
  for (const auto& c : cases) {
    // The deployment owner stays unset in every case, which is what makes PolicyViolations fall
    // back to the default.
    model::Certificate cert;
    cert.application = c.application;
    cert.deployment_plugin = c.plugin;
    cert.target = c.target;
    auto p = Policy("Owners");
    p.allowed_deployment_owners = {c.allowed};
    auto v = EvaluateEstatePolicy(p, cert);
    EXPECT_EQ(v.compliant, c.compliant) << c.application << " " << c.plugin << " " << c.target;
    // The list route must agree with the direct one. front() has an element to return because this
    // policy is enabled and has no selectors.
    EXPECT_EQ(EvaluateEstatePolicies({p}, cert).front().compliant, c.compliant);
  }
}

TEST(EstatePolicyTest, EvaluatingAllAndTheCombinedRefusal) {
  model::Certificate cert;
  cert.provider = "godaddy";
  cert.groups = {"web"};
  // Breaks two requirements, the provider and the automatic renewal, so the refusal has to join
  // two texts under one name.
  auto a = Policy("A");
  a.allowed_providers = {"sectigo"};
  a.require_automatic_renewal = true;
  auto disabled = Policy("Off");
  disabled.enabled = false;
  auto other = Policy("Other");
  other.match_groups = {"db"};
  auto b = Policy("B");
  b.require_deployment_target = true;
  auto fine = Policy("Fine");

  auto verdicts = EvaluateEstatePolicies({a, disabled, other, b, fine}, cert);
  // Five policies give three verdicts: "Off" is disabled and "Other" wants the group "db". ASSERT
  // is needed because the elements are indexed next.
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_EQ(verdicts[0].policy_name, "A");
  EXPECT_EQ(verdicts[1].policy_name, "B");
  // "Fine" asks for nothing but is still selected, so it gets a verdict, which the refusal text
  // then leaves out.
  EXPECT_TRUE(verdicts[2].compliant);
  auto st = PolicyViolationError(verdicts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "policy violation: A: CA adapter is not approved by policy; automatic renewal is "
            "required | B: a managed deployment target is required");

  EXPECT_TRUE(EvaluateEstatePolicies({disabled, other}, cert).empty());
  // No verdicts at all, like only compliant ones, means success.
  EXPECT_TRUE(PolicyViolationError({}));
  EXPECT_TRUE(PolicyViolationError({verdicts[2]}));
  // Verdicts written by hand test the joining apart from the evaluation: "; " within a policy, " |
  // " between policies.
  std::vector<model::PolicyCompliance> given = {{"1", "A", false, {"first", "second"}},
                                                {"2", "B", false, {"third"}}};
  EXPECT_EQ(PolicyViolationError(given).error().text(),
            "policy violation: A: first; second | B: third");
}

}  // namespace
}  // namespace tarnwick::control
