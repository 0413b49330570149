#include "src/identity/store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/identity/journal.h"
#include "tests/support/file_size_limit.h"

namespace tarnwick::identity {
namespace {

using base::Time;
using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("identity-store-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "vendor-state.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The store at path_, or null (with the test failed) when it cannot be opened: each caller
  // asserts the store, so that a failed open ends its test rather than the whole binary.
  std::shared_ptr<Store> Open() {
    auto s = Store::OpenStore(path_);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }
  std::string FileText() { return base::ReadFile(path_).value_or(std::string("<unreadable>")); }
  std::string JournalText() { return base::ReadFile(JournalPath(path_)).value_or(""); }
  // Everything the store keeps on disk: the state file and its journal.
  std::string DiskText() { return FileText() + "\n" + JournalText(); }
  // The state the files hold together: what a restart would find.
  State FileState() {
    auto s = ReadStateFiles(path_);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : State{};
  }
  // Every rewrite renames a new state file over the path and every other write appends to the
  // journal, so the inode and the journal's size together tell whether a write happened.
  std::pair<ino_t, off_t> Written() {
    struct stat st {
    }, journal{};
    ::stat(path_.c_str(), &st);
    ::stat(JournalPath(path_).c_str(), &journal);
    return {st.st_ino, journal.st_size};
  }
  // An access event recorded and then written (RecordAccess itself leaves the write to the
  // background writer).
  static base::Status RecordAccessNow(Store& store, AccessEvent e) {
    store.RecordAccess(std::move(e));
    return store.Flush();
  }
  std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().starts_with(".vendor-state-"))
        out.push_back(e.path().string());
    return out;
  }
  // A store holding one enabled identity with a password, id "i1", e-mail "ann@example.com".
  std::shared_ptr<Store> OpenWithIdentity(bool enabled = true) {
    auto store = Open();
    if (!store) return nullptr;
    EXPECT_TRUE(store->Replace(State{.identities = {Identity{.id = "i1",
                                                             .email = "ann@example.com",
                                                             .role = "operator",
                                                             .enabled = enabled,
                                                             .password_hash = "hash"}}}));
    return store;
  }

  std::filesystem::path dir_;
  std::string path_;
  const Time t0_ = Time::FromCivil(2026, 3, 1, 9, 30);
};

TEST_F(StoreTest, OpenRefusesRelativeAndEmptyPaths) {
  for (std::string p : {"", "state.json", "./x/state.json"}) {
    auto s = Store::OpenStore(p);
    ASSERT_FALSE(s) << p;
    EXPECT_EQ(s.error().text(), "vendor state path must be absolute");
  }
  EXPECT_FALSE(std::filesystem::exists("state.json"));
}

TEST_F(StoreTest, OpenCreatesDirectoriesAndFreshFile) {
  path_ = (dir_ / "a" / "b" / "vendor-state.json").string();
  auto store = Open();
  ASSERT_TRUE(store);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FileText(), EncodeState(State{}));
  EXPECT_EQ(FileText().back(), '}');
  EXPECT_TRUE(TempFiles().empty());
  // A second open reads it back.
  auto again = Store::OpenStore(path_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*(*again)->Snapshot(), State{});
}

TEST_F(StoreTest, ReopenedStoreKeepsEveryRecordOnItsFirstInPlaceWrite) {
  {
    auto store = OpenWithIdentity();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "a1", .type = "t", .at = t0_}));
  }
  // A fresh process opens the existing file; its first writes are in-place edits.
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "a2", .type = "t", .at = t0_}));
  ASSERT_TRUE(RecordAccessNow(*store, AccessEvent{.id = "x1", .event = "login", .at = t0_}));
  State on_disk = FileState();
  ASSERT_EQ(on_disk.identities.size(), 1u);
  EXPECT_EQ(on_disk.identities[0].id, "i1");
  ASSERT_EQ(on_disk.audit_events.size(), 2u);
  EXPECT_EQ(on_disk, *store->Snapshot());
}

TEST_F(StoreTest, OpenRemovesItsOwnLeftOverTemporaries) {
  ASSERT_TRUE(Open());
  // What a write killed between create and rename leaves, beside files that are not ours.
  std::string stale = (dir_ / ".vendor-state-0123456789abcdef").string();
  std::string older = (dir_ / ".vendor-state-fedcba9876543210.tmp").string();
  std::string other = (dir_ / ".vendor-state-notes").string();
  for (const auto& p : {stale, older, other}) ASSERT_TRUE(base::WriteFileInPlace(p, "{", 0600));
  ASSERT_TRUE(Open());
  EXPECT_FALSE(base::FileExists(stale));
  EXPECT_FALSE(base::FileExists(older));
  EXPECT_TRUE(base::FileExists(other));
}

TEST_F(StoreTest, OpenRefusesEmptyAndMalformedFiles) {
  for (std::string content : {std::string(), std::string("{\"identities\": 3}")}) {
    ASSERT_TRUE(base::WriteFileInPlace(path_, content, 0600));
    EXPECT_FALSE(Store::OpenStore(path_)) << content;
  }
}

TEST_F(StoreTest, SnapshotIsImmutableAndReplaceCopies) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto before = store->Snapshot();
  State mine{.vendors = {{"v1", "V", true}}};
  ASSERT_TRUE(store->Replace(mine));
  mine.vendors[0].name = "changed";
  EXPECT_TRUE(before->vendors.empty());
  EXPECT_EQ(store->Snapshot()->vendors[0].name, "V");
  EXPECT_EQ(FileState().vendors[0].name, "V");
}

