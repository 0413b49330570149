// Vendor onboarding and its lifecycle on the identity store: creating a vendor with its identity,
// assignment, policy and one-time activation token; the vendor list; enabling and disabling;
// access reset (and key rotation); the activation-token look-up and the activation itself. Also
// the vendor source-address rule, and the file of approved vendor source networks that every
// change of vendors or assignments is followed by.
//
// A refused operation returns a Refusal (refusal.h): the error code its caller answers with and
// the message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/expected.h"
#include "src/base/json.h"
#include "src/base/netaddr.h"
#include "src/base/time.h"
#include "src/handoff/refusal.h"
#include "src/identity/state.h"
#include "src/identity/store.h"

namespace tarnwick::handoff {

// Whether `who` (a vendor identity) may act from `ip`: an enabled, unexpired assignment of that
// vendor in that organisation lists a network holding it.
bool SourceAllowed(const identity::State& state, base::Time now, const base::IPAddress& ip,
                   const identity::Identity& who);

// The approved networks of the enabled, unexpired assignments of enabled vendors (of one
// organisation when given), unparsable entries left out, in byte order without repeats.
std::vector<std::string> ActiveCIDRs(base::Time now, const identity::State& state,
                                     const std::optional<std::string>& organisation_id);

// Rewrites the approved networks file at `path` (mode 0600, one network a line) from the store's
// current state, unless it holds them already. Rewrites run one at a time, each reading the state
// under that order. A failed rewrite is remembered until one succeeds.
base::Status SyncNetworksFile(const std::string& path, const identity::Store& store,
                              base::Time now);
// Whether the last rewrite of the file at `path` failed.
bool NetworksFilePending(const std::string& path);

// How long an activation token is valid.
inline constexpr std::chrono::hours kActivationLifetime{72};

// A vendor creation as submitted.
struct CreateInput {
  std::string name{};
  std::string email{};
  std::vector<std::string> allowed_cidrs{};
  std::vector<std::string> allowed_domains{};
  std::vector<std::string> allowed_certificate_ids{};
  base::Time expires_at{};
  bool replacement_only = false;
  bool preserve_names_on_replace = false;
  bool require_approval = false;
  int64_t renewal_before_days = 0;
  int64_t maximum_requests = 0;
  int64_t rate_window_seconds = 0;
  bool allow_generated_private_key = false;  // accepted; generated keys are always allowed
  std::string provider{};
};
TW_JSON(CreateInput, TW_M(name), TW_M(email), TW_M(allowed_cidrs), TW_M(allowed_domains),
        TW_M(allowed_certificate_ids), TW_M(expires_at), TW_M(replacement_only),
        TW_M(preserve_names_on_replace), TW_M(require_approval), TW_M(renewal_before_days),
        TW_M(maximum_requests), TW_M(rate_window_seconds), TW_M(allow_generated_private_key),
        TW_M(provider));

// One vendor assignment of the list.
struct VendorView {
  std::string id{};
  std::string name{};
  std::string email{};
  bool enabled = false;
  std::string assignment_id{};
  std::vector<std::string> allowed_cidrs{};
  base::Time expires_at{};
  std::vector<std::string> allowed_domains{};
  std::vector<std::string> allowed_names{};
  int64_t renewal_before_days = 0;
  bool require_approval = false;
  int64_t maximum_requests = 0;
  int64_t rate_window_seconds = 0;
  std::string provider{};
};
TW_JSON(VendorView, TW_M(id), TW_M(name), TW_M(email), TW_M(enabled), TW_M(assignment_id),
        TW_MN(allowed_cidrs), TW_M(expires_at), TW_MN(allowed_domains), TW_MN(allowed_names),
        TW_M(renewal_before_days), TW_M(require_approval), TW_M(maximum_requests),
        TW_M(rate_window_seconds), TW_MO(provider));

struct VendorList {
  std::vector<VendorView> vendors{};
  std::vector<std::string> acl_cidrs{};
};
TW_JSON(VendorList, TW_M(vendors), TW_M(acl_cidrs));

// The vendors of `organisation_id` with their assignments and policies, and the organisation's
// active networks.
VendorList ListVendors(const identity::State& state, const std::string& organisation_id,
                       base::Time now);

struct CreatedVendor {
  std::string vendor_id{};
  std::string assignment_id{};
  std::string activation_token{};
  std::string email{};
  base::Time expires_at{};
  std::string warning{};
};
TW_JSON(CreatedVendor, TW_M(vendor_id), TW_M(assignment_id), TW_M(activation_token), TW_M(email),
        TW_M(expires_at), TW_M(warning));

// Checks and normalises a creation (defaults filled in), then stores the vendor, its identity,
// assignment, policy and an audit event for `who`'s organisation. Refusals: "vendor_invalid",
// "organisation_profile_required", "domain_not_approved", "email_exists", "storage_error".
Outcome<CreatedVendor> CreateVendor(identity::Store& store, const identity::Identity& who,
                                    CreateInput in, base::Time now);

// Enables or disables the vendor's assignments, record and identities in `who`'s organisation;
// disabling revokes the identities' sessions. Refusals: "not_found", "storage_error".
Outcome<void> SetVendorEnabled(identity::Store& store, const identity::Identity& who,
                               const std::string& vendor_id, bool enabled, base::Time now);

struct AccessReset {
  std::string activation_token{};
  std::string email{};
  base::Time expires_at{};
  std::string warning{};
};
TW_JSON(AccessReset, TW_M(activation_token), TW_M(email), TW_M(expires_at), TW_M(warning));

// Gives every active identity of the vendor in `who`'s organisation one new activation token and
// takes its password, API key and sessions. Refusals: "vendor_not_found", "storage_error".
Outcome<AccessReset> ResetVendorAccess(identity::Store& store, const identity::Identity& who,
                                       const std::string& vendor_id, base::Time now);

struct ActivationIdentity {
  std::string email{};
  base::Time expires_at{};
};
TW_JSON(ActivationIdentity, TW_M(email), TW_M(expires_at));

// The identity that activation token `token` opens, for a caller at `ip`. Refusals:
// "activation_invalid", "source_ip_denied".
Outcome<ActivationIdentity> LookUpActivation(const identity::State& state, base::Time now,
                                             std::string_view token, const base::IPAddress& ip);

// Sets the password of the identity that `token` opens for `email` (already normalised), for a
// caller at `ip`, and spends the token. The password is checked by the caller. Refusals:
// "activation_invalid", "source_ip_denied", "storage_error".
Outcome<void> ActivateVendor(identity::Store& store, base::Time now, const std::string& email,
                             std::string_view token, std::string_view password,
                             const base::IPAddress& ip);

}  // namespace tarnwick::handoff
