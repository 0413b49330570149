// The connector health monitor: a wrapper around every connector of the server that forwards each
// operation unchanged and records its outcome in the provider health file.
//
// Recorded: every certificate request (accepted or failed), the failures of status queries,
// downloads and revocations, and every probe. Successful status queries and downloads write
// nothing, so a long wait for issuance leaves the file alone.
//
// The file is one JSON object from connector name to HealthState, two-space indented, keys in byte
// order, with a closing newline; it is replaced whole through path + ".tmp" (mode 0640) and a
// rename, its directory created with mode 0750 when missing. One process-wide lock serialises every
// read and every read-change-write of it, across all paths and all wrappers; the lock is never held
// while a connector is being called.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/ca/provider.h"

namespace tarnwick::ca {

// The server's provider health file.
inline constexpr const char* kProviderHealthPath = "/var/lib/tarnwick/provider-health.json";

// One connector's entry in the health file.
struct HealthState {
  std::string Provider;
  // "healthy" or "failed" after a request; after a probe the probe's status.
  std::string Status;
  std::string Message{};
  std::string CredentialStatus{};
  std::optional<base::Time> CredentialExpiresAt{};
  std::optional<base::Time> LastTestAt{};
  std::optional<base::Time> LastSuccessfulRequestAt{};
  std::optional<base::Time> LastFailureAt{};
};
TW_JSON(HealthState, base::json::M("provider", &HealthState::Provider),
        base::json::M("status", &HealthState::Status),
        base::json::M("message", &HealthState::Message, base::json::kOmitEmpty),
        base::json::M("credential_status", &HealthState::CredentialStatus, base::json::kOmitEmpty),
        base::json::M("credential_expires_at", &HealthState::CredentialExpiresAt,
                      base::json::kOmitEmpty),
        base::json::M("last_test_at", &HealthState::LastTestAt, base::json::kOmitEmpty),
        base::json::M("last_successful_request_at", &HealthState::LastSuccessfulRequestAt,
                      base::json::kOmitEmpty),
        base::json::M("last_failure_at", &HealthState::LastFailureAt, base::json::kOmitEmpty))

using HealthMap = std::map<std::string, HealthState>;

inline constexpr const char* kMessageRequestAccepted =
    "Last certificate request was accepted by the provider";
inline constexpr const char* kMessageNoProbe =
    "Connector is configured; this adapter does not expose a non-mutating health probe";

// Wraps `inner` so that its outcomes are recorded in the health file at `path`. `clock` gives
// "now" for the recordings (the system clock when null). The wrapper implements Provider,
// HealthProber, Revoker and RevocationSupport.
std::shared_ptr<Provider> Monitor(std::shared_ptr<Provider> inner, std::string path,
                                  std::shared_ptr<const base::Clock> clock = nullptr);

// Reads the health file: a missing or empty file, or one holding only null, is an empty map.
base::Result<HealthMap> LoadHealth(const std::string& path);
// Replaces the entry under state.Provider. An empty path does nothing.
base::Status SaveHealth(const std::string& path, const HealthState& state);
// Records one probe of `provider`: its result and, when `probe_error` is an error, the failure.
// Read and write failures are returned.
base::Status RecordProbe(const std::string& path, const std::string& provider,
                         const ProbeResult& result, const base::Status& probe_error,
                         const base::Clock* clock = nullptr);

// The health monitor's wrapper type (what Monitor returns).
class monitoredProvider final : public Provider,
                                public HealthProber,
                                public Revoker,
                                public RevocationSupport,
                                public Resumer {
 public:
  monitoredProvider(std::shared_ptr<Provider> inner, std::string path,
                    std::shared_ptr<const base::Clock> clock);

  base::Result<std::string> Download(const base::Context& ctx,
                                     const std::string& provider_request_id) override;
  std::string Name() const override;
  base::Result<std::string> Request(const base::Context& ctx, const ca::Request& req) override;
  base::Result<std::string> Status(const base::Context& ctx,
                                   const std::string& provider_request_id) override;
  base::Status Revoke(const base::Context& ctx, const RevocationRequest& req) override;
  // The wrapped connector's Resume, recorded as a request; NotResumable() for a connector that
  // cannot take orders up (it never hands any out through KeepOrder).
  base::Result<std::string> Resume(const base::Context& ctx, const std::string& order,
                                   const ca::Request& req) override;
  ProbeOutcome Probe(const base::Context& ctx) override;
  bool SupportsRevocation() const override;

  // The wrapped connector.
  const std::shared_ptr<Provider>& inner() const { return inner_; }
  const std::string& path() const { return path_; }

 private:
  void recordRequest(const base::Status& err);
  void recordFailure(const base::Status& err);

  std::shared_ptr<Provider> inner_;
  std::string path_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace tarnwick::ca