TEST_F(StoreTest, HeldSnapshotNeverChanges) {
  // Hot operations change an unshared state in place; one that a snapshot holds is copied.
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  auto created = store->CreateSession("i1", 1h, t0_);
  ASSERT_TRUE(created);
  for (bool hold : {false, true, false}) {
    auto held = hold ? store->Snapshot() : nullptr;
    const State before = held ? *held : State{};
    const Time t = t0_.Add(hold ? 2min : 1min);
    ASSERT_TRUE(store->AuthenticateSession(created->token, t));
    ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "audit", .type = "t", .at = t}));
    ASSERT_TRUE(RecordAccessNow(*store, AccessEvent{.id = "acc", .event = "e", .at = t}));
    if (held) {
      EXPECT_EQ(*held, before);
    }
    State file = FileState();
    EXPECT_EQ(file, *store->Snapshot());
    EXPECT_EQ(file.sessions[0].last_used_at, t);
    EXPECT_EQ(file.audit_events.back().at, t);
    EXPECT_EQ(file.access_events.back().at, t);
  }
}

TEST_F(StoreTest, UpdateRefusalChangesNothing) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto written = Written();
  auto st = store->Update([](State& s) -> base::Status {
    s.vendors.push_back({"v1", "V", true});
    return base::Error("vendor already exists");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "vendor already exists");
  EXPECT_TRUE(store->Snapshot()->vendors.empty());
  EXPECT_EQ(Written(), written);
}

TEST_F(StoreTest, ConcurrentUpdatesLoseNothing) {
  auto store = Open();
  ASSERT_TRUE(store);
  constexpr int kThreads = 8, kEach = 12;
  std::atomic<int> duplicates_added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "v-" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(store->Update([&](State& s) {
          s.vendors.push_back({id, "V", true});
          return base::Ok();
        }));
        // Every thread also tries to add one shared record only if it is not there yet.
        ASSERT_TRUE(store->Update([&](State& s) {
          for (auto& v : s.vendors)
            if (v.id == "shared") return base::Ok();
          s.vendors.push_back({"shared", "S", true});
          duplicates_added++;
          return base::Ok();
        }));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(duplicates_added.load(), 1);
  State file = FileState();
  std::set<std::string> ids;
  for (auto& v : file.vendors) ids.insert(v.id);
  EXPECT_EQ(file.vendors.size(), static_cast<size_t>(kThreads * kEach + 1));
  EXPECT_EQ(ids.size(), file.vendors.size());
  EXPECT_EQ(file, *store->Snapshot());
}

TEST_F(StoreTest, ConcurrentChangesAreOnDiskWhenEachReturns) {
  auto store = Open();
  ASSERT_TRUE(store);
  constexpr int kThreads = 16, kEach = 8;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "audit-" + std::to_string(t) + "-" + std::to_string(i);
        if (!store->RecordAudit(AuditEvent{.id = id, .type = "e", .outcome = "ok"})) {
          ++missing;
          continue;
        }
        if (DiskText().find("\"" + id + "\"") == std::string::npos) ++missing;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(FileState().audit_events.size(), size_t{kThreads * kEach});
  EXPECT_EQ(FileState(), *store->Snapshot());
}

TEST_F(StoreTest, SessionUseIsWrittenWhenTheStoreCloses) {
  std::string token;
  {
    auto store = OpenWithIdentity();
    ASSERT_TRUE(store);
    auto created = store->CreateSession("i1", 8h, t0_);
    ASSERT_TRUE(created);
    token = created->token;
    ASSERT_TRUE(store->AuthenticateSession(token, t0_.Add(1h)));
  }
  EXPECT_EQ(FileState().sessions[0].last_used_at, t0_.Add(1h));
}

TEST_F(StoreTest, LogsKeepTheNewest) {
  auto store = Open();
  ASSERT_TRUE(store);
  State s;
  for (int i = 0; i < 5000; ++i)
    s.audit_events.push_back(AuditEvent{.id = "audit-" + std::to_string(i), .type = "t"});
  for (int i = 0; i < 2000; ++i)
    s.access_events.push_back(AccessEvent{.id = "acc-" + std::to_string(i), .event = "e"});
  ASSERT_TRUE(store->Replace(s));
  // The 5001st audit event and the 2001st access event push out the oldest.
  ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "audit-5000", .type = "t"}));
  ASSERT_TRUE(RecordAccessNow(*store, AccessEvent{.id = "acc-2000", .event = "e"}));
  State file = FileState();
  ASSERT_EQ(file.audit_events.size(), 5000u);
  EXPECT_EQ(file.audit_events.front().id, "audit-1");
  EXPECT_EQ(file.audit_events.back().id, "audit-5000");
  ASSERT_EQ(file.access_events.size(), 2000u);
  EXPECT_EQ(file.access_events.front().id, "acc-1");
  EXPECT_EQ(file.access_events.back().id, "acc-2000");
  EXPECT_EQ(store->Snapshot()->audit_events.size(), 5000u);  // trimmed in memory too
  // Replace trims as well.
  s.audit_events.push_back(AuditEvent{.id = "audit-x", .type = "t"});
  ASSERT_TRUE(store->Replace(s));
  EXPECT_EQ(FileState().audit_events.front().id, "audit-1");
}

TEST_F(StoreTest, EventTextsAreCutBeforeTheyAreStored) {
  auto store = Open();
  ASSERT_TRUE(store);
  const std::string huge(65 * 1024, 'a');
  // What a failed sign-in stores: the e-mail that an anonymous caller sent.
  ASSERT_TRUE(RecordAccessNow(*store, AccessEvent{.id = "acc-1",
                                              .email = huge + "@example.com",
                                              .event = "administrator.login",
                                              .outcome = "failed",
                                              .source_ip = huge,
                                              .detail = std::string(1023, 'd') + "\u00e5"}));
  ASSERT_TRUE(store->RecordAudit(
      AuditEvent{.id = "audit-1",
                 .actor_email = huge,
                 .type = "t",
                 .resource = huge,
                 .data = {{"agent", boost::json::value(huge)},
                          {"nested", boost::json::value({{"x", boost::json::value(huge)}})}}}));
  State file = FileState();
  const AccessEvent& a = file.access_events.at(0);
  EXPECT_EQ(a.email.size(), kMaxEventEmailBytes);
  EXPECT_EQ(a.source_ip.size(), kMaxEventTextBytes);
  EXPECT_EQ(a.detail.size(), kMaxEventTextBytes - 1);  // never half a letter
  EXPECT_EQ(a.event, "administrator.login");
  const AuditEvent& e = file.audit_events.at(0);
  EXPECT_EQ(e.actor_email.size(), kMaxEventEmailBytes);
  EXPECT_EQ(e.resource.size(), kMaxEventTextBytes);
  EXPECT_EQ(e.data.at("agent").as_string().size(), kMaxEventTextBytes);
  EXPECT_EQ(e.data.at("nested").at("x").as_string().size(), kMaxEventTextBytes);
  EXPECT_LT(DiskText().size(), 16u * 1024);
}

