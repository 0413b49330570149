/*
 * Tests the journal from its lines up to the files on disk. A small base state is encoded, journal
 * texts are built for it with the real line writers, and the replayed state is compared with what
 * the changes should give. Covered are when a journal applies at all, which lines are errors and
 * how they are numbered, the limits of the two event logs, and the reading of a state file with
 * and without a journal.
 */
#include "src/identity/journal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "src/base/files.h"
#include "src/base/ids.h"

namespace tarnwick::identity {
namespace {

using base::Time;

const Time kT0 = Time::FromCivil(2026, 3, 1, 9, 30);

// Both sessions start at the same time of use and both identities without failures, so a change
// applied to the wrong record shows. The tests call this again wherever they need an untouched
// copy.
State Base() {
  State s;
  s.identities = {Identity{.id = "i1", .email = "a@example.com"},
                  Identity{.id = "i2", .email = "b@example.com"}};
  s.sessions = {Session{.token_sha256 = "h1", .identity_id = "i1", .last_used_at = kT0},
                Session{.token_sha256 = "h2", .identity_id = "i2", .last_used_at = kT0}};
  return s;
}

std::string Line(JournalEntry e) { return JournalLine(e); }
std::string Access(const std::string& id) {
  return Line({.access_event = AccessEvent{.id = id, .event = "administrator.login"}});
}
std::string Audit(const std::string& id) {
  return Line({.audit_event = AuditEvent{.id = id, .type = "api.post", .at = kT0}});
}

TEST(JournalTest, ReplaysOnlyOnTheStateFileItContinues) {
  const std::string text = EncodeState(Base());
  const std::string header = JournalHeaderLine(text);
  // Five changes that cover all four kinds. The session use has the right index, 1 for "h2", while
  // the login failure's index 7 lies outside the list of two identities and forces the search by
  // id.
  const std::string changes =
      Access("acc-1") + Audit("audit-1") +
      Line({.session_use = SessionUse{"h2", 1, kT0.Add(std::chrono::hours(1))}}) +
      // Found by its id when the index no longer points at it.
      Line({.login_failure = LoginFailure{"i1", 7, 3, kT0.Add(std::chrono::minutes(15))}}) +
      Access("acc-2");
  struct Case {
    std::string name;
    std::string journal;
    bool continues;
    size_t applied;
    bool cut;
  } cases[] = {
      {"whole", header + changes, true, 5, false},
      {"only the first line", header, true, 0, false},
      {"empty", "", false, 0, false},
      // Started afresh for a newer state file by a rewrite cut off before its first line ended.
      {"first line cut", header.substr(0, 20), false, 0, false},
      // The state file was rewritten after the journal last started: it holds what it carried.
      {"another state file", JournalHeaderLine(text + " ") + changes, false, 0, false},
      // A crash before the last append's flush ended.
      {"last line cut", header + changes + Access("acc-3").substr(0, 30), true, 5, true},
  };
  for (const auto& c : cases) {
    // Replay changes the state in place, so each case needs a fresh one.
    State s = Base();
    auto r = ReplayJournal(s, text, c.journal);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->continues, c.continues) << c.name;
    EXPECT_EQ(r->applied, c.applied) << c.name;
    EXPECT_EQ(r->cut, c.cut) << c.name;
    // Where nothing is applied the whole state must equal the base, and the checks on single
    // records below would not hold.
    if (c.applied == 0) {
      EXPECT_EQ(s, Base()) << c.name;
      continue;
    }
    // Two access events also in the case with the cut line: "acc-3" must not appear.
    ASSERT_EQ(s.access_events.size(), 2u) << c.name;
    EXPECT_EQ(s.access_events[1].id, "acc-2");
    ASSERT_EQ(s.audit_events.size(), 1u);
    EXPECT_EQ(s.sessions[0].last_used_at, kT0);
    EXPECT_EQ(s.sessions[1].last_used_at, kT0.Add(std::chrono::hours(1)));
    // The failure reached "i1" through its id; the other identity stays at zero.
    EXPECT_EQ(s.identities[0].failed_login_count, 3);
    EXPECT_EQ(s.identities[0].locked_until, kT0.Add(std::chrono::minutes(15)));
    EXPECT_EQ(s.identities[1].failed_login_count, 0);
  }
}

TEST(JournalTest, ALineThatDoesNotReadIsAnErrorNotALoss) {
  const std::string text = EncodeState(Base());
  const std::string header = JournalHeaderLine(text);
  // In order: a member of the wrong type, text that is not JSON, no member, an unknown member, and
  // a line that lost its newline in mid-journal, so that two objects stand on one line. A missing
  // newline is forgiven only at the very end.
  for (const std::string& bad :
       {std::string("{\"access_event\":{\"id\":1}}\n"), std::string("not json\n"),
        std::string("{}\n"), std::string("{\"something_else\":{}}\n"),
        Access("a").substr(0, Access("a").size() - 1) + Audit("b")}) {
    State s = Base();
    auto r = ReplayJournal(s, text, header + Access("acc-1") + bad + Access("acc-2"));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("identity journal line 3: ")) << r.error().text();
  }
  State s = Base();
  // This first line has its newline, so it counts as written whole and must decode, unlike the
  // header cut short in the test above.
  auto r = ReplayJournal(s, text, "{\"state_sha256\":\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("identity journal line 1: ")) << r.error().text();
}

TEST(JournalTest, EventsKeepTheNewestAsTheStoreDoes) {
  // Both logs are filled exactly to their limits with ids counted from 0, so one more event in
  // each must push out number 0 and leave number 1 in front.
  State s;
  for (int i = 0; i < int(kMaxAccessEvents); ++i)
    s.access_events.push_back(AccessEvent{.id = "acc-" + std::to_string(i)});
  for (int i = 0; i < int(kMaxAuditEvents); ++i)
    s.audit_events.push_back(AuditEvent{.id = "audit-" + std::to_string(i)});
  ASSERT_TRUE(ApplyJournalLines(s, Access("acc-new") + Audit("audit-new")));
  ASSERT_EQ(s.access_events.size(), kMaxAccessEvents);
  EXPECT_EQ(s.access_events.front().id, "acc-1");
  EXPECT_EQ(s.access_events.back().id, "acc-new");
  ASSERT_EQ(s.audit_events.size(), kMaxAuditEvents);
  EXPECT_EQ(s.audit_events.front().id, "audit-1");
  EXPECT_EQ(s.audit_events.back().id, "audit-new");
}

TEST(JournalTest, ReadStateFilesHoldsTheStateFileWithItsJournal) {
  // The random part keeps runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("journal-" + base::RandomHex(6));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "vendor-state.json").string();
  const std::string text = EncodeState(Base());
  // Only the state file exists at first, which checks that a missing journal is accepted.
  ASSERT_TRUE(base::WriteFileInPlace(path, text, 0600));
  auto alone = ReadStateFiles(path);
  ASSERT_TRUE(alone) << alone.error().text();
  EXPECT_EQ(*alone, Base());
  // The header is made from the very text written above; any other bytes would make the journal be
  // passed over and leave no access event.
  ASSERT_TRUE(
      base::WriteFileInPlace(JournalPath(path), JournalHeaderLine(text) + Access("acc-1"), 0600));
  auto both = ReadStateFiles(path);
  ASSERT_TRUE(both) << both.error().text();
  ASSERT_EQ(both->access_events.size(), 1u);
  EXPECT_EQ(both->access_events[0].id, "acc-1");
  EXPECT_EQ(JournalPath(path), path + ".journal");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::identity
