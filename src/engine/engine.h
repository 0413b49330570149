// The issuance engine: carries one IssueRequest to certificate files on disk and an IssueResult.
// It checks the request, picks the connector, makes the key and CSR (or takes the caller's CSR),
// submits the request, polls until the authority has issued, downloads the chain, stores it and
// reports progress on the way. It also hands revocations to the connector that issued.
//
// Engine is a value: copies share the connectors (which are safe for concurrent use) and the
// artifact root; each issuance has its own context, poll timer and key, and no lock is taken.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "src/artifacts/store.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/time.h"
#include "src/ca/provider.h"
#include "src/model/issuance.h"

namespace tarnwick::engine {

inline constexpr std::chrono::seconds kDefaultPollInterval{15};
inline constexpr std::chrono::seconds kDefaultMaximumWait{900};
// Longest time the engine spends making one key; a machine that needs longer is stuck, not busy.
inline constexpr std::chrono::minutes kKeyGenerationLimit{10};

// Progress stages of one issuance, in order.
inline constexpr const char* kStageValidating = "validating";
inline constexpr const char* kStageGeneratingKey = "generating_key";
inline constexpr const char* kStageRequesting = "requesting";
inline constexpr const char* kStageWaiting = "waiting";
inline constexpr const char* kStageDownloading = "downloading";
inline constexpr const char* kStageVerifying = "verifying";
inline constexpr const char* kStageCompleted = "completed";

struct Engine {
  // The connectors that may issue, by name; filled once at start and never changed afterwards.
  ca::ProviderMap Providers;
  // Where certificate files go.
  artifacts::Store Artifacts;
  // Handed to every connector request.
  std::string ExternalRequester;
  // Time between status queries; zero or negative means 15 seconds.
  std::chrono::nanoseconds PollInterval{0};
  // Longest time one issuance may wait for its authority, from its first request to the
  // download; zero or negative means 900 seconds. Making the key comes before and has a bound of
  // its own (kKeyGenerationLimit).
  std::chrono::nanoseconds MaximumWait{0};
  // Source of the issue time; null means the system clock.
  std::shared_ptr<const base::Clock> Now;

  // One issuance. `progress` (may be empty) is called on this task, synchronously. On failure
  // only the error comes back. For an inventory record (`req.owner`, the engine's key) the
  // order is kept with the artifact store from right before its authority is asked to issue
  // (through a connector that can take orders up) until the certificate is stored; an issuance
  // of the record that finds such an order takes it up with its key instead of ordering again,
  // and orders anew only when the connector says it can give no certificate any more.
  base::Result<model::IssueResult> IssueWithProgress(
      const base::Context& ctx, const model::IssueRequest& req,
      const model::ProgressFunc& progress = {}) const;

  // Hands a revocation to the named connector, which must offer revocation.
  base::Status RevokeCertificate(const base::Context& ctx, const std::string& provider,
                                 const std::string& provider_request_id,
                                 const std::string& certificate_pem, const std::string& reason,
                                 const std::string& message) const;

  // The intervals with their defaults applied.
  std::chrono::nanoseconds EffectivePollInterval() const;
  std::chrono::nanoseconds EffectiveMaximumWait() const;
};

// Whether `name`, exactly as it stands, is a DNS name the engine accepts: labels of letters,
// digits and inner hyphens, at least two of them, a last label of 2 to 63 letters, optionally
// "*." in front.
bool ValidDNSName(std::string_view name);

}  // namespace tarnwick::engine
