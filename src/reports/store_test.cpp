/*
 * Checks the report file store on real temporary directories, then two functions that feed it:
 * nextReportRun and prepareNewReport. The store tests write broken or leftover files directly, go
 * through ReportFile, and look at the bytes, modes and files that remain. Failing writes are
 * provoked by a file size limit that lasts for a block, so the same test can go on to show what a
 * later write does. The schedule and refusal tests run tables of cases.
 */
#include "src/reports/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/reports/definitions.h"
#include "src/reports/generate.h"
#include "src/reports/scheduler.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/testsupport.h"

namespace tarnwick::reports {
namespace {

using base::Time;

TEST(ReportFile, MissingNullEmptyAndBroken) {
  tarnwick::testing::TempDir dir;
  // The directory `sub` does not exist yet, so the load must treat that as an empty state and the
  // first update must create it.
  ReportFile file(dir / "sub/reports.json");
  auto empty = file.Load();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE(empty->definitions);

  // Lists that never held anything are null; a list emptied by deletions is [].
  ASSERT_TRUE(file.Update([](ReportState& s) {
    ReportDefinition d;
    d.id = "report-1";
    s.Definitions().push_back(d);
    return base::Ok();
  }));
  ASSERT_TRUE(file.Update([](ReportState& s) {
    s.Definitions().clear();
    return base::Ok();
  }));
  auto text = base::ReadFile(dir / "sub/reports.json");
  ASSERT_TRUE(text);
  // Definitions was filled and then cleared, so it is written as an empty list; history was never
  // touched and stays null.
  EXPECT_EQ(*text, "{\n  \"definitions\": [],\n  \"history\": null\n}\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "sub/reports.json").c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Absent keys, null lists and a bare null all load as a state without definitions.
  for (std::string content :
       std::vector<std::string>{"{}", "{\"definitions\": null, \"history\": []}", "null"}) {
    ASSERT_TRUE(base::WriteFileInPlace(dir / "sub/reports.json", content, 0600));
    auto s = file.Load();
    ASSERT_TRUE(s) << content;
    EXPECT_TRUE(s->Definitions().empty());
  }
  // Covers no content, cut-off text, wrong types at several depths and a date that does not parse.
  // The 100000 opening brackets check that very deep nesting comes back as an error.
  for (std::string content : std::vector<std::string>{
           "", "{", "[1]", "{\"definitions\": {}}", "{\"definitions\": [{\"enabled\": \"yes\"}]}",
           "{\"history\": [{\"generated_at\": \"yesterday\"}]}", std::string(100000, '[')}) {
    // Written around ReportFile, which could not produce such content itself.
    ASSERT_TRUE(base::WriteFileInPlace(dir / "sub/reports.json", content, 0600));
    auto s = file.Load();
    ASSERT_FALSE(s) << content.substr(0, 40);
    EXPECT_TRUE(s.error().is(base::ErrorKind::kUnavailable));
    // An unreadable file is never replaced by an update.
    EXPECT_FALSE(file.Update([](ReportState&) { return base::Ok(); }));
    EXPECT_EQ(*base::ReadFile(dir / "sub/reports.json"), content);
  }
}

TEST(ReportFile, HistoryKeepsTheNewest) {
  tarnwick::testing::TempDir dir;
  ReportFile file(dir / "reports.json");
  ASSERT_TRUE(file.Update([](ReportState& s) {
    // One entry more than the cap of 500, so exactly the oldest, history-0, has to go.
    for (int i = 0; i < 501; ++i) {
      ReportHistory h;
      h.id = "history-" + std::to_string(i);
      s.History().push_back(h);
    }
    return base::Ok();
  }));
  auto s = file.Load();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->History().size(), kMaxHistory);
  EXPECT_EQ(s->History().front().id, "history-1");
  EXPECT_EQ(s->History().back().id, "history-500");
}

// An entry that a write drops at the cap takes its two outputs with it, once the write is done;
// a write that fails keeps the entries and their files, and a path that an entry names outside
// the organisation's own directory is never removed.
TEST(ReportFile, EntriesDroppedAtTheCapTakeTheirOutputs) {
  tarnwick::testing::TempDir dir;
  const std::string out = dir / "reports";
  ReportFile file(dir / "reports.json", out);
  const std::string org_dir = organisationOutputDir(out, "org-1");
  ASSERT_TRUE(base::MakeDirs(org_dir, 0700));
  // Makes an entry together with its two files, at the paths where removeReportOutputs expects
  // them. EXPECT is used because ASSERT cannot stand in a lambda that returns a value.
  auto entry = [&](int i) {
    ReportHistory h;
    h.id = "history-" + std::to_string(1000 + i);
    h.organisation_id = "org-1";
    h.csv_path = org_dir + "/" + h.id + ".csv";
    h.pdf_path = org_dir + "/" + h.id + ".pdf";
    EXPECT_TRUE(base::WriteFileInPlace(h.csv_path, "csv", 0600));
    EXPECT_TRUE(base::WriteFileInPlace(h.pdf_path, "pdf", 0600));
    return h;
  };
  ReportState state;
  // Fills the history exactly to the cap, so the save below drops nothing.
  for (int i = 0; i < static_cast<int>(kMaxHistory); ++i) state.History().push_back(entry(i));
  // The second entry names a file elsewhere (a hand-edited file).
  ASSERT_TRUE(base::WriteFileInPlace(dir / "elsewhere.csv", "keep", 0600));
  // The PDF path of this entry still points into the organisation's directory, so one entry covers
  // both the path that is left alone and the one that is removed.
  state.History()[1].csv_path = dir / "elsewhere.csv";
  ASSERT_TRUE(file.Save(state));
  // Copies, because the first two entries are gone from the file after the next update.
  const auto first = state.History()[0], second = state.History()[1], third = state.History()[2];
  EXPECT_TRUE(base::FileExists(first.csv_path));

  // Two entries over the cap push out the two oldest; the third becomes the oldest that remains.
  ASSERT_TRUE(file.Update([&](ReportState& s) {
    s.History().push_back(entry(kMaxHistory));
    s.History().push_back(entry(kMaxHistory + 1));
    return base::Ok();
  }));
  EXPECT_FALSE(base::FileExists(first.csv_path));
  EXPECT_FALSE(base::FileExists(first.pdf_path));
  EXPECT_TRUE(base::FileExists(dir / "elsewhere.csv"));
  EXPECT_FALSE(base::FileExists(second.pdf_path));
  EXPECT_TRUE(base::FileExists(third.csv_path) && base::FileExists(third.pdf_path));

  {
    // Sixteen bytes are too few for the state, so the write fails. The refused entry would have
    // pushed out the third one, whose files must therefore survive.
    tarnwick::testing::FileSizeLimit full(16);
    EXPECT_FALSE(file.Update([&](ReportState& s) {
      ReportHistory refused;
      refused.id = "history-refused";
      refused.organisation_id = "org-1";
      s.History().push_back(refused);
      return base::Ok();
    }));
  }
  EXPECT_TRUE(base::FileExists(third.csv_path) && base::FileExists(third.pdf_path));
}

// At the start: the temporary of a write cut off by a crash goes, and so does every output that
// no entry names; other files stay, and nothing is removed while the file cannot be read.
TEST(ReportFile, LeftoversAreRemovedAtTheStart) {
  tarnwick::testing::TempDir dir;
  const std::string out = dir / "reports";
  ReportFile file(dir / "reports.json", out);
  const std::string org1 = organisationOutputDir(out, "org-1");
  const std::string org2 = organisationOutputDir(out, "org-2");
  ASSERT_TRUE(base::MakeDirs(org1, 0700));
  ASSERT_TRUE(base::MakeDirs(org2, 0700));
  // One output file and whether the sweep should leave it, once a readable state names the
  // history-named files of org-1.
  struct File {
    std::string path;
    bool kept;
  };
  const std::vector<File> files = {
      {org1 + "/history-named.csv", true},
      {org1 + "/history-named.pdf", true},
      {org1 + "/history-lost.csv", false},
      {org2 + "/history-lost.pdf", false},
      {org2 + "/history-named.csv", false},  // named only in the other organisation
      {org1 + "/README", true},
      {org1 + "/history-lost.txt", true},
  };
  for (const auto& f : files) ASSERT_TRUE(base::WriteFileInPlace(f.path, "x", 0600));
  ASSERT_TRUE(base::WriteFileInPlace(dir / "reports.json.tmp", "{\"cut", 0600));
  // A number where a list belongs makes the state undecodable, so which outputs are named is
  // unknown.
  ASSERT_TRUE(base::WriteFileInPlace(dir / "reports.json", "{\"history\": 7}", 0600));
  // No output may go in this state, not even the lost ones, while the temporary is removed all the
  // same.
  EXPECT_EQ(file.RemoveLeftovers(), 0);
  EXPECT_FALSE(base::FileExists(dir / "reports.json.tmp"));
  for (const auto& f : files) EXPECT_TRUE(base::FileExists(f.path)) << f.path;

  ReportState state;
  ReportHistory named;
  named.id = "history-named";
  named.organisation_id = "org-1";
  named.csv_path = org1 + "/history-named.csv";
  named.pdf_path = org1 + "/history-named.pdf";
  state.History().push_back(named);
  // Save does not read the old content first, so it can replace the broken file.
  ASSERT_TRUE(file.Save(state));
  // The three are the lost CSV of org-1 and, in org-2, the lost PDF and the CSV that is named only
  // for org-1. README lacks the prefix and history-lost.txt has another ending, so both stay.
  EXPECT_EQ(file.RemoveLeftovers(), 3);
  for (const auto& f : files) EXPECT_EQ(base::FileExists(f.path), f.kept) << f.path;
}

// Four threads add 25 definitions each. If the lock were released between read and write, two
// threads could start from the same state and one addition would vanish, leaving fewer than 100.
TEST(ReportFile, ConcurrentUpdatesKeepEveryChange) {
  tarnwick::testing::TempDir dir;
  ReportFile file(dir / "reports.json");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ReportFile own(dir / "reports.json");  // another request's handle on the same file
      for (int i = 0; i < 25; ++i) {
        // Odd threads use their own handle and even ones share `file`, so the test also fails if
        // the lock belongs to the object.
        auto r = (t % 2 ? own : file).Update([&](ReportState& s) {
          ReportDefinition d;
          d.id = "report-" + std::to_string(t) + "-" + std::to_string(i);
          s.Definitions().push_back(d);
          return base::Ok();
        });
        EXPECT_TRUE(r);
      }
    });
  }
  // Destroying the threads joins them, so every update is finished before the load.
  threads.clear();
  auto s = file.Load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Definitions().size(), 100u);
}

