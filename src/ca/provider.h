// The connector contract: how issuance, the health monitor and the administration endpoints talk
// to any certificate authority.
//
// Every connector implements Provider. HealthProber, Revoker and Resumer are optional abilities
// that a caller asks for at run time (AsHealthProber / AsRevoker / AsResumer, i.e. a
// dynamic_cast), never assumes.
// A connector is one long-lived object shared by every task of the server, so all of its
// operations must be safe to call concurrently. Every operation but Name takes the caller's
// Context and hands it to each outside call it makes, so a deadline or a cancellation ends it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json.h"
#include "src/base/time.h"

namespace tarnwick::ca {

// One certificate request handed to a connector (in memory only).
struct Request {
  // The CSR as PEM text with a "CERTIFICATE REQUEST" block: the generated one, or the caller's
  // text exactly as supplied.
  std::string CSR;
  // The configured external requester, passed unchanged (possibly empty).
  std::string ExternalRequester;
  std::string CommonName;
  // The further DNS names exactly as the issuance request gave them (not lower-cased, trimmed or
  // de-duplicated).
  std::vector<std::string> SANs;
  // Set by a caller that can take an order up again (see Resumer): a connector that offers
  // Resumer calls it once, right before it asks the authority to issue (the ACME finalisation),
  // with the text that Resume takes to find the order; it asks only when this returned no error,
  // and otherwise fails with that error. Empty: nothing is kept. Other connectors never call it.
  std::function<base::Status(const std::string& order)> KeepOrder{};
};

// Revocation reasons that callers may pass; a connector treats any other text as "unspecified".
inline constexpr const char* kReasonUnspecified = "unspecified";
inline constexpr const char* kReasonKeyCompromise = "key_compromise";
inline constexpr const char* kReasonAffiliationChanged = "affiliation_changed";
inline constexpr const char* kReasonSuperseded = "superseded";
inline constexpr const char* kReasonCessationOfOperation = "cessation_of_operation";

// One revocation handed to a connector (in memory only).
struct RevocationRequest {
  // The id that Request returned for this certificate.
  std::string ProviderRequestID;
  // The certificate file's PEM content; empty when the certificate record names no file.
  std::string CertificatePEM;
  // One of the kReason* texts.
  std::string Reason;
  // Free text from the operator, possibly empty.
  std::string Message;
};

// Probe statuses and credential statuses.
inline constexpr const char* kProbeHealthy = "healthy";
inline constexpr const char* kProbeReachable = "reachable";
inline constexpr const char* kProbeConfigured = "configured";
inline constexpr const char* kProbeFailed = "failed";
inline constexpr const char* kCredentialValid = "valid";
inline constexpr const char* kCredentialRejected = "rejected";
inline constexpr const char* kCredentialUnknown = "unknown";
inline constexpr const char* kCredentialConfigured = "configured";
inline constexpr const char* kCredentialLocalAccountKey = "local_account_key";

// The outcome of a non-mutating health probe.
struct ProbeResult {
  std::string status;
  std::string message;
  std::string credential_status{};                    // left out when empty
  std::optional<base::Time> credential_expires_at{};  // left out when absent
};
TW_JSON(ProbeResult, TW_M(status), TW_M(message), TW_MO(credential_status),
        TW_MO(credential_expires_at))

// What Probe gives: the result, and an error exactly when the outcome is "failed" (the result is
// then filled in too: status "failed", message and credential status).
struct ProbeOutcome {
  ProbeResult result;
  base::Status error{};
  bool ok() const { return error.ok(); }
};

// Status words the engine understands (compared without regard to case). Every other text, an
// empty one included, means "not yet".
inline constexpr const char* kStatusIssued = "issued";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusRevoked = "revoked";
inline constexpr const char* kStatusRejected = "rejected";
inline constexpr const char* kStatusCancelled = "cancelled";

// The error of a request that a stop ended before the authority was asked to issue anything.
inline constexpr std::string_view kMessageNotOrdered =
    "stopped before the certificate authority was asked to issue";
inline base::Error NotOrdered() {
  return base::Error(std::string(kMessageNotOrdered), base::ErrorKind::kCancelled);
}
// Whether `e` or one of its causes is NotOrdered().
inline bool IsNotOrdered(const base::Error& e) {
  for (const base::Error* c = &e; c; c = c->cause())
    if (c->message() == kMessageNotOrdered && c->is(base::ErrorKind::kCancelled)) return true;
  return false;
}

// The error of a Resume whose order can give no certificate any more: the caller orders anew.
inline constexpr std::string_view kMessageNotResumable =
    "the order can no longer give a certificate";
inline base::Error NotResumable(std::string why = {}) {
  base::Error e(std::string(kMessageNotResumable), base::ErrorKind::kNotFound);
  if (why.empty()) return e;
  return base::Error::Wrap(std::string(kMessageNotResumable), base::Error(std::move(why)));
}
// Whether `e` or one of its causes is NotResumable().
inline bool IsNotResumable(const base::Error& e) {
  for (const base::Error* c = &e; c; c = c->cause())
    if (c->message() == kMessageNotResumable) return true;
  return false;
}

class Provider {
 public:
  virtual ~Provider() = default;

