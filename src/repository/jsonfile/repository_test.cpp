#include "src/repository/jsonfile/repository.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "src/base/json.h"
#include "src/repository/jsonfile/test_util.h"
#include "tests/support/small_disk.h"

namespace tarnwick::repository::jsonfile {
namespace {

using base::Time;
using namespace testing;  // NOLINT
using tarnwick::testing::SmallDisk;
namespace json = base::json;

constexpr std::string_view kEmptyState =
    "{\n  \"certificates\": {},\n  \"jobs\": {},\n  \"schedules\": {},\n  \"events\": [],\n"
    "  \"policies\": {}\n}";

const base::Context ctx;

std::shared_ptr<Repository> MustOpen(const std::string& path) {
  auto r = Repository::Open(path);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : nullptr;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(JsonFileRepositoryTest, OpenRefusesRelativeAndEmptyPaths) {
  for (std::string p : {"", "state.json", "./x/state.json"}) {
    auto r = Repository::Open(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().text(), "repository path must be absolute");
  }
}

TEST(JsonFileRepositoryTest, OpenCreatesDirectoryAndEmptyStateFile) {
  TempDir dir;
  std::string path = dir / "a/b/control.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  EXPECT_EQ(ReadAll(path), kEmptyState);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700u);
}

TEST(JsonFileRepositoryTest, OpenFailsOnUnreadableOrMalformedFileAndKeepsIt) {
  TempDir dir;
  for (std::string content :
       std::vector<std::string>{"", "{", "[]", "{\"certificates\": []}", "{\"jobs\": {\"j\": 3}}",
                                std::string(100, '[')}) {
    std::string path = dir / "state.json";
    ASSERT_TRUE(base::WriteFileInPlace(path, content, 0644));
    auto r = Repository::Open(path);
    EXPECT_FALSE(r) << content;
    EXPECT_EQ(ReadAll(path), content);
  }
  ASSERT_EQ(::mkdir((dir / "isdir").c_str(), 0700), 0);
  EXPECT_FALSE(Repository::Open(dir / "isdir"));
}

TEST(JsonFileRepositoryTest, EmptyObjectOpensEmptyAndNextChangeWritesAllMembers) {
  TempDir dir;
  std::string path = dir / "state.json";
  ASSERT_TRUE(base::WriteFileInPlace(
      path, R"({"certificates": null, "unknown": {"x": 1}, "Events": null})", 0644));
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  auto list = repo->ListCertificates(ctx, "org-1");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  ASSERT_TRUE(repo->AppendEvent(ctx, MakeEvent("evt-1")));
  EXPECT_EQ(ReadAll(path),
            "{\n  \"certificates\": {},\n  \"jobs\": {},\n  \"schedules\": {},\n  \"events\": [\n"
            "    {\n      \"id\": \"evt-1\",\n      \"owner_id\": \"org-1\",\n"
            "      \"type\": \"job.queued\",\n      \"at\": \"2023-11-14T22:13:20Z\"\n    }\n"
            "  ],\n  \"policies\": {}\n}");
}

TEST(JsonFileRepositoryTest, BareCertificateIsWrittenByteExactWithMode0600) {
  TempDir dir;
  std::string path = dir / "state.json";
  ASSERT_TRUE(base::WriteFileInPlace(path, "{}", 0644));
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-1", "org-1", "a.example.com")));
  EXPECT_EQ(ReadAll(path),
            "{\n"
            "  \"certificates\": {\n"
            "    \"cert-1\": {\n"
            "      \"id\": \"cert-1\",\n"
            "      \"owner_id\": \"org-1\",\n"
            "      \"common_name\": \"a.example.com\",\n"
            "      \"sans\": [],\n"
            "      \"provider\": \"sectigo\",\n"
            "      \"deployment_owner\": \"tarnwick\",\n"
            "      \"renewal_before_days\": 0,\n"
            "      \"status\": \"pending\",\n"
            "      \"created_at\": \"2023-11-14T22:13:20Z\",\n"
            "      \"updated_at\": \"2023-11-14T22:13:20Z\"\n"
            "    }\n"
            "  },\n"
            "  \"jobs\": {},\n"
            "  \"schedules\": {},\n"
            "  \"events\": [],\n"
            "  \"policies\": {}\n"
            "}");
  EXPECT_EQ(ModeOf(path), 0600u);
}

// The file assembled from each record's kept text must equal a whole-state encoding, and must
// read back into the same state.
struct WholeState {
  std::map<std::string, model::Certificate> certificates;
  std::map<std::string, model::Job> jobs;
  std::map<std::string, model::Schedule> schedules;
  std::vector<model::Event> events;
  std::map<std::string, model::EstatePolicy> policies;
};
TW_JSON(WholeState, TW_M(certificates), TW_M(jobs), TW_M(schedules), TW_M(events), TW_M(policies))

TEST(JsonFileRepositoryTest, FileEqualsWholeStateEncodingAndReopens) {
  TempDir dir;
  std::string path = dir / "state.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  WholeState want;
  // Ids in an order that differs from insertion order, one needing escapes.
  for (std::string id : {"cert-b", "cert-a", "cert-<&>\"\n"}) {
    auto c = MakeCert(id, "org-1", "n\n" + id);
    c.sans = {"x", "y"};
    c.metadata = {{"k", "v\u2028"}};
    c.groups = {"G"};
    c.policy_compliance = {{"p", "P", false, {"v1", "v2"}}};
    c.expires_at = Time::FromUnix(1800000000, 120000000);
    ASSERT_TRUE(repo->CreateCertificate(ctx, c));
    want.certificates[id] = c;
  }
  auto job = MakeJob("job-1", "org-1", Time::FromUnix(5));
  job.error = model::JobError{"c", "m", true};
  job.result = model::IssueResult{};
  job.result->sans = {"a"};
  ASSERT_TRUE(repo->CreateJob(ctx, job));
  want.jobs["job-1"] = job;
  model::Schedule s;
  s.id = "schedule-1";
  s.owner_id = "org-2";
  s.enabled = true;
  ASSERT_TRUE(repo->CreateSchedule(ctx, s));
  want.schedules[s.id] = s;
  for (int i = 0; i < 3; ++i) {
    auto e = MakeEvent("evt-" + std::to_string(i));
    e.data["nested"] = boost::json::object{{"a", 1}, {"b", boost::json::array{1, "x"}}};
    e.data["n"] = i;
    ASSERT_TRUE(repo->AppendEvent(ctx, e));
    want.events.push_back(e);
  }
  model::EstatePolicy p;
  p.id = "pol-1";
  p.owner_id = "org-1";
  p.name = "P";
  p.match_metadata = {{"env", ""}};
  ASSERT_TRUE(repo->CreatePolicy(ctx, p));
  want.policies[p.id] = p;

  std::string file = ReadState(path);
  EXPECT_EQ(file, json::Encode(want, 2));
  EXPECT_NE(file.back(), '\n');
  EXPECT_EQ(repo->EncodeState(), file);
  // Written whole, the state file holds exactly that.
  ASSERT_TRUE(repo->Checkpoint(ctx));
  EXPECT_EQ(ReadAll(path), file);

  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->EncodeState(), file);
  auto got = again->GetCertificate(ctx, "org-1", "cert-<&>\"\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(json::Encode(*got), json::Encode(want.certificates["cert-<&>\"\n"]));
}

TEST(JsonFileRepositoryTest, JournalKeepsNewestTenThousand) {
  struct Case {
    size_t in_file;
    size_t appended;
  };
  // 10,001 and 10,050 events in all; the file is prepared directly so that the test does not
  // wait for ten thousand flushes.
  for (Case c : {Case{10000, 1}, Case{10000, 50}, Case{10049, 1}, Case{0, 3}}) {
    TempDir dir;
    std::string path = dir / "state.json";
    std::string text = R"({"events": [)";
    for (size_t i = 0; i < c.in_file; ++i) {
      if (i) text += ",";
      text += json::Encode(MakeEvent("evt-" + std::to_string(i)));
    }
    text += "]}";
    ASSERT_TRUE(base::WriteFileInPlace(path, text, 0600));
    auto repo = MustOpen(path);
    ASSERT_TRUE(repo);
    for (size_t i = c.in_file; i < c.in_file + c.appended; ++i)
      ASSERT_TRUE(repo->AppendEvent(ctx, MakeEvent("evt-" + std::to_string(i))));
    // As the files hold them with the journal file's entries, and as the state file alone holds
    // them once written whole.
    for (bool whole : {false, true}) {
      SCOPED_TRACE(whole ? "written whole" : "with the journal file");
      if (whole) {
        ASSERT_TRUE(repo->Checkpoint(ctx));
      }
      auto parsed = json::Parse(whole ? ReadAll(path) : ReadState(path));
      ASSERT_TRUE(parsed);
      const auto& events = parsed->at("events").as_array();
      size_t total = c.in_file + c.appended;
      size_t kept = std::min<size_t>(total, model::kMaxEvents);
      ASSERT_EQ(events.size(), kept);
      EXPECT_EQ(events.front().at("id").as_string(), "evt-" + std::to_string(total - kept));
      EXPECT_EQ(events.back().at("id").as_string(), "evt-" + std::to_string(total - 1));
    }
  }
}

