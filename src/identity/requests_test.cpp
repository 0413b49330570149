// The vendor request status and hand-off machines of the identity store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/identity/journal.h"
#include "src/identity/store.h"

namespace tarnwick::identity {
namespace {

using base::Time;
using namespace std::chrono_literals;

// The actors differ in one respect at a time where possible, so that a refusal can be put down to
// role, organisation or ownership. kVendor owns the records built by Request, whose identity_id is
// "ven".
const Identity kAdmin{.id = "adm", .organisation_id = "o1", .role = "organisation_admin"};
const Identity kOperator{.id = "op", .organisation_id = "o1", .role = "operator"};
const Identity kReadOnly{.id = "ro", .organisation_id = "o1", .role = "read_only"};
const Identity kOtherAdmin{.id = "adm2", .organisation_id = "o2", .role = "organisation_admin"};
const Identity kVendor{.id = "ven", .vendor_id = "v1", .organisation_id = "o1", .role = "vendor"};
// Same vendor and organisation as kVendor but another id, which shows that ownership follows the
// identity and not vendor_id.
const Identity kVendorSameOrg{
    .id = "ven2", .vendor_id = "v1", .organisation_id = "o1", .role = "vendor"};
const Identity kVendorOtherOrg{
    .id = "ven3", .vendor_id = "v1", .organisation_id = "o2", .role = "vendor"};
// A role that is neither staff nor vendor, for the paths where no branch applies.
const Identity kUnknownRole{.id = "aud", .organisation_id = "o1", .role = "auditor"};

// A record of organisation o1 owned by kVendor. The CSR is filled in so that a test can see
// whether an operation clears it, and decision_code so that it can see the value survive a
// decision.
RequestRecord Request(std::string id, std::string status, std::string handoff = "") {
  return RequestRecord{.id = std::move(id),
                       .identity_id = "ven",
                       .organisation_id = "o1",
                       .vendor_id = "v1",
                       .common_name = "www.acme.example",
                       .status = std::move(status),
                       .decision_code = "allowed",
                       .renewal_before_days = 30,
                       .csr_pem = "-----BEGIN CERTIFICATE REQUEST-----",
                       .handoff_status = std::move(handoff)};
}

// Gives each test a directory of its own and a store on a state file inside it. Tests set a
// starting state through With, call one operation, then compare the returned record with what File
// reads back from disk.
class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("identity-requests-" + base::RandomHex(6));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "state.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opens the store and replaces its whole state, so a table test can call it once per case and
  // start afresh. It uses EXPECT because the ASSERT macros return without a value and cannot stand
  // in a function that returns one.
  std::shared_ptr<Store> With(std::vector<RequestRecord> requests) {
    auto s = Store::OpenStore(path_);
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->Replace(State{.requests = std::move(requests)}));
    return *s;
  }
  // Reads the files again and bypasses the store's memory, so it shows what was really saved.
  State File() { return ReadStateFiles(path_).value(); }
  // Tests take this before and after a call: the same inode number means that the state file was
  // not replaced by a new one.
  ino_t Inode() {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_ino;
  }

  std::filesystem::path dir_;
  std::string path_;
  // The nanoseconds are set so that the full fraction can be checked in ids made from the time.
  const Time now_ = Time::FromCivil(2026, 3, 1, 9, 30, 0, 123456789);
};

