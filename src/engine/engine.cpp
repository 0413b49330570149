#include "src/engine/engine.h"

#include <re2/re2.h>

#include <optional>

#include "src/base/strings.h"
#include "src/keymaterial/keymaterial.h"

namespace tarnwick::engine {
namespace {

const re2::RE2& DNSNamePattern() {
  static const re2::RE2 re(
      R"((?i)^(?:\*\.)?(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$)");
  return re;
}

void progress(const model::ProgressFunc& fn, const char* stage, int64_t percent,
              const char* message) {
  if (fn) fn(model::Progress{stage, percent, message});
}

base::Status validate(const model::IssueRequest& req) {
  if (req.job_id.empty()) return base::Invalid("job_id is required");
  if (!ValidDNSName(req.common_name)) {
    return base::Invalid("common_name must be a valid DNS name");
  }
  if (req.renewal_before_days < 0 || req.renewal_before_days > 3650) {
    return base::Invalid("renewal_before_days must be between 1 and 3650, or omitted for 30");
  }
  for (const auto& san : req.sans) {
    if (!ValidDNSName(base::TrimSpace(san))) {
      return base::Invalid("invalid SAN " + base::GoQuote(san));
    }
  }
  return {};
}

// Polls one provider request: at once, then on every tick of `interval`, until the authority
// has issued, the request has ended without a certificate, or the context is done.
base::Status waitForIssuance(const base::Context& ctx, ca::Provider& provider,
                             const std::string& id, std::chrono::nanoseconds interval) {
  using Clock = base::Context::Clock;
  auto interval_d = std::chrono::duration_cast<Clock::duration>(interval);
  auto tick = Clock::now();
  for (;;) {
    auto status = provider.Status(ctx, id);
    if (!status) {
      // A query that the end of the context cut off is the end of the wait, not a failure of
      // the authority: it reads as the wait's end, whatever the query was doing.
      if (ctx.done()) return base::wrap("wait for certificate issuance", ctx.err().error());
      return base::wrap("check issuance status", std::move(status).error());
    }
    std::string word = base::ToLower(*status);
    if (word == ca::kStatusIssued) return {};
    if (word == ca::kStatusFailed || word == ca::kStatusRevoked || word == ca::kStatusRejected ||
        word == ca::kStatusCancelled) {
      return base::Error("certificate request ended with status " + base::GoQuote(*status));
    }
    // Like a ticker: the next tick is one interval after the last; ticks that passed while the
    // query ran are not made up, but one that is already due fires at once.
    auto now = Clock::now();
    tick += interval_d;
    if (tick < now) tick = now - (now - tick) % interval_d;
    if (tick > now) ctx.SleepFor(tick - now);
    if (ctx.done()) return base::wrap("wait for certificate issuance", ctx.err().error());
  }
}

// Whether the record's pending order can be taken up for this request: through the connector
// that placed it, which can take orders up, for the same names.
bool Resumable(const artifacts::PendingOrder& p, const model::IssueRequest& req,
               ca::Provider& provider) {
  return p.provider == req.provider && ca::AsResumer(&provider) != nullptr &&
         p.common_name == req.common_name && p.sans == req.sans;
}

}  // namespace

bool ValidDNSName(std::string_view name) {
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), DNSNamePattern());
}

std::chrono::nanoseconds Engine::EffectivePollInterval() const {
  return PollInterval.count() > 0 ? PollInterval : std::chrono::nanoseconds(kDefaultPollInterval);
}

std::chrono::nanoseconds Engine::EffectiveMaximumWait() const {
  return MaximumWait.count() > 0 ? MaximumWait : std::chrono::nanoseconds(kDefaultMaximumWait);
}