TEST(JsonFileRepositoryTest, CreateTwiceFailsAndKeepsFirst) {
  TempDir dir;
  auto repo = MustOpen(dir / "s.json");
  ASSERT_TRUE(repo);
  auto j1 = MakeJob("job-1", "org-1", Time::FromUnix(1));
  auto j2 = MakeJob("job-1", "org-2", Time::FromUnix(2));
  ASSERT_TRUE(repo->CreateJob(ctx, j1));
  auto inode = InodeOf(dir / "s.json");
  auto st = repo->CreateJob(ctx, j2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "job already exists");
  EXPECT_EQ(InodeOf(dir / "s.json"), inode);
  auto got = repo->GetJob(ctx, "org-1", "job-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->run_at, Time::FromUnix(1));

  auto c = MakeCert("cert-1", "org-1", "a");
  ASSERT_TRUE(repo->CreateCertificate(ctx, c));
  EXPECT_EQ(repo->CreateCertificate(ctx, c).error().text(), "certificate already exists");
  model::Schedule s;
  s.id = "s";
  ASSERT_TRUE(repo->CreateSchedule(ctx, s));
  EXPECT_EQ(repo->CreateSchedule(ctx, s).error().text(), "schedule already exists");
  model::EstatePolicy p;
  p.id = "p";
  ASSERT_TRUE(repo->CreatePolicy(ctx, p));
  EXPECT_EQ(repo->CreatePolicy(ctx, p).error().text(), "policy already exists");
}

TEST(JsonFileRepositoryTest, UnknownIdsAndOtherOwnersAreNotFoundWithoutWrite) {
  TempDir dir;
  std::string path = dir / "s.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-1", "org-1", "a")));
  model::EstatePolicy p;
  p.id = "pol-1";
  p.owner_id = "org-1";
  ASSERT_TRUE(repo->CreatePolicy(ctx, p));
  std::string before = ReadAll(path);
  auto inode = InodeOf(path);

  std::vector<base::Status> failures = {
      repo->SaveJob(ctx, MakeJob("job-never", "org-1", Time::FromUnix(1))),
      repo->SaveCertificate(ctx, MakeCert("cert-2", "org-1", "a")),
      repo->SaveSchedule(ctx, model::Schedule{}),
      repo->SavePolicy(ctx, model::EstatePolicy{}),
      repo->DeletePolicy(ctx, "org-2", "pol-1"),
      repo->DeletePolicy(ctx, "org-1", "pol-2"),
  };
  for (const auto& f : failures) {
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "record not found");
    EXPECT_TRUE(model::IsRecordNotFound(f.error()));
  }
  auto other = repo->GetCertificate(ctx, "org-2", "cert-1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "record not found");
  EXPECT_FALSE(repo->GetPolicy(ctx, "org-2", "pol-1"));
  EXPECT_FALSE(repo->GetJob(ctx, "org-1", "job-never"));
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_EQ(InodeOf(path), inode);

  // Save replaces whatever the owner; the record then belongs to the new owner.
  ASSERT_TRUE(repo->SaveCertificate(ctx, MakeCert("cert-1", "org-2", "b")));
  EXPECT_FALSE(repo->GetCertificate(ctx, "org-1", "cert-1"));
  EXPECT_EQ(repo->GetCertificate(ctx, "org-2", "cert-1")->common_name, "b");

  ASSERT_TRUE(repo->DeletePolicy(ctx, "org-1", "pol-1"));
  EXPECT_FALSE(repo->GetPolicy(ctx, "org-1", "pol-1"));
}

// The certificate view hands out the list's order (by common name, records of one name by id),
// as made on first use and as made for every organisation when the file is opened.
TEST(JsonFileRepositoryTest, CertificateViewsKeepTheListsOrderAlsoRightAfterOpening) {
  TempDir dir;
  const auto ids = [](const model::CertificateView& v) {
    std::vector<std::string> out;
    for (const auto& c : *v.certificates) out.push_back(c.record->id);
    return out;
  };
  const std::vector<std::string> org1{"c2", "c4", "c5", "c1"}, org2{"c3"};
  {
    auto repo = MustOpen(dir / "s.json");
    ASSERT_TRUE(repo);
    for (auto [id, owner, cn] : {std::tuple{"c1", "org-1", "b.example"},
                                 {"c5", "org-1", "a.example"},
                                 {"c2", "org-1", "B.example"},
                                 {"c3", "org-2", "a.example"},
                                 {"c4", "org-1", "a.example"}})
      ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert(id, owner, cn)));
    EXPECT_EQ(ids(*repo->ViewCertificates(ctx, "org-1")), org1);
  }
  auto repo = MustOpen(dir / "s.json");
  ASSERT_TRUE(repo);
  EXPECT_EQ(ids(*repo->ViewCertificates(ctx, "org-1")), org1);
  EXPECT_EQ(ids(*repo->ViewCertificates(ctx, "org-2")), org2);
  EXPECT_TRUE(repo->ViewCertificates(ctx, "org-3")->certificates->empty());
  // A change makes the list afresh, in the same order.
  ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("c0", "org-1", "b.example")));
  EXPECT_EQ(ids(*repo->ViewCertificates(ctx, "org-1")),
            (std::vector<std::string>{"c2", "c4", "c5", "c0", "c1"}));
}

TEST(JsonFileRepositoryTest, ListsAreScopedAndOrdered) {
  TempDir dir;
  auto repo = MustOpen(dir / "s.json");
  ASSERT_TRUE(repo);
  for (auto [id, owner, cn] : {std::tuple{"c1", "org-1", "b.example"},
                               {"c2", "org-1", "B.example"},
                               {"c3", "org-2", "a.example"},
                               {"c4", "org-1", "a.example"}})
    ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert(id, owner, cn)));
  auto certs = repo->ListCertificates(ctx, "org-1");
  ASSERT_TRUE(certs);
  std::vector<std::string> names;
  for (const auto& c : *certs) names.push_back(c.common_name);
  EXPECT_EQ(names, (std::vector<std::string>{"B.example", "a.example", "b.example"}));

  for (auto [id, t] : {std::pair{"j1", 10}, {"j2", 30}, {"j3", 20}})
    ASSERT_TRUE(repo->CreateJob(ctx, MakeJob(id, "org-1", Time::FromUnix(t))));
  auto jobs = repo->ListJobs(ctx, "org-1");
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].id, "j2");
  EXPECT_EQ((*jobs)[2].id, "j1");

  for (auto [id, owner, cert, t] : {std::tuple{"s1", "org-1", "c1", 30},
                                    {"s2", "org-1", "c1", 10},
                                    {"s3", "org-1", "c4", 20},
                                    {"s4", "org-2", "c1", 5}}) {
    model::Schedule s;
    s.id = id;
    s.owner_id = owner;
    s.certificate_id = cert;
    s.next_run_at = Time::FromUnix(t);
    ASSERT_TRUE(repo->CreateSchedule(ctx, s));
  }
  EXPECT_EQ(repo->ListSchedules(ctx, "org-1")->front().id, "s2");
  // One certificate's schedules, in the same order, of its organisation only.
  const auto ids = [](const std::vector<model::Schedule>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.id);
    return out;
  };
  for (auto [owner, cert, want] : {std::tuple{"org-1", "c1", std::vector<std::string>{"s2", "s1"}},
                                   {"org-1", "c4", std::vector<std::string>{"s3"}},
                                   {"org-2", "c1", std::vector<std::string>{"s4"}},
                                   {"org-2", "c4", std::vector<std::string>{}},
                                   {"org-1", "c-none", std::vector<std::string>{}}})
    EXPECT_EQ(ids(*repo->CertificateSchedules(ctx, owner, cert)), want) << owner << " " << cert;
  {
    // Inside a batch, as the batch's thread sees them.
    model::WriteBatch batch(*repo);
    auto s3 = repo->CertificateSchedules(ctx, "org-1", "c4")->front();
    s3.certificate_id = "c1";
    s3.next_run_at = Time::FromUnix(1);
    ASSERT_TRUE(repo->SaveSchedule(ctx, s3));
    EXPECT_EQ(ids(*repo->CertificateSchedules(ctx, "org-1", "c1")),
              (std::vector<std::string>{"s3", "s2", "s1"}));
    EXPECT_TRUE(repo->CertificateSchedules(ctx, "org-1", "c4")->empty());
    ASSERT_TRUE(batch.Commit(ctx));
  }

  for (auto [id, name] : {std::pair{"p1", "zeta"}, {"p2", "Alpha"}, {"p3", "beta"}}) {
    model::EstatePolicy p;
    p.id = id;
    p.owner_id = "org-1";
    p.name = name;
    ASSERT_TRUE(repo->CreatePolicy(ctx, p));
  }
  auto pols = repo->ListPolicies(ctx, "org-1");
  ASSERT_TRUE(pols);
  EXPECT_EQ((*pols)[0].name, "Alpha");
  EXPECT_EQ((*pols)[2].name, "zeta");

  for (const char* owner : {"org-none", ""}) {
    EXPECT_TRUE(repo->ListCertificates(ctx, owner)->empty());
    EXPECT_TRUE(repo->ListJobs(ctx, owner)->empty());
    EXPECT_TRUE(repo->ListSchedules(ctx, owner)->empty());
    EXPECT_TRUE(repo->ListPolicies(ctx, owner)->empty());
  }
  // Results are copies.
  (*certs)[0].common_name = "changed";
  EXPECT_EQ(repo->ListCertificates(ctx, "org-1")->front().common_name, "B.example");
}