TEST_F(RequestsTest, DecideTable) {
  struct Case {
    const char* name;
    std::string status;
    Identity actor;
    bool approve;
    std::string error;  // empty: succeeds
    std::string want_status;
  };
  // Actors are refused on a pending request, and wrong statuses are tried by actors who may
  // decide, so each row can fail for one reason only.
  const Case cases[] = {
      {"admin approves", "pending_approval", kAdmin, true, "", "queued"},
      {"operator rejects", "pending_approval", kOperator, false, "", "denied"},
      {"read-only", "pending_approval", kReadOnly, true, "decision not permitted", ""},
      {"other organisation", "pending_approval", kOtherAdmin, true, "decision not permitted", ""},
      {"vendor", "pending_approval", kVendor, true, "decision not permitted", ""},
      {"already queued", "queued", kAdmin, true, "request is not pending approval", ""},
      {"already denied", "denied", kAdmin, false, "request is not pending approval", ""},
      {"running", "running", kOperator, true, "request is not pending approval", ""},
      {"succeeded", "succeeded", kOperator, true, "request is not pending approval", ""},
      {"failed", "failed", kOperator, true, "request is not pending approval", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = With({Request("vreq-1", c.status)});
    ino_t ino = Inode();
    auto r = store->Decide("vreq-1", c.approve, now_, c.actor);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      // A refusal must leave both the file and the stored status alone.
      EXPECT_EQ(Inode(), ino);
      EXPECT_EQ(File().requests[0].status, c.status);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.want_status);
    EXPECT_EQ(r->decided_at, now_);
    EXPECT_EQ(r->decided_by, c.actor.id);
    // The decision sets status, time and decider; the code that came with the request stays.
    EXPECT_EQ(r->decision_code, "allowed");
    State f = File();
    // The caller gets exactly the record that was saved, not an earlier copy.
    EXPECT_EQ(f.requests[0], *r);
    ASSERT_EQ(f.audit_events.size(), 1u);
    const AuditEvent& e = f.audit_events[0];
    // The id is the prefix and now_: 2026-03-01 09:30:00 with the fraction 123456789.
    EXPECT_EQ(e.id, "audit-20260301T093000.123456789");
    EXPECT_EQ(e.type, "vendor.request.decided");
    EXPECT_EQ(e.organisation_id, "o1");
    EXPECT_EQ(e.vendor_id, "v1");
    EXPECT_EQ(e.identity_id, c.actor.id);
    EXPECT_EQ(e.request_id, "vreq-1");
    EXPECT_EQ(e.at, now_);
    // These fields describe a caller's connection and result, which the store's own events leave
    // empty.
    EXPECT_TRUE(e.outcome.empty() && e.actor_email.empty() && e.source_ip.empty());
    ASSERT_EQ(e.data.size(), 1u);
    EXPECT_EQ(e.data.at("approved"), boost::json::value(c.approve));
  }
  auto store = With({});
  auto missing = store->Decide("nope", true, now_, kAdmin);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "request not found");
}

