// The identity state: every organisation, vendor, user, browser session, vendor assignment and
// policy, vendor certificate request, the audit and sign-in logs and the submission-limit entries,
// all kept in one JSON file that only the identity store (store.h) reads and writes.
//
// Each record's member table lists its keys in file order. TW_M members are always written,
// TW_MO members are left out when empty, TW_MN lists are always written and appear as null when
// empty. Optional times are std::optional<base::Time>: absent means "never set" and is left out.
// Every member has a default initializer, so designated initializers may name only some.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.h"
#include "src/base/time.h"

namespace tarnwick::identity {

// Roles of an Identity, compared exactly. The first three are staff.
inline constexpr std::string_view kRoleOrganisationAdmin = "organisation_admin";
inline constexpr std::string_view kRoleOperator = "operator";
inline constexpr std::string_view kRoleReadOnly = "read_only";
inline constexpr std::string_view kRoleVendor = "vendor";

// Status of a vendor request.
using RequestStatus = std::string;
inline constexpr std::string_view kStatusPendingApproval = "pending_approval";
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusDenied = "denied";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";

// Hand-off step of a succeeded vendor request; the empty value counts as "issued".
using HandoffStatus = std::string;
inline constexpr std::string_view kHandoffIssued = "issued";
inline constexpr std::string_view kHandoffVendorNotified = "vendor_notified";
inline constexpr std::string_view kHandoffRetrieved = "retrieved";
inline constexpr std::string_view kHandoffInstalled = "installed";
inline constexpr std::string_view kHandoffVerified = "verified";
inline constexpr std::string_view kHandoffComplete = "complete";

// Approval mode of a policy.
using ApprovalMode = std::string;
inline constexpr std::string_view kApprovalRequired = "required";
inline constexpr std::string_view kApprovalAutomatic = "automatic";

// Bounds of the two logs; the file write trims to the newest entries.
inline constexpr size_t kMaxAuditEvents = 5000;
inline constexpr size_t kMaxAccessEvents = 2000;
// Stored texts of access and audit events are cut to these many bytes (at a UTF-8 boundary):
// many come from callers who are not signed in (the e-mail of a failed sign-in), and the logs
// must not grow with what an anonymous caller sends. No e-mail address exceeds 254 bytes.
inline constexpr size_t kMaxEventEmailBytes = 254;
inline constexpr size_t kMaxEventTextBytes = 1024;

// True for "organisation_admin", "operator" and "read_only".
bool IsStaffRole(std::string_view role);
// True for "organisation_admin" and "operator".
bool IsWriterRole(std::string_view role);

struct Organisation {
  std::string id{};
  std::string name{};
  std::string organisational_unit{};
  std::string locality{};
  std::string province{};
  std::string country{};
  std::vector<std::string> master_domains{};
  bool operator==(const Organisation&) const = default;
};
TW_JSON(Organisation, TW_M(id), TW_M(name), TW_MO(organisational_unit), TW_MO(locality),
        TW_MO(province), TW_MO(country), TW_MO(master_domains));

struct Vendor {
  std::string id{};
  std::string name{};
  bool enabled = false;
  bool operator==(const Vendor&) const = default;
};
TW_JSON(Vendor, TW_M(id), TW_M(name), TW_M(enabled));

// One user, staff or vendor; also the caller record handed to every handler.
struct Identity {
  std::string id{};
  std::string vendor_id{};
  std::string organisation_id{};
  std::string email{};
  std::string role{};
  std::string key_id{};
  std::string key_sha256{};
  bool enabled = false;
  std::string password_salt{};
  std::string password_hash{};
  std::string display_name{};
  base::Time created_at{};
  std::optional<base::Time> last_login_at{};
  std::string activation_token_sha256{};
  std::optional<base::Time> activation_expires_at{};
  bool must_set_password = false;
  std::string totp_secret{};
  bool totp_enabled = false;
  int64_t failed_login_count = 0;
  std::optional<base::Time> locked_until{};
  bool operator==(const Identity&) const = default;
};
TW_JSON(Identity, TW_M(id), TW_M(vendor_id), TW_M(organisation_id), TW_M(email), TW_M(role),
        TW_M(key_id), TW_M(key_sha256), TW_M(enabled), TW_MO(password_salt), TW_MO(password_hash),
        TW_MO(display_name), TW_M(created_at), TW_MO(last_login_at), TW_MO(activation_token_sha256),
        TW_MO(activation_expires_at), TW_MO(must_set_password), TW_MO(totp_secret),
        TW_MO(totp_enabled), TW_MO(failed_login_count), TW_MO(locked_until));

// One browser session; the token itself is never stored, only its SHA-256.
struct Session {
  std::string token_sha256{};
  std::string identity_id{};
  base::Time created_at{};
  base::Time expires_at{};
  base::Time last_used_at{};
  bool revoked = false;
  bool operator==(const Session&) const = default;
};
TW_JSON(Session, TW_M(token_sha256), TW_M(identity_id), TW_M(created_at), TW_M(expires_at),
        TW_M(last_used_at), TW_M(revoked));

// A vendor admitted to one organisation; the zero expires_at means no end.
struct Assignment {
  std::string id{};
  std::string organisation_id{};
  std::string vendor_id{};
  std::vector<std::string> allowed_cidrs{};
  base::Time expires_at{};
  bool enabled = false;
  bool operator==(const Assignment&) const = default;
};
TW_JSON(Assignment, TW_M(id), TW_M(organisation_id), TW_M(vendor_id), TW_MN(allowed_cidrs),
        TW_M(expires_at), TW_M(enabled));

// The certificate rules of one assignment.
struct Policy {
  std::string id{};
  std::string assignment_id{};
  std::vector<std::string> allowed_domains{};
  std::vector<std::string> allowed_names{};
  std::vector<std::string> allowed_certificate_ids{};
  bool replacement_only = false;
  bool preserve_names_on_replace = false;
  ApprovalMode approval_mode{};
  int64_t renewal_before_days = 0;
  int64_t maximum_requests = 0;
  int64_t rate_window_seconds = 0;
  bool allow_generated_private_key = false;
  std::string provider{};