TEST(JsonFileRepositoryTest, DueWorkAcrossOrganisations) {
  TempDir dir;
  auto repo = MustOpen(dir / "s.json");
  ASSERT_TRUE(repo);
  Time now = Time::FromUnix(1000);
  // Five due jobs of two organisations, one exactly at `now`, and three that are not due.
  for (auto [id, owner, t] : {std::tuple{"j-a", "org-1", 900},
                              {"j-b", "org-2", 100},
                              {"j-c", "org-1", 1000},
                              {"j-d", "org-2", 500},
                              {"j-e", "org-1", 700}})
    ASSERT_TRUE(repo->CreateJob(ctx, MakeJob(id, owner, Time::FromUnix(t))));
  ASSERT_TRUE(repo->CreateJob(ctx, MakeJob("j-late", "org-1", Time::FromUnix(1001))));
  ASSERT_TRUE(repo->CreateJob(
      ctx, MakeJob("j-approval", "org-1", Time::FromUnix(1), model::kJobPendingApproval)));
  ASSERT_TRUE(
      repo->CreateJob(ctx, MakeJob("j-running", "org-1", Time::FromUnix(1), model::kJobRunning)));

  auto all = repo->DueJobs(ctx, now, 0);
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& j : *all) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"j-b", "j-d", "j-e", "j-a", "j-c"}));
  auto two = repo->DueJobs(ctx, now, 2);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].id, "j-d");
  EXPECT_EQ(repo->DueJobs(ctx, now, 50)->size(), 5u);
  EXPECT_EQ(repo->DueJobs(ctx, now, -1)->size(), 5u);

  for (auto [id, owner, t, enabled] : {std::tuple{"s-a", "org-1", 1000, true},
                                       {"s-b", "org-2", 10, true},
                                       {"s-off", "org-1", 1, false},
                                       {"s-late", "org-2", 2000, true}}) {
    model::Schedule s;
    s.id = id;
    s.owner_id = owner;
    s.enabled = enabled;
    s.next_run_at = Time::FromUnix(t);
    ASSERT_TRUE(repo->CreateSchedule(ctx, s));
  }
  auto due = repo->DueSchedules(ctx, now, 0);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].id, "s-b");
  EXPECT_EQ((*due)[1].id, "s-a");
  EXPECT_EQ(repo->DueSchedules(ctx, now, 1)->size(), 1u);
}

// The certificates whose renewal no schedule arms, across organisations, found through the index
// of each certificate's schedules (with schedules of certificates that are gone among them), and
// inside a batch that changes schedules, through the batch's view of them.
TEST(JsonFileRepositoryTest, UnscheduledRenewalsAreTheCertificatesNoScheduleArms) {
  TempDir dir;
  auto repo = MustOpen(dir / "s.json");
  ASSERT_TRUE(repo);
  enum Ran { kNever, kAtItsRenewal, kEarlier };
  struct Case {
    const char* id;
    const char* owner;
    bool renewal_set, revoked;
    std::vector<std::pair<bool, Ran>> schedules;  // enabled, when it last ran
    bool unarmed;
  } cases[] = {
      {"c-none", "org-1", true, false, {}, true},
      {"c-enabled", "org-2", true, false, {{true, kNever}}, false},
      {"c-ran-then", "org-1", true, false, {{false, kAtItsRenewal}}, false},
      {"c-ran-before", "org-2", true, false, {{false, kEarlier}}, true},
      {"c-two", "org-1", true, false, {{false, kEarlier}, {true, kNever}}, false},
      {"c-revoked", "org-1", true, true, {}, false},
      {"c-no-renewal", "org-2", false, false, {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto cert = MakeCert(c.id, c.owner, std::string(c.id) + ".example");
    // Renewal times in the cases' order.
    if (c.renewal_set) cert.next_renewal_at = Time::FromUnix(5000 + 10 * (n++));
    if (c.revoked) cert.status = model::kCertificateRevoked;
    ASSERT_TRUE(repo->CreateCertificate(ctx, cert));
    for (const auto& [enabled, ran] : c.schedules) {
      model::Schedule s;
      s.id = "s-" + std::string(c.id) + "-" + std::to_string(++n);
      s.owner_id = c.owner;
      s.certificate_id = c.id;
      s.enabled = enabled;
      if (ran == kAtItsRenewal) s.last_run_at = cert.next_renewal_at;
      if (ran == kEarlier) s.last_run_at = Time::FromUnix(100);
      ASSERT_TRUE(repo->CreateSchedule(ctx, s));
    }
  }
  // Schedules of certificates that are not there, before, between and after the others in id
  // order.
  for (const char* gone : {"c-a-gone", "c-m-gone", "c-z-gone"}) {
    model::Schedule s;
    s.id = std::string("s-") + gone;
    s.owner_id = "org-1";
    s.certificate_id = gone;
    s.enabled = true;
    ASSERT_TRUE(repo->CreateSchedule(ctx, s));
  }
  auto ids = [&]() {
    std::vector<std::string> out;
    auto found = repo->UnscheduledRenewals(ctx, 0);
    EXPECT_TRUE(found);
    if (found)
      for (const auto& c : *found) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"c-none", "c-ran-before"}));
  ASSERT_EQ(repo->UnscheduledRenewals(ctx, 1)->size(), 1u);
  {
    model::WriteBatch batch(*repo);
    model::Schedule s;
    s.id = "s-batch";
    s.owner_id = "org-1";
    s.certificate_id = "c-none";
    s.enabled = true;
    ASSERT_TRUE(repo->CreateSchedule(ctx, s));
    EXPECT_EQ(ids(), std::vector<std::string>{"c-ran-before"});
    ASSERT_TRUE(batch.Commit(ctx));
  }
  EXPECT_EQ(ids(), std::vector<std::string>{"c-ran-before"});
}

TEST(JsonFileRepositoryTest, UpdateAppliesUnderLockAndKeepsIdAndOwner) {
  TempDir dir;
  std::string path = dir / "s.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-1", "org-1", "a")));

  auto r = repo->UpdateCertificate(ctx, "org-1", "cert-1", [](model::Certificate& c) {
    c.last_error = "x";
    c.id = "cert-other";
    c.owner_id = "org-2";
    return base::Status();
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "cert-1");
  EXPECT_EQ(r->owner_id, "org-1");
  EXPECT_EQ(repo->GetCertificate(ctx, "org-1", "cert-1")->last_error, "x");
  EXPECT_FALSE(repo->GetCertificate(ctx, "org-1", "cert-other"));

  std::string before = ReadAll(path);
  auto refused = repo->UpdateCertificate(ctx, "org-1", "cert-1", [](model::Certificate& c) {
    c.last_error = "y";
    return base::Status(base::Error("policy violation: P: z"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "policy violation: P: z");
  EXPECT_EQ(repo->GetCertificate(ctx, "org-1", "cert-1")->last_error, "x");
  EXPECT_EQ(ReadAll(path), before);

  bool called = false;
  auto other = repo->UpdateCertificate(ctx, "org-2", "cert-1", [&](model::Certificate&) {
    called = true;
    return base::Status();
  });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "record not found");
  EXPECT_FALSE(called);

  model::EstatePolicy p;
  p.id = "pol-1";
  p.owner_id = "org-1";
  ASSERT_TRUE(repo->CreatePolicy(ctx, p));
  ASSERT_TRUE(repo->UpdatePolicy(ctx, "org-1", "pol-1", [](model::EstatePolicy& p) {
    p.enabled = true;
    return base::Status();
  }));
  EXPECT_TRUE(repo->GetPolicy(ctx, "org-1", "pol-1")->enabled);
}

TEST(JsonFileRepositoryTest, ConcurrentUpdatesLoseNothing) {
  TempDir dir;
  std::string path = dir / "s.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-1", "org-1", "a")));
  constexpr int kThreads = 6, kEach = 10;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(repo->UpdateCertificate(ctx, "org-1", "cert-1", [](model::Certificate& c) {
            ++c.renewal_retry_count;
            return base::Status();
          }));
          ASSERT_TRUE(repo->AppendEvent(ctx, MakeEvent("evt-" + std::to_string(t * kEach + i))));
        }
      });
  }
  EXPECT_EQ(repo->GetCertificate(ctx, "org-1", "cert-1")->renewal_retry_count, kThreads * kEach);
  auto reopened = MustOpen(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->GetCertificate(ctx, "org-1", "cert-1")->renewal_retry_count,
            kThreads * kEach);
}