TEST_F(RequestsTest, ClaimProgressComplete) {
  // The denied request comes first, so the claim has to look at the status and not just take the
  // front of the list.
  auto store = With({Request("a", "denied"), Request("b", "queued"), Request("c", "queued")});
  auto first = store->ClaimQueued(now_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->id, "b");  // the earlier in the file
  EXPECT_EQ((*first)->status, "running");
  EXPECT_EQ((*first)->stage, "starting");
  EXPECT_EQ((*first)->progress, 1);
  EXPECT_EQ((*first)->status_message, "Starting certificate issuance");
  EXPECT_EQ((*first)->job_id, "job-20260301T093000.123456789");
  EXPECT_EQ(File().audit_events.back().type, "vendor.request.running");
  // The worker claims on nobody's behalf, so the event names no identity.
  EXPECT_TRUE(File().audit_events.back().identity_id.empty());

  // Progress only for running requests; a refused update leaves the stage alone.
  auto not_running = store->UpdateProgress("c", "keygen", "Generating key", 20);
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error().text(), "request is not running");
  // Index 2 is "c", which is still queued and was refused the update.
  EXPECT_TRUE(File().requests[2].stage.empty());
  EXPECT_EQ(store->UpdateProgress("zz", "s", "m", 1).error().text(), "request not found");
  size_t audits = File().audit_events.size();
  ASSERT_TRUE(store->UpdateProgress("b", "submitted", "Waiting for the CA", 40));
  EXPECT_EQ(File().requests[1].stage, "submitted");
  EXPECT_EQ(File().requests[1].progress, 40);
  EXPECT_EQ(File().audit_events.size(), audits);  // progress is not audited

  // A failed issuance keeps the progress and records the error.
  ASSERT_TRUE(store->Complete("b", base::Error("connector said no"), now_, {}));
  RequestRecord b = File().requests[1];
  EXPECT_EQ(b.status, "failed");
  EXPECT_EQ(b.stage, "failed");
  // 40 is the last value reported above; a failure does not reset it.
  EXPECT_EQ(b.progress, 40);
  EXPECT_EQ(b.status_message, "Certificate issuance failed");
  EXPECT_EQ(b.error, "connector said no");
  EXPECT_TRUE(b.csr_pem.empty());
  EXPECT_TRUE(b.handoff_status.empty());
  EXPECT_EQ(File().audit_events.back().type, "vendor.request.failed");
  // The first completion took the request out of running, so a second one cannot turn a failure
  // into a success.
  EXPECT_EQ(store->Complete("b", std::nullopt, now_, {}).error().text(), "request is not running");

  // A successful one.
  auto second = store->ClaimQueued(now_);
  ASSERT_TRUE(second && *second);
  // "b" has failed and is not offered again, so the next queued request is "c".
  EXPECT_EQ((*second)->id, "c");
  const Time expiry = Time::FromCivil(2027, 3, 1);
  // One second later than the claim, so the time checked below can only come from this call.
  ASSERT_TRUE(store->Complete("c", std::nullopt, now_.Add(1s),
                              ProviderResult{"prov-77", expiry, "/srv/certs/www/certificate.pem"}));
  RequestRecord c = File().requests[2];
  EXPECT_EQ(c.status, "succeeded");
  EXPECT_EQ(c.stage, "completed");
  EXPECT_EQ(c.progress, 100);
  EXPECT_EQ(c.status_message, "Certificate issued");
  EXPECT_EQ(c.provider_request_id, "prov-77");
  EXPECT_EQ(c.expires_at, expiry);
  EXPECT_EQ(c.certificate_path, "/srv/certs/www/certificate.pem");
  EXPECT_EQ(c.handoff_status, "issued");
  EXPECT_EQ(c.handoff_updated_at, now_.Add(1s));
  EXPECT_TRUE(c.csr_pem.empty());
  EXPECT_EQ(File().audit_events.back().type, "vendor.request.succeeded");

  // Nothing queued: not claimed, no error, no write.
  ino_t ino = Inode();
  auto none = store->ClaimQueued(now_);
  ASSERT_TRUE(none);
  // The outer result is a success and the inner optional is empty.
  EXPECT_FALSE(*none);
  EXPECT_EQ(Inode(), ino);
}

TEST_F(RequestsTest, RecoverInterrupted) {
  // Neither a queued nor a finished request counts as interrupted.
  auto store = With({Request("a", "queued"), Request("b", "succeeded", "issued")});
  ino_t ino = Inode();
  ASSERT_TRUE(store->RecoverInterrupted(now_));
  EXPECT_EQ(Inode(), ino);  // nothing was running: no write

  store = With({Request("a", "running"), Request("b", "queued"), Request("c", "running")});
  ASSERT_TRUE(store->RecoverInterrupted(now_));
  State f = File();
  // The two running requests sit on either side of a queued one, so the loop must change both and
  // pass over the middle.
  for (size_t i : {0u, 2u}) {
    const RequestRecord& r = f.requests[i];
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.stage, "interrupted");
    EXPECT_EQ(r.status_message,
              "Issuance was interrupted; an administrator must verify CA state before retrying");
    EXPECT_EQ(r.error, "worker interrupted");
    // Kept here, while Complete would have cleared it.
    EXPECT_FALSE(r.csr_pem.empty());
  }
  EXPECT_EQ(f.requests[1].status, "queued");
  // One event for each interrupted request, in the order of the list, and none for the queued one.
  ASSERT_EQ(f.audit_events.size(), 2u);
  EXPECT_EQ(f.audit_events[0].type, "vendor.request.interrupted");
  EXPECT_EQ(f.audit_events[1].request_id, "c");
  // Final statuses are left by nothing: a failed request cannot complete.
  EXPECT_EQ(store->Complete("a", std::nullopt, now_, {}).error().text(), "request is not running");
}

