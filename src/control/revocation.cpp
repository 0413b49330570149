// Revocation of one managed certificate: at its certificate authority first, through the
// revoker that the issuer offers, then in the records (the certificate becomes "revoked", its
// schedules are disabled, the journal gets one entry). It is refused while a job of the
// certificate runs, and no job of it starts until it has ended (see activity.h).

#include <optional>

#include "src/artifacts/store.h"
#include "src/base/files.h"
#include "src/control/activity.h"
#include "src/control/service.h"

namespace tarnwick::control {

namespace {

// Whether the file's certificate is the one the record names: by its serial, or for a record
// written before serials were kept, by its expiry.
bool IsRecordsCertificate(const model::Certificate& cert,
                          const artifacts::StoredCertificate& held) {
  if (!cert.certificate_serial.empty()) return held.serial == cert.certificate_serial;
  if (!cert.expires_at.IsZero()) return held.leaf.NotAfter == cert.expires_at;
  return true;  // the record never learnt anything of its certificate to compare
}

// The content of the record's certificate file (empty without a file), refused when the file
// holds another certificate than the record's own.
base::Result<std::string> ownCertificate(const model::Certificate& cert) {
  if (cert.certificate_path.empty()) return std::string();
  auto held = artifacts::ReadCertificate(cert.certificate_path);
  if (!held) return base::wrap("read certificate for revocation", std::move(held).error());
  if (!IsRecordsCertificate(cert, *held)) {
    const std::string wanted = !cert.certificate_serial.empty()
                                   ? "serial " + cert.certificate_serial
                                   : "expiring " + cert.expires_at.RFC3339();
    const std::string found = !cert.certificate_serial.empty()
                                  ? "serial " + held->serial
                                  : "expiring " + held->leaf.NotAfter.RFC3339();
    return base::Invalid("the certificate file " + cert.certificate_path +
                         " no longer holds this record's certificate (" + wanted + ") but " +
                         found + ", which another issuance wrote; nothing was revoked");
  }
  return std::move(held->pem);
}

// The certificate last deployed to the record's target when it is not the record's current one
// (the artifact store keeps a copy beside the current one); refused, naming it, when it cannot
// be read.
base::Result<std::optional<std::string>> deployedCertificate(const model::Certificate& cert) {
  const std::string& serial = cert.deployed_certificate_serial;
  if (serial.empty() || serial == cert.certificate_serial) return std::optional<std::string>();
  const std::string path = artifacts::DeployedCopyPath(cert.certificate_path, serial);
  auto held = artifacts::ReadCertificate(path);
  std::string problem;
  if (!held)
    problem = held.error().text();
  else if (held->serial != serial)
    problem = "the file holds serial " + held->serial;
  if (!problem.empty())
    return base::Invalid("the certificate last deployed to target " + cert.target + " (serial " +
                         serial + ") cannot be read from " + path + ": " + problem +
                         "; revoking only the record's current certificate would leave it valid "
                         "where it is served; nothing was revoked");
  return std::optional<std::string>(std::move(held->pem));
}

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
  CertificateRevoker* revoker = Revoker.get();
  if (!revoker)
    return base::Error("certificate authority does not support revocation through Tarnwick",
                       base::ErrorKind::kUnavailable);
  // What is revoked is the record's own certificate and, when the record's target still serves
  // an earlier one (a deployment of the current one failed), that one too: "revoked" never
  // stands beside a valid certificate of this record on disk or on its target.
  TW_TRY(std::string pem, ownCertificate(cert));
  TW_TRY(std::optional<std::string> deployed_pem, deployedCertificate(cert));
  if (deployed_pem) {
    TW_CHECK(revoker->RevokeCertificate(
        ctx, cert.provider,
        ca::RevocationRequest{.ProviderRequestID = cert.deployed_provider_request_id,
                              .CertificatePEM = std::move(*deployed_pem),
                              .Reason = reason,
                              .Message = message}));
    // Recorded at once, so that a retry after a failure below does not ask again; the record
    // and its journal entry in one write.
    const std::string serial = cert.deployed_certificate_serial;
    model::OneWrite recorded(*Repository);
    TW_CHECK(Repository->UpdateCertificate(ctx, owner_id, certificate_id,
                                           [&](model::Certificate& c) -> base::Status {
                                             if (c.deployed_certificate_serial == serial) {
                                               c.deployed_certificate_serial.clear();
                                               c.deployed_provider_request_id.clear();
                                             }
                                             c.updated_at = now();
                                             return {};
                                           }));
    model::Event e;
    e.id = newID(model::kEventIDPrefix);
    e.owner_id = owner_id;
    e.type = "certificate.deployed_certificate_revoked";
    e.certificate_id = certificate_id;
    e.at = now();
    e.data = {{"serial", boost::json::value(serial)},
              {"provider", boost::json::value(cert.provider)},
              {"reason", boost::json::value(reason)}};
    base::Discard(
        Repository->AppendEvent(ctx, e),
        "the revocation is stored; its journal entry is a record beside it");  // the journal is
                                                                               // best effort
    if (auto st = recorded.Commit(ctx); !st) return StorageFailure(st.error());
  }
  TW_CHECK(revoker->RevokeCertificate(
      ctx, cert.provider,
      ca::RevocationRequest{.ProviderRequestID = cert.provider_request_id,
                            .CertificatePEM = std::move(pem),
                            .Reason = reason,
                            .Message = message}));

  const base::Time t = now();
  // The revoked record, its disabled schedules and the journal entry are one write: answered
  // once all are on disk, and never one without the others after a crash.
  model::OneWrite together(*Repository);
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

  if (auto schedules = Repository->CertificateSchedules(ctx, owner_id, certificate_id)) {
    for (const auto& s : *schedules) {
      if (!s.enabled) continue;
      base::Discard(Repository->UpdateSchedule(ctx, owner_id, s.id,
                                               [&](model::Schedule& x) {
                                                 x.enabled = false;
                                                 x.updated_at = t;
                                                 return base::Status{};
                                               }),
                    "the revocation is stored; a schedule left enabled finds the certificate "
                    "revoked and does nothing");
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
  base::Discard(Repository->AppendEvent(ctx, e),
                "the answer is the revocation's failure; its journal entry is a record beside it");
  if (auto st = together.Commit(ctx); !st) return StorageFailure(st.error());
  return stored;
}

}  // namespace tarnwick::control