// A full disk: every kind of change that the disk refuses is undone, answered with the
// system's error, and neither seen afterwards nor written by the next write or after a restart.
TEST(JsonFileRepositoryTest, AChangeTheDiskRefusesIsUndoneAndNeverWrittenLater) {
  SmallDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  const std::string path = disk / "s.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  auto cert = MakeCert("cert-0", "org-1", "kept.example");
  ASSERT_TRUE(repo->CreateCertificate(ctx, cert));
  model::EstatePolicy policy;
  policy.id = "pol-0";
  policy.owner_id = "org-1";
  policy.name = "kept";
  ASSERT_TRUE(repo->CreatePolicy(ctx, policy));
  auto job = MakeJob("job-0", "org-1", Time::FromUnix(1700000000));
  ASSERT_TRUE(repo->CreateJob(ctx, job));
  model::Schedule schedule;
  schedule.id = "schedule-0";
  schedule.owner_id = "org-1";
  schedule.certificate_id = "cert-0";
  ASSERT_TRUE(repo->CreateSchedule(ctx, schedule));
  {
    // A full journal, so that a refused entry must also give back the one it pushed out.
    model::DeferredWrites deferred;
    for (size_t i = 0; i < model::kMaxEvents; ++i)
      ASSERT_TRUE(repo->AppendEvent(ctx, MakeEvent("evt-" + std::to_string(i))));
  }
  ASSERT_TRUE(repo->Flush(ctx));
  const std::string before = repo->EncodeState();
  ASSERT_EQ(ReadState(path), before);

  struct Row {
    const char* what;
    std::function<base::Status()> change;
  };
  auto renamed = cert;
  renamed.common_name = "changed.example";
  auto running = job;
  running.status = "running";
  auto toggled = policy;
  toggled.enabled = true;
  // The first refused change is longer than a page, so that it cannot go into what is left of
  // the journal file's last page; every write after a refused one rewrites the state file.
  auto large = MakeCert("cert-new", "org-1", "new.example");
  large.metadata["filler"] = kPageFiller;
  const std::vector<Row> rows = {
      {"create certificate", [&] { return repo->CreateCertificate(ctx, large); }},
      {"save certificate", [&] { return repo->SaveCertificate(ctx, renamed); }},
      {"update certificate",
       [&]() -> base::Status {
         auto r = repo->UpdateCertificate(ctx, "org-1", "cert-0", [](model::Certificate& c) {
           c.tags = {"changed"};
           return base::Status{};
         });
         if (!r) return r.error();
         return {};
       }},
      {"create job",
       [&] { return repo->CreateJob(ctx, MakeJob("job-1", "org-1", Time::FromUnix(1))); }},
      {"save job", [&] { return repo->SaveJob(ctx, running); }},
      {"create policy",
       [&] {
         auto p = policy;
         p.id = "pol-1";
         return repo->CreatePolicy(ctx, p);
       }},
      {"save policy", [&] { return repo->SavePolicy(ctx, toggled); }},
      {"delete policy", [&] { return repo->DeletePolicy(ctx, "org-1", "pol-0"); }},
      {"create schedule",
       [&] {
         model::Schedule s;
         s.id = "schedule-1";
         s.owner_id = "org-1";
         s.certificate_id = "cert-0";
         return repo->CreateSchedule(ctx, s);
       }},
      {"save schedule",
       [&] {
         auto moved = schedule;
         moved.certificate_id = "cert-other";
         return repo->SaveSchedule(ctx, moved);
       }},
      {"append event", [&] { return repo->AppendEvent(ctx, MakeEvent("evt-refused")); }},
  };
  ASSERT_TRUE(disk.Fill());
  for (const auto& row : rows) {
    auto st = row.change();
    ASSERT_FALSE(st) << row.what;
    EXPECT_NE(st.error().text().find("no space left on device"), std::string::npos)
        << row.what << ": " << st.error().text();
    EXPECT_EQ(repo->EncodeState(), before) << row.what << " stayed in memory";
  }
  EXPECT_FALSE(repo->GetCertificate(ctx, "org-1", "cert-new"));
  EXPECT_EQ(repo->GetCertificate(ctx, "org-1", "cert-0")->common_name, "kept.example");
  // A certificate's schedules are found as they are stored again.
  auto kept = repo->CertificateSchedules(ctx, "org-1", "cert-0");
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().id, "schedule-0");
  EXPECT_TRUE(repo->CertificateSchedules(ctx, "org-1", "cert-other")->empty());

  // The next write that the disk takes holds none of them, and neither does a restart.
  disk.Free();
  ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-2", "org-1", "later.example")));
  std::string after = ReadState(path);
  EXPECT_EQ(after, repo->EncodeState());
  for (const char* refused : {"cert-new", "job-1", "pol-1", "schedule-1", "evt-refused",
                              "changed.example", "\"running\""})
    EXPECT_EQ(after.find(refused), std::string::npos) << refused;
  auto reopened = MustOpen(path);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->GetCertificate(ctx, "org-1", "cert-new"));
  EXPECT_TRUE(reopened->GetPolicy(ctx, "org-1", "pol-0"));
  EXPECT_FALSE(reopened->GetPolicy(ctx, "org-1", "pol-0")->enabled);
  EXPECT_EQ(reopened->EncodeState(), after);
}

// Writers at once on a full disk: whatever each was told is what the file holds once the disk
// takes writes again, also for changes that came while a refused write was in progress.
TEST(JsonFileRepositoryTest, ConcurrentWritersOnAFullDiskKeepExactlyWhatWasAcknowledged) {
  SmallDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  const std::string path = disk / "s.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  // Eight writers at once in three rounds: on a free disk, on a disk that is full, and on the
  // same disk freed again. Between rounds the writers wait for each other, so that the disk is
  // filled (and found full) or freed while none of them writes, however slow the machine.
  constexpr int kThreads = 8, kEach = 8;
  std::mutex mu;
  std::vector<std::string> acknowledged, refused, acknowledged_while_full;
  bool filled = false;
  int rounds_ended = 0;
  auto between_rounds = [&]() noexcept {
    ++rounds_ended;
    if (rounds_ended == 1) filled = disk.Fill();
    if (rounds_ended == 2) disk.Free();
  };
  std::barrier rounds(kThreads, between_rounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kEach; ++i) {
          std::string id =
              "job-" + std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i);
          // Longer than a page, so that on the full disk not one fits in what is left of the
          // journal file's last page.
          auto job = MakeJob(id, "org-1", Time::FromUnix(1700000000 + i));
          job.status_message = kPageFiller;
          auto st = repo->CreateJob({}, job);
          std::lock_guard lock(mu);
          (st ? acknowledged : refused).push_back(id);
          if (round == 1 && st) acknowledged_while_full.push_back(id);
        }
        rounds.arrive_and_wait();
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(filled) << "the small disk could not be filled";
  // On the full disk no change can be written, so none may be acknowledged.
  EXPECT_TRUE(acknowledged_while_full.empty()) << acknowledged_while_full.size();
  EXPECT_FALSE(refused.empty());
  ASSERT_TRUE(repo->AppendEvent({}, MakeEvent("evt-last")));
  auto reopened = MustOpen(path);
  ASSERT_TRUE(reopened);
  for (const auto& id : acknowledged) EXPECT_TRUE(reopened->GetJob({}, "org-1", id)) << id;
  for (const auto& id : refused) {
    EXPECT_FALSE(repo->GetJob({}, "org-1", id)) << id;
    EXPECT_FALSE(reopened->GetJob({}, "org-1", id)) << id;
  }
}

TEST(JsonFileRepositoryTest, OpenRemovesLeftOverTemporaries) {
  TempDir dir;
  std::string path = dir / "s.json";
  ASSERT_TRUE(MustOpen(path));
  std::string stale = dir / ".state-0123456789abcdef";
  std::string older = dir / ".state-0123456789abcdef.tmp";
  std::string other = dir / ".state-notours";
  ASSERT_TRUE(base::WriteFileInPlace(stale, "{", 0600));
  ASSERT_TRUE(base::WriteFileInPlace(older, "{", 0600));
  ASSERT_TRUE(base::WriteFileInPlace(other, "keep", 0600));
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  EXPECT_FALSE(base::FileExists(stale));
  EXPECT_FALSE(base::FileExists(older));
  EXPECT_TRUE(base::FileExists(other));
}

TEST(JsonFileRepositoryTest, OpensStateFileAboveOneGibibyte) {
  // A valid file that grew past 1 GiB (here mostly white space between members) still opens.
  TempDir dir;
  std::string path = dir / "s.json";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string head =
        "{\"certificates\": {\"cert-1\": {\"id\": \"cert-1\", \"owner_id\": \"org-1\"}}";
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::string blanks(1 << 20, ' ');
    for (int i = 0; i < 1025; ++i)
      ASSERT_EQ(::write(fd, blanks.data(), blanks.size()), static_cast<ssize_t>(blanks.size()));
    ASSERT_EQ(::write(fd, "}", 1), 1);
    ::close(fd);
  }
  auto repo = Repository::Open(path);
  ASSERT_TRUE(repo) << repo.error().text();
  EXPECT_TRUE((*repo)->GetCertificate({}, "org-1", "cert-1"));
}

