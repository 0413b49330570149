// The issuance engine as the control service's Issuer and CertificateRevoker.
#pragma once

#include "src/control/service.h"
#include "src/engine/engine.h"

namespace tarnwick::control {

// Adapts one engine, moved in and held by value, to both interfaces, so a single object can serve
// for issuing and revoking. Issuance passes its arguments on as they are, while revocation unpacks
// the request into separate arguments, whose order must match the engine's. Results and errors
// return unchanged.
class EngineIssuer final : public Issuer, public CertificateRevoker {
 public:
  explicit EngineIssuer(engine::Engine engine) : engine_(std::move(engine)) {}

  base::Result<model::IssueResult> IssueWithProgress(const base::Context& ctx,
                                                     const model::IssueRequest& req,
                                                     const model::ProgressFunc& progress) override {
    return engine_.IssueWithProgress(ctx, req, progress);
  }
  base::Status RevokeCertificate(const base::Context& ctx, const std::string& provider,
                                 const ca::RevocationRequest& req) override {
    return engine_.RevokeCertificate(ctx, provider, req.ProviderRequestID, req.CertificatePEM,
                                     req.Reason, req.Message);
  }

  // The reference points into this object and must not outlive it.
  const engine::Engine& engine() const { return engine_; }

 private:
  engine::Engine engine_;
};

}  // namespace tarnwick::control
