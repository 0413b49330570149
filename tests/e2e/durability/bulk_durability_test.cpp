// A bulk operation is wholly on disk or wholly absent after the real server is killed at a random
// moment of it, or as soon as the state file or its journal file shows any part of it (SIGKILL,
// and SIGTERM as the service manager stops the server), while another client keeps changing a
// certificate outside the bulk (each change a durable write of its own) and the control loop
// runs a pass every second: after every kill either all 1,000 certificates are classified, each
// with its journal entry, and the bulk's request event is there, or none is; either all 1,000
// renewal jobs are queued, each with its journal entry and its certificate pointing at it, and
// the bulk's request event is there, or none is. A bulk that was answered before the kill is all
// there. After a SIGKILL the journal file's last line is cut, as a crash in the middle of an
// append leaves it, and the bulk is still whole or absent. The server then starts on what it left
// and shows the same, and lists what a fresh server on a copy of the same files lists.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/model/records.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/support/kill_rounds.h"
#include "tests/support/seed_state.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kBulkSize = 1000;
// Per operation, SIGKILL and SIGTERM taking turns: the first half at a random moment of the
// bulk, the second half as soon as the state file shows any part of it (or at a random moment,
// should it show none before).
constexpr int kKillRounds = 4;
constexpr char kOrg[] = "org-1";
constexpr char kSide[] = "cert-side";

std::string CertID(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "cert-bulk-%04d", i);
  return buf;
}

// A fresh control state: the bulk's 1,000 certificates (tag "bulk", renewable, their renewals
// held outside a maintenance window far from now, so that the control loop postpones them
// cheaply) and one certificate outside the selection for the other client to change.
void SeedControlState(const ServerFixture& server) {
  const std::string path = server.VarLib("control-state.json");
  std::filesystem::remove(path);
  auto opened = repository::jsonfile::Repository::Open(path);
  ASSERT_TRUE(opened) << opened.error().text();
  auto& repo = **opened;
  const base::Time now = base::Time::Now();
  const int hour = static_cast<int>((now.Unix() / 3600 + 12) % 24);
  char start[8], end[8];
  std::snprintf(start, sizeof start, "%02d:00", hour);
  std::snprintf(end, sizeof end, "%02d:01", hour);
  model::WriteBatch batch(repo);
  for (int i = 0; i <= kBulkSize; ++i) {
    model::Certificate c;
    c.id = i < kBulkSize ? CertID(i) : kSide;
    c.owner_id = kOrg;
    c.common_name =
        i < kBulkSize ? "host" + std::to_string(i) + ".example.test" : "side.example.test";
    c.sans = {c.common_name};
    c.provider = "letsencrypt";
    c.deployment_owner = std::string(model::kOwnerInternalStaff);
    c.tags = {i < kBulkSize ? "bulk" : "side"};
    c.metadata = {{"team", "platform"}};
    c.renewal_before_days = 30;
    c.renewal_mode = "automatic";
    c.maintenance_window_start = start;
    c.maintenance_window_end = end;
    c.status = std::string(model::kCertificateActive);
    c.expires_at = now.Add(std::chrono::hours(24 * 20));
    c.certificate_path = "/var/lib/tarnwick/artifacts/" + c.common_name + "/certificate.pem";
    c.created_at = c.updated_at = now;
    ASSERT_TRUE(repo.CreateCertificate({}, c));
  }
  ASSERT_TRUE(batch.Commit({}));
}

enum class Operation { kClassify, kRenew };

std::string BulkBody(Operation op, const std::string& marker) {
  if (op == Operation::kRenew)
    return R"({"mode":"execute","operation":"renew","selector":{"tags":["bulk"]}})";
  return R"({"mode":"execute","operation":"classify","selector":{"tags":["bulk"]},"groups":[")" +
         marker + R"("],"tags":["bulk"]})";
}

bool Contains(const boost::json::value* list, std::string_view want) {
  if (!list || !list->is_array()) return false;
  for (const auto& v : list->get_array())
    if (v.is_string() && v.get_string() == want) return true;
  return false;
}

// How much of one bulk a state file holds.
struct Found {
  int rows = 0;            // certificates classified / with a renewal job queued by the bulk
  int row_events = 0;      // their journal entries
  int pointers = 0;        // renewal: certificates whose last_job_id names their bulk job
  int request_events = 0;  // "certificate.bulk.<operation>"
};

std::ostream& operator<<(std::ostream& o, const Found& f) {
  return o << "{rows " << f.rows << ", row events " << f.row_events << ", pointers " << f.pointers
           << ", request events " << f.request_events << "}";
}