TEST(JsonFileRepositoryTest, ConcurrentWritersFindTheirChangeOnDiskWhenTheyReturn) {
  TempDir dir;
  std::string path = dir / "s.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  constexpr int kThreads = 16, kEach = 10;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "job-" + std::to_string(t) + "-" + std::to_string(i);
        if (!repo->CreateJob({}, MakeJob(id, "org-1", base::Time::FromUnix(1700000000 + i)))) {
          ++missing;
          continue;
        }
        // Acknowledged: the files already hold it.
        if (ReadState(path).find("\"" + id + "\"") == std::string::npos) ++missing;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0);
  auto reopened = MustOpen(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->ListJobs({}, "org-1")->size(), size_t{kThreads * kEach});
}

TEST(JsonFileRepositoryTest, ProgressAndDeferredChangesReachTheFileWithTheNextWrite) {
  TempDir dir;
  std::string path = dir / "s.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  auto job = MakeJob("job-1", "org-1", base::Time::FromUnix(1700000000));
  ASSERT_TRUE(repo->CreateJob({}, job));
  job.status = "running";
  job.stage = "requesting";
  job.progress = 35;
  ASSERT_TRUE(repo->SaveJobProgress({}, job));
  {
    model::DeferredWrites deferred;
    ASSERT_TRUE(repo->AppendEvent({}, MakeEvent("evt-deferred")));
  }
  // Seen at once by every reader.
  EXPECT_EQ(repo->GetJob({}, "org-1", "job-1")->progress, 35);
  // A durable change carries them along.
  ASSERT_TRUE(repo->CreateCertificate({}, MakeCert("cert-1", "org-1", "a.example")));
  std::string text = ReadState(path);
  EXPECT_NE(text.find("\"requesting\""), std::string::npos);
  EXPECT_NE(text.find("evt-deferred"), std::string::npos);
  EXPECT_EQ(text, repo->EncodeState());
}

TEST(JsonFileRepositoryTest, PendingChangesAreWrittenByFlushAndWhenTheRepositoryCloses) {
  TempDir dir;
  std::string path = dir / "s.json";
  {
    auto repo = MustOpen(path);
    ASSERT_TRUE(repo);
    model::DeferredWrites deferred;
    ASSERT_TRUE(repo->CreateJob({}, MakeJob("job-1", "org-1", base::Time::FromUnix(1700000000))));
    ASSERT_TRUE(repo->Flush({}));
    EXPECT_NE(ReadState(path).find("job-1"), std::string::npos);
    auto job = MakeJob("job-1", "org-1", base::Time::FromUnix(1700000000), "running");
    job.progress = 50;
    ASSERT_TRUE(repo->SaveJobProgress({}, job));
  }
  auto reopened = MustOpen(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->GetJob({}, "org-1", "job-1")->progress, 50);
}

// Changes that tell nobody they are saved stay in memory after a refused write and reach the
// file with the next one; a durable change refused meanwhile does not.
TEST(JsonFileRepositoryTest, DeferredChangesOutliveARefusedWriteAndDurableOnesDoNot) {
  SmallDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  const std::string path = disk / "s.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  ASSERT_TRUE(disk.Fill());
  {
    model::DeferredWrites deferred;
    auto job = MakeJob("job-1", "org-1", base::Time::FromUnix(1700000000));
    job.status_message = kPageFiller;  // more than what is left of the journal file's page
    ASSERT_TRUE(repo->CreateJob({}, job));
  }
  auto flushed = repo->Flush({});
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().text().find("no space left on device"), std::string::npos);
  EXPECT_FALSE(repo->CreateJob({}, MakeJob("job-2", "org-1", base::Time::FromUnix(1700000000))));
  EXPECT_TRUE(repo->GetJob({}, "org-1", "job-1"));
  EXPECT_FALSE(repo->GetJob({}, "org-1", "job-2"));
  disk.Free();
  ASSERT_TRUE(repo->Flush({}));
  auto reopened = MustOpen(path);
  ASSERT_TRUE(reopened);
  auto jobs = reopened->ListJobs({}, "org-1");
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->at(0).id, "job-1");
}

// A batch is written once, when it is committed; a refused commit undoes all of its changes and
// none of the others, and a record that another task changed after the batch keeps that change.
TEST(JsonFileRepositoryTest, ABatchIsOneWriteAndARefusedOneIsUndoneWhole) {
  SmallDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  const std::string path = disk / "s.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->CreateCertificate({}, MakeCert("cert-0", "org-1", "a.example")));
  ASSERT_TRUE(repo->CreateCertificate({}, MakeCert("cert-9", "org-1", "b.example")));
  const auto writes = repo->writes();
  const auto lines = std::ranges::count(ReadAll(JournalPath(path)), '\n');
  {
    model::WriteBatch batch(*repo);
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(repo->CreateJob(
          {}, MakeJob("job-ok-" + std::to_string(i), "org-1", base::Time::FromUnix(1))));
    EXPECT_EQ(ReadState(path).find("job-ok-"), std::string::npos);  // nothing written yet
    ASSERT_TRUE(batch.Commit({}));
  }
  // One write, of one line of the journal file: after a crash all of it is there or none.
  EXPECT_EQ(repo->writes(), writes + 1);
  EXPECT_EQ(std::ranges::count(ReadAll(JournalPath(path)), '\n'), lines + 1);
  EXPECT_NE(ReadState(path).find("job-ok-49"), std::string::npos);

  const std::string before = repo->EncodeState();
  ASSERT_TRUE(disk.Fill());
  base::Status committed;
  {
    model::WriteBatch batch(*repo);
    auto refused = MakeJob("job-refused", "org-1", base::Time::FromUnix(1));
    refused.status_message = kPageFiller;  // more than what is left of the journal file's page
    ASSERT_TRUE(repo->CreateJob({}, refused));
    ASSERT_TRUE(repo->UpdateCertificate({}, "org-1", "cert-0", [](model::Certificate& c) {
      c.last_job_id = "job-refused";
      return base::Status{};
    }));
    ASSERT_TRUE(repo->UpdateCertificate({}, "org-1", "cert-9", [](model::Certificate& c) {
      c.last_job_id = "job-refused";
      return base::Status{};
    }));
    ASSERT_TRUE(repo->AppendEvent({}, MakeEvent("evt-refused")));
    // Another task changes cert-9 again on top of the batch's change, without waiting.
    std::thread([&] {
      model::DeferredWrites deferred;
      auto c = repo->GetCertificate({}, "org-1", "cert-9");
      c->common_name = "later.example";
      ASSERT_TRUE(repo->SaveCertificate({}, *c));
    }).join();
    committed = batch.Commit({});
  }
  ASSERT_FALSE(committed);
  EXPECT_NE(committed.error().text().find("no space left on device"), std::string::npos);
  EXPECT_FALSE(repo->GetJob({}, "org-1", "job-refused"));
  EXPECT_EQ(repo->GetCertificate({}, "org-1", "cert-0")->last_job_id, "");
  EXPECT_EQ(repo->GetCertificate({}, "org-1", "cert-9")->common_name, "later.example");
  EXPECT_EQ(repo->EncodeState().find("evt-refused"), std::string::npos);
  // Nothing else of the batch is left either: the state is the one before it, with the other
  // task's change alone.
  std::string expected = before;
  const std::string name_before = "\"common_name\": \"b.example\"";
  ASSERT_NE(expected.find(name_before), std::string::npos);
  expected.replace(expected.find(name_before), name_before.size(),
                   "\"common_name\": \"later.example\"");
  EXPECT_EQ(repo->EncodeState(), expected);
  disk.Free();
  ASSERT_TRUE(repo->Flush({}));
  auto reopened = MustOpen(path);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->GetJob({}, "org-1", "job-refused"));
  EXPECT_EQ(reopened->GetCertificate({}, "org-1", "cert-0")->last_job_id, "");
  EXPECT_EQ(reopened->ListJobs({}, "org-1")->size(), 50u);
  EXPECT_EQ(reopened->EncodeState(), expected);
}