TEST_F(StoreTest, RecordLoginSetsTimeAndWritesEvenForUnknownIds) {
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->RecordLogin("i1", t0_));
  EXPECT_EQ(FileState().identities[0].last_login_at, t0_);
  auto written = Written();
  ASSERT_TRUE(store->RecordLogin("nobody", t0_));
  EXPECT_NE(Written(), written);
}

TEST_F(StoreTest, RecordLoginClearsFailuresCountedDuringThePasswordCheck) {
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  // What the sign-in saw before its password check: no failures.
  EXPECT_EQ(store->Snapshot()->identities[0].failed_login_count, 0);
  // Failures land while the check runs (one of them locks the account).
  ASSERT_TRUE(store->RegisterLoginFailure("ann@example.com", t0_, 2, 15min));
  ASSERT_TRUE(store->RegisterLoginFailure("ann@example.com", t0_, 2, 15min));
  ASSERT_TRUE(store->RegisterLoginFailure("ann@example.com", t0_, 2, 15min));
  ASSERT_EQ(store->Snapshot()->identities[0].failed_login_count, 1);
  ASSERT_TRUE(store->Snapshot()->identities[0].locked_until);
  // The success clears them in the same change that records it.
  ASSERT_TRUE(store->RecordLogin("i1", t0_.Add(1s)));
  Identity who = FileState().identities[0];
  EXPECT_EQ(who.failed_login_count, 0);
  EXPECT_FALSE(who.locked_until);
  EXPECT_EQ(who.last_login_at, t0_.Add(1s));
}

TEST_F(StoreTest, SessionsStoreOnlyTheHash) {
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  auto bad = store->CreateSession("i1", 0ns, t0_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid session lifetime");

  auto created = store->CreateSession("i1", 8h, t0_);
  ASSERT_TRUE(created) << created.error().text();
  const std::string& token = created->token;
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(created->session.token_sha256, HashAPIKey(token));
  EXPECT_EQ(created->session.expires_at, t0_.Add(8h));
  EXPECT_EQ(created->session.last_used_at, t0_);
  std::string file = DiskText();
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_NE(file.find(HashAPIKey(token)), std::string::npos);
}

TEST_F(StoreTest, SessionExpiresExactlyAtExpiresAt) {
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  auto created = store->CreateSession("i1", 8h, t0_);
  ASSERT_TRUE(created);
  const Time end = t0_.Add(8h);

  auto at_end = store->AuthenticateSession(created->token, end);
  ASSERT_FALSE(at_end);
  EXPECT_EQ(at_end.error().text(), "invalid or expired session");

  const Time just_before = end.Add(-1ns);
  auto ok = store->AuthenticateSession(created->token, just_before);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->id, "i1");
  // The time of use is not waited for: in memory at once, on disk with the next durable change.
  EXPECT_EQ(store->Snapshot()->sessions[0].last_used_at, just_before);
  ASSERT_TRUE(store->RecordLogin("i1", t0_));
  EXPECT_EQ(FileState().sessions[0].last_used_at, just_before);

  auto empty = store->AuthenticateSession("", t0_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "session token required");
  EXPECT_FALSE(store->AuthenticateSession(std::string(64, 'a'), t0_));
}

// A session check while a snapshot shares the state (another request reading it) makes no copy
// of the state: the snapshot's state stays the current one, and the time of use reaches the file
// and, with the next change, the state in memory.
TEST_F(StoreTest, SessionCheckNeverCopiesTheState) {
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  auto other = store->CreateSession("i1", 8h, t0_);
  auto created = store->CreateSession("i1", 8h, t0_);
  ASSERT_TRUE(other && created);
  auto held = store->Snapshot();
  ASSERT_TRUE(store->AuthenticateSession(created->token, t0_.Add(1h)));
  ASSERT_TRUE(store->AuthenticateSession(created->token, t0_.Add(2h)));
  EXPECT_EQ(store->Snapshot().get(), held.get());
  EXPECT_EQ(held->sessions[1].last_used_at, t0_);
  ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "a1", .type = "t", .at = t0_}));
  State file = FileState();
  EXPECT_EQ(file.sessions[0].last_used_at, t0_);
  EXPECT_EQ(file.sessions[1].last_used_at, t0_.Add(2h));
  EXPECT_EQ(file, *store->Snapshot());
  EXPECT_EQ(held->sessions[1].last_used_at, t0_);
}

// A failed sign-in charges its identity and logs its access event in place: no copy of the
// state, however large, while no snapshot shares it; with a snapshot held the change still lands.
TEST_F(StoreTest, FailedSignInMakesNoCopyOfTheState) {
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store->CreateSession("i1", 8h, t0_));
  const uint64_t before = store->counters().state_copies;
  for (std::string email : {"nobody@example.com", " ANN@example.com"}) {
    ASSERT_TRUE(store->RegisterLoginFailure(email, t0_, 5, 15min));
    ASSERT_TRUE(RecordAccessNow(*store, AccessEvent{.id = "acc-" + email, .event = "e", .at = t0_}));
  }
  EXPECT_EQ(store->counters().state_copies, before);
  EXPECT_EQ(FileState().identities[0].failed_login_count, 1);
  EXPECT_EQ(FileState().access_events.size(), 2u);
  EXPECT_EQ(FileState(), *store->Snapshot());

  auto held = store->Snapshot();
  ASSERT_TRUE(store->RegisterLoginFailure("ann@example.com", t0_, 5, 15min));
  EXPECT_EQ(held->identities[0].failed_login_count, 1);
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(FileState().identities[0].failed_login_count, 2);
  EXPECT_EQ(store->Snapshot()->identities[0].failed_login_count, 2);
}

