// Revocation of one managed certificate: at its certificate authority first, through the
// revoker that the issuer offers, then in the records (the certificate becomes "revoked", its
// schedules are disabled, the journal gets one entry). It is refused while a job of the
// certificate runs, and no job of it starts until it has ended (see activity.h).

#include "src/base/files.h"
#include "src/control/activity.h"
#include "src/control/service.h"

namespace tarnwick::control {

namespace {
// A certificate file is a leaf and its chain; anything far larger is not one.
constexpr size_t kMaxCertificateFileBytes = 1 << 20;
}  // namespace

base::Result<model::Certificate> Service::RevokeCertificate(const base::Context& ctx,
                                                            const std::string& owner_id,
                                                            const std::string& certificate_id,
                                                            const std::string& reason,
                                                            const std::string& message) const {
  TW_CHECK(Repository->GetCertificate(ctx, owner_id, certificate_id));
  // Held until the revocation is recorded: a job of this certificate neither runs meanwhile nor
  // is running now, so nothing issues or deploys a new certificate behind the revocation.
  CertificateClaim claim(certificate_id, Activity::kRevocation);
  if (!claim.held()) {
    return base::Error(std::string(claim.holder() == Activity::kJob ? kMessageJobRunning
                                                                    : kMessageRevocationUnderWay),
                       base::ErrorKind::kConflict);
  }
  TW_TRY(auto cert, Repository->GetCertificate(ctx, owner_id, certificate_id));
  if (cert.status == model::kCertificateRevoked)
    return base::Error("certificate is already revoked", base::ErrorKind::kConflict);
  auto* revoker = Issuer ? dynamic_cast<CertificateRevoker*>(Issuer.get()) : nullptr;
  if (!revoker)
    return base::Error("certificate authority does not support revocation through Tarnwick",
                       base::ErrorKind::kUnavailable);
  std::string pem;
  if (!cert.certificate_path.empty()) {
    auto read = base::ReadFile(cert.certificate_path, kMaxCertificateFileBytes);
    if (!read) return base::wrap("read certificate for revocation", std::move(read).error());
    pem = std::move(read).value();
  }
  TW_CHECK(revoker->RevokeCertificate(
      ctx, cert.provider,
      ca::RevocationRequest{.ProviderRequestID = cert.provider_request_id,
                            .CertificatePEM = std::move(pem),
                            .Reason = reason,
                            .Message = message}));

  const base::Time t = now();
  // Only the revocation's own fields change, so an edit that another task made since the read
  // above is kept.
  TW_TRY(auto stored, Repository->UpdateCertificate(ctx, owner_id, certificate_id,
                                                    [&](model::Certificate& c) -> base::Status {
                                                      c.status = model::kCertificateRevoked;
                                                      c.revoked_at = t;
                                                      c.revocation_reason = reason;
                                                      c.next_renewal_at = base::Time();
                                                      c.last_error.clear();
                                                      c.updated_at = t;
                                                      return {};
                                                    }));

  if (auto schedules = Repository->ListSchedules(ctx, owner_id)) {
    for (const auto& s : *schedules) {
      if (s.certificate_id != certificate_id || !s.enabled) continue;
      (void)Repository->UpdateSchedule(ctx, owner_id, s.id, [&](model::Schedule& x) {
        x.enabled = false;
        x.updated_at = t;
        return base::Status{};
      });
    }
  }

  model::Event e;
  e.id = newID(model::kEventIDPrefix);
  e.owner_id = owner_id;
  e.type = "certificate.revoked";
  e.certificate_id = certificate_id;
  e.at = t;
  e.data = {{"provider", boost::json::value(cert.provider)},
            {"reason", boost::json::value(reason)},
            {"message", boost::json::value(message)}};
  (void)Repository->AppendEvent(ctx, e);
  return stored;
}

}  // namespace tarnwick::control
