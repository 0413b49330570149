#include "src/identity/state_writer.h"

#include <gtest/gtest.h>

#include <random>

namespace tarnwick::identity {
namespace {

using base::Time;

// The writer must give exactly EncodeState's bytes whatever changed between two writes.
TEST(StateWriter, MatchesTheGenericEncoderThroughChanges) {
  std::mt19937 rng(7);
  auto n = [&](int max) { return static_cast<int>(rng() % static_cast<unsigned>(max)); };
  StateWriter w;
  State prev;
  EXPECT_EQ(w.Write(nullptr, prev), EncodeState(prev));
  for (int step = 0; step < 400; ++step) {
    State next = prev;
    switch (n(9)) {
      case 0:
        next.sessions.push_back({std::to_string(step), "i", Time::FromUnix(step), {}, {}, false});
        break;
      case 1:
        if (!next.sessions.empty()) next.sessions[n(next.sessions.size())].revoked = true;
        break;
      case 2: {
        AuditEvent e{.id = "audit-" + std::to_string(step), .type = "t<&>\u2028"};
        if (n(2)) e.data["k"] = step;
        next.audit_events.push_back(e);
        if (next.audit_events.size() > 7) next.audit_events.erase(next.audit_events.begin());
        break;
      }
      case 3:
        next.access_events.push_back({std::to_string(step), "", "", "e", "o", "", "", {}});
        if (n(3) == 0) next.access_events.erase(next.access_events.begin());
        break;
      case 4:
        next.identities.push_back(Identity{.id = std::to_string(step), .enabled = n(2) == 1});
        break;
      case 5:
        if (!next.identities.empty())
          next.identities.erase(next.identities.begin() + n(next.identities.size()));
        break;
      case 6:
        next.requests.push_back(RequestRecord{.id = std::to_string(step), .sans = {"a", "b"}});
        if (n(4) == 0) next.requests.clear();
        break;
      case 7:
        next.rate_entries.push_back({"i", Time::FromUnix(step % 3)});
        if (n(2)) next.rate_entries.erase(next.rate_entries.begin());
        break;
      default:
        next.organisations.push_back({std::to_string(step), "O", "", "", "", "", {}});
        next.sessions.clear();
        break;
    }
    ASSERT_EQ(w.Write(&prev, next), EncodeState(next)) << "step " << step;
    prev = std::move(next);
  }
  // A state that shares nothing with the previous one.
  State other;
  other.vendors.push_back({"v", "V", true});
  EXPECT_EQ(w.Write(&prev, other), EncodeState(other));
}

// A session written over the described state (its time of use, recorded while the state was
// shared) is in the text until the sessions are described afresh or that record is rewritten.
TEST(StateWriter, OverlaidSessionUntilTheSessionsAreDescribedAgain) {
  StateWriter w;
  State s{.sessions = {{"a", "i", Time::FromUnix(1), Time::FromUnix(9), Time::FromUnix(1), false},
                       {"b", "i", Time::FromUnix(1), Time::FromUnix(9), Time::FromUnix(1), false}}};
  base::Discard(w.Write(nullptr, s),
                "the test reads the writer's text afterwards, not this answer");
  State used = s;
  used.sessions[1].last_used_at = Time::FromUnix(5);
  w.OverlaySession(1, used.sessions[1]);
  EXPECT_EQ(w.Text(), EncodeState(used));
  // A change of other lists keeps it.
  State audited = s;
  audited.audit_events.push_back(AuditEvent{.id = "e"});
  w.Update(&s, audited, kAuditEvents);
  State both = used;
  both.audit_events = audited.audit_events;
  EXPECT_EQ(w.Text(), EncodeState(both));
  // The sessions described afresh (with the use folded in, or without it) replace it.
  EXPECT_EQ(w.Write(&audited, both, kSessions), EncodeState(both));
  EXPECT_EQ(w.Write(&both, audited, kSessions), EncodeState(audited));
  w.OverlaySession(0, used.sessions[1]);
  w.RewriteRecord(audited, kSessions, 0);
  EXPECT_EQ(w.Text(), EncodeState(audited));
}

}  // namespace
}  // namespace tarnwick::identity