// Session checks wake the background writer once per write it has to make, not once per check,
// and the times of use still reach the file without any other change.
TEST_F(StoreTest, SessionUsesWakeTheWriterOncePerWrite) {
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  auto created = store->CreateSession("i1", 8h, t0_);
  ASSERT_TRUE(created);
  const uint64_t before = store->counters().writer_wakeups;
  const auto written = Written();
  for (int i = 1; i <= 50; ++i)
    ASSERT_TRUE(store->AuthenticateSession(created->token, t0_.Add(std::chrono::seconds(i))));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (FileState().sessions[0].last_used_at != t0_.Add(50s) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(FileState().sessions[0].last_used_at, t0_.Add(50s));
  EXPECT_EQ(FileState(), *store->Snapshot());
  EXPECT_NE(Written(), written);
  // The 50 checks were carried by one or two writes (one may have begun between two checks).
  EXPECT_LE(store->counters().writer_wakeups - before, 2u);
}

// What comes in floods or with every request is appended to the journal, not a rewrite of the
// state file: an access event, an audit event, a sign-in failure and a session's time of use. A
// restart finds all of it; a change of another kind rewrites the state file, which then holds it,
// and starts the journal afresh.
TEST_F(StoreTest, SmallChangesAreAppendedToTheJournalNotARewriteOfTheFile) {
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  auto created = store->CreateSession("i1", 8h, t0_);
  ASSERT_TRUE(created);
  const std::string file = FileText();
  const auto before = store->counters();
  store->RecordAccess(
      AccessEvent{.id = "acc-1", .event = "administrator.login", .outcome = "failed", .at = t0_});
  ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "audit-1", .type = "api.post", .at = t0_}));
  ASSERT_TRUE(store->RegisterLoginFailure("ann@example.com", t0_, 5, 15min));
  ASSERT_TRUE(store->AuthenticateSession(created->token, t0_.Add(1h)));
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(FileText(), file);
  EXPECT_EQ(store->counters().state_rewrites, before.state_rewrites);
  // The audit event's own append carries the access event made before it; the background
  // changes after it ride on the flush (or on a write of the background writer before it).
  EXPECT_GE(store->counters().journal_appends - before.journal_appends, 2u);
  EXPECT_LE(store->counters().journal_appends - before.journal_appends, 4u);
  const State expected = *store->Snapshot();
  EXPECT_EQ(expected.identities[0].failed_login_count, 1);
  EXPECT_EQ(expected.sessions[0].last_used_at, t0_.Add(1h));
  EXPECT_EQ(FileState(), expected);

  // A store opened on the files, as after a restart, holds it all and goes on appending.
  store.reset();
  store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->Snapshot(), expected);
  ASSERT_TRUE(RecordAccessNow(*store, AccessEvent{.id = "acc-2", .event = "e", .at = t0_}));
  EXPECT_EQ(FileText(), file);
  ASSERT_TRUE(store->RevokeSession(created->token));
  EXPECT_NE(FileText(), file);
  EXPECT_EQ(JournalText(), JournalHeaderLine(FileText()));
  EXPECT_EQ(*DecodeState(FileText()), *store->Snapshot());
  EXPECT_EQ(store->Snapshot()->access_events.size(), 2u);
}

// The journal is folded into a rewrite of the state file once it has grown past the state file
// (or past a floor, for a small state), so that reading it back never costs more than the file.
TEST_F(StoreTest, AJournalThatOutgrowsTheStateFileIsFoldedIntoIt) {
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  const uint64_t rewrites = store->counters().state_rewrites;
  size_t largest = 0;
  int n = 0;
  while (store->counters().state_rewrites == rewrites && n < 20000) {
    largest = std::max(largest, JournalText().size());
    ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "audit-" + std::to_string(n++),
                                              .type = "api.post",
                                              .detail = std::string(200, 'x'),
                                              .at = t0_}));
  }
  ASSERT_LT(n, 20000);
  EXPECT_GT(largest, 200u << 10);
  EXPECT_LT(largest, 300u << 10);
  EXPECT_EQ(JournalText(), JournalHeaderLine(FileText()));
  EXPECT_EQ(*DecodeState(FileText()), *store->Snapshot());
  EXPECT_EQ(store->Snapshot()->audit_events.size(), size_t(n));
}

// What a crash can leave of the journal is read back exactly: a journal beside a state file that
// was rewritten after it (the rewrite carried all of it, but the process ended before the
// journal started afresh) is not applied again, and a last append cut off before its flush (never
// reported as saved) is left out. Appends never follow either: the next write rewrites the file.
TEST_F(StoreTest, WhatACrashLeavesOfTheJournalIsReadBackExactly) {
  std::string carried;
  State expected;
  {
    auto store = OpenWithIdentity();
    ASSERT_TRUE(store);
    ASSERT_TRUE(RecordAccessNow(*store, AccessEvent{.id = "acc-1", .event = "e", .at = t0_}));
    carried = JournalText();
    ASSERT_TRUE(store->Update([](State& s) {
      s.vendors.push_back({"v1", "V", true});
      return base::Ok();
    }));
    expected = *store->Snapshot();
  }
  ASSERT_TRUE(base::WriteFileInPlace(JournalPath(path_), carried, 0600));
  {
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(*store->Snapshot(), expected);  // one acc-1, not two
    ASSERT_TRUE(RecordAccessNow(*store, AccessEvent{.id = "acc-2", .event = "e", .at = t0_}));
    expected = *store->Snapshot();
  }
  EXPECT_EQ(JournalText(), JournalHeaderLine(FileText()));
  EXPECT_EQ(FileState(), expected);

  // An append of acc-3 that a crash cut off before its flush.
  ASSERT_TRUE(base::WriteFileInPlace(
      JournalPath(path_),
      JournalText() + R"({"access_event":{"id":"acc-3","event":"e","outcome":"")", 0600));
  {
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(*store->Snapshot(), expected);
    ASSERT_TRUE(RecordAccessNow(*store, AccessEvent{.id = "acc-4", .event = "e", .at = t0_}));
    expected = *store->Snapshot();
  }
  EXPECT_EQ(JournalText(), JournalHeaderLine(FileText()));
  EXPECT_EQ(FileState(), expected);
  ASSERT_EQ(expected.access_events.size(), 3u);
  EXPECT_EQ(expected.access_events[2].id, "acc-4");
}

