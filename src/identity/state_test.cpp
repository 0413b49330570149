/*
 * Pins down the JSON text of the identity state and the rules for reading it back, then checks how
 * a vendor's assignment and policy are picked. The encoding tests build a State in memory and
 * compare or search its text. The decoding tests go the other way, from hand-written text to a
 * State, and the round trip joins both directions. Each test builds its own data, so the tests
 * share no state and can run in any order.
 */
#include "src/identity/state.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::identity {
namespace {

using base::Time;

// A plain substring search over the whole text, blind to which record holds the match. Callers
// therefore put the quotes into the needle when looking for a key, so that "stage" cannot match
// inside a longer name.
bool Has(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Eight lists appear as null, while sessions and access_events are left out entirely when empty.
// The text ends at the brace with no newline after it. StateWriter is tested for equality with
// EncodeState, so a change here has to be made in its EmitList calls too.
TEST(StateFile, FreshStateIsByteExact) {
  EXPECT_EQ(EncodeState(State{}),
            "{\n"
            "  \"organisations\": null,\n"
            "  \"vendors\": null,\n"
            "  \"identities\": null,\n"
            "  \"assignments\": null,\n"
            "  \"policies\": null,\n"
            "  \"requests\": null,\n"
            "  \"audit_events\": null,\n"
            "  \"rate_entries\": null\n"
            "}");
}

TEST(StateFile, AlwaysWrittenMembersCarryZeroValues) {
  State s;
  s.identities.push_back(Identity{.id = "admin-1", .email = "a@example.com"});
  s.assignments.push_back(Assignment{.id = "asg-1"});
  s.requests.push_back(RequestRecord{.id = "vreq-1", .renewal_before_days = 21});
  std::string text = EncodeState(s);
  // Identity without a creation time, assignment without an end: the zero time.
  EXPECT_TRUE(Has(text, "\"created_at\": \"0001-01-01T00:00:00Z\""));
  EXPECT_TRUE(Has(text, "\"expires_at\": \"0001-01-01T00:00:00Z\""));
  EXPECT_TRUE(Has(text, "\"allowed_cidrs\": null"));
  EXPECT_TRUE(Has(text, "\"vendor_id\": \"\""));
  EXPECT_TRUE(Has(text, "\"enabled\": false"));
  // A request that never reached issuance: no stage or job id, but progress and window.
  EXPECT_FALSE(Has(text, "\"stage\""));
  EXPECT_FALSE(Has(text, "\"job_id\""));
  EXPECT_TRUE(Has(text, "\"progress\": 0"));
  EXPECT_TRUE(Has(text, "\"renewal_before_days\": 21"));
  EXPECT_TRUE(Has(text, "\"sans\": null"));
  // Left-out members of an identity.
  for (const char* k : {"password_hash", "last_login_at", "locked_until", "failed_login_count",
                        "totp_enabled", "must_set_password"})
    EXPECT_FALSE(Has(text, std::string("\"") + k + "\"")) << k;
}

// Empty strings such as vendor_id stay in the text, but the unset locked_until and the false
// totp_enabled and must_set_password vanish. Half a second, given as 500000000 nanoseconds, is
// written as .5 without trailing zeros, and a whole second gets no fraction at all.
TEST(StateFile, IdentityMembersInFileOrder) {
  Identity id{.id = "i",
              .role = "operator",
              .enabled = true,
              .password_hash = "h",
              .created_at = Time::FromCivil(2026, 3, 1, 9, 30, 0, 500000000),
              .last_login_at = Time::FromCivil(2026, 3, 2),
              .failed_login_count = 2};
  EXPECT_EQ(base::json::Encode(id),
            R"({"id":"i","vendor_id":"","organisation_id":"","email":"","role":"operator",)"
            R"("key_id":"","key_sha256":"","enabled":true,"password_hash":"h",)"
            R"("created_at":"2026-03-01T09:30:00.5Z","last_login_at":"2026-03-02T00:00:00Z",)"
            R"("failed_login_count":2})");
}

TEST(StateFile, AuditDataKeysInByteOrderAndLeftOutWhenEmpty) {
  AuditEvent e{.id = "audit-1", .type = "x"};
  EXPECT_FALSE(Has(base::json::Encode(e), "\"data\""));
  // Inserted in reverse of the expected order, so the check below passes only if the output is
  // sorted by key and not by insertion.
  e.data["version"] = "1.0";
  e.data["approved"] = true;
  EXPECT_TRUE(Has(base::json::Encode(e), R"("data":{"approved":true,"version":"1.0"})"));
}

TEST(StateFile, ReadsLeniently) {
  // Undeclared keys anywhere are ignored and gone after the next write; missing sessions and
  // access_events read as none; null lists read as empty; any offset is accepted.
  const std::string text = R"({
    "organisations": [{"id": "org-1", "name": "Acme", "colour": "red"}],
    "vendors": null,
    "identities": [{"id": "i1", "email": "a@x", "created_at": "2026-03-01T10:30:00+01:00",
                    "locked_until": "2026-03-01T09:45:00Z", "future": {"a": 1}}],
    "requests": [], "audit_events": null, "extra": 5
  })";
  auto s = DecodeState(text);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->organisations.size(), 1u);
  EXPECT_EQ(s->organisations[0].name, "Acme");
  EXPECT_TRUE(s->sessions.empty());
  EXPECT_TRUE(s->access_events.empty());
  ASSERT_EQ(s->identities.size(), 1u);
  // 10:30 at +01:00 is 09:30 UTC, so the offset has to be applied while reading, not dropped.
  EXPECT_EQ(s->identities[0].created_at, Time::FromCivil(2026, 3, 1, 9, 30));
  ASSERT_TRUE(s->identities[0].locked_until);
  std::string out = EncodeState(*s);
  EXPECT_FALSE(Has(out, "colour"));
  EXPECT_FALSE(Has(out, "future"));
  EXPECT_FALSE(Has(out, "extra"));
  EXPECT_EQ(out.back(), '}');
}

