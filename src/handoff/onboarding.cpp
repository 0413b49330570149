#include "src/handoff/onboarding.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "src/base/encoding.h"
#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/handoff/policy.h"
#include "src/identity/password.h"

namespace tarnwick::handoff {

using base::IPAddress;
using base::IPNetwork;

namespace {

// Rewrites run one at a time, so that one that read an older state never replaces the file after
// one that read a newer state.
std::mutex& aclMutex() {
  static std::mutex mu;
  return mu;
}
// The files (by path) whose last rewrite failed and is to be tried again; under aclMutex().
std::set<std::string>& aclPending() {
  static std::set<std::string> paths;
  return paths;
}

// Makes the file at `path` hold `content` with mode 0600. A file that already holds it is left as
// it is (its mode put right), so a start or a change that leaves the networks alone writes
// nothing and needs no free space.
base::Status writeVendorACL(const std::string& path, const std::string& content) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) == content.size()) {
    auto held = base::ReadFile(path, content.size());
    if (held && *held == content) {
      if ((st.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0)
        return base::PathError("chmod", path, errno);
      return {};
    }
  }
  TW_CHECK(base::MakeDirs(base::DirName(path), 0700));
  // Written through a temporary file and a rename, without flushing to disk: the file only
  // mirrors the identity state, from which it is made again at every start.
  return base::ReplaceFileAtomic(path, content, 0600, /*sync=*/false, ".vendor-acl-");
}

// A refusal decided inside a store update, returned once the update has returned.
struct PendingRefusal {
  std::optional<Refusal> refusal;
  base::Error set(std::string code, std::string message) {
    refusal = Refusal{std::move(code), message};
    return base::Error(std::move(message));
  }
  // The refusal, or the store's error when the update failed on its own.
  base::Unexpected<Refusal> of(const base::Error& err) const {
    if (refusal) return base::Unexpected(*refusal);
    return Refuse("storage_error", err.text());
  }
};

// A one-time activation token: 32 random bytes, unpadded URL-safe base64 (43 characters).
std::string newVendorSecret() {
  return base::Base64Encode(base::RandomBytes(32), base::Base64Form::kRawURL);
}

// The creation stamp: UTC to the second, then nine "0" characters (24 characters).
std::string creationStamp(base::Time t) {
  auto c = t.UTC();
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}000000000", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// The canonical text of a network: host bits cleared ("192.0.2.7/24" is "192.0.2.0/24").
std::string canonicalNetwork(IPNetwork net) {
  const int bytes = net.base.v4 ? 4 : 16;
  for (int i = 0; i < bytes; ++i) {
    const int keep = std::clamp(net.prefix - i * 8, 0, 8);
    net.base.bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return net.base.String() + "/" + std::to_string(net.prefix);
}

// Checks and normalises a creation body in place; the error text is the refusal's message.
base::Status validateVendorInput(CreateInput& in) {
  in.name = std::string(base::TrimSpace(in.name));
  in.email = base::ToLower(base::TrimSpace(in.email));
  in.provider = std::string(base::TrimSpace(in.provider));
  if (in.name.empty()) return base::Error("vendor name is required");
  if (auto problem = base::StoredNameProblem("vendor name", in.name)) return base::Error(*problem);
  if (in.provider.empty()) return base::Error("a configured CA adapter is required");
  if (auto problem = base::ConnectorNameProblem("provider", in.provider))
    return base::Error(*problem);
  if (!base::PlainAddress(in.email)) return base::Error("a valid plain vendor email is required");
  if (in.allowed_cidrs.empty()) return base::Error("at least one source CIDR is required");
  std::vector<std::string> networks{};
  for (const auto& entry : in.allowed_cidrs) {
    std::string text(base::TrimSpace(entry));
    if (auto ip = IPAddress::Parse(text)) text = ip->String() + (ip->v4 ? "/32" : "/128");
    auto net = IPNetwork::Parse(text);
    if (!net) return base::Error("invalid CIDR " + base::GoQuote(text));
    std::string canonical = canonicalNetwork(*net);
    if (std::find(networks.begin(), networks.end(), canonical) != networks.end())
      return base::Error("duplicate CIDR " + base::GoQuote(canonical));
    networks.push_back(std::move(canonical));
  }
  in.allowed_cidrs = std::move(networks);
  if (in.allowed_domains.empty()) return base::Error("at least one allowed domain is required");
  for (auto& d : in.allowed_domains) {
    std::string n = base::normalizeDNSName(d);
    if (n.empty() || n.find_first_of(" /*") != std::string::npos ||
        n.find('.') == std::string::npos)
      return base::Error("invalid allowed domain " + base::GoQuote(n));
    d = std::move(n);
  }
  if (in.renewal_before_days == 0) in.renewal_before_days = 30;
  if (in.renewal_before_days < 1 || in.renewal_before_days > 3650)
    return base::Error("renewal window must be between 1 and 3650 days");
  if (in.maximum_requests == 0) in.maximum_requests = 3;
  if (in.rate_window_seconds == 0) in.rate_window_seconds = 600;
  if (in.maximum_requests < 1 || in.rate_window_seconds < 1)
    return base::Error("request limit and rate window must be positive");
  return {};
}

// Revokes every session of the identities named.
void revokeSessions(identity::State& state, const std::vector<std::string>& identity_ids) {
  for (auto& session : state.sessions)
    if (contains(identity_ids, session.identity_id)) session.revoked = true;
}

// The identity an activation token opens: a vendor, enabled, with that token unexpired; with
// `email`, also that e-mail (any case). The first match in file order.
template <class State>
auto tokenIdentity(State& s, base::Time now, std::string_view token,
                   const std::optional<std::string>& email) -> decltype(&s.identities[0]) {
  const std::string hash = identity::HashAPIKey(token);
  for (auto& i : s.identities) {
    if (i.role != identity::kRoleVendor || !i.enabled) continue;
    if (i.activation_token_sha256.empty() || i.activation_token_sha256 != hash) continue;
    if (!i.activation_expires_at || !now.Before(*i.activation_expires_at)) continue;
    if (email && !base::EqualFold(i.email, *email)) continue;
    return &i;
  }
  return nullptr;
}

}  // namespace