// A change whose write fails (the file cannot grow, as on a full disk) is answered with kIO and
// leaves the file as it was: the next change that is written does not carry it.
TEST(ReportFile, ChangeWhoseWriteFailsLeavesNothingBehind) {
  tarnwick::testing::TempDir dir;
  ReportFile file(dir / "reports.json");
  // Builds a change that appends one definition. The inner lambda copies the id because it
  // outlives the call that made it.
  auto add = [](std::string id) {
    return [id](ReportState& s) {
      ReportDefinition d;
      d.id = id;
      s.Definitions().push_back(d);
      return base::Ok();
    };
  };
  ASSERT_TRUE(file.Update(add("report-saved")));
  const std::string saved = *base::ReadFile(dir / "reports.json");
  {
    // The limit ends with this block, so the later update can write again.
    tarnwick::testing::FileSizeLimit full(16);
    auto updated = file.Update(add("report-refused"));
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().is(base::ErrorKind::kIO));
    // Save must fail as well, even though an empty state is very short: its text is still longer
    // than 16 bytes.
    EXPECT_FALSE(file.Save(ReportState{}));
  }
  // Same bytes as before both failures, and no temporary left beside them.
  EXPECT_EQ(*base::ReadFile(dir / "reports.json"), saved);
  EXPECT_FALSE(base::FileExists(dir / "reports.json.tmp"));
  auto after = file.Update(add("report-after"));
  ASSERT_TRUE(after);
  auto loaded = file.Load();
  ASSERT_TRUE(loaded);
  std::vector<std::string> ids;
  for (const auto& d : loaded->Definitions()) ids.push_back(d.id);
  // The later update starts from the file, not from the refused state, so report-refused does not
  // come back.
  EXPECT_EQ(ids, (std::vector<std::string>{"report-saved", "report-after"}));
}