// A journal damaged in its middle (a line that does not read, with whole lines after it) is not
// guessed at: the store is not opened, and the error names the file, the line and what the
// operator can do.
TEST_F(StoreTest, ADamagedJournalLineRefusesTheOpenAndNamesTheWayOut) {
  {
    auto store = OpenWithIdentity();
    ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "audit-1", .type = "t", .at = t0_}));
    ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "audit-2", .type = "t", .at = t0_}));
  }
  std::string journal = JournalText();
  const size_t second = journal.find('\n') + 1;  // the first change, on line 2
  journal.replace(second, 1, "#");
  ASSERT_TRUE(base::WriteFileInPlace(JournalPath(path_), journal, 0600));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto store = Store::OpenStore(path_);
    ASSERT_FALSE(store);
    const std::string text = store.error().text();
    EXPECT_TRUE(text.starts_with("identity journal line 2: ")) << text;
    EXPECT_NE(text.find(JournalPath(path_)), std::string::npos) << text;
    EXPECT_NE(text.find("tarnwick-admin restore"), std::string::npos) << text;
    EXPECT_NE(text.find("move " + JournalPath(path_) + " aside"), std::string::npos) << text;
  }
  auto read = ReadStateFiles(path_);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text().find(JournalPath(path_)), std::string::npos);
}

// The session check looks sessions and identities up by key, with the same answer as a scan in
// list order: the first qualifying session, and the first enabled identity of its id.
TEST_F(StoreTest, SessionLookUpFollowsListOrder) {
  auto store = Open();
  ASSERT_TRUE(store);
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string hash = HashAPIKey(token);
  const Time end = t0_.Add(8h);
  ASSERT_TRUE(store->Replace(State{
      .identities = {Identity{.id = "dup", .email = "first@example.com", .enabled = false},
                     Identity{.id = "dup", .email = "second@example.com", .enabled = true},
                     Identity{.id = "off", .email = "off@example.com", .enabled = false}},
      .sessions = {
          Session{"other", "dup", t0_, end, t0_, false}, Session{hash, "dup", t0_, end, t0_, true},
          Session{hash, "off", t0_, end, t0_, false}, Session{hash, "dup", t0_, end, t0_, false},
          Session{hash, "dup", t0_, end, t0_, false}}}));
  auto who = store->AuthenticateSession(token, t0_.Add(1h));
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ(who->email, "second@example.com");
  ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "a1", .type = "t"}));
  std::vector<Time> uses;
  for (const auto& x : FileState().sessions) uses.push_back(x.last_used_at);
  EXPECT_EQ(uses, (std::vector<Time>{t0_, t0_, t0_, t0_.Add(1h), t0_}));

  // A use kept beside a shared state lands on its session when a change moves the sessions.
  auto held = store->Snapshot();
  ASSERT_TRUE(store->AuthenticateSession(token, t0_.Add(2h)));
  ASSERT_TRUE(store->Update([](State& s) {
    s.sessions.erase(s.sessions.begin(), s.sessions.begin() + 2);
    return base::Ok();
  }));
  uses.clear();
  for (const auto& x : FileState().sessions) uses.push_back(x.last_used_at);
  EXPECT_EQ(uses, (std::vector<Time>{t0_, t0_.Add(2h), t0_}));
  EXPECT_EQ(FileState(), *store->Snapshot());
  // The look-up tables follow the change: the identity disabled, the session no longer resolves.
  ASSERT_TRUE(store->Update([](State& s) {
    for (auto& i : s.identities) i.enabled = false;
    return base::Ok();
  }));
  EXPECT_FALSE(store->AuthenticateSession(token, t0_.Add(3h)));
}

TEST_F(StoreTest, SessionOfDisabledIdentityDoesNotResolve) {
  auto store = OpenWithIdentity(/*enabled=*/false);
  ASSERT_TRUE(store);
  auto created = store->CreateSession("i1", 1h, t0_);
  ASSERT_TRUE(created);
  auto r = store->AuthenticateSession(created->token, t0_.Add(1min));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid or expired session");
  EXPECT_EQ(FileState().sessions[0].last_used_at, t0_);
}