Found Look(const std::string& text, Operation op, const std::string& marker) {
  Found f;
  auto doc = base::json::Parse(text);
  EXPECT_TRUE(doc && doc->is_object()) << "the state file does not parse";
  if (!doc || !doc->is_object()) return f;
  const auto& state = doc->get_object();
  std::set<std::string> bulk_ids;
  for (int i = 0; i < kBulkSize; ++i) bulk_ids.insert(CertID(i));
  std::map<std::string, std::string> bulk_job_of;  // certificate id -> job id
  if (const auto* jobs = state.if_contains("jobs"); jobs && jobs->is_object())
    for (const auto& [id, j] : jobs->get_object()) {
      const auto& o = j.as_object();
      const std::string cert(o.at("certificate_id").as_string());
      if (op == Operation::kRenew && bulk_ids.contains(cert) && o.at("operation") == "renew")
        bulk_job_of[cert] = std::string(id);
    }
  if (const auto* certs = state.if_contains("certificates"); certs && certs->is_object())
    for (const auto& [id, c] : certs->get_object()) {
      if (!bulk_ids.contains(std::string(id))) continue;
      const auto& o = c.as_object();
      if (op == Operation::kClassify) {
        if (Contains(o.if_contains("groups"), marker)) ++f.rows;
        continue;
      }
      auto job = bulk_job_of.find(std::string(id));
      if (job == bulk_job_of.end()) continue;
      ++f.rows;
      if (const auto* last = o.if_contains("last_job_id"); last && *last == job->second.c_str())
        ++f.pointers;
    }
  const std::string request =
      op == Operation::kRenew ? "certificate.bulk.renew" : "certificate.bulk.classify";
  if (const auto* events = state.if_contains("events"); events && events->is_array())
    for (const auto& e : events->get_array()) {
      const auto& o = e.as_object();
      const auto& type = o.at("type").as_string();
      if (type == request) ++f.request_events;
      const auto* cert = o.if_contains("certificate_id");
      if (!cert || !bulk_ids.contains(std::string(cert->as_string()))) continue;
      const auto* data = o.if_contains("data");
      if (op == Operation::kClassify && type == "certificate.classification.changed" && data &&
          Contains(data->as_object().if_contains("groups"), marker))
        ++f.row_events;
      if (op == Operation::kRenew && type == "job.queued") ++f.row_events;
    }
  return f;
}

// Whether the state file or its journal file holds any trace of the bulk: its marker group, or
// any renewal job (the seeded state has no jobs).
bool AnyTrace(const std::string& path, Operation op, const std::string& marker) {
  const std::string mark =
      op == Operation::kRenew ? std::string("\"renew\"") : "\"" + marker + "\"";
  for (const std::string& file : {path, repository::jsonfile::JournalPath(path)})
    if (auto text = base::ReadFile(file); text && text->find(mark) != std::string::npos)
      return true;
  return false;
}

bool WhollyAbsent(const Found& f) {
  return f.rows == 0 && f.row_events == 0 && f.pointers == 0 && f.request_events == 0;
}
bool WhollyPresent(const Found& f, Operation op) {
  return f.rows == kBulkSize && f.row_events == kBulkSize && f.request_events == 1 &&
         f.pointers == (op == Operation::kRenew ? kBulkSize : 0);
}

// What the restarted server shows of the bulk: certificates carrying the marker group, or
// renewal jobs of the bulk's certificates.
int ShownByServer(const ServerFixture& server, Operation op, const std::string& marker) {
  const bool jobs = op == Operation::kRenew;
  auto answer = Fetch(server.port(), "GET", jobs ? "/api/admin/jobs" : "/api/admin/certificates",
                      {kAdministratorKey});
  EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
  auto doc = AnswerJSON(answer);
  if (!doc.is_object()) return -1;
  int n = 0;
  const auto* list = doc.get_object().if_contains(jobs ? "jobs" : "certificates");
  if (!list || !list->is_array()) return -1;
  for (const auto& v : list->get_array()) {
    const auto& o = v.as_object();
    if (jobs) {
      if (o.at("operation") == "renew" &&
          std::string_view(o.at("certificate_id").as_string()).starts_with("cert-bulk-"))
        ++n;
    } else if (Contains(o.if_contains("groups"), marker)) {
      ++n;
    }
  }
  return n;
}