TEST(ReportFile, Locations) {
  EXPECT_EQ(reportPath(""), "/var/lib/tarnwick/reports.json");
  EXPECT_EQ(reportPath(" \t"), "/var/lib/tarnwick/reports.json");
  // A value with anything besides white space keeps its leading blank; trimming serves only to
  // decide whether the default applies.
  EXPECT_EQ(reportPath(" /x/r.json"), " /x/r.json");
  EXPECT_EQ(reportOutputDir("  "), "/var/lib/tarnwick/reports");
  EXPECT_EQ(reportOutputDir("/srv/out"), "/srv/out");
}

// The cases sit on the edges: one second before the hour, exactly on it, and past it on a Monday,
// where weekly moves from the 3rd to the 10th. Noon on 31 January leads to 1 February. Hours 24
// and -1 both count as 8, while 0 is a real hour, so at 01:00 it means the next midnight. An
// unknown schedule such as "hourly" runs daily.
TEST(NextReportRun, Schedules) {
  struct Case {
    std::string schedule;
    int64_t hour;
    Time now;
    std::optional<Time> want;
  };
  // 2025-03-03 is a Monday.
  const Case cases[] = {
      {"", 8, Time::FromCivil(2025, 3, 3, 7), std::nullopt},
      {"manual", 8, Time::FromCivil(2025, 3, 3, 7), std::nullopt},
      {"daily", 8, Time::FromCivil(2025, 3, 3, 7, 59, 59), Time::FromCivil(2025, 3, 3, 8)},
      {"daily", 8, Time::FromCivil(2025, 3, 3, 8), Time::FromCivil(2025, 3, 4, 8)},
      {"weekly", 8, Time::FromCivil(2025, 3, 3, 7), Time::FromCivil(2025, 3, 3, 8)},
      {"weekly", 8, Time::FromCivil(2025, 3, 3, 9), Time::FromCivil(2025, 3, 10, 8)},
      {"weekly", 8, Time::FromCivil(2025, 3, 2, 23), Time::FromCivil(2025, 3, 3, 8)},
      {"monthly", 8, Time::FromCivil(2025, 3, 1, 7), Time::FromCivil(2025, 3, 1, 8)},
      {"monthly", 8, Time::FromCivil(2025, 1, 31, 12), Time::FromCivil(2025, 2, 1, 8)},
      {"daily", 24, Time::FromCivil(2025, 3, 3, 1), Time::FromCivil(2025, 3, 3, 8)},
      {"daily", -1, Time::FromCivil(2025, 3, 3, 1), Time::FromCivil(2025, 3, 3, 8)},
      {"daily", 0, Time::FromCivil(2025, 3, 3, 1), Time::FromCivil(2025, 3, 4, 0)},
      {"hourly", 8, Time::FromCivil(2025, 3, 3, 9), Time::FromCivil(2025, 3, 4, 8)},
  };
  for (const auto& c : cases) {
    auto got = nextReportRun(c.schedule, c.hour, c.now);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.schedule << " " << c.now.RFC3339();
    // A mismatch in presence is already reported above; this keeps an empty optional from being
    // read.
    if (got && c.want) {
      EXPECT_EQ(got->RFC3339(), c.want->RFC3339()) << c.schedule << " " << c.now.RFC3339();
    }
  }
}