// Runs each transition from a stored hand-off status and checks the record, the step's own time
// and the audit event, or that a refusal wrote nothing.
TEST_F(RequestsTest, HandoffTable) {
  struct Case {
    const char* name;
    std::string status;
    std::string from;  // stored handoff_status
    Identity actor;
    std::string step;
    std::string error;  // empty: succeeds
  };
  // The two refusal texts mark different checks: an actor of another organisation is stopped
  // before the transition is looked at, while one of the same organisation with the wrong role,
  // ownership or order gets "invalid handoff transition". The last row shows that an unknown step
  // is refused in the same way.
  const Case cases[] = {
      // Allowed transitions.
      {"staff notifies", "succeeded", "issued", kOperator, "vendor_notified", ""},
      {"empty counts as issued", "succeeded", "", kAdmin, "vendor_notified", ""},
      {"vendor installs from issued", "succeeded", "issued", kVendor, "installed", ""},
      {"vendor installs from empty", "succeeded", "", kVendor, "installed", ""},
      {"vendor installs after notice", "succeeded", "vendor_notified", kVendor, "installed", ""},
      {"vendor installs after download", "succeeded", "retrieved", kVendor, "installed", ""},
      {"staff verifies", "succeeded", "installed", kAdmin, "verified", ""},
      {"staff completes", "succeeded", "verified", kOperator, "complete", ""},
      // Refused.
      {"not issued", "running", "", kAdmin, "vendor_notified", "certificate has not been issued"},
      {"failed request", "failed", "", kVendor, "installed", "certificate has not been issued"},
      {"other organisation staff", "succeeded", "issued", kOtherAdmin, "vendor_notified",
       "handoff change not permitted"},
      {"vendor of other organisation", "succeeded", "issued", kVendorOtherOrg, "installed",
       "handoff change not permitted"},
      {"other vendor of same organisation", "succeeded", "issued", kVendorSameOrg, "installed",
       "invalid handoff transition"},
      {"staff installs", "succeeded", "issued", kAdmin, "installed", "invalid handoff transition"},
      {"staff completes early", "succeeded", "installed", kAdmin, "complete",
       "invalid handoff transition"},
      {"staff verifies early", "succeeded", "issued", kOperator, "verified",
       "invalid handoff transition"},
      {"notify after download", "succeeded", "retrieved", kOperator, "vendor_notified",
       "invalid handoff transition"},
      {"vendor installs twice", "succeeded", "installed", kVendor, "installed",
       "invalid handoff transition"},
      {"vendor verifies", "succeeded", "installed", kVendor, "verified",
       "invalid handoff transition"},
      {"read-only notifies", "succeeded", "issued", kReadOnly, "vendor_notified",
       "invalid handoff transition"},
      {"unknown role", "succeeded", "issued", kUnknownRole, "vendor_notified",
       "invalid handoff transition"},
      {"staff asks for retrieved", "succeeded", "issued", kAdmin, "retrieved",
       "invalid handoff transition"},
      {"unknown step", "succeeded", "issued", kAdmin, "shipped", "invalid handoff transition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The from value is stored directly, so a case can begin in the middle of the hand-off without
    // taking the earlier steps.
    auto store = With({Request("vreq-1", c.status, c.from)});
    ino_t ino = Inode();
    auto r = store->AdvanceHandoff("vreq-1", c.step, now_, c.actor);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(Inode(), ino);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->handoff_status, c.step);
    EXPECT_EQ(r->handoff_updated_at, now_);
    // Picks the time that belongs to the step. The final branch stands for "complete", the only
    // other step that succeeds in the table.
    const std::optional<Time>* own = c.step == "vendor_notified" ? &r->vendor_notified_at
                                     : c.step == "installed"     ? &r->installed_at
                                     : c.step == "verified"      ? &r->verified_at
                                                                 : &r->completed_at;
    EXPECT_EQ(*own, now_);
    State f = File();
    EXPECT_EQ(f.requests[0], *r);
    ASSERT_EQ(f.audit_events.size(), 1u);
    EXPECT_EQ(f.audit_events[0].type, "vendor.handoff." + c.step);
    EXPECT_EQ(f.audit_events[0].identity_id, c.actor.id);
    EXPECT_EQ(f.audit_events[0].request_id, "vreq-1");
    // The event type already names the step, so no extra data goes with it.
    EXPECT_TRUE(f.audit_events[0].data.empty());
  }
  auto store = With({});
  EXPECT_EQ(store->AdvanceHandoff("x", "installed", now_, kVendor).error().text(),
            "request not found");
}

