/*
 * Tests the journal's text form and its replay without a repository or any file: lines are built
 * with LineBuilder from texts laid out as in the state file, joined behind a header, and given to
 * ReplayJournal as strings. The cases cover a round trip of records, removals and events, journals
 * that are cut or belong elsewhere, damaged lines, the limit on events, and the hash and path
 * helpers.
 */
#include "src/repository/jsonfile/journal.h"

#include <gtest/gtest.h>

#include <string>

#include "src/base/json.h"
#include "src/model/repository.h"
#include "src/repository/jsonfile/test_util.h"

namespace tarnwick::repository::jsonfile {
namespace {

using namespace testing;  // NOLINT
namespace json = base::json;

// A record's text as the repository keeps it: the separator, its quoted key and ": ", then the
// record indented for its place in the state file.
std::string EntryText(const model::Certificate& c) {
  // The four spaces added after each break put nested members deeper than the separator's own
  // indentation, so the builder has to drop indentation of differing depth.
  std::string raw;
  json::EncodeTo(raw, c, 2);
  std::string out = ",\n    " + json::Quoted(c.id) + ": ";
  for (char ch : raw) {
    out += ch;
    if (ch == '\n') out += "    ";
  }
  return out;
}

// An event stands in a list, so unlike a record it has no key before it.
std::string EventText(const model::Event& e) {
  std::string raw;
  json::EncodeTo(raw, e, 2);
  std::string out = ",\n    ";
  for (char ch : raw) {
    out += ch;
    if (ch == '\n') out += "    ";
  }
  return out;
}

// Stands for the state file's hash. Replay only compares it with the header, so no real file has
// to be hashed.
const std::string kSha = std::string(64, 'a');

// Adds no newlines: each line brings its own, which lets a test pass one that is cut off.
std::string Journal(const std::vector<std::string>& lines) {
  std::string out = JournalHeaderLine(kSha);
  for (const auto& l : lines) out += l;
  return out;
}

TEST(ControlJournalTest, ALineCarriesRecordsRemovalsAndEventsAsTheirOwnJson) {
  auto a = MakeCert("cert-a", "org-1", "a.example");
  // The line break in this value must come back although raw breaks are dropped: encoding writes
  // it as an escape. The double spaces in the next value check that only indentation is removed.
  a.metadata = {{"note", "line one\nline two \"quoted\" <b>"}};
  a.sans = {"x.example", "  spaced  "};
  auto b = MakeCert("cert-b", "org-2", "b.example");
  LineBuilder line;
  EXPECT_TRUE(line.empty());
  line.Put(Kind::kCertificates, EntryText(a));
  line.Put(Kind::kCertificates, EntryText(b));
  line.Remove(Kind::kPolicies, "policy-\"x\"");
  line.AddEvent(EventText(MakeEvent("evt-1")));
  std::string out;
  line.EndTo(out);
  EXPECT_TRUE(line.empty());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line
  std::string again;
  line.EndTo(again);
  EXPECT_EQ(again, "");  // nothing more

  FileState state;
  // Gives the line something to act on: a policy to remove and an older cert-b to replace.
  state.policies["policy-\"x\""].id = "policy-\"x\"";
  state.certificates["cert-b"] = MakeCert("cert-b", "org-2", "old.example");
  auto replay = ReplayJournal(state, kSha, Journal({out}), "/j");
  ASSERT_TRUE(replay) << replay.error().text();
  EXPECT_TRUE(replay->continues);
  EXPECT_EQ(replay->applied, 1u);
  EXPECT_FALSE(replay->cut);
  EXPECT_EQ(json::Encode(state.certificates.at("cert-a")), json::Encode(a));
  EXPECT_EQ(json::Encode(state.certificates.at("cert-b")), json::Encode(b));
  EXPECT_TRUE(state.policies.empty());
  ASSERT_EQ(state.events.size(), 1u);
  EXPECT_EQ(state.events[0].id, "evt-1");
}

// Only a journal that names the state file is applied; a cut last line is left out and said so;
// a journal that was being started afresh (no whole first line) holds nothing.
TEST(ControlJournalTest, ReplayAppliesOnlyAJournalOfThisStateFileAndDropsACutLastLine) {
  LineBuilder line;
  line.Put(Kind::kCertificates, EntryText(MakeCert("cert-1", "org-1", "one.example")));
  std::string first;
  line.EndTo(first);
  line.Put(Kind::kCertificates, EntryText(MakeCert("cert-2", "org-1", "two.example")));
  std::string second;
  line.EndTo(second);
  struct Case {
    std::string name, journal;
    bool continues;
    size_t applied;
    bool cut;
  } cases[] = {
      {"empty", "", false, 0, false},
      {"a first line cut off", JournalHeaderLine(kSha).substr(0, 20), false, 0, false},
      {"the header alone", JournalHeaderLine(kSha), true, 0, false},
      {"another state file's", JournalHeaderLine(std::string(64, 'b')) + first, false, 0, false},
      {"two whole lines", Journal({first, second}), true, 2, false},
      {"the last line cut", Journal({first, second.substr(0, second.size() - 1)}), true, 1, true},
      {"the last line cut short", Journal({first, second.substr(0, 9)}), true, 1, true},
  };
  // In "the last line cut" only the newline is missing and the JSON is complete, yet the line is
  // not applied: the newline decides, not whether the text parses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileState state;
    auto replay = ReplayJournal(state, kSha, c.journal, "/j");
    ASSERT_TRUE(replay) << replay.error().text();
    EXPECT_EQ(replay->continues, c.continues);
    EXPECT_EQ(replay->applied, c.applied);
    EXPECT_EQ(replay->cut, c.cut);
    // Each line stores one certificate with its own id, so the number of certificates equals the
    // number of lines applied.
    EXPECT_EQ(state.certificates.size(), c.applied);
  }
}

// A damaged line that is not the last one cut off stops the replay with an error that names the
// file, the line and the way out.
TEST(ControlJournalTest, ADamagedLineIsAnErrorNamingTheFileAndTheLine) {
  LineBuilder line;
  line.Put(Kind::kCertificates, EntryText(MakeCert("cert-1", "org-1", "one.example")));
  std::string good;
  line.EndTo(good);
  // The first two are not JSON, the next two are not an object with members, {"other":1} names no
  // known member, and the last two give a known member the wrong type. Each ends in a newline, so
  // none passes for a cut line.
  for (const std::string bad : {"{\n", "not json\n", "[]\n", "{}\n", "{\"other\":1}\n",
                                "{\"certificates\":[]}\n", "{\"jobs\":{\"j\":3}}\n"}) {
    SCOPED_TRACE(bad);
    FileState state;
    auto replay = ReplayJournal(state, kSha, Journal({good, bad, good}), "/var/lib/x.journal");
    ASSERT_FALSE(replay);
    const std::string text = replay.error().text();
    EXPECT_NE(text.find("/var/lib/x.journal, line 3"), std::string::npos) << text;
    EXPECT_NE(text.find("move the journal aside"), std::string::npos) << text;
  }
  // A damaged first line of this form is one too.
  FileState state;
  // The first line is whole but no header, which is an error, whereas a header cut before its
  // newline is not.
  EXPECT_FALSE(ReplayJournal(state, kSha, "[1]\n" + good, "/j"));
}

// Starts with a full list and adds three events, one to a line. The three oldest, evt-old-0 to
// evt-old-2, must go, which leaves evt-old-3 in front and the size at the limit.
TEST(ControlJournalTest, ReplayKeepsTheNewestEvents) {
  FileState state;
  for (size_t i = 0; i < model::kMaxEvents; ++i)
    state.events.push_back(MakeEvent("evt-old-" + std::to_string(i)));
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    LineBuilder line;
    line.AddEvent(EventText(MakeEvent("evt-new-" + std::to_string(i))));
    // EndTo appends to its argument, so each line gets a new empty string.
    lines.emplace_back();
    line.EndTo(lines.back());
  }
  ASSERT_TRUE(ReplayJournal(state, kSha, Journal(lines), "/j"));
  ASSERT_EQ(state.events.size(), model::kMaxEvents);
  EXPECT_EQ(state.events.front().id, "evt-old-3");
  EXPECT_EQ(state.events.back().id, "evt-new-2");
}

TEST(ControlJournalTest, Sha256OfPiecesIsThatOfTheWholeText) {
  // The well-known SHA-256 test value for "abc". The next check splits the same text and adds an
  // empty piece, which must change nothing.
  EXPECT_EQ(Sha256Hex({"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex({"a", "", "bc"}), Sha256Hex({"abc"}));
  EXPECT_EQ(JournalPath("/var/lib/tarnwick/control-state.json"),
            "/var/lib/tarnwick/control-state.json.journal");
}

}  // namespace
}  // namespace tarnwick::repository::jsonfile