// The first definition arrives with an id, an organisation and a creation time of its own, all of
// which must be overwritten by what the function is given or derives.
TEST(PrepareNewReport, CleansAndRefuses) {
  Time now = Time::FromCivil(2025, 3, 3, 10, 0, 0, 123);
  ReportDefinition d;
  d.id = "report-mine";
  d.organisation_id = "org-z";
  d.created_at = Time::FromCivil(2000, 1, 1);
  d.name = "  Weekly estate ";
  d.type = " INVENTORY ";
  d.schedule = "Daily";
  d.schedule_hour_utc = 8;
  d.group = " web ";
  ASSERT_TRUE(prepareNewReport(d, "org-a", now));
  // The id carries the time down to the nanosecond, here the 123 passed to FromCivil.
  EXPECT_EQ(d.id, "report-20250303T100000.000000123");
  EXPECT_EQ(d.organisation_id, "org-a");
  EXPECT_EQ(d.created_at, now);
  EXPECT_EQ(d.updated_at, now);
  EXPECT_EQ(d.name, "Weekly estate");
  EXPECT_EQ(d.type, "inventory");
  EXPECT_EQ(d.schedule, "daily");
  EXPECT_EQ(d.email_format, "executive");
  // The group keeps its blanks, unlike the name and the type.
  EXPECT_EQ(d.group, " web ");
  ASSERT_TRUE(d.next_run_at);
  // At 10:00 the 08:00 run of the day has passed, so the first one is on the 4th.
  EXPECT_EQ(*d.next_run_at, Time::FromCivil(2025, 3, 4, 8));

  // An empty schedule becomes manual, which has no next run.
  ReportDefinition manual;
  manual.name = "m";
  manual.type = "audit";
  ASSERT_TRUE(prepareNewReport(manual, "org-a", now));
  EXPECT_EQ(manual.schedule, "manual");
  EXPECT_FALSE(manual.next_run_at);
  EXPECT_FALSE(manual.enabled);

  // A name of 200 characters is stored; it may be longer in bytes.
  const std::string accents = base::Join(std::vector<std::string>(200, "\xc3\xa9"), "");
  for (const std::string& name : {std::string(200, 'n'), accents}) {
    ReportDefinition r;
    r.name = name;
    r.type = "inventory";
    EXPECT_TRUE(prepareNewReport(r, "org-a", now)) << name.size();
  }

  // One refused definition and the exact message expected for it.
  struct Case {
    std::string name, type, schedule, format, want;
  };
  const std::string kControl = "report name must not contain control characters";
  const std::string kLong = "report name must be at most 200 characters";
  // The name that holds a tab and is too long as well expects the control character message, which
  // fixes the order of the two checks. The last name contains U+0085, a control character of two
  // bytes in UTF-8; its literal is split because the "a" that follows would otherwise be read as
  // part of the hex escape.
  const Case refusals[] = {
      // A 1,200-character name made every delivery fail ("500 Line too long").
      {std::string(1200, 'n'), "inventory", "", "", kLong},
      {std::string(201, 'n'), "inventory", "", "", kLong},
      {accents + "\xc3\xa9", "inventory", "", "", kLong},
      {"a\t" + std::string(300, 'n'), "inventory", "", "", kControl},
      {"", "inventory", "", "", std::string(kNameOrTypeInvalid)},
      {"  ", "inventory", "", "", std::string(kNameOrTypeInvalid)},
      {"n", "certificates", "", "", std::string(kNameOrTypeInvalid)},
      {"n", "inventory", "hourly", "", std::string(kScheduleInvalid)},
      {"n", "inventory", "", "html", std::string(kEmailFormatInvalid)},
      // The name becomes a mail subject: no header can be smuggled in.
      {"Estate\r\nBcc: victim@example.com", "inventory", "", "", kControl},
      {"Estate\nX", "inventory", "", "", kControl},
      {"Estate\x7F", "inventory", "", "", kControl},
      {"Est\xC2\x85"
       "ate",
       "inventory", "", "", kControl},
  };
  for (const auto& c : refusals) {
    ReportDefinition r;
    r.name = c.name;
    r.type = c.type;
    r.schedule = c.schedule;
    r.email_format = c.format;
    // "hourly" is refused here although nextReportRun would run it daily, so an unknown schedule
    // does not enter through a new report.
    auto st = prepareNewReport(r, "org-a", now);
    ASSERT_FALSE(st) << c.name;
    // Comparing the text shows which check refused the definition, not merely that one did.
    EXPECT_EQ(st.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::reports
