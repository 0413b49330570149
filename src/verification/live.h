// The live check of a deployed certificate: after a deployment, does the endpoint now serve the
// certificate file that the artifact store wrote? It opens TLS connections (TLS 1.2 or later,
// chain verified against the system's trusted roots and the server name) and compares the
// SHA-256 fingerprint of the leaf the endpoint presents with that of the file's first
// certificate, trying a few times with a pause in between.
//
// Where it connects: the deployment target's own host, asked of `Targets` with the request's
// `Target`, since one site can be deployed to several targets and each must serve its own
// record's certificate; without an answer (no target, or none known), the host named by the
// server name below. The server name sent and verified is, for an ordinary certificate, its
// common name. A wildcard common name ("*.example.com") names no single host, so for it the
// server name is a name that the certificate covers: its first subject alternative name that is
// not a wildcard, else the target's host when it is a DNS name under the wildcard, else "www."
// followed by the wildcard's domain.
// The deployment target store answers `Targets` once it exists; until then a certificate is
// checked at its server name.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/control/service.h"

namespace tarnwick::verification {

// Where a deployment target can be reached.
class TargetHosts {
 public:
  virtual ~TargetHosts() = default;
  // The host (DNS name or IP address) of the deployment target with this id (ids are unique
  // across organisations); an error or an empty text when it is not known.
  virtual base::Result<std::string> TargetHost(const base::Context& ctx,
                                               const std::string& target_id) = 0;
};

inline constexpr int kDefaultPort = 443;
inline constexpr int kDefaultAttempts = 5;
inline constexpr std::chrono::seconds kDefaultDelay{2};
inline constexpr std::chrono::seconds kDefaultTimeout{8};

// Settings only: any number of checks may run at once. All zero means the defaults.
struct Live final : public control::DeploymentVerifier {
  // TCP port of the live endpoint; 0 means 443.
  int Port = 0;
  // Number of connection attempts; zero or negative means 5.
  int Attempts = 0;
  // Pause between attempts; zero or negative means 2 seconds.
  std::chrono::nanoseconds Delay{0};
  // Limit of one attempt, connection and TLS handshake together; zero or negative means 8 s.
  std::chrono::nanoseconds Timeout{0};
  // Hosts of deployment targets, where the check connects; may be null.
  std::shared_ptr<TargetHosts> Targets;

  // No error when the live endpoint serves the deployed certificate. The caller's context does
  // not cut an attempt short, but ends a pause between attempts at once.
  base::Status Verify(const base::Context& ctx, const control::DeploymentRequest& req) override;
};

// Where one check connects and what it sends.
struct Endpoint {
  std::string host;         // dialled
  std::string server_name;  // sent and verified
  std::string address;      // host and port joined ("[::1]:443" for an IPv6 host)
};
// The endpoint of a request, as described above.
Endpoint liveEndpoint(const base::Context& ctx, const control::DeploymentRequest& req, int port,
                      TargetHosts* targets);

// The SHA-256 fingerprint (64 lower-case hex digits) of the DER encoding of the first
// certificate in a PEM file; "certificate artifact is not a PEM certificate" when the first
// block is missing or of another type.
base::Result<std::string> certificateFingerprint(const std::string& path);

}  // namespace tarnwick::verification