TEST_F(StoreTest, SessionRevocation) {
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  auto a = store->CreateSession("i1", 1h, t0_);
  auto b = store->CreateSession("i1", 1h, t0_);
  ASSERT_TRUE(a && b);

  // Twice with the same token: both succeed, both write.
  auto written = Written();
  ASSERT_TRUE(store->RevokeSession(a->token));
  EXPECT_NE(Written(), written);
  written = Written();
  ASSERT_TRUE(store->RevokeSession(a->token));
  EXPECT_NE(Written(), written);
  EXPECT_FALSE(store->AuthenticateSession(a->token, t0_));
  EXPECT_TRUE(store->AuthenticateSession(b->token, t0_));

  written = Written();
  auto unknown = store->RevokeSession("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "session not found");
  EXPECT_FALSE(store->RevokeSessionHash("feed"));
  EXPECT_EQ(Written(), written);

  ASSERT_TRUE(store->RevokeSessionHash(b->session.token_sha256));
  EXPECT_FALSE(store->AuthenticateSession(b->token, t0_));

  // All of i1's sessions are revoked already: no error and no write.
  written = Written();
  ASSERT_TRUE(store->RevokeIdentitySessions("i1"));
  EXPECT_EQ(Written(), written);
  auto c = store->CreateSession("i1", 1h, t0_);
  ASSERT_TRUE(store->RevokeIdentitySessions("i1"));
  EXPECT_FALSE(store->AuthenticateSession(c->token, t0_));
  for (auto& s : FileState().sessions) EXPECT_TRUE(s.revoked);
}

TEST_F(StoreTest, HashAndIds) {
  EXPECT_EQ(HashAPIKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashAPIKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Time t = Time::FromCivil(2026, 3, 1, 9, 30, 0, 5);
  EXPECT_EQ(newStoreID("audit", t), "audit-20260301T093000.000000005");
  EXPECT_EQ(newStoreID("job", t), newStoreID("job", t));
}

TEST_F(StoreTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "audit-1", .type = "a"}));
  const std::string before = FileText();
  // A non-empty directory in place of the state file makes the rename fail (the tests may run
  // as root, for whom a read-only directory is no obstacle).
  std::filesystem::remove(path_);
  std::filesystem::create_directories(std::filesystem::path(path_) / "block");
  auto st =
      store->AddRequest(RequestRecord{.id = "req-1"}, AuditEvent{.id = "audit-2", .type = "b"});
  EXPECT_FALSE(st);
  EXPECT_TRUE(TempFiles().empty());
  // The refused change is gone from memory; once the obstacle is gone the next write carries
  // only what was saved before and the new change.
  EXPECT_EQ(store->Snapshot()->audit_events.size(), 1u);
  std::filesystem::remove_all(path_);
  ASSERT_TRUE(base::WriteFileInPlace(path_, before, 0600));
  ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "audit-3", .type = "c"}));
  State file = FileState();
  ASSERT_EQ(file.audit_events.size(), 2u);
  EXPECT_EQ(file.audit_events[0].id, "audit-1");
  EXPECT_EQ(file.audit_events[1].id, "audit-3");
}

// Every kind of change whose write fails (the file cannot grow: what a full disk does) is
// answered with the error and taken back, in memory as on disk; a client that tries again
// creates no duplicate, and what was saved before stays.
TEST_F(StoreTest, ChangeWhoseWriteFailsIsTakenBack) {
  auto store = Open();
  ASSERT_TRUE(store);
  const Identity admin{.id = "adm", .organisation_id = "o1", .role = "organisation_admin"};
  auto request = [](std::string id, std::string status) {
    return RequestRecord{.id = std::move(id),
                         .identity_id = "ven",
                         .organisation_id = "o1",
                         .vendor_id = "v1",
                         .common_name = "www.acme.example",
                         .status = std::move(status),
                         .decision_code = "allowed"};
  };
  ASSERT_TRUE(store->Replace(
      State{.identities = {Identity{.id = "i1",
                                    .organisation_id = "o1",
                                    .email = "ann@example.com",
                                    .role = "operator",
                                    .enabled = true,
                                    .password_hash = "hash"}},
            .requests = {request("req-pending", "pending_approval"),
                         request("req-queued", "queued"), request("req-running", "running")}}));
  auto saved = store->CreateSession("i1", 1h, t0_);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "audit-saved", .type = "t", .at = t0_}));

  struct Case {
    std::string name;
    std::function<bool(Store&)> change;
  } cases[] = {
      {"RecordAudit",
       [&](Store& s) { return bool(s.RecordAudit(AuditEvent{.id = "audit-x", .type = "t"})); }},
      {"RecordLogin", [&](Store& s) { return bool(s.RecordLogin("i1", t0_.Add(1min))); }},
      {"CreateSession", [&](Store& s) { return bool(s.CreateSession("i1", 1h, t0_)); }},
      {"RevokeSession", [&](Store& s) { return bool(s.RevokeSession(saved->token)); }},
      {"RevokeIdentitySessions", [&](Store& s) { return bool(s.RevokeIdentitySessions("i1")); }},
      {"AllowRequest", [&](Store& s) { return bool(s.AllowRequest("i1", 3, 600, t0_)); }},
      {"Update",
       [&](Store& s) {
         return bool(s.Update([](State& st) {
           st.vendors.push_back({"v-x", "V", true});
           return base::Ok();
         }));
       }},
      {"Replace", [&](Store& s) { return bool(s.Replace(State{})); }},
      {"AddRequest",
       [&](Store& s) {
         return bool(s.AddRequest(request("req-x", "queued"), AuditEvent{.id = "audit-add"}));
       }},
      {"Decide", [&](Store& s) { return bool(s.Decide("req-pending", true, t0_, admin)); }},
      {"ClaimQueued", [&](Store& s) { return bool(s.ClaimQueued(t0_)); }},
      {"UpdateProgress",
       [&](Store& s) { return bool(s.UpdateProgress("req-running", "issuing", "m", 50)); }},
      {"RecoverInterrupted", [&](Store& s) { return bool(s.RecoverInterrupted(t0_)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const State memory = *store->Snapshot();
    const std::string file = DiskText();
    bool ok;
    {
      testing::FileSizeLimit full(16);
      ok = c.change(*store);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(*store->Snapshot(), memory);
    EXPECT_EQ(DiskText(), file);
    EXPECT_TRUE(TempFiles().empty());
  }
  // The next change that is written carries none of the refused ones, and neither does the file
  // that a restart reads.
  const State memory = *store->Snapshot();
  ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "audit-after", .type = "t", .at = t0_}));
  State expected = memory;
  expected.audit_events.push_back(AuditEvent{.id = "audit-after", .type = "t", .at = t0_});
  EXPECT_EQ(*store->Snapshot(), expected);
  EXPECT_EQ(FileState(), expected);
  store.reset();
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened->Snapshot(), expected);
  EXPECT_EQ(expected.sessions.size(), 1u);
  EXPECT_EQ(expected.audit_events.size(), 2u);
  ASSERT_EQ(expected.requests.size(), 3u);
  EXPECT_EQ(expected.requests[1].status, "queued");
}