TEST_F(RequestsTest, MarkRetrievedTable) {
  struct Case {
    const char* name;
    std::string status;
    std::string from;
    Identity actor;
    std::string error;
    // Tells apart the two kinds of success: a first retrieval that is saved, and a repeat that
    // changes nothing.
    bool writes;
  };
  // An empty error with writes set to false covers the statuses at or past retrieved. There the
  // call must succeed and still leave the hand-off where it is.
  const Case cases[] = {
      {"from issued", "succeeded", "issued", kVendor, "", true},
      {"from empty", "succeeded", "", kVendor, "", true},
      {"after notice", "succeeded", "vendor_notified", kVendor, "", true},
      {"again", "succeeded", "retrieved", kVendor, "", false},
      {"after install", "succeeded", "installed", kVendor, "", false},
      {"after verify", "succeeded", "verified", kVendor, "", false},
      {"after completion", "succeeded", "complete", kVendor, "", false},
      {"staff", "succeeded", "issued", kAdmin, "retrieval not permitted", false},
      {"another vendor", "succeeded", "issued", kVendorSameOrg, "retrieval not permitted", false},
      {"not issued", "queued", "", kVendor, "certificate has not been issued", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = With({Request("vreq-1", c.status, c.from)});
    ino_t ino = Inode();
    auto r = store->MarkRetrieved("vreq-1", now_, c.actor);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(Inode(), ino);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    if (!c.writes) {
      // Rebuilt from the same arguments, so the comparison also proves that no time was stamped on
      // the returned record.
      EXPECT_EQ(*r, Request("vreq-1", c.status, c.from));
      EXPECT_EQ(Inode(), ino);
      EXPECT_TRUE(File().audit_events.empty());
      continue;
    }
    EXPECT_EQ(r->handoff_status, "retrieved");
    EXPECT_EQ(r->retrieved_at, now_);
    EXPECT_EQ(r->handoff_updated_at, now_);
    State f = File();
    ASSERT_EQ(f.audit_events.size(), 1u);
    EXPECT_EQ(f.audit_events[0].type, "vendor.handoff.retrieved");
    // The event names the vendor who downloaded, "ven", as this step is taken by a person and not
    // by the worker.
    EXPECT_EQ(f.audit_events[0].identity_id, "ven");
  }
  // The organisation is not compared for retrieval.
  auto store = With({Request("vreq-1", "succeeded", "issued")});
  Identity moved = kVendor;
  // Only the organisation changes; the id still matches the request's identity_id, and that is
  // enough.
  moved.organisation_id = "o2";
  EXPECT_TRUE(store->MarkRetrieved("vreq-1", now_, moved));
  EXPECT_EQ(store->MarkRetrieved("x", now_, kVendor).error().text(), "request not found");
}

TEST_F(RequestsTest, Reminders) {
  // Still pending, so this also shows that a reminder does not wait for a certificate to be
  // issued.
  auto store = With({Request("vreq-1", "pending_approval")});
  // One actor lacks the writing role, one belongs to another organisation and one is a vendor;
  // none of them may add to the count.
  for (const Identity& who : {kReadOnly, kOtherAdmin, kVendor}) {
    auto r = store->RecordReminder("vreq-1", now_, who);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "reminder not permitted");
  }
  ASSERT_TRUE(store->RecordReminder("vreq-1", now_, kAdmin));
  auto second = store->RecordReminder("vreq-1", now_.Add(1h), kOperator);
  ASSERT_TRUE(second);
  // The count belongs to the request and not to the sender: the admin's reminder was the first and
  // the operator's the second.
  EXPECT_EQ(second->reminder_count, 2);
  EXPECT_EQ(second->last_reminder_at, now_.Add(1h));
  State f = File();
  ASSERT_EQ(f.audit_events.size(), 2u);
  EXPECT_EQ(f.audit_events[1].type, "vendor.handoff.reminder");
  EXPECT_EQ(f.audit_events[1].identity_id, "op");
  // The event holds the count after the increment, so it matches the record returned by the same
  // call.
  EXPECT_EQ(f.audit_events[1].data.at("count"), boost::json::value(2));
  EXPECT_EQ(store->RecordReminder("x", now_, kAdmin).error().text(), "request not found");
}

