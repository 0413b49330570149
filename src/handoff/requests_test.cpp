#include "src/handoff/requests.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::handoff {
namespace {

// A policy's 0 stands for the default of 3 requests in 600 seconds; any other value is its own.
TEST(RequestRateLimit, ZeroMeansTheDefaults) {
  struct {
    int64_t maximum, window, want_maximum, want_window;
  } cases[] = {
      {0, 0, 3, 600},
      {5, 0, 5, 600},
      {0, 60, 3, 60},
      {-1, 30, -1, 30},
  };
  for (const auto& c : cases) {
    identity::Policy p;
    p.maximum_requests = c.maximum;
    p.rate_window_seconds = c.window;
    const RateLimit got = RequestRateLimit(p);
    EXPECT_EQ(got.maximum, c.want_maximum) << c.maximum;
    EXPECT_EQ(got.window_seconds, c.want_window) << c.window;
  }
}

// The assignment must be the caller's vendor's; one without a policy is passed over.
TEST(FindPolicy, TakesTheCallersAssignmentWithAPolicy) {
  auto assignment = [](std::string id, std::string vendor) {
    identity::Assignment a;
    a.id = std::move(id);
    a.organisation_id = "o";
    a.vendor_id = std::move(vendor);
    return a;
  };
  identity::State state;
  state.assignments = {assignment("a1", "v2"), assignment("a1", "v1"), assignment("a2", "v1")};
  identity::Policy p;
  p.id = "p1";
  p.assignment_id = "a1";
  state.policies = {p};
  identity::Identity who;
  who.vendor_id = "v1";
  auto found = FindPolicy(state, "a1", who);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.vendor_id, "v1");
  EXPECT_EQ(found->second.id, "p1");
  for (std::string_view id : {"a2", "a3"}) {
    auto missing = FindPolicy(state, id, who);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().text(), "active assignment and policy not found");
  }
}

// Without an inventory only a request that names no certificate, under a policy that neither
// lists certificates nor allows only replacements, goes on (as a new certificate).
TEST(ResolveReplacedCertificate, WithoutAnInventory) {
  const base::Context ctx;
  identity::Policy open, replacing, listing;
  replacing.replacement_only = true;
  listing.allowed_certificate_ids = {"cert-1"};
  auto fresh = ResolveReplacedCertificate(nullptr, ctx, "o", "", "a.example.com", open);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->id.empty());
  for (const auto* policy : {&replacing, &listing}) {
    auto r = ResolveReplacedCertificate(nullptr, ctx, "o", "", "a.example.com", *policy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "certificate repository is unavailable");
  }
  auto named = ResolveReplacedCertificate(nullptr, ctx, "o", "cert-1", "a.example.com", open);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), "certificate repository is unavailable");
}

}  // namespace
}  // namespace tarnwick::handoff