// Two records nobody is told are saved stay as they stand in memory when a write fails: a
// session's time of use, and the failure count and lock of an identity (a full disk must not
// switch the sign-in lock-out off).
TEST_F(StoreTest, FailedWriteKeepsTimesOfUseAndLockOut) {
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  auto created = store->CreateSession("i1", 8h, t0_);
  ASSERT_TRUE(created);
  {
    testing::FileSizeLimit full(16);
    ASSERT_TRUE(store->AuthenticateSession(created->token, t0_.Add(1h)));
    // The failure is counted (and locks) without waiting for the disk, and so is the access
    // event; the audit event waits, and is refused.
    auto r = store->RegisterLoginFailure("ann@example.com", t0_, 1, 15min);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, t0_.Add(15min));
    store->RecordAccess(AccessEvent{.id = "acc-0", .event = "e"});
    EXPECT_FALSE(store->RecordAudit(AuditEvent{.id = "audit-x", .type = "t"}));
    EXPECT_FALSE(store->Flush());
  }
  auto now = store->Snapshot();
  EXPECT_EQ(now->sessions[0].last_used_at, t0_.Add(1h));
  EXPECT_EQ(now->identities[0].locked_until, t0_.Add(15min));
  EXPECT_TRUE(now->audit_events.empty());
  EXPECT_EQ(now->identities[0].failed_login_count, 0);
  ASSERT_EQ(now->access_events.size(), 1u);
  ASSERT_TRUE(RecordAccessNow(*store, AccessEvent{.id = "acc-1", .event = "e"}));
  State file = FileState();
  EXPECT_EQ(file.sessions[0].last_used_at, t0_.Add(1h));
  EXPECT_EQ(file.identities[0].locked_until, t0_.Add(15min));
  EXPECT_TRUE(file.audit_events.empty());
  ASSERT_EQ(file.access_events.size(), 2u);  // the one recorded while the disk was full too
  EXPECT_EQ(file.access_events[0].id, "acc-0");
}

// Changes from many threads while writes fail now and then (some of them made while a failing
// write is under way, on top of the changes it carries): every change whose operation succeeded
// is on disk and in memory, and every one whose operation failed is in neither.
TEST_F(StoreTest, ConcurrentChangesAroundFailedWritesKeepExactlyWhatWasSaved) {
  auto store = Open();
  ASSERT_TRUE(store);
  constexpr int kThreads = 8, kEach = 30;
  std::atomic<bool> done{false};
  std::thread disk([&] {
    while (!done.load()) {
      {
        testing::FileSizeLimit full(16);
        std::this_thread::sleep_for(3ms);
      }
      std::this_thread::sleep_for(3ms);
    }
  });
  std::mutex mu;
  std::set<std::string> saved, refused;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "c-" + std::to_string(t) + "-" + std::to_string(i);
        // Half the changes are appended in place, half made on a copy of the state.
        base::Status st = t % 2 == 0 ? store->RecordAudit(AuditEvent{.id = id, .type = "e"})
                                     : store->Update([&](State& s) {
                                         s.vendors.push_back({id, "V", true});
                                         return base::Ok();
                                       });
        std::lock_guard l(mu);
        (st ? saved : refused).insert(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  disk.join();
  ASSERT_TRUE(store->RecordAudit(AuditEvent{.id = "audit-last", .type = "t"}));
  auto ids = [](const State& s) {
    std::set<std::string> out;
    for (const auto& e : s.audit_events)
      if (e.id != "audit-last") out.insert(e.id);
    for (const auto& v : s.vendors) out.insert(v.id);
    return out;
  };
  EXPECT_EQ(ids(*store->Snapshot()), saved);
  EXPECT_EQ(ids(FileState()), saved);
}

// A failed sign-in's failure count and access event never wait for the disk, however slow it is:
// they are in memory at once and the background writer carries them, one failure line per
// identity however many failures came in between.
TEST_F(StoreTest, FailedSignInRecordsWaitForNoWrite) {
  auto store = OpenWithIdentity();
  const auto before = store->counters();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store->RegisterLoginFailure("ann@example.com", t0_, 1000, 15min));
    store->RecordAccess(AccessEvent{.id = "acc-" + std::to_string(i), .event = "e", .at = t0_});
  }
  EXPECT_EQ(store->Snapshot()->identities[0].failed_login_count, 40);
  EXPECT_EQ(store->Snapshot()->access_events.size(), 40u);
  // At most the background writer's own writes have happened meanwhile (about one a second).
  EXPECT_LE(store->counters().journal_appends - before.journal_appends, 3u);
  ASSERT_TRUE(store->Flush());
  const State file = FileState();
  EXPECT_EQ(file.identities[0].failed_login_count, 40);
  EXPECT_EQ(file.access_events.size(), 40u);
  size_t failure_lines = 0;
  for (size_t at = JournalText().find("\"login_failure\""); at != std::string::npos;
       at = JournalText().find("\"login_failure\"", at + 1))
    ++failure_lines;
  EXPECT_LE(failure_lines, 4u);
}

// While the disk refuses every write, access events wait in memory for it, up to as many as the
// log keeps; beyond that they are dropped and counted (and logged), so a flood of failed sign-ins
// cannot grow the memory without end. Once the disk takes writes again, the ones kept are saved.
TEST_F(StoreTest, AccessEventsWaitingForARefusingDiskAreBounded) {
  auto store = OpenWithIdentity();
  {
    testing::FileSizeLimit full(16);
    for (int i = 0; i < 2050; ++i)
      store->RecordAccess(AccessEvent{.id = "acc-" + std::to_string(i), .event = "e"});
    EXPECT_FALSE(store->RecordAudit(AuditEvent{.id = "audit-x", .type = "t"}));
  }
  EXPECT_EQ(store->counters().dropped_entries, 51u);  // 50 access events and the audit event
  EXPECT_EQ(store->Snapshot()->access_events.size(), 2000u);
  ASSERT_TRUE(store->Flush());
  const State file = FileState();
  ASSERT_EQ(file.access_events.size(), 2000u);
  EXPECT_EQ(file.access_events.front().id, "acc-0");
  EXPECT_EQ(file.access_events.back().id, "acc-1999");
}