// An open batch is its own thread's alone until its commit: another thread does not find its
// records (the control loop's due and running jobs among them), and that thread's durable change,
// its Flush and the background writer all write files without any part of the batch. The
// committed batch is then in the file whole, on top of what the other thread changed meanwhile.
TEST(JsonFileRepositoryTest, AnOpenBatchIsWrittenByNoOtherWriter) {
  TempDir dir;
  const std::string path = dir / "s.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-1", "org-1", "a.example")));
  ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-2", "org-1", "b.example")));
  ASSERT_TRUE(repo->CreateJob(ctx, MakeJob("job-old", "org-1", Time::FromUnix(1))));
  const std::vector<std::string> batch_marks = {"job-bulk", "evt-bulk", "group-bulk",
                                                "\"running\""};
  auto leaked = [&](const std::string& text) {
    std::vector<std::string> out;
    for (const auto& m : batch_marks)
      if (text.find(m) != std::string::npos) out.push_back(m);
    return out;
  };
  {
    model::WriteBatch batch(*repo);
    ASSERT_TRUE(repo->CreateJob(ctx, MakeJob("job-bulk", "org-1", Time::FromUnix(1))));
    ASSERT_TRUE(repo->UpdateCertificate(ctx, "org-1", "cert-1", [](model::Certificate& c) {
      c.groups = {"group-bulk"};
      c.last_job_id = "job-bulk";
      return base::Status{};
    }));
    auto started = MakeJob("job-old", "org-1", Time::FromUnix(1), model::kJobRunning);
    ASSERT_TRUE(repo->SaveJob(ctx, started));
    ASSERT_TRUE(repo->AppendEvent(ctx, MakeEvent("evt-bulk")));
    // Its own thread reads what it wrote.
    EXPECT_TRUE(repo->GetJob(ctx, "org-1", "job-bulk"));
    EXPECT_EQ(repo->GetCertificate(ctx, "org-1", "cert-1")->groups,
              std::vector<std::string>{"group-bulk"});
    EXPECT_EQ(repo->ListJobs(ctx, "org-1")->size(), 2u);
    EXPECT_EQ(repo->DueJobs(ctx, Time::FromUnix(2), 0)->size(), 1u);
    EXPECT_EQ(repo->RunningJobs(ctx)->size(), 1u);

    std::thread([&] {
      EXPECT_FALSE(repo->GetJob(ctx, "org-1", "job-bulk"));
      EXPECT_EQ(repo->ListJobs(ctx, "org-1")->size(), 1u);
      auto due = repo->DueJobs(ctx, Time::FromUnix(2), 0);
      ASSERT_EQ(due->size(), 1u);
      EXPECT_EQ(due->at(0).id, "job-old");
      EXPECT_TRUE(repo->RunningJobs(ctx)->empty());
      EXPECT_TRUE(repo->GetCertificate(ctx, "org-1", "cert-1")->groups.empty());
      // The background writer carries a deferred change...
      {
        model::DeferredWrites deferred;
        ASSERT_TRUE(repo->AppendEvent(ctx, MakeEvent("evt-deferred")));
      }
      for (int i = 0; i < 1000 && ReadState(path).find("evt-deferred") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::string by_flusher = ReadState(path);
      EXPECT_NE(by_flusher.find("evt-deferred"), std::string::npos);
      EXPECT_EQ(leaked(by_flusher), std::vector<std::string>{}) << "background writer";
      // ...a durable change writes at once, one of them to a record the batch changed...
      ASSERT_TRUE(repo->UpdateCertificate(ctx, "org-1", "cert-1", [](model::Certificate& c) {
        c.last_error = "changed meanwhile";
        return base::Status{};
      }));
      const std::string by_change = ReadState(path);
      EXPECT_NE(by_change.find("changed meanwhile"), std::string::npos);
      EXPECT_EQ(leaked(by_change), std::vector<std::string>{}) << "durable change";
      // ...and so does a Flush.
      {
        model::DeferredWrites deferred;
        ASSERT_TRUE(repo->UpdateCertificate(ctx, "org-1", "cert-2", [](model::Certificate& c) {
          c.tags = {"other"};
          return base::Status{};
        }));
      }
      ASSERT_TRUE(repo->Flush(ctx));
      const std::string by_flush = ReadState(path);
      EXPECT_NE(by_flush.find("\"other\""), std::string::npos);
      EXPECT_EQ(leaked(by_flush), std::vector<std::string>{}) << "flush";
    }).join();
    // A Flush of the batch's own thread leaves the batch to its commit.
    ASSERT_TRUE(repo->Flush(ctx));
    EXPECT_EQ(leaked(ReadState(path)), std::vector<std::string>{}) << "flush inside the batch";
    ASSERT_TRUE(batch.Commit(ctx));
  }
  auto reopened = MustOpen(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(leaked(reopened->EncodeState()), batch_marks);
  auto c1 = reopened->GetCertificate(ctx, "org-1", "cert-1");
  EXPECT_EQ(c1->groups, std::vector<std::string>{"group-bulk"});
  EXPECT_EQ(c1->last_job_id, "job-bulk");
  EXPECT_EQ(c1->last_error, "changed meanwhile");
  EXPECT_EQ(reopened->GetCertificate(ctx, "org-1", "cert-2")->tags,
            std::vector<std::string>{"other"});
  EXPECT_EQ(reopened->GetJob(ctx, "org-1", "job-old")->status, model::kJobRunning);
  EXPECT_EQ(reopened->EncodeState(), repo->EncodeState());
}

// Two batches open at once on different threads change the same certificate: each sees only its
// own change until it commits, and both changes are kept, whichever commits first; a policy that
// one batch changed and another task removed meanwhile stays removed.
TEST(JsonFileRepositoryTest, BatchesOpenTogetherKeepEachOthersChanges) {
  for (bool first_commits_first : {true, false}) {
    SCOPED_TRACE(first_commits_first);
    TempDir dir;
    auto repo = MustOpen(dir / "s.json");
    ASSERT_TRUE(repo);
    ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-1", "org-1", "a.example")));
    model::EstatePolicy policy;
    policy.id = "pol-1";
    policy.owner_id = "org-1";
    policy.name = "before";
    ASSERT_TRUE(repo->CreatePolicy(ctx, policy));
    std::mutex mu;
    std::condition_variable cv;
    int step = 0;
    auto at = [&](int n) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return step >= n; });
    };
    auto go = [&](int n) {
      std::lock_guard lock(mu);
      step = n;
      cv.notify_all();
    };
    auto change = [&](auto f) {
      return repo->UpdateCertificate(ctx, "org-1", "cert-1", [f](model::Certificate& c) {
        f(c);
        return base::Status{};
      });
    };
    std::thread other([&] {
      model::WriteBatch batch(*repo);
      at(1);
      ASSERT_TRUE(change([](model::Certificate& c) { c.tags = {"second"}; }));
      EXPECT_TRUE(repo->GetCertificate(ctx, "org-1", "cert-1")->groups.empty());
      go(2);
      at(first_commits_first ? 3 : 2);
      ASSERT_TRUE(batch.Commit(ctx));
      go(4);
    });
    {
      model::WriteBatch batch(*repo);
      ASSERT_TRUE(change([](model::Certificate& c) { c.groups = {"first"}; }));
      ASSERT_TRUE(repo->UpdatePolicy(ctx, "org-1", "pol-1", [](model::EstatePolicy& p) {
        p.name = "changed";
        return base::Status{};
      }));
      go(1);
      at(2);
      EXPECT_TRUE(repo->GetCertificate(ctx, "org-1", "cert-1")->tags.empty());
      std::thread([&] { ASSERT_TRUE(repo->DeletePolicy(ctx, "org-1", "pol-1")); }).join();
      EXPECT_EQ(repo->GetPolicy(ctx, "org-1", "pol-1")->name, "changed");
      if (!first_commits_first) at(4);
      ASSERT_TRUE(batch.Commit(ctx));
      go(3);
    }
    other.join();
    auto reopened = MustOpen(dir / "s.json");
    ASSERT_TRUE(reopened);
    auto c = reopened->GetCertificate(ctx, "org-1", "cert-1");
    EXPECT_EQ(c->groups, std::vector<std::string>{"first"});
    EXPECT_EQ(c->tags, std::vector<std::string>{"second"});
    EXPECT_FALSE(reopened->GetPolicy(ctx, "org-1", "pol-1"));
  }
}

// ---- the journal file ------------------------------------------------------------------------

struct FileStat {
  ino_t inode = 0;
  off_t size = 0;
  bool operator==(const FileStat&) const = default;
};
FileStat StatOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_ino, st.st_size};
}

size_t Lines(const std::string& text) { return std::ranges::count(text, '\n'); }

