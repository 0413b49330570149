// The vendor request lifecycle of the identity store: submission, the staff decision, the
// worker's claim, progress and completion, and the hand-off steps that follow an issuance. Each
// operation is one change of the state under the store's lock, written with its audit event.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/identity/event_bounds.h"
#include "src/identity/store.h"

namespace tarnwick::identity {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using base::Time;

namespace {

// The three helpers pair a message with an error kind, so a caller can tell absent, forbidden and
// wrong-state apart without reading the text.
Error RequestNotFound() { return Error("request not found", ErrorKind::kNotFound); }
Error Refused(std::string m) { return Error(std::move(m), ErrorKind::kPermission); }
Error Conflict(std::string m) { return Error(std::move(m), ErrorKind::kConflict); }

// Index of the first request with that id, or npos.
size_t FindRequest(const State& s, std::string_view id) {
  for (size_t i = 0; i < s.requests.size(); ++i)
    if (s.requests[i].id == id) return i;
  // npos is the largest size_t, so it cannot be mistaken for a real index.
  return std::string::npos;
}

// An organisation_admin or operator of the request's organisation.
bool IsStaffWriterOf(const Identity& actor, const RequestRecord& r) {
  // Both halves are needed: the role alone would let a writer of one organisation act on the
  // requests of another.
  return IsWriterRole(actor.role) && actor.organisation_id == r.organisation_id;
}

// The store's own audit events: id and time from now, the request's organisation, vendor and id,
// and the acting identity when there is one; no outcome, actor details, resource or address.
AuditEvent RequestEvent(std::string type, const RequestRecord& r, std::string identity_id,
                        Time now) {
  // Callers pass the record after changing it, or at least with its id, vendor and organisation in
  // place, since these are copied here. An empty identity_id marks a step that no signed-in person
  // took.
  AuditEvent e;
  e.id = newStoreID("audit", now);
  e.organisation_id = r.organisation_id;
  e.vendor_id = r.vendor_id;
  e.identity_id = std::move(identity_id);
  e.request_id = r.id;
  e.type = std::move(type);
  e.at = now;
  return e;
}

}  // namespace

Status Store::AddRequest(RequestRecord record, AuditEvent event) {
  // Done before the lock is taken, as it touches only the caller's event.
  BoundTexts(event);
  base::MutexLock l(mu_);
  auto next = copyState();
  // Appending keeps the list in order of submission, which ClaimQueued relies on to serve the
  // earliest request first. The record is stored as given, with its id and status set by the
  // caller.
  next->requests.push_back(std::move(record));
  next->audit_events.push_back(std::move(event));
  return persist(std::move(next), kRequests | kAuditEvents);
}

// Staff see the requests of their organisation, read-only staff included, while a vendor sees
// those filed under its own identity id. Another login of the same vendor is therefore not shown
// them.
std::vector<RequestRecord> Store::RequestsFor(const Identity& actor) const {
  // A snapshot is one consistent state, so no lock beyond the pointer copy is needed.
  auto s = Snapshot();
  std::vector<RequestRecord> out;
  const bool staff = IsStaffRole(actor.role);
  const bool vendor = actor.role == kRoleVendor;
  // A role that is neither staff nor vendor gets an empty list, not an error.
  if (!staff && !vendor) return out;
  for (const auto& r : s->requests) {
    if (staff ? r.organisation_id == actor.organisation_id : r.identity_id == actor.id)
      out.push_back(r);
  }
  return out;
}

// Searches only what RequestsFor lets the actor see, so a request hidden from the actor gives the
// same "request not found" as an id that does not exist. Moving out of the loop variable is fine
// because the list is a temporary that belongs to this call.
Result<RequestRecord> Store::RequestFor(const Identity& actor, std::string_view id) const {
  for (auto& r : RequestsFor(actor))
    if (r.id == id) return std::move(r);
  return RequestNotFound();
}

Result<RequestRecord> Store::Decide(std::string_view id, bool approve, Time now,
                                    const Identity& actor) {
  base::MutexLock l(mu_);
  // An index is kept, not a pointer, because the change is made on a copy of the state in which
  // the same position holds the same request.
  size_t i = FindRequest(current(), id);
  if (i == std::string::npos) return RequestNotFound();
  const RequestRecord& cur = current().requests[i];
  // The checks run before copyState, so a refused decision neither copies nor writes anything.
  // Permission comes before status: a caller without rights does not learn whether the request is
  // still pending.
  if (!IsStaffWriterOf(actor, cur)) return Refused("decision not permitted");
  if (cur.status != kStatusPendingApproval) return Conflict("request is not pending approval");
  auto next = copyState();
  RequestRecord& r = next->requests[i];
  // Approval only queues the request; the issuance starts when ClaimQueued picks it up. A denied
  // request matches none of the statuses that the other operations wait for.
  r.status = std::string(approve ? kStatusQueued : kStatusDenied);
  r.decided_at = now;
  r.decided_by = actor.id;
  AuditEvent e = RequestEvent("vendor.request.decided", r, actor.id, now);
  e.data["approved"] = approve;
  next->audit_events.push_back(std::move(e));
  // Copied before persist, because r refers into the state that is moved away on the next line.
  RequestRecord out = r;
  TW_CHECK(persist(std::move(next), kRequests | kAuditEvents));
  return out;
}

// Turns each running request into a failed one. It must run while no worker holds a claim, for
// instance before the first ClaimQueued: a job still at work would find its later UpdateProgress
// and Complete refused with "request is not running".
Status Store::RecoverInterrupted(Time now) {
  base::MutexLock l(mu_);
  const auto& reqs = current().requests;
  // With nothing running there is no change to save, so the state is neither copied nor written.
  if (std::none_of(reqs.begin(), reqs.end(),
                   [](const RequestRecord& r) { return r.status == kStatusRunning; }))
    return {};
  auto next = copyState();
  for (auto& r : next->requests) {
    if (r.status != kStatusRunning) continue;
    // Failed, not queued again: the CA may already have acted on the request, and a second claim
    // could ask it for another certificate. Progress and the CSR stay as they were, whereas
    // Complete clears the CSR.
    r.status = std::string(kStatusFailed);
    r.stage = "interrupted";
    r.status_message =
        "Issuance was interrupted; an administrator must verify CA state before retrying";
    r.error = "worker interrupted";
    next->audit_events.push_back(RequestEvent("vendor.request.interrupted", r, "", now));
  }
  return persist(std::move(next), kRequests | kAuditEvents);
}

// Finding the request and marking it running happen under one lock, so two workers cannot claim
// the same one.
Result<std::optional<RequestRecord>> Store::ClaimQueued(Time now) {
  base::MutexLock l(mu_);
  const auto& reqs = current().requests;
  auto it = std::find_if(reqs.begin(), reqs.end(),
                         [](const RequestRecord& r) { return r.status == kStatusQueued; });
  // An empty optional inside a successful result means there is no work, which keeps it apart from
  // an error.
  if (it == reqs.end()) return std::optional<RequestRecord>();
  // The iterator belongs to the current state, so it is turned into an index that also fits the
  // copy.
  const size_t i = static_cast<size_t>(it - reqs.begin());
  auto next = copyState();
  RequestRecord& r = next->requests[i];
  r.status = std::string(kStatusRunning);
  r.stage = "starting";
  r.progress = 1;
  r.status_message = "Starting certificate issuance";
  r.job_id = newStoreID("job", now);
  next->audit_events.push_back(RequestEvent("vendor.request.running", r, "", now));
  RequestRecord out = r;
  TW_CHECK(persist(std::move(next), kRequests | kAuditEvents));
  return std::optional<RequestRecord>(std::move(out));
}

Status Store::UpdateProgress(std::string_view id, std::string_view stage, std::string_view message,
                             int64_t percent) {
  base::MutexLock l(mu_);
  size_t i = FindRequest(current(), id);
  if (i == std::string::npos) return RequestNotFound();
  // Stops a late report from changing a request that has already finished.
  if (current().requests[i].status != kStatusRunning) return Conflict("request is not running");
  auto next = copyState();
  RequestRecord& r = next->requests[i];
  r.stage = std::string(stage);
  r.status_message = std::string(message);
  r.progress = percent;
  // Only the requests are marked as changed, since progress adds no audit event.
  return persist(std::move(next), kRequests);
}

// Ends a claimed request either way. When issuance_error is set, result is not read and the last
// progress is kept, so a job that failed at 40 still shows 40.
Status Store::Complete(std::string_view id, const std::optional<Error>& issuance_error, Time now,
                       const ProviderResult& result) {
  base::MutexLock l(mu_);
  size_t i = FindRequest(current(), id);
  if (i == std::string::npos) return RequestNotFound();
  if (current().requests[i].status != kStatusRunning) return Conflict("request is not running");
  auto next = copyState();
  RequestRecord& r = next->requests[i];
  if (issuance_error) {
    r.status = std::string(kStatusFailed);
    r.stage = "failed";
    r.status_message = "Certificate issuance failed";
    r.error = issuance_error->text();
  } else {
    r.status = std::string(kStatusSucceeded);
    r.stage = "completed";
    r.progress = 100;
    r.status_message = "Certificate issued";
    r.provider_request_id = result.ProviderRequestID;
    r.certificate_path = result.CertificatePath;
    r.expires_at = result.ExpiresAt;
    // Starts the hand-off that AdvanceHandoff and MarkRetrieved carry on; a failed request gets no
    // hand-off status.
    r.handoff_status = std::string(kHandoffIssued);
    r.handoff_updated_at = now;
  }
  // Cleared on success and on failure alike, as no further issuance follows from this record.
  r.csr_pem.clear();
  // The status was set just above, so the type ends in the outcome, as in "vendor.request.failed".
  next->audit_events.push_back(RequestEvent("vendor.request." + r.status, r, "", now));
  return persist(std::move(next), kRequests | kAuditEvents);
}

Result<RequestRecord> Store::AdvanceHandoff(std::string_view id, std::string_view step, Time now,
                                            const Identity& actor) {
  base::MutexLock l(mu_);
  size_t i = FindRequest(current(), id);
  if (i == std::string::npos) return RequestNotFound();
  const RequestRecord& cur = current().requests[i];
  if (cur.status != kStatusSucceeded) return Conflict("certificate has not been issued");
  if (actor.organisation_id != cur.organisation_id) return Refused("handoff change not permitted");
  // An empty status on a succeeded request counts as issued. The view may point into the current
  // record, so it is used only before the new state is persisted.
  const std::string_view from =
      cur.handoff_status.empty() ? kHandoffIssued : std::string_view(cur.handoff_status);
  bool allowed = false;
  if (actor.role == kRoleVendor) {
    // A vendor may only report its own certificate as installed. It need not have been notified or
    // have downloaded it first, but it cannot report the same installation twice.
    allowed =
        step == kHandoffInstalled && actor.id == cur.identity_id &&
        (from == kHandoffIssued || from == kHandoffVendorNotified || from == kHandoffRetrieved);
  } else if (IsWriterRole(actor.role)) {
    // Staff take three single steps and cannot skip one; the vendor's installation lies between
    // the first and the second. The retrieved step is absent here because only MarkRetrieved sets
    // it.
    allowed = (from == kHandoffIssued && step == kHandoffVendorNotified) ||
              (from == kHandoffInstalled && step == kHandoffVerified) ||
              (from == kHandoffVerified && step == kHandoffComplete);
  }
  // Roles that match neither branch, such as read-only staff, also end here with a conflict.
  if (!allowed) return Conflict("invalid handoff transition");
  auto next = copyState();
  RequestRecord& r = next->requests[i];
  r.handoff_status = std::string(step);
  r.handoff_updated_at = now;
  // Each step has a time of its own, so earlier ones survive when handoff_updated_at moves on.
  if (step == kHandoffVendorNotified) r.vendor_notified_at = now;
  if (step == kHandoffInstalled) r.installed_at = now;
  if (step == kHandoffVerified) r.verified_at = now;
  if (step == kHandoffComplete) r.completed_at = now;
  next->audit_events.push_back(
      RequestEvent("vendor.handoff." + std::string(step), r, actor.id, now));
  RequestRecord out = r;
  TW_CHECK(persist(std::move(next), kRequests | kAuditEvents));
  return out;
}

Result<RequestRecord> Store::MarkRetrieved(std::string_view id, Time now, const Identity& actor) {
  base::MutexLock l(mu_);
  size_t i = FindRequest(current(), id);
  if (i == std::string::npos) return RequestNotFound();
  const RequestRecord& cur = current().requests[i];
  // Ownership goes by identity id alone; the organisation is not compared.
  if (actor.role != kRoleVendor || actor.id != cur.identity_id)
    return Refused("retrieval not permitted");
  if (cur.status != kStatusSucceeded) return Conflict("certificate has not been issued");
  const std::string& h = cur.handoff_status;
  // A repeated download succeeds without a write. Setting the status again would pull a hand-off
  // that is already installed or verified back to retrieved.
  if (h == kHandoffRetrieved || h == kHandoffInstalled || h == kHandoffVerified ||
      h == kHandoffComplete)
    return cur;
  auto next = copyState();
  RequestRecord& r = next->requests[i];
  r.handoff_status = std::string(kHandoffRetrieved);
  r.handoff_updated_at = now;
  r.retrieved_at = now;
  next->audit_events.push_back(RequestEvent("vendor.handoff.retrieved", r, actor.id, now));
  RequestRecord out = r;
  TW_CHECK(persist(std::move(next), kRequests | kAuditEvents));
  return out;
}

Result<RequestRecord> Store::RecordReminder(std::string_view id, Time now, const Identity& actor) {
  base::MutexLock l(mu_);
  size_t i = FindRequest(current(), id);
  if (i == std::string::npos) return RequestNotFound();
  // The only condition besides existence: a reminder can be recorded in any request status.
  if (!IsStaffWriterOf(actor, current().requests[i])) return Refused("reminder not permitted");
  auto next = copyState();
  RequestRecord& r = next->requests[i];
  r.reminder_count++;
  r.last_reminder_at = now;
  AuditEvent e = RequestEvent("vendor.handoff.reminder", r, actor.id, now);
  // Taken after the increment, so the first reminder is recorded as 1.
  e.data["count"] = r.reminder_count;
  next->audit_events.push_back(std::move(e));
  RequestRecord out = r;
  TW_CHECK(persist(std::move(next), kRequests | kAuditEvents));
  return out;
}

}  // namespace tarnwick::identity