// Another client: changes the side certificate's classification again and again until the
// server is gone. Every change is a durable write of the whole state file.
class SideWriter {
 public:
  explicit SideWriter(int port)
      : thread_([this, port] {
          for (int i = 0; !stop_; ++i) {
            const std::string body = R"({"groups":["side-)" + std::to_string(i) + R"("]})";
            auto a = Fetch(port, "POST",
                           std::string("/api/admin/certificates/") + kSide + "/classification",
                           {kAdministratorKey, "Content-Type: application/json"}, body);
            if (a.status == 0) break;  // the server is gone
            if (a.status == 200) ++writes_;
          }
        }) {}
  ~SideWriter() {
    stop_ = true;
    thread_.join();
  }
  int writes() const { return writes_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> writes_{0};
  std::thread thread_;
};

class BulkDurability : public ::testing::TestWithParam<Operation> {};

TEST_P(BulkDurability, AKilledServerLeavesTheBulkWhollyPresentOrWhollyAbsent) {
  const Operation op = GetParam();
  ServerFixture server(boost::json::object{{"scheduler_seconds", 1}});
  ASSERT_TRUE(WriteIdentityState(server, AdministratorState("example.test")));
  const std::string state_path = server.VarLib("control-state.json");

  // One bulk to its answer first: it is all there, and its length bounds the kill moments.
  SeedControlState(server);
  ASSERT_TRUE(server.Start()) << server.child()->Output();
  std::chrono::microseconds length{};
  {
    SideWriter side(server.port());
    const auto t0 = std::chrono::steady_clock::now();
    auto answer =
        Fetch(server.port(), "POST", "/api/admin/bulk-certificates",
              {kAdministratorKey, "Content-Type: application/json"}, BulkBody(op, "bulk-0"));
    length = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    ASSERT_EQ(AnswerJSON(answer).at("eligible").as_int64(), kBulkSize);
    server.Stop();
  }
  {
    auto text = repository::jsonfile::Repository::ReadStateFiles(state_path);
    ASSERT_TRUE(text);
    const Found f = Look(*text, op, "bulk-0");
    EXPECT_TRUE(WhollyPresent(f, op)) << f;
  }

  int absent = 0, present = 0;
  for (int round = 1; round <= kKillRounds; ++round) {
    const int sig = round % 2 ? SIGKILL : SIGTERM;
    const bool at_first_trace = round > kKillRounds / 2;
    const std::string marker = "bulk-" + std::to_string(round);
    SCOPED_TRACE("round " + std::to_string(round) + (sig == SIGKILL ? ", SIGKILL" : ", SIGTERM") +
                 (at_first_trace ? ", at the first trace in the file" : ", at a random moment"));
    SeedControlState(server);
    ASSERT_TRUE(server.Start()) << server.child()->Output();
    HTTPAnswer answer;
    KilledRound killed;
    {
      SideWriter side(server.port());
      // Some writes of the other client before the bulk begins, so that they go on during it.
      while (side.writes() < 3 && server.child()->Running()) std::this_thread::yield();
      const auto moment = RandomMoment(length + length / 5);
      std::function<bool()> traced;
      if (at_first_trace) traced = [&] { return AnyTrace(state_path, op, marker); };
      killed = KillDuring(
          server, sig, at_first_trace ? 2 * length + 5s : moment,
          [&] {
            answer =
                Fetch(server.port(), "POST", "/api/admin/bulk-certificates",
                      {kAdministratorKey, "Content-Type: application/json"}, BulkBody(op, marker));
          },
          traced);
    }
    ASSERT_TRUE(killed.killed) << "the server ended before the kill:\n" << killed.server_log;
    auto text = repository::jsonfile::Repository::ReadStateFiles(state_path);
    ASSERT_TRUE(text) << text.error().text();
    const Found f = Look(*text, op, marker);
    if (answer.status == 200) {
      EXPECT_TRUE(WhollyPresent(f, op)) << "answered, then killed: " << f;
    } else {
      EXPECT_TRUE(WhollyAbsent(f) || WhollyPresent(f, op)) << "killed mid-bulk: " << f;
    }
    if (WhollyAbsent(f)) ++absent;
    if (WhollyPresent(f, op)) ++present;
    if (at_first_trace) EXPECT_TRUE(killed.sooner) << "the bulk never reached the file";

    // After a SIGKILL, the journal file's last line cut, as a crash in the middle of an append
    // leaves it: the files read as without that line, and the bulk is still whole or absent.
    Found left = f;
    if (sig == SIGKILL) {
      if (auto want = CutJournalsLastLine(state_path)) {
        auto cut = repository::jsonfile::Repository::ReadStateFiles(state_path);
        ASSERT_TRUE(cut) << cut.error().text();
        EXPECT_EQ(*cut, *want);
        left = Look(*want, op, marker);
        EXPECT_TRUE(WhollyAbsent(left) || WhollyPresent(left, op)) << "last line cut: " << left;
      }
    }

    // The server starts on what it left and shows the same, and lists what a fresh server on a
    // copy of the same files lists (the control loop held back to the pass at each start).
    ASSERT_TRUE(SetConfigMember(server, "scheduler_seconds", 3600));
    ServerFixture fresh(boost::json::object{{"scheduler_seconds", 3600}});
    CopyStateDirectory(server, fresh);
    ASSERT_TRUE(server.Start()) << server.child()->Output();
    EXPECT_EQ(ShownByServer(server, op, marker), left.rows);
    const std::string listed = ListedControlState(server, kAdministratorKey);
    ASSERT_FALSE(listed.empty());
    ASSERT_TRUE(fresh.Start()) << fresh.child()->Output();
    EXPECT_EQ(FirstDifference(ListedControlState(fresh, kAdministratorKey), listed), "")
        << "a fresh server on the same files lists otherwise";
    fresh.Stop();
    server.Stop();
    ASSERT_TRUE(SetConfigMember(server, "scheduler_seconds", 1));
  }
  std::printf("bulk length %lld us; kill rounds: %d left the bulk absent, %d present\n",
              static_cast<long long>(length.count()), absent, present);
}

INSTANTIATE_TEST_SUITE_P(Operations, BulkDurability,
                         ::testing::Values(Operation::kClassify, Operation::kRenew),
                         [](const auto& info) {
                           return info.param == Operation::kClassify ? "Classification"
                                                                     : "RenewalRequest";
                         });

}  // namespace
}  // namespace tarnwick::testing