base::Result<model::IssueResult> Engine::IssueWithProgress(
    const base::Context& parent, const model::IssueRequest& req,
    const model::ProgressFunc& report) const {
  progress(report, kStageValidating, 5, "Validating certificate request");
  TW_CHECK(validate(req));

  auto found = Providers.find(req.provider);
  if (found == Providers.end() || !found->second) {
    return base::NotFound("unknown CA provider " + base::GoQuote(req.provider));
  }
  ca::Provider& provider = *found->second;

  progress(report, kStageGeneratingKey, 15, "Preparing certificate signing request");
  const bool callers_csr = !req.csr_pem.empty();
  // A certificate of an inventory record goes where the store keeps that record's files, and so
  // does the order its authority may be issuing: an issuance cut off after it asked to issue
  // left it there, and this one takes it up (with its key) instead of ordering another.
  const model::ArtifactOwner* owner = req.owner ? &*req.owner : nullptr;
  std::optional<artifacts::PendingOrder> pending;
  if (owner && !callers_csr) {
    pending = Artifacts.PendingOrderOf(req.common_name, *owner);
    if (pending && !Resumable(*pending, req, provider)) {
      base::Discard(Artifacts.DropPendingOrder(req.common_name, *owner),
                    "ordered anew below");  // ordered anew below
      pending.reset();
    }
  }
  keymaterial::GeneratedKey generated;
  std::optional<std::string> id;
  if (pending) {
    progress(report, kStageRequesting, 35,
             "Taking up the order placed before the last issuance was cut off");
    const base::Context ctx = parent.WithTimeout(EffectiveMaximumWait());
    ca::Request creq{pending->csr_pem, ExternalRequester, req.common_name, req.sans};
    auto resumed = ca::AsResumer(&provider)->Resume(ctx, pending->order, creq);
    if (resumed) {
      id = std::move(*resumed);
      generated.KeyPEM = std::move(pending->private_key_pem);
      generated.CSRPEM = std::move(pending->csr_pem);
    } else if (ca::IsNotResumable(resumed.error())) {
      base::Discard(Artifacts.DropPendingOrder(req.common_name, *owner),
                    "nothing of it was issued");  // nothing of it was issued
    } else {
      return base::wrap("request certificate", std::move(resumed).error());
    }
  }
  if (id) {
    // The order's own key and CSR, from the store.
  } else if (callers_csr) {
    auto csr = keymaterial::ParseCSR(req.csr_pem);
    if (!csr) return base::wrap("validate CSR", std::move(csr).error());
    // A certificate the store could not keep must not be ordered (and at a commercial CA paid
    // for) in the first place.
    if (auto key = keymaterial::CheckCSRKey(*csr); !key)
      return base::wrap("validate CSR", std::move(key).error());
    if (!base::EqualFold(csr->CommonName, req.common_name)) {
      return base::Invalid("CSR common name does not match request");
    }
  } else {
    // Making the key is no wait for the authority: on a busy machine an RSA-4096 key alone can
    // take longer than a short wait, and the first request would then fail at once. So the key
    // has a bound of its own, and the wait starts after it.
    auto g = keymaterial::Generate(req.common_name, req.sans,
                                   parent.WithTimeout(kKeyGenerationLimit));
    if (!g) return base::wrap("generate key material", std::move(g).error());
    generated = std::move(*g);
  }
  const std::string& csr_pem = callers_csr ? req.csr_pem : generated.CSRPEM;

  if (!id) progress(report, kStageRequesting, 35, "Submitting request to certificate authority");
  // Everything from here on, the request, the polling and the download, counts against the
  // maximum wait.
  const base::Context ctx = parent.WithTimeout(EffectiveMaximumWait());
  if (!id) {
    ca::Request creq{csr_pem, ExternalRequester, req.common_name, req.sans};
    if (owner && !callers_csr) {
      creq.KeepOrder = [&](const std::string& order) {
        return Artifacts.KeepPendingOrder(
            req.common_name, *owner,
            artifacts::PendingOrder{req.provider, order, req.job_id, req.common_name, req.sans,
                                    generated.KeyPEM, generated.CSRPEM});
      };
    }
    auto requested = provider.Request(ctx, creq);
    if (!requested) return base::wrap("request certificate", std::move(requested).error());
    id = std::move(*requested);
  }

  progress(report, kStageWaiting, 50, "Waiting for certificate issuance");
  TW_CHECK(waitForIssuance(ctx, provider, *id, EffectivePollInterval()));

  progress(report, kStageDownloading, 70, "Downloading issued certificate");
  auto pem = provider.Download(ctx, *id);
  if (!pem) return base::wrap("download certificate", std::move(pem).error());

  progress(report, kStageVerifying, 85, "Verifying and storing certificate material");
  auto written =
      callers_csr
          ? Artifacts.WriteCertificateForCSR(req.common_name, *pem, req.csr_pem, owner)
          : Artifacts.Write(req.common_name, *pem, generated.KeyPEM, generated.CSRPEM, owner);
  if (!written) return base::wrap("store certificate", std::move(written).error());

  model::IssueResult out;
  out.contract_version = model::kContractVersion;
  out.job_id = req.job_id;
  out.status = model::kIssueStatusSuccess;
  out.provider = provider.Name();
  out.provider_request_id = *id;
  out.common_name = req.common_name;
  out.sans = written->Leaf.DNSNames;
  out.renewal_before_days = req.RenewalWindow();
  out.issued_at = base::NowFrom(Now.get());
  out.expires_at = written->Leaf.NotAfter;
  out.certificate_path = written->CertificatePath;
  out.private_key_path = written->PrivateKeyPath;
  out.csr_path = written->CSRPath;
  out.certificate_serial = artifacts::SerialHex(written->Leaf);

  progress(report, kStageCompleted, 100, "Certificate issued successfully");
  return out;
}

base::Status Engine::RevokeCertificate(const base::Context& ctx, const std::string& provider,
                                       const std::string& provider_request_id,
                                       const std::string& certificate_pem,
                                       const std::string& reason,
                                       const std::string& message) const {
  auto found = Providers.find(provider);
  if (found == Providers.end() || !found->second) {
    return base::NotFound("unknown CA provider " + base::GoQuote(provider));
  }
  auto revoker = ca::AsRevoker(found->second);
  if (!revoker) {
    return base::Invalid("CA provider " + base::GoQuote(provider) +
                         " does not support certificate revocation");
  }
  return revoker->Revoke(
      ctx, ca::RevocationRequest{provider_request_id, certificate_pem, reason, message});
}

}  // namespace tarnwick::engine