// Once the state file is on disk, a durable change of any kind is one append of one line to the
// journal file, flushed before the change returns; the state file is left as it is, and the two
// files together hold what memory holds.
TEST(JsonFileRepositoryTest, EachDurableChangeIsOneLineAppendedToTheJournalFile) {
  TempDir dir;
  const std::string path = dir / "s.json";
  const std::string journal = JournalPath(path);
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  EXPECT_EQ(ReadAll(path), kEmptyState);
  EXPECT_EQ(ReadAll(journal), JournalHeaderLine(Sha256Hex({kEmptyState})));
  EXPECT_EQ(ModeOf(journal), 0600u);
  const FileStat state_file = StatOf(path);
  model::EstatePolicy policy;
  policy.id = "pol-1";
  policy.owner_id = "org-1";
  policy.name = "P";
  const std::vector<std::pair<std::string, std::function<base::Status()>>> changes = {
      {"create certificate",
       [&] { return repo->CreateCertificate(ctx, MakeCert("cert-1", "org-1", "a.example")); }},
      {"update certificate",
       [&]() -> base::Status {
         auto r = repo->UpdateCertificate(ctx, "org-1", "cert-1", [](model::Certificate& c) {
           c.tags = {"changed"};
           return base::Status{};
         });
         if (!r) return r.error();
         return {};
       }},
      {"create job",
       [&] { return repo->CreateJob(ctx, MakeJob("job-1", "org-1", Time::FromUnix(1))); }},
      {"create policy", [&] { return repo->CreatePolicy(ctx, policy); }},
      {"delete policy", [&] { return repo->DeletePolicy(ctx, "org-1", "pol-1"); }},
      {"append event", [&] { return repo->AppendEvent(ctx, MakeEvent("evt-1")); }},
      {"a one-write of three changes",
       [&]() -> base::Status {
         model::OneWrite together(*repo);
         TW_CHECK(repo->CreateJob(ctx, MakeJob("job-2", "org-1", Time::FromUnix(2))));
         TW_CHECK(repo->SaveCertificate(ctx, MakeCert("cert-1", "org-1", "b.example")));
         TW_CHECK(repo->AppendEvent(ctx, MakeEvent("evt-2")));
         return together.Commit(ctx);
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    const auto before = repo->counters();
    const size_t lines = Lines(ReadAll(journal));
    ASSERT_TRUE(change());
    EXPECT_EQ(repo->counters().appends, before.appends + 1);
    EXPECT_EQ(repo->rewrites(), before.rewrites);
    EXPECT_EQ(Lines(ReadAll(journal)), lines + 1);
    EXPECT_EQ(StatOf(path), state_file);
    EXPECT_EQ(ReadState(path), repo->EncodeState());
  }
  auto reopened = MustOpen(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->EncodeState(), repo->EncodeState());
  EXPECT_FALSE(reopened->GetPolicy(ctx, "org-1", "pol-1"));
  EXPECT_EQ(reopened->GetCertificate(ctx, "org-1", "cert-1")->common_name, "b.example");
}

// The state file is written whole once the journal file has grown to half of it (and, for a
// state smaller than that, to 1 MiB), taking in all that it held, and the journal file starts
// afresh naming the new state file; a Checkpoint does the same at once, and does nothing more
// when the journal file holds nothing.
TEST(JsonFileRepositoryTest, TheStateFileIsWrittenWholeOnceTheJournalFileHasGrownToHalfOfIt) {
  TempDir dir;
  const std::string path = dir / "s.json";
  const std::string journal = JournalPath(path);
  {
    auto seed = MustOpen(path);
    ASSERT_TRUE(seed);
    model::WriteBatch batch(*seed);
    for (int i = 0; i < 1500; ++i) {
      auto c = MakeCert("cert-" + std::to_string(i), "org-1", "n" + std::to_string(i));
      c.metadata["filler"] = std::string(2000, 'f');
      ASSERT_TRUE(seed->CreateCertificate(ctx, c));
    }
    ASSERT_TRUE(batch.Commit(ctx));
    ASSERT_TRUE(seed->Checkpoint(ctx));
  }
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  const size_t state_bytes = ReadAll(path).size();
  ASSERT_GT(state_bytes / 2, size_t{1} << 20);
  auto c = *repo->GetCertificate(ctx, "org-1", "cert-7");
  int rewrites_seen = 0;
  size_t longest = 0;
  for (int i = 0; rewrites_seen == 0 && i < 2000; ++i) {
    const auto before = repo->rewrites();
    c.renewal_retry_count = i;
    ASSERT_TRUE(repo->SaveCertificate(ctx, c));
    const std::string held = ReadAll(journal);
    longest = std::max(longest, held.size());
    if (repo->rewrites() == before) continue;
    ++rewrites_seen;
    // Written whole: the journal file names the new state file and holds nothing else.
    EXPECT_EQ(held, JournalHeaderLine(Sha256Hex({ReadAll(path)})));
    EXPECT_EQ(ReadAll(path), repo->EncodeState());
  }
  ASSERT_EQ(rewrites_seen, 1);
  EXPECT_LE(longest, state_bytes / 2);
  EXPECT_GT(longest, state_bytes / 2 - 8192);

  // Checkpoint: whole at once when the journal file holds a change, else nothing is written.
  c.renewal_retry_count = -1;
  ASSERT_TRUE(repo->SaveCertificate(ctx, c));
  auto before = repo->counters();
  ASSERT_TRUE(repo->Checkpoint(ctx));
  EXPECT_EQ(repo->rewrites(), before.rewrites + 1);
  EXPECT_EQ(ReadAll(path), repo->EncodeState());
  EXPECT_EQ(Lines(ReadAll(journal)), 1u);
  before = repo->counters();
  ASSERT_TRUE(repo->Checkpoint(ctx));
  EXPECT_EQ(repo->writes(), before.writes);
}

// What opening makes of the journal file beside the state file: its changes are replayed when it
// continues that state file; a last line that a crash cut off is left out (and the first write
// then writes the state file whole and starts the journal file afresh); a journal file that
// names another state file (one written whole since, or put back from elsewhere) is not applied;
// a damaged line anywhere else stops the opening with an error naming the file and the line, and
// neither file is touched.
TEST(JsonFileRepositoryTest, OpeningReplaysTheJournalFileThatContinuesTheStateFile) {
  TempDir dir;
  const std::string path = dir / "s.json";
  const std::string journal = JournalPath(path);
  std::string state_text, journal_text;
  [[maybe_unused]] std::string final_state;
  {
    auto repo = MustOpen(path);
    ASSERT_TRUE(repo);
    ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-1", "org-1", "one.example")));
    ASSERT_TRUE(repo->Checkpoint(ctx));
    ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-2", "org-1", "two.example")));
    ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-3", "org-1", "three.example")));
    state_text = ReadAll(path);
    journal_text = ReadAll(journal);
    final_state = repo->EncodeState();
  }
  ASSERT_EQ(Lines(journal_text), 3u);
  const size_t last = journal_text.rfind('\n', journal_text.size() - 2) + 1;
  const std::string other_state =
      JournalHeaderLine(Sha256Hex({"{}"})) + journal_text.substr(journal_text.find('\n') + 1);
  struct Case {
    std::string name, journal;
    std::vector<std::string> held;  // certificates found after opening
  } cases[] = {
      {"continues the state file", journal_text, {"cert-1", "cert-2", "cert-3"}},
      {"its last line cut off",
       journal_text.substr(0, journal_text.size() - 5),
       {"cert-1", "cert-2"}},
      {"its last line cut at its newline",
       journal_text.substr(0, journal_text.size() - 1),
       {"cert-1", "cert-2"}},
      {"only its first line", journal_text.substr(0, journal_text.find('\n') + 1), {"cert-1"}},
      {"its first line cut off", journal_text.substr(0, 10), {"cert-1"}},
      {"names another state file", other_state, {"cert-1"}},
      {"none", "", {"cert-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileInPlace(path, state_text, 0600));
    if (c.name == "none")
      std::filesystem::remove(journal);
    else
      ASSERT_TRUE(base::WriteFileInPlace(journal, c.journal, 0600));
    auto held = Repository::ReadStateFiles(path);
    ASSERT_TRUE(held) << held.error().text();
    auto repo = MustOpen(path);
    ASSERT_TRUE(repo);
    EXPECT_EQ(repo->EncodeState(), *held);
    std::vector<std::string> ids;
    auto listed = repo->ListCertificates(ctx, "org-1");
    ASSERT_TRUE(listed);
    for (const auto& cert : *listed) ids.push_back(cert.id);
    std::ranges::sort(ids);
    EXPECT_EQ(ids, c.held);
    // The next change is kept with all the others, however the journal file ended.
    ASSERT_TRUE(repo->AppendEvent(ctx, MakeEvent("evt-next")));
    EXPECT_EQ(ReadState(path), repo->EncodeState());
    auto reopened = MustOpen(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->EncodeState(), repo->EncodeState());
  }
  // A damaged line before the last: the opening fails, saying where and what to do, and both
  // files stay as they are.
  std::string damaged =
      journal_text.substr(0, last) + "{\"jobs\": 7}\n" + journal_text.substr(last);
  ASSERT_TRUE(base::WriteFileInPlace(path, state_text, 0600));
  ASSERT_TRUE(base::WriteFileInPlace(journal, damaged, 0600));
  auto refused = Repository::Open(path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(journal + ", line 3"), std::string::npos)
      << refused.error().text();
  EXPECT_FALSE(Repository::ReadStateFiles(path));
  EXPECT_EQ(ReadAll(path), state_text);
  EXPECT_EQ(ReadAll(journal), damaged);
}

// A write the disk refuses leaves the journal file as it was (the part of the append that was
// written is cut off again), and the next write that succeeds writes the state file whole.
TEST(JsonFileRepositoryTest, ARefusedAppendLeavesTheJournalFileWholeAndTheNextWriteIsWhole) {
  SmallDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  const std::string path = disk / "s.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-1", "org-1", "a.example")));
  const std::string journal_before = ReadAll(JournalPath(path));
  ASSERT_TRUE(disk.Fill());
  auto large = MakeCert("cert-2", "org-1", "b.example");
  large.metadata["filler"] = kPageFiller + kPageFiller;
  ASSERT_FALSE(repo->CreateCertificate(ctx, large));
  EXPECT_EQ(ReadAll(JournalPath(path)), journal_before);
  disk.Free();
  const auto before = repo->counters();
  ASSERT_TRUE(repo->AppendEvent(ctx, MakeEvent("evt-1")));
  EXPECT_EQ(repo->rewrites(), before.rewrites + 1);
  EXPECT_EQ(ReadAll(path), repo->EncodeState());
  EXPECT_EQ(repo->EncodeState().find("cert-2"), std::string::npos);
  // Then appends again.
  ASSERT_TRUE(repo->AppendEvent(ctx, MakeEvent("evt-2")));
  EXPECT_EQ(repo->rewrites(), before.rewrites + 1);
  EXPECT_EQ(ReadState(path), repo->EncodeState());
}

// A batch (or a OneWrite) that ends without Commit is abandoned: none of its changes is seen by
// any task afterwards, its own thread included, nor written by a later write of any kind, and a
// batch nested in it commits its own changes all the same.
TEST(JsonFileRepositoryTest, ABatchLeftWithoutCommitIsAbandoned) {
  TempDir dir;
  const std::string path = dir / "s.json";
  auto repo = MustOpen(path);
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-1", "org-1", "a.example")));
  const std::string before = repo->EncodeState();
  auto leave = [&]([[maybe_unused]] auto& batch, const std::string& mark) {
    ASSERT_TRUE(repo->CreateJob(ctx, MakeJob("job-" + mark, "org-1", Time::FromUnix(1))));
    ASSERT_TRUE(repo->UpdateCertificate(ctx, "org-1", "cert-1", [&](model::Certificate& c) {
      c.last_job_id = "job-" + mark;
      return base::Status{};
    }));
    ASSERT_TRUE(repo->AppendEvent(ctx, MakeEvent("evt-" + mark)));
  };
  {
    model::WriteBatch batch(*repo);
    leave(batch, "batch");
  }
  {
    model::OneWrite together(*repo);
    leave(together, "one-write");
  }
  {
    model::WriteBatch outer(*repo);
    leave(outer, "outer");
    {
      model::WriteBatch inner(*repo);
      ASSERT_TRUE(repo->CreateJob(ctx, MakeJob("job-inner", "org-1", Time::FromUnix(1))));
      ASSERT_TRUE(inner.Commit(ctx));
    }
  }
  EXPECT_FALSE(repo->GetJob(ctx, "org-1", "job-batch"));
  EXPECT_FALSE(repo->GetJob(ctx, "org-1", "job-one-write"));
  EXPECT_FALSE(repo->GetJob(ctx, "org-1", "job-outer"));
  EXPECT_TRUE(repo->GetJob(ctx, "org-1", "job-inner"));
  EXPECT_EQ(repo->GetCertificate(ctx, "org-1", "cert-1")->last_job_id, "");
  // A later durable change and a flush write nothing of them either.
  ASSERT_TRUE(repo->CreateCertificate(ctx, MakeCert("cert-2", "org-1", "b.example")));
  ASSERT_TRUE(repo->Flush(ctx));
  auto reopened = MustOpen(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->EncodeState(), repo->EncodeState());
  for (const std::string mark :
       {"job-batch", "evt-batch", "job-one-write", "evt-one-write", "job-outer", "evt-outer"})
    EXPECT_EQ(repo->EncodeState().find(mark), std::string::npos) << mark;
  EXPECT_NE(before, repo->EncodeState());
}

// A certificate view is kept and handed out again while no certificate changes, and whatever
// changed (in this organisation or another, by a change that stands or by one undone after the
// disk refused it) the next view holds what ListCertificates holds, in its order.
TEST(JsonFileRepositoryTest, TheCertificateViewIsKeptUntilACertificateChanges) {
  SmallDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "needs root for a private tmpfs";
  auto repo = MustOpen(disk / "s.json");
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->CreateCertificate({}, MakeCert("cert-a", "org-1", "m.example")));
  ASSERT_TRUE(repo->CreateCertificate({}, MakeCert("cert-b", "org-1", "m.example")));
  ASSERT_TRUE(repo->CreateCertificate({}, MakeCert("cert-c", "org-1", "c.example")));
  ASSERT_TRUE(repo->CreateCertificate({}, MakeCert("cert-x", "org-2", "a.example")));

  auto view = [&] {
    auto v = repo->ViewCertificates({}, "org-1");
    EXPECT_TRUE(v && v->certificates);
    return v ? *v : model::CertificateView{};
  };
  // The view's certificates, as their records encode, against the listed copies.
  auto expect_listed = [&](const model::CertificateView& v, const std::string& after) {
    std::vector<std::string> seen, listed;
    for (const auto& ref : *v.certificates) seen.push_back(json::Encode(*ref.record));
    auto copies = repo->ListCertificates({}, "org-1");
    for (const auto& c : *copies) listed.push_back(json::Encode(c));
    EXPECT_EQ(seen, listed) << after;
  };
  auto kept = view();
  expect_listed(kept, "opening");
  EXPECT_NE(kept.revision, 0u);
  EXPECT_EQ(view().certificates, kept.certificates);
  EXPECT_EQ(view().revision, kept.revision);
  ASSERT_TRUE(repo->CreateJob({}, MakeJob("job-1", "org-1", Time::FromUnix(1))));
  model::EstatePolicy policy;
  policy.id = "p";
  policy.owner_id = "org-1";
  ASSERT_TRUE(repo->CreatePolicy({}, policy));
  EXPECT_EQ(view().certificates, kept.certificates) << "no certificate changed";

  // A change to be refused by the full disk is longer than a page (see kPageFiller).
  auto rename = [&](std::string id, std::string owner, std::string cn, bool large = false) {
    return repo->UpdateCertificate({}, owner, id, [cn, large](model::Certificate& c) {
      c.common_name = cn;
      if (large) c.metadata["filler"] = kPageFiller;
      return base::Status{};
    });
  };
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"renamed to the front", [&] { ASSERT_TRUE(rename("cert-b", "org-1", "a.example")); }},
      {"created in the middle",
       [&] { ASSERT_TRUE(repo->CreateCertificate({}, MakeCert("cert-d", "org-1", "b.example"))); }},
      {"saved unchanged",
       [&] {
         ASSERT_TRUE(repo->SaveCertificate({}, *repo->GetCertificate({}, "org-1", "cert-c")));
       }},
      {"another organisation's", [&] { ASSERT_TRUE(rename("cert-x", "org-2", "z.example")); }},
      {"a batch refused after a view was taken inside it",
       [&] {
         ASSERT_TRUE(disk.Fill());
         {
           model::WriteBatch batch(*repo);
           ASSERT_TRUE(rename("cert-a", "org-1", "zz.example", true));
           expect_listed(view(), "inside the batch");
           EXPECT_FALSE(batch.Commit({}));
         }
         disk.Free();
       }},
      {"a change refused", [&] {
         ASSERT_TRUE(disk.Fill());
         EXPECT_FALSE(rename("cert-c", "org-1", "0.example", true));
         disk.Free();
       }}};
  for (const auto& [what, change] : changes) {
    change();
    auto now = view();
    EXPECT_NE(now.revision, kept.revision) << what;
    expect_listed(now, what);
    kept = now;
  }
  EXPECT_EQ(repo->GetCertificate({}, "org-1", "cert-a")->common_name, "m.example");
}

}  // namespace
}  // namespace tarnwick::repository::jsonfile