  // renewal_before_days, or 30 when it is 0.
  int64_t RenewalWindow() const { return renewal_before_days == 0 ? 30 : renewal_before_days; }
  bool operator==(const Policy&) const = default;
};
TW_JSON(Policy, TW_M(id), TW_M(assignment_id), TW_MN(allowed_domains), TW_MO(allowed_names),
        TW_MO(allowed_certificate_ids), TW_M(replacement_only), TW_M(preserve_names_on_replace),
        TW_M(approval_mode), TW_MO(renewal_before_days), TW_MO(maximum_requests),
        TW_MO(rate_window_seconds), TW_M(allow_generated_private_key), TW_MO(provider));

// One vendor certificate request and its issuance and hand-off progress.
struct RequestRecord {
  std::string id{};
  std::string identity_id{};
  std::string organisation_id{};
  std::string vendor_id{};
  std::string certificate_id{};
  std::string common_name{};
  std::vector<std::string> sans{};
  std::string source_ip{};
  RequestStatus status{};
  std::string decision_code{};
  base::Time created_at{};
  std::optional<base::Time> decided_at{};
  std::string decided_by{};
  std::string job_id{};
  std::string provider{};
  int64_t renewal_before_days = 0;
  std::string stage{};
  int64_t progress = 0;
  std::string status_message{};
  std::string provider_request_id{};
  std::optional<base::Time> expires_at{};
  std::string certificate_path{};
  std::string csr_pem{};
  std::string error{};
  HandoffStatus handoff_status{};
  std::optional<base::Time> handoff_updated_at{};
  std::optional<base::Time> vendor_notified_at{};
  std::optional<base::Time> retrieved_at{};
  std::optional<base::Time> installed_at{};
  std::optional<base::Time> verified_at{};
  std::optional<base::Time> completed_at{};
  int64_t reminder_count = 0;
  std::optional<base::Time> last_reminder_at{};
  // Lower-case hexadecimal SHA-256 of the submitted CSR's public key (SubjectPublicKeyInfo DER);
  // kept after the CSR is cleared, so a download can tell this request's certificate from one
  // that a later issuance for the same name wrote over it.
  std::string csr_key_sha256{};
  bool operator==(const RequestRecord&) const = default;
};
TW_JSON(RequestRecord, TW_M(id), TW_M(identity_id), TW_M(organisation_id), TW_M(vendor_id),
        TW_MO(certificate_id), TW_M(common_name), TW_MN(sans), TW_M(source_ip), TW_M(status),
        TW_M(decision_code), TW_M(created_at), TW_MO(decided_at), TW_MO(decided_by), TW_MO(job_id),
        TW_MO(provider), TW_M(renewal_before_days), TW_MO(stage), TW_M(progress),
        TW_MO(status_message), TW_MO(provider_request_id), TW_MO(expires_at),
        TW_MO(certificate_path), TW_MO(csr_pem), TW_MO(error), TW_MO(handoff_status),
        TW_MO(handoff_updated_at), TW_MO(vendor_notified_at), TW_MO(retrieved_at),
        TW_MO(installed_at), TW_MO(verified_at), TW_MO(completed_at), TW_MO(reminder_count),
        TW_MO(last_reminder_at), TW_MO(csr_key_sha256));

// One audit log entry. `data` holds free members (texts, numbers, flags), written in byte order
// of their keys.
struct AuditEvent {
  std::string id{};
  std::string organisation_id{};
  std::string vendor_id{};
  std::string identity_id{};
  std::string actor_email{};
  std::string actor_role{};
  std::string request_id{};
  std::string type{};
  std::string outcome{};
  std::string resource{};
  std::string detail{};
  std::string source_ip{};
  base::Time at{};
  std::map<std::string, boost::json::value> data{};
  bool operator==(const AuditEvent&) const = default;
};
TW_JSON(AuditEvent, TW_M(id), TW_M(organisation_id), TW_MO(vendor_id), TW_MO(identity_id),
        TW_MO(actor_email), TW_MO(actor_role), TW_MO(request_id), TW_M(type), TW_MO(outcome),
        TW_MO(resource), TW_MO(detail), TW_MO(source_ip), TW_M(at), TW_MO(data));

// One counted vendor submission.
struct RateEntry {
  std::string identity_id{};
  base::Time at{};
  bool operator==(const RateEntry&) const = default;
};
TW_JSON(RateEntry, TW_M(identity_id), TW_M(at));

// One sign-in or sign-out.
struct AccessEvent {
  std::string id{};
  std::string email{};
  std::string identity_id{};
  std::string event{};
  std::string outcome{};
  std::string source_ip{};
  std::string detail{};
  base::Time at{};
  bool operator==(const AccessEvent&) const = default;
};
TW_JSON(AccessEvent, TW_M(id), TW_MO(email), TW_MO(identity_id), TW_M(event), TW_M(outcome),
        TW_MO(source_ip), TW_MO(detail), TW_M(at));

// The whole file. Every list keeps insertion order; lookups take the first match.
struct State {
  std::vector<Organisation> organisations{};
  std::vector<Vendor> vendors{};
  std::vector<Identity> identities{};
  std::vector<Session> sessions{};
  std::vector<Assignment> assignments{};
  std::vector<Policy> policies{};
  std::vector<RequestRecord> requests{};
  // The two logs lose their oldest entries as new ones come, so they are deques: dropping the
  // front of a vector of thousands of records would move all the others, at every entry.
  std::deque<AuditEvent> audit_events{};  // oldest first, at most the newest 5000
  std::vector<RateEntry> rate_entries{};
  std::deque<AccessEvent> access_events{};  // oldest first, at most the newest 2000
  bool operator==(const State&) const = default;
};
TW_JSON(State, TW_MN(organisations), TW_MN(vendors), TW_MN(identities), TW_MO(sessions),
        TW_MN(assignments), TW_MN(policies), TW_MN(requests), TW_MN(audit_events),
        TW_MN(rate_entries), TW_MO(access_events));

// What a vendor identity may do now: the first enabled assignment of its vendor in its
// organisation, and the last policy of that assignment (nullptr when there is none). Both point
// into `state`.
struct VendorAccess {
  const Assignment* assignment = nullptr;
  const Policy* policy = nullptr;
};
VendorAccess VendorAccessOf(const State& state, const Identity& who);

// The organisation with that id in `state`, or null.
const Organisation* FindOrganisation(const State& state, std::string_view id);

// The file form of a state: two-space indentation, no final newline.
std::string EncodeState(const State& s);
// Reads a state file's content; undeclared keys are ignored, wrong types are errors.
base::Result<State> DecodeState(std::string_view text);

}  // namespace tarnwick::identity