bool SourceAllowed(const identity::State& state, base::Time now, const IPAddress& ip,
                   const identity::Identity& who) {
  for (const auto& a : state.assignments) {
    if (a.vendor_id != who.vendor_id || a.organisation_id != who.organisation_id || !a.enabled)
      continue;
    if (!a.expires_at.IsZero() && !a.expires_at.After(now)) continue;
    if (base::inCIDRs(ip, a.allowed_cidrs)) return true;
  }
  return false;
}

std::vector<std::string> ActiveCIDRs(base::Time now, const identity::State& state,
                                     const std::optional<std::string>& organisation_id) {
  std::map<std::string, bool, std::less<>> vendor_enabled;
  for (const auto& v : state.vendors) vendor_enabled[v.id] = v.enabled;
  std::vector<std::string> out{};
  for (const auto& a : state.assignments) {
    if (!a.enabled) continue;
    if (organisation_id && a.organisation_id != *organisation_id) continue;
    auto it = vendor_enabled.find(a.vendor_id);
    if (it == vendor_enabled.end() || !it->second) continue;
    if (!a.expires_at.IsZero() && !a.expires_at.After(now)) continue;
    for (const auto& text : a.allowed_cidrs)
      if (IPNetwork::Parse(text)) out.push_back(text);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Status SyncNetworksFile(const std::string& path, const identity::Store& store,
                              base::Time now) {
  std::lock_guard lock(aclMutex());
  auto networks = ActiveCIDRs(now, *store.Snapshot(), std::nullopt);
  std::string content = base::Join(networks, "\n");
  if (!networks.empty()) content.push_back('\n');
  auto st = writeVendorACL(path, content);
  // A failed rewrite is tried again (by the caller's retry, and the next vendor change) until one
  // succeeds; meanwhile the file shows the networks of its last good rewrite.
  if (st)
    aclPending().erase(path);
  else
    aclPending().insert(path);
  return st;
}

bool NetworksFilePending(const std::string& path) {
  std::lock_guard lock(aclMutex());
  return aclPending().contains(path);
}

VendorList ListVendors(const identity::State& state, const std::string& organisation_id,
                       base::Time now) {
  VendorList out;
  for (const auto& v : state.vendors) {
    for (const auto& a : state.assignments) {
      if (a.vendor_id != v.id || a.organisation_id != organisation_id) continue;
      VendorView row{.id = v.id,
                     .name = v.name,
                     .enabled = v.enabled && a.enabled,
                     .assignment_id = a.id,
                     .allowed_cidrs = a.allowed_cidrs,
                     .expires_at = a.expires_at};
      for (const auto& i : state.identities) {
        if (i.vendor_id == v.id && i.organisation_id == organisation_id &&
            i.role == identity::kRoleVendor) {
          row.email = i.email;
          break;
        }
      }
      for (const auto& p : state.policies) {
        if (p.assignment_id != a.id) continue;
        row.allowed_domains = p.allowed_domains;
        row.allowed_names = p.allowed_names;
        row.renewal_before_days = p.RenewalWindow();
        row.require_approval = p.approval_mode == identity::kApprovalRequired;
        row.maximum_requests = p.maximum_requests;
        row.rate_window_seconds = p.rate_window_seconds;
        row.provider = p.provider;
        break;
      }
      out.vendors.push_back(std::move(row));
    }
  }
  out.acl_cidrs = ActiveCIDRs(now, state, organisation_id);
  return out;
}

Outcome<CreatedVendor> CreateVendor(identity::Store& store, const identity::Identity& who,
                                    CreateInput in, base::Time created) {
  if (auto st = validateVendorInput(in); !st) return Refuse("vendor_invalid", st.error().text());

  const std::string token = newVendorSecret();
  const base::Time token_expires = created.Add(kActivationLifetime);
  CreatedVendor answer{.activation_token = token,
                       .email = in.email,
                       .expires_at = token_expires,
                       .warning = "The activation token is shown once and expires in 72 hours"};
  PendingRefusal refusal;
  auto st = store.Update([&](identity::State& state) -> base::Status {
    const identity::Organisation* org = identity::FindOrganisation(state, who.organisation_id);
    if (!org || org->master_domains.empty())
      return refusal.set("organisation_profile_required",
                         "complete the organisation CSR profile and master domains before "
                         "onboarding vendors");
    for (const auto& d : in.allowed_domains)
      if (!base::withinMasterDomain(d, org->master_domains))
        return refusal.set("domain_not_approved",
                           "vendor certificate names must belong to an approved organisation "
                           "master domain");
    for (const auto& i : state.identities)
      if (i.enabled && base::EqualFold(i.email, in.email))
        return refusal.set("email_exists", "email is already assigned");

    // The stamp has a resolution of one second: a second creation within the same second takes
    // the next free second, so the five identifiers stay unique.
    base::Time stamp_time = created;
    auto taken = [&](const std::string& stamp) {
      return std::any_of(state.vendors.begin(), state.vendors.end(),
                         [&](const identity::Vendor& v) { return v.id == "vendor-" + stamp; });
    };
    while (taken(creationStamp(stamp_time))) stamp_time = stamp_time.Add(std::chrono::seconds(1));
    const std::string stamp = creationStamp(stamp_time);

    answer.vendor_id = "vendor-" + stamp;
    answer.assignment_id = "assignment-" + stamp;
    state.vendors.push_back({.id = answer.vendor_id, .name = in.name, .enabled = true});
    identity::Identity identity;
    identity.id = "identity-vendor-" + stamp;
    identity.vendor_id = answer.vendor_id;
    identity.organisation_id = who.organisation_id;
    identity.email = in.email;
    identity.role = std::string(identity::kRoleVendor);
    identity.enabled = true;
    identity.created_at = created;
    identity.activation_token_sha256 = identity::HashAPIKey(token);
    identity.activation_expires_at = token_expires;
    identity.must_set_password = true;
    state.identities.push_back(std::move(identity));
    state.assignments.push_back({.id = answer.assignment_id,
                                 .organisation_id = who.organisation_id,
                                 .vendor_id = answer.vendor_id,
                                 .allowed_cidrs = in.allowed_cidrs,
                                 .expires_at = in.expires_at,
                                 .enabled = true});
    state.policies.push_back(
        {.id = "policy-" + stamp,
         .assignment_id = answer.assignment_id,
         .allowed_domains = in.allowed_domains,
         .allowed_names = in.allowed_domains,
         .allowed_certificate_ids = in.allowed_certificate_ids,
         .replacement_only = in.replacement_only,
         .preserve_names_on_replace = in.preserve_names_on_replace,
         .approval_mode = std::string(in.require_approval ? identity::kApprovalRequired
                                                          : identity::kApprovalAutomatic),
         .renewal_before_days = in.renewal_before_days,
         .maximum_requests = in.maximum_requests,
         .rate_window_seconds = in.rate_window_seconds,
         .allow_generated_private_key = true,
         .provider = in.provider});
    boost::json::array cidrs;
    for (const auto& c : in.allowed_cidrs) cidrs.emplace_back(c);
    state.audit_events.push_back({.id = "audit-vendor-" + stamp,
                                  .organisation_id = who.organisation_id,
                                  .vendor_id = answer.vendor_id,
                                  .identity_id = who.id,
                                  .type = "vendor.created",
                                  .at = created,
                                  .data = {{"allowed_cidrs", boost::json::value(cidrs)},
                                           {"email", boost::json::value(in.email)}}});
    return {};
  });
  if (!st) return refusal.of(st.error());
  return answer;
}

Outcome<void> SetVendorEnabled(identity::Store& store, const identity::Identity& who,
                               const std::string& vendor_id, bool enabled, base::Time now) {
  PendingRefusal refusal;
  auto st = store.Update([&](identity::State& state) -> base::Status {
    bool any = false;
    for (auto& a : state.assignments) {
      if (a.vendor_id != vendor_id || a.organisation_id != who.organisation_id) continue;
      a.enabled = enabled;
      any = true;
    }
    if (!any) return refusal.set("not_found", "vendor not found");
    for (auto& v : state.vendors)
      if (v.id == vendor_id) v.enabled = enabled;
    std::vector<std::string> switched;
    for (auto& i : state.identities) {
      if (i.vendor_id != vendor_id || i.organisation_id != who.organisation_id) continue;
      i.enabled = enabled;
      switched.push_back(i.id);
    }
    // Disabling signs the vendor out for good, as an access reset does: the sessions are
    // revoked, not merely unusable while disabled, so enabling again revives no old cookie.
    if (!enabled) revokeSessions(state, switched);
    state.audit_events.push_back({.id = identity::newStoreID("audit-vendor", now),
                                  .organisation_id = who.organisation_id,
                                  .vendor_id = vendor_id,
                                  .identity_id = who.id,
                                  .type = enabled ? "vendor.enabled" : "vendor.disabled",
                                  .at = now});
    return {};
  });
  if (!st) return refusal.of(st.error());
  return {};
}

Outcome<AccessReset> ResetVendorAccess(identity::Store& store, const identity::Identity& who,
                                       const std::string& vendor_id, base::Time now) {
  // Every active vendor identity of that vendor here gets one new token and loses its password,
  // its API key and its open sessions, so whoever held the old credentials is signed out at once.
  const std::string token = newVendorSecret();
  AccessReset answer{.activation_token = token,
                     .expires_at = now.Add(kActivationLifetime),
                     .warning = "Send this replacement activation token securely to the vendor"};
  PendingRefusal refusal;
  auto st = store.Update([&](identity::State& state) -> base::Status {
    std::vector<std::string> changed;
    for (auto& i : state.identities) {
      if (i.vendor_id != vendor_id || i.organisation_id != who.organisation_id ||
          i.role != identity::kRoleVendor || !i.enabled)
        continue;
      i.password_salt.clear();
      i.password_hash.clear();
      i.key_id.clear();
      i.key_sha256.clear();
      i.activation_token_sha256 = identity::HashAPIKey(token);
      i.activation_expires_at = answer.expires_at;
      i.must_set_password = true;
      answer.email = i.email;
      changed.push_back(i.id);
    }
    if (changed.empty()) return refusal.set("vendor_not_found", "vendor was not found");
    revokeSessions(state, changed);
    state.audit_events.push_back({.id = identity::newStoreID("audit-access", now),
                                  .organisation_id = who.organisation_id,
                                  .vendor_id = vendor_id,
                                  .identity_id = who.id,
                                  .type = "vendor.access.reset",
                                  .at = now});
    return {};
  });
  if (!st) return refusal.of(st.error());
  return answer;
}

Outcome<ActivationIdentity> LookUpActivation(const identity::State& state, base::Time now,
                                             std::string_view token, const IPAddress& ip) {
  const identity::Identity* who = tokenIdentity(state, now, token, std::nullopt);
  if (!who) return Refuse("activation_invalid", "activation token is invalid or expired");
  if (!SourceAllowed(state, now, ip, *who))
    return Refuse("source_ip_denied",
                  "activation must be completed from an approved source address");
  return ActivationIdentity{who->email, *who->activation_expires_at};
}

Outcome<void> ActivateVendor(identity::Store& store, base::Time now, const std::string& email,
                             std::string_view token, std::string_view password,
                             const IPAddress& ip) {
  PendingRefusal refusal;
  // The token and the address are checked first: the key derivation costs a quarter of a second
  // or more of CPU and is made only for a real token from an approved address. It runs outside
  // the store's lock, so the update checks both again on the state it changes.
  auto check = [&](auto& state) {
    auto* who = tokenIdentity(state, now, token, email);
    if (!who) {
      refusal.set("activation_invalid", "activation token is invalid or expired");
    } else if (!SourceAllowed(state, now, ip, *who)) {
      refusal.set("source_ip_denied",
                  "activation must be completed from an approved source address");
      who = nullptr;
    }
    return who;
  };
  if (!check(*store.Snapshot())) return base::Unexpected(*refusal.refusal);
  const identity::StoredPassword stored = identity::newStoredPassword(password);
  auto st = store.Update([&](identity::State& state) -> base::Status {
    identity::Identity* who = check(state);
    if (!who) return base::Error(refusal.refusal->message);
    who->password_salt = stored.salt;
    who->password_hash = stored.hash;
    who->activation_token_sha256.clear();
    who->activation_expires_at.reset();
    who->must_set_password = false;
    return {};
  });
  if (!st) return refusal.of(st.error());
  return {};
}

}  // namespace tarnwick::handoff