TEST(StateFile, RoundTripKeepsEverything) {
  State s;
  s.organisations.push_back({"org-1", "Acme", "IT", "Leeds", "Yorks", "GB", {"acme.example"}});
  s.vendors.push_back({"v-1", "Installers Ltd", true});
  s.sessions.push_back(
      {"ab", "i1", Time::FromUnix(100), Time::FromUnix(200), Time::FromUnix(150), true});
  s.policies.push_back(Policy{.id = "p",
                              .allowed_domains = {"a.example"},
                              .approval_mode = "automatic",
                              .maximum_requests = 4});
  RequestRecord r{.id = "vreq-1",
                  .sans = {"a.example", "b.example"},
                  .status = "succeeded",
                  .expires_at = Time::FromUnix(1000, 5),
                  .handoff_status = "issued",
                  .reminder_count = 2};
  s.requests.push_back(r);
  AuditEvent e{.id = "audit-1", .type = "t", .at = Time::FromUnix(5)};
  // One number, one boolean and one string: each value must come back with its own JSON type for
  // the states to compare equal.
  e.data["count"] = 2;
  e.data["ok"] = false;
  e.data["who"] = "x";
  s.audit_events.push_back(e);
  s.rate_entries.push_back({"i1", Time::FromUnix(7)});
  s.access_events.push_back({"acc-1", "a@x", "", "administrator.login", "failed", "::1", "", {}});
  auto back = DecodeState(EncodeState(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  // Encoding again also shows that the text is stable: reading a file and writing it back
  // unchanged gives the same bytes.
  EXPECT_EQ(EncodeState(*back), EncodeState(s));
}

TEST(StateFile, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text breaks one rule, and a failure anywhere refuses the whole state instead of yielding
  // a partial one. For example, 1.5 for a count is an error and is not cut to 1. The deeply nested
  // text has balanced brackets, so a missing bracket is not the reason for its refusal.
  const Case cases[] = {
      {"empty", ""},
      {"not json", "{\"organisations\": [}"},
      {"wrong list type", R"({"identities": {"id": "x"}})"},
      {"wrong member type", R"({"identities": [{"enabled": "yes"}]})"},
      {"fraction in integer", R"({"identities": [{"failed_login_count": 1.5}]})"},
      {"bad time", R"({"sessions": [{"expires_at": "tomorrow"}]})"},
      {"too deep", std::string(10000, '[') + std::string(10000, ']')},
      {"trailing garbage", "{} {}"},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeState(c.text)) << c.name;
  // A top-level null is a valid, empty state (as a missing file is not).
  EXPECT_TRUE(DecodeState("null"));
}

// A vendor's access: the first enabled assignment of its vendor in its own organisation, and the
// last policy of that assignment.
TEST(VendorAccess, FirstEnabledAssignmentAndItsLastPolicy) {
  State s;
  // List order matters here. a-off fits the vendor and organisation but is disabled by default,
  // a-other is enabled but in org-2, and a-1 and a-2 both qualify, so the earlier a-1 wins.
  s.assignments = {
      {.id = "a-off", .organisation_id = "org-1", .vendor_id = "v-1"},
      {.id = "a-other", .organisation_id = "org-2", .vendor_id = "v-1", .enabled = true},
      {.id = "a-1", .organisation_id = "org-1", .vendor_id = "v-1", .enabled = true},
      {.id = "a-2", .organisation_id = "org-1", .vendor_id = "v-1", .enabled = true}};
  // p-1 and p-3 both belong to a-1, and p-3 wins as the later one even though a policy of a-2
  // stands between them.
  s.policies = {{.id = "p-off", .assignment_id = "a-off"},
                {.id = "p-1", .assignment_id = "a-1"},
                {.id = "p-2", .assignment_id = "a-2"},
                {.id = "p-3", .assignment_id = "a-1"}};
  Identity who;
  who.vendor_id = "v-1";
  who.organisation_id = "org-1";
  VendorAccess access = VendorAccessOf(s, who);
  ASSERT_NE(access.assignment, nullptr);
  EXPECT_EQ(access.assignment->id, "a-1");
  ASSERT_NE(access.policy, nullptr);
  EXPECT_EQ(access.policy->id, "p-3");

  // An assignment without policies is still returned, with a null policy, so callers must test the
  // two pointers separately.
  s.policies.clear();
  access = VendorAccessOf(s, who);
  EXPECT_EQ(access.assignment->id, "a-1");
  EXPECT_EQ(access.policy, nullptr);
  who.vendor_id = "v-2";
  access = VendorAccessOf(s, who);
  EXPECT_EQ(access.assignment, nullptr);
  EXPECT_EQ(access.policy, nullptr);
}

}  // namespace
}  // namespace tarnwick::identity