// An e-mail that no identity has is counted and locked like an identity's, in memory only, so
// that after repeated failures it reads as locked; counting it writes nothing.
TEST_F(StoreTest, AnUnknownEmailLocksLikeAKnownOne) {
  auto store = OpenWithIdentity();
  const auto written = Written();
  for (int i = 1; i < 5; ++i) {
    auto r = store->RegisterLoginFailure("Carol@Example.com ", t0_, 5, 15min);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_FALSE(store->UnknownEmailLock("carol@example.com"));
  auto fifth = store->RegisterLoginFailure("carol@example.com", t0_, 5, 15min);
  ASSERT_TRUE(fifth && *fifth);
  EXPECT_EQ(**fifth, t0_.Add(15min));
  EXPECT_EQ(store->UnknownEmailLock(" CAROL@example.com"), t0_.Add(15min));
  EXPECT_FALSE(store->UnknownEmailLock("ann@example.com"));
  EXPECT_EQ(Written(), written);
}

// ---- lock-out and submission limit ------------------------------------------------------------

TEST_F(StoreTest, LoginFailuresLockAtThreshold) {
  auto store = OpenWithIdentity();
  ASSERT_TRUE(store);
  for (int i = 1; i <= 4; ++i) {
    auto r = store->RegisterLoginFailure("ann@example.com", t0_, 5, 15min);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(FileState().identities[0].failed_login_count, 4);
  auto fifth = store->RegisterLoginFailure("  Ann@Example.COM ", t0_, 5, 15min);
  ASSERT_TRUE(fifth);
  ASSERT_TRUE(*fifth);
  EXPECT_EQ(**fifth, t0_.Add(15min));
  ASSERT_TRUE(store->Flush());
  Identity who = FileState().identities[0];
  EXPECT_EQ(who.failed_login_count, 0);
  EXPECT_EQ(who.locked_until, t0_.Add(15min));
  // A later failure still reports the earlier lock.
  auto later = store->RegisterLoginFailure("ann@example.com", t0_.Add(1min), 5, 15min);
  ASSERT_TRUE(later && *later);
  EXPECT_EQ(**later, t0_.Add(15min));

  ASSERT_TRUE(store->ClearLoginFailures("i1"));
  who = FileState().identities[0];
  EXPECT_EQ(who.failed_login_count, 0);
  EXPECT_FALSE(who.locked_until);
  auto written = Written();
  EXPECT_TRUE(store->ClearLoginFailures("unknown"));
  EXPECT_EQ(Written(), written);
}

TEST_F(StoreTest, LoginFailureFindsANonAsciiAddressInAnyCaseAndSpacing) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Replace(State{.identities = {Identity{.id = "i1",
                                                           .email = "\u00e5sa@example.com",
                                                           .role = "operator",
                                                           .enabled = true,
                                                           .password_hash = "x"}}}));
  ASSERT_TRUE(store->RegisterLoginFailure("\u00c5SA@EXAMPLE.COM\u00a0", t0_, 5, 15min));
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(FileState().identities[0].failed_login_count, 1);
}

TEST_F(StoreTest, LoginFailureChargesFirstIdentityWithPassword) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Replace(State{
      .identities = {
          Identity{.id = "sso", .email = "bob@example.com"},
          Identity{
              .id = "local", .email = "bob@example.com", .enabled = false, .password_hash = "h"},
      }}));
  ASSERT_TRUE(store->RegisterLoginFailure("bob@example.com", t0_, 5, 15min));
  ASSERT_TRUE(store->Flush());
  State s = FileState();
  EXPECT_EQ(s.identities[0].failed_login_count, 0);
  EXPECT_EQ(s.identities[1].failed_login_count, 1);  // disabled, but it has a password

  auto written = Written();
  for (std::string email : {"", "carol@example.com"}) {
    auto r = store->RegisterLoginFailure(email, t0_, 5, 15min);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_EQ(Written(), written);
}

TEST_F(StoreTest, AllowRequestSlidingWindow) {
  auto store = Open();
  ASSERT_TRUE(store);
  auto at = [&](int sec) { return t0_.Add(std::chrono::seconds(sec)); };
  struct Step {
    int second;
    bool allowed;
  };
  for (Step s : {Step{0, true}, Step{1, true}, Step{2, true}, Step{3, false}, Step{600, true}}) {
    auto r = store->AllowRequest("a", 3, 600, at(s.second));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, s.allowed) << "second " << s.second;
  }
  // Entries at 1, 2 and 600 are left; the one at 0 lay exactly on the cut-off.
  State file = FileState();
  ASSERT_EQ(file.rate_entries.size(), 3u);
  EXPECT_EQ(file.rate_entries.front().at, at(1));

  for (auto [max, window] : {std::pair{0, 600}, std::pair{3, 0}, std::pair{-1, -1}}) {
    auto r = store->AllowRequest("a", max, window, at(601));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid rate-limit policy");
  }
}

TEST_F(StoreTest, AllowRequestPrunesOtherIdentitiesAndAlwaysWrites) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->AllowRequest("b", 3, 3600, t0_));
  auto written = Written();
  auto r = store->AllowRequest("a", 3, 600, t0_.Add(700s));
  ASSERT_TRUE(r && *r);
  EXPECT_NE(Written(), written);
  State file = FileState();
  ASSERT_EQ(file.rate_entries.size(), 1u);
  EXPECT_EQ(file.rate_entries[0].identity_id, "a");
  // A refused call writes as well.
  ASSERT_TRUE(store->AllowRequest("a", 1, 600, t0_.Add(701s)));
  written = Written();
  auto refused = store->AllowRequest("a", 1, 600, t0_.Add(702s));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_NE(Written(), written);
}

}  // namespace
}  // namespace tarnwick::identity