namespace tarnwick::repository::jsonfile {
namespace {

using namespace testing;  // NOLINT

// Open descriptors of this process that point at removed files in `dir`.
int OpenRemovedFilesIn(const std::string& dir) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(dir + "/") && target.ends_with(" (deleted)")) ++n;
  }
  return n;
}

// Each write holds the file it replaces open until the background writer closes it; none may
// stay open, neither while the repository lives nor after it is gone.
TEST(JsonFileRepositoryTest, ReplacedStateFilesAreClosed) {
  TempDir dir;
  base::Context ctx;
  {
    auto repo = MustOpen(dir / "state.json");
    ASSERT_TRUE(repo);
    auto c = MakeCert("cert-1", "org-1", "a.example.com");
    ASSERT_TRUE(repo->CreateCertificate(ctx, c));
    for (int i = 0; i < 20; ++i) {
      c.renewal_retry_count = i;
      ASSERT_TRUE(repo->SaveCertificate(ctx, c));
      ASSERT_TRUE(repo->Checkpoint(ctx));  // each one replaces the state file
    }
    for (int tries = 0; tries < 500 && OpenRemovedFilesIn(dir.path()) > 0; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(OpenRemovedFilesIn(dir.path()), 0);
    ASSERT_TRUE(repo->SaveCertificate(ctx, c));
  }
  EXPECT_EQ(OpenRemovedFilesIn(dir.path()), 0);
}

}  // namespace
}  // namespace tarnwick::repository::jsonfile