  // The issued certificate as PEM: the leaf certificate first, then the chain, if any.
  virtual base::Result<std::string> Download(const base::Context& ctx,
                                             const std::string& provider_request_id) = 0;
  // The registry name; the same non-empty text for the connector's whole life.
  virtual std::string Name() const = 0;
  // Submits the CSR and returns the provider request id, opaque to every caller. A connector may
  // complete the whole issuance here; its Status then answers "issued" at once. A connector that
  // knows a stop of its context ended the request before the authority could issue anything
  // returns NotOrdered(): the caller may ask again as if it never had. Any other error of a
  // stopped request leaves open whether the authority issued.
  virtual base::Result<std::string> Request(const base::Context& ctx, const ca::Request& req) = 0;
  // Where the request stands: "issued", one of the end words ("failed", "revoked", "rejected",
  // "cancelled"), or anything else for "not yet".
  virtual base::Result<std::string> Status(const base::Context& ctx,
                                           const std::string& provider_request_id) = 0;
};

// Optional ability: a reachability and credential check that changes nothing at the authority.
class HealthProber {
 public:
  virtual ~HealthProber() = default;
  virtual ProbeOutcome Probe(const base::Context& ctx) = 0;
};

// Optional ability: revocation. No error once the authority accepted.
class Revoker {
 public:
  virtual ~Revoker() = default;
  virtual base::Status Revoke(const base::Context& ctx, const RevocationRequest& req) = 0;
};

// Optional ability: taking an order up again after the request that placed it was cut off once
// the authority may have begun to issue (a stop of the server, a lost answer), so that the
// certificate it issues is fetched rather than a second one ordered.
class Resumer {
 public:
  virtual ~Resumer() = default;
  // Goes on with the order that `order` names (the text Request handed to KeepOrder), for the CSR
  // of `req`, to its end as Request does, and returns the provider request id. NotResumable()
  // when the order can give no certificate any more (it failed or expired, its authority no
  // longer knows it, or it never reached the finalisation): nothing of it was issued, and the
  // caller orders anew. Any other error leaves open whether it will be issued.
  virtual base::Result<std::string> Resume(const base::Context& ctx, const std::string& order,
                                           const ca::Request& req) = 0;
};

// Optional: a wrapper (the health monitor) that always implements Revoker itself says through
// this whether the connector it wraps really offers revocation.
class RevocationSupport {
 public:
  virtual ~RevocationSupport() = default;
  virtual bool SupportsRevocation() const = 0;
};

// Run-time queries for the optional abilities (nullptr when not offered).
inline Revoker* AsRevoker(Provider* p) { return dynamic_cast<Revoker*>(p); }
inline HealthProber* AsHealthProber(Provider* p) { return dynamic_cast<HealthProber*>(p); }
inline Resumer* AsResumer(Provider* p) { return dynamic_cast<Resumer*>(p); }
inline std::shared_ptr<Revoker> AsRevoker(const std::shared_ptr<Provider>& p) {
  return std::dynamic_pointer_cast<Revoker>(p);
}
inline std::shared_ptr<HealthProber> AsHealthProber(const std::shared_ptr<Provider>& p) {
  return std::dynamic_pointer_cast<HealthProber>(p);
}

// Whether revocation is offered: the entry's own SupportsRevocation when it has one, otherwise
// whether it implements Revoker.
inline bool OffersRevocation(const Provider* p) {
  if (!p) return false;
  if (auto* s = dynamic_cast<const RevocationSupport*>(p)) return s->SupportsRevocation();
  return dynamic_cast<const Revoker*>(p) != nullptr;
}

// Name -> connector, as the engine and the server keep them.
using ProviderMap = std::map<std::string, std::shared_ptr<Provider>>;

}  // namespace tarnwick::ca