// Adds three requests that differ in owner and organisation, then checks which of them each actor
// can list and fetch.
TEST_F(RequestsTest, AddAndVisibility) {
  auto store = With({});
  RequestRecord mine = Request("vreq-1", "pending_approval");
  RequestRecord other_vendor = Request("vreq-2", "queued");
  // Same organisation and vendor as the first request but another identity, so only staff of o1
  // and "ven2" should see it.
  other_vendor.identity_id = "ven2";
  RequestRecord other_org = Request("vreq-3", "denied");
  other_org.organisation_id = "o2";
  other_org.identity_id = "ven3";
  for (const auto& r : {mine, other_vendor, other_org})
    ASSERT_TRUE(store->AddRequest(
        r, AuditEvent{.id = "audit-" + r.id, .type = "vendor.request.submitted"}));
  State f = File();
  ASSERT_EQ(f.requests.size(), 3u);
  EXPECT_EQ(f.requests[0], mine);  // stored exactly as given
  // The caller's event is stored with its own id; AddRequest does not make one from the time as
  // the other operations do.
  EXPECT_EQ(f.audit_events[2].id, "audit-vreq-3");

  // Reduces a listing to its ids, which keeps their order, so the checks below cover order as well
  // as content.
  auto ids = [&](const Identity& who) {
    std::vector<std::string> out;
    for (auto& r : store->RequestsFor(who)) out.push_back(r.id);
    return out;
  };
  using V = std::vector<std::string>;
  // Read-only staff see as much as an administrator of the same organisation; the roles differ
  // only in what they may change.
  EXPECT_EQ(ids(kReadOnly), (V{"vreq-1", "vreq-2"}));
  EXPECT_EQ(ids(kAdmin), (V{"vreq-1", "vreq-2"}));
  EXPECT_EQ(ids(kOtherAdmin), (V{"vreq-3"}));
  // "vreq-2" has the same vendor_id and organisation but is left out, since a vendor's list goes
  // by identity.
  EXPECT_EQ(ids(kVendor), (V{"vreq-1"}));
  EXPECT_EQ(ids(kVendorOtherOrg), (V{"vreq-3"}));
  EXPECT_TRUE(ids(kUnknownRole).empty());

  EXPECT_TRUE(store->RequestFor(kVendor, "vreq-1"));
  auto hidden = store->RequestFor(kVendor, "vreq-2");
  ASSERT_FALSE(hidden);
  // The request exists, yet the vendor gets the same answer as for an unknown id.
  EXPECT_EQ(hidden.error().text(), "request not found");

  // Copies: changing a returned record changes nothing in the store.
  auto copy = store->RequestFor(kAdmin, "vreq-1");
  copy->status = "succeeded";
  // The snapshot still holds the old status, so callers may edit what they receive without
  // touching shared state.
  EXPECT_EQ(store->Snapshot()->requests[0].status, "pending_approval");
}

}  // namespace
}  // namespace tarnwick::identity
