#include "src/handoff/requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/engine/engine.h"
#include "src/keymaterial/keymaterial.h"
#include "src/keymaterial/openssl.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"

namespace tarnwick::handoff {

namespace {

namespace fs = std::filesystem;

// The longest wait for the control repository in one request.
constexpr std::chrono::seconds kLookupTimeout{30};
constexpr size_t kMaxCSRBytes = 16384;
// A certificate chain file is a few kilobytes; anything far larger is not one of ours.
constexpr size_t kMaxCertificateFileBytes = 1 << 20;

// One trailing "." removed.
std::string_view withoutDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

ReplacedCertificate replaced(const model::Certificate& c) {
  return ReplacedCertificate{c.id, c.common_name, c.sans, c.expires_at};
}

// The certificate a request replaces and the policy's decision on the request.
struct Evaluation {
  ReplacedCertificate existing;
  Decision decision;
};

// Finds the certificate a request for `common_name` and `sans` replaces (`certificate_id` when
// one is named) and evaluates the request under the assignment and policy at `now`. When the
// replaced certificate cannot be found, refuses with "certificate_denied".
Outcome<Evaluation> evaluate(const RequestServices& services,
                             const identity::Assignment& assignment, const identity::Policy& policy,
                             const identity::Identity& who, const base::IPAddress& ip,
                             std::string_view certificate_id, const std::string& common_name,
                             const std::vector<std::string>& sans, bool generate_private_key,
                             base::Time now) {
  const base::Context ctx = base::Context().WithTimeout(kLookupTimeout);
  auto existing = ResolveReplacedCertificate(services.certificates, ctx, assignment.organisation_id,
                                             certificate_id, common_name, policy);
  if (!existing) return Refuse("certificate_denied", existing.error().text());
  Decision d = Evaluate(now, assignment, policy,
                        {.OrganisationID = assignment.organisation_id,
                         .VendorID = who.vendor_id,
                         .AssignmentID = assignment.id,
                         .CertificateID = existing->id,
                         .SourceIP = ip.String(),
                         .CommonName = common_name,
                         .SANs = sans,
                         .ExistingCommonName = existing->common_name,
                         .ExistingSANs = existing->sans,
                         .ExistingExpiresAt = existing->expires_at,
                         .GeneratePrivateKey = generate_private_key});
  return Evaluation{std::move(*existing), std::move(d)};
}

// What the engine or the artifact store would refuse once the request is issued: a common name
// that is not a DNS name exactly as it stands (the engine compares the CSR's own text with the
// stored one), a CSR without DNS subject alternative names (the authorities refuse the order),
// a name that is not a DNS name, and a key the store cannot tie a certificate to. Found at
// submission, such a CSR is refused before the policy is asked, so it costs no rate-limit slot
// and no certificate is ordered only to be thrown away.
std::optional<std::string> csrIssuanceProblem(const keymaterial::CSR& csr) {
  const std::string& cn = csr.CommonName;
  if (base::TrimSpace(cn) != cn) return "CSR common name must not begin or end with blanks";
  if (!cn.empty() && cn.back() == '.') return "CSR common name must not end with a dot";
  if (!engine::ValidDNSName(cn)) return "CSR common name must be a valid DNS name";
  if (csr.DNSNames.empty())
    return "CSR has no subject alternative names: list every DNS name of the certificate, the "
           "common name included";
  for (const auto& san : csr.DNSNames)
    if (!engine::ValidDNSName(san))
      return "CSR subject alternative name " + base::GoQuote(san) + " is not a valid DNS name";
  // Certificate authorities take the names of a certificate from the SANs: a common name
  // outside them makes the order and the CSR disagree, and the issuance fails at the CA.
  if (std::none_of(csr.DNSNames.begin(), csr.DNSNames.end(),
                   [&](const std::string& san) { return base::ToLower(san) == base::ToLower(cn); }))
    return "CSR common name must also be one of its subject alternative names";
  if (auto key = keymaterial::CheckCSRKey(csr); !key) return key.error().text();
  return std::nullopt;
}

// The first certificate of a PEM text.
base::Result<keymaterial::Certificate> firstCertificate(std::string_view pem) {
  auto block = keymaterial::DecodeFirstPEM(pem);
  if (!block || block->Type != keymaterial::kPEMTypeCertificate)
    return base::Error("no certificate");
  return keymaterial::ParseCertificate(block->Bytes);
}

}  // namespace

base::Result<std::pair<identity::Assignment, identity::Policy>> FindPolicy(
    const identity::State& state, std::string_view assignment_id, const identity::Identity& who) {
  for (const auto& a : state.assignments) {
    if (a.id != assignment_id || a.vendor_id != who.vendor_id) continue;
    for (const auto& p : state.policies)
      if (p.assignment_id == a.id) return std::pair{a, p};
  }
  return base::Error("active assignment and policy not found");
}

base::Result<ReplacedCertificate> ResolveReplacedCertificate(
    model::Repository* certificates, const base::Context& ctx, std::string_view organisation_id,
    std::string_view certificate_id, std::string_view common_name, const identity::Policy& policy) {
  const std::string org(organisation_id);
  if (!certificate_id.empty()) {
    if (!certificates) return base::Error("certificate repository is unavailable");
    auto c = certificates->GetCertificate(ctx, org, std::string(certificate_id));
    if (!c) return base::Error("assigned certificate was not found");
    return replaced(*c);
  }
  const bool listed = !policy.allowed_certificate_ids.empty();
  if (!policy.replacement_only && !listed) return ReplacedCertificate{};
  // A replacement-only policy must find the certificate it replaces: without the inventory the
  // request cannot be tied to one, so it is refused instead of becoming a new certificate.
  if (!certificates) return base::Error("certificate repository is unavailable");
  auto list = certificates->ListCertificates(ctx, org);
  if (!list) return base::Error("could not inspect assigned certificates");
  const model::Certificate* found = nullptr;
  for (const auto& c : *list) {
    if (!base::EqualFold(withoutDot(c.common_name), withoutDot(common_name))) continue;
    if (listed && !contains(policy.allowed_certificate_ids, c.id)) continue;
    if (found) return base::Error("more than one assigned certificate has this common name");
    found = &c;
  }
  if (!found) return base::Error("no assigned certificate matches this common name");
  return replaced(*found);
}

RateLimit RequestRateLimit(const identity::Policy& policy) {
  return {.maximum = policy.maximum_requests == 0 ? 3 : policy.maximum_requests,
          .window_seconds = policy.rate_window_seconds == 0 ? 600 : policy.rate_window_seconds};
}

std::string PublicKeySHA256(EVP_PKEY* key) {
  if (!key) return "";
  std::string der = keymaterial::PublicKeyDER(key);
  return der.empty() ? "" : identity::HashAPIKey(der);
}

Outcome<CSRGeneration> GenerateCSR(const RequestServices& services, const identity::Identity& who,
                                   const base::IPAddress& ip, const CSRGenerationInput& in) {
  auto snap = services.store.Snapshot();
  auto found = FindPolicy(*snap, in.assignment_id, who);
  if (!found) return Refuse("assignment_denied", found.error().text());
  const auto& [assignment, policy] = *found;

  const identity::Organisation* org = identity::FindOrganisation(*snap, assignment.organisation_id);
  if (!org || org->name.empty() || org->master_domains.empty())
    return Refuse("organisation_profile_required", "the organisation CSR profile is incomplete");

  const std::string common_name = base::ToLower(base::TrimSpace(in.common_name));
  auto evaluated = evaluate(services, assignment, policy, who, ip, in.certificate_id, common_name,
                            in.sans, true, services.now());
  if (!evaluated) return base::Unexpected(std::move(evaluated).error());
  CSRGeneration out{.decision = evaluated->decision, .generated = std::nullopt};
  if (!out.decision.allowed) return out;

  if (in.organisation.size() > 128 || in.organisational_unit.size() > 128 ||
      in.locality.size() > 128 || in.province.size() > 128 || in.country.size() > 2)
    return Refuse("subject_invalid", "CSR subject fields are invalid");

  keymaterial::SubjectInput subject;
  subject.CommonName = common_name;
  subject.Email = who.email;
  subject.Organisation = org->name;
  subject.OrganisationalUnit = org->organisational_unit;
  subject.Locality = org->locality;
  subject.Province = org->province;
  subject.Country = org->country;
  subject.SANs = in.sans;
  auto gen = keymaterial::GenerateSubject(subject);
  if (!gen) return Refuse("csr_generation_failed", gen.error().text());

  out.generated =
      GeneratedCSR{.csr = gen->CSRPEM,
                   .private_key = gen->KeyPEM,
                   .common_name = common_name,
                   .sans = in.sans,
                   .certificate_id = evaluated->existing.id,
                   .email = who.email,
                   .warning = "The private key is returned once and is not stored by Tarnwick."};
  return out;
}

Outcome<Submitted> SubmitRequest(const RequestServices& services, const identity::Identity& who,
                                 const base::IPAddress& ip, const SubmissionInput& in) {
  if (in.csr.empty() || in.csr.size() > kMaxCSRBytes)
    return Refuse("csr_required", "generate and submit a valid CSR first");
  auto csr = keymaterial::ParseCSR(in.csr);
  if (!csr) return Refuse("csr_invalid", csr.error().text());
  const std::string common_name = base::ToLower(base::TrimSpace(csr->CommonName));
  if (common_name.empty()) return Refuse("csr_invalid", "CSR common name is missing");
  // Only DNS names are checked against the policy: anything else would reach the CA unchecked.
  if (auto problem = CSRNameProblem(*csr, who.email)) return Refuse("csr_invalid", *problem);
  if (auto problem = csrIssuanceProblem(*csr)) return Refuse("csr_invalid", *problem);
  const std::vector<std::string>& sans = csr->DNSNames;

  auto snap = services.store.Snapshot();
  auto found = FindPolicy(*snap, in.assignment_id, who);
  if (!found) return Refuse("assignment_denied", found.error().text());
  const auto& [assignment, policy] = *found;

  const base::Time now = services.now();
  auto evaluated = evaluate(services, assignment, policy, who, ip, in.certificate_id, common_name,
                            sans, in.generate_private_key, now);
  if (!evaluated) return base::Unexpected(std::move(evaluated).error());
  const ReplacedCertificate& existing = evaluated->existing;
  Decision& d = evaluated->decision;
  if (d.allowed) {
    const RateLimit limit = RequestRateLimit(policy);
    auto allowed = services.store.AllowRequest(who.id, limit.maximum, limit.window_seconds, now);
    if (!allowed) return Refuse("storage_error", "could not apply request limit");
    if (!*allowed) {
      d.allowed = false;
      d.code = "rate_limited";
      d.reason = "request rate limit exceeded";
    }
  }
  // A rate-limited decision keeps requires_approval as evaluated; only an allowed one counts.
  std::string status(
      d.allowed ? (d.requires_approval ? identity::kStatusPendingApproval : identity::kStatusQueued)
                : identity::kStatusDenied);
  if (policy.provider.empty())
    return Refuse("provider_not_configured",
                  "no certificate authority adapter is assigned to this vendor");

  identity::RequestRecord r{.id = identity::newStoreID("vreq", now),
                            .identity_id = who.id,
                            .organisation_id = assignment.organisation_id,
                            .vendor_id = who.vendor_id,
                            .certificate_id = existing.id,
                            .common_name = common_name,
                            .sans = sans,
                            .source_ip = ip.String(),
                            .status = status,
                            .decision_code = d.code,
                            .created_at = now,
                            .provider = policy.provider,
                            .renewal_before_days = d.renewal_before_days,
                            .csr_pem = in.csr,
                            .csr_key_sha256 = PublicKeySHA256(csr->PublicKey.get())};
  identity::AuditEvent event{
      .id = "audit-" + r.id,
      .organisation_id = r.organisation_id,
      .vendor_id = r.vendor_id,
      .identity_id = r.identity_id,
      .request_id = r.id,
      .type = "vendor.request.submitted",
      .source_ip = r.source_ip,
      .at = now,
      .data = {{"decision", boost::json::value(d.code)}, {"status", boost::json::value(status)}}};
  if (!services.store.AddRequest(r, event))
    return Refuse("storage_error", "could not save request");

  if (status == identity::kStatusPendingApproval && services.notifier && services.notify_approval) {
    // The request is saved; the mail to the approvers is a notice, not part of the submission.
    base::Discard(
        services.notifier->SendOnce(
            "vendor:" + r.id + ":approval",
            "Tarnwick: Vendor request awaiting approval - " + common_name,
            fmt::format("A vendor certificate request is waiting for approval.\n\nVendor: {}\n"
                        "Certificate: {}\nRequest: {}\nSubmitted: {}\n",
                        who.email, common_name, r.id, now.RFC3339())),
        "the request is saved; the mail to the approvers is a notice");
  }
  return Submitted{std::move(r), d};
}

Outcome<std::string> CertificateForDownload(const RequestServices& services,
                                            const std::string& artifact_root,
                                            const identity::Identity& who, const std::string& id) {
  auto r = services.store.RequestFor(who, id);
  if (!r || r->status != identity::kStatusSucceeded)
    return Refuse("not_found", "certificate not available");

  std::error_code ec;
  fs::path root = fs::absolute(artifact_root, ec).lexically_normal();
  if (ec || artifact_root.empty()) return Refuse("storage_error", "invalid artifact root");
  fs::path file = fs::absolute(r->certificate_path, ec).lexically_normal();
  if (ec || r->certificate_path.empty()) return Refuse("not_found", "certificate not available");
  const std::string rel = file.lexically_relative(root).generic_string();
  if (rel.empty() || rel == ".." || base::HasPrefix(rel, "../") ||
      file.filename() != "certificate.pem")
    return Refuse("artifact_denied", "artifact is outside protected certificate storage");

  auto pem = base::ReadFile(file.string(), kMaxCertificateFileBytes);
  if (!pem) return Refuse(std::string(kCertificateFileUnreadable), pem.error().text());
  // The certificate directory is shared by every certificate of the same common name: serve the
  // file only while it still holds the certificate issued for this request's CSR.
  auto leaf = firstCertificate(*pem);
  if (r->csr_key_sha256.empty() || !leaf ||
      PublicKeySHA256(leaf->PublicKey.get()) != r->csr_key_sha256)
    return Refuse("not_found", "certificate not available");

  // The hand-off step is a record of the download; the download itself is not refused for it.
  if (who.role == identity::kRoleVendor)
    base::Discard(services.store.MarkRetrieved(r->id, services.now(), who),
                  "the hand-off step is a record of the download, which is not refused for it");
  return std::move(*pem);
}

Outcome<identity::RequestRecord> SendReminder(const RequestServices& services,
                                              const identity::Identity& who,
                                              const std::string& id) {
  auto r = services.store.RequestFor(who, id);
  if (!r) return Refuse("not_found", "request not found");
  std::string email{};
  const auto snapshot = services.store.Snapshot();  // held while its members are read
  for (const auto& i : snapshot->identities) {
    if (i.id == r->identity_id) {
      email = i.email;
      break;
    }
  }
  if (email.empty()) return Refuse("vendor_email_missing", "vendor email is unavailable");
  if (!services.notifier)
    return Refuse("notifications_unavailable",
                  "configure email notifications before sending reminders");
  auto sent = services.notifier->SendTo(
      {email}, "Tarnwick: certificate handoff reminder - " + r->common_name,
      fmt::format("Tarnwick certificate handoff requires your attention.\n\nCertificate: {}\n"
                  "Request: {}\nCurrent stage: {}\n\nSign in to the Tarnwick Vendor Portal to "
                  "continue.",
                  r->common_name, r->id, r->handoff_status));
  if (!sent) return Refuse("reminder_failed", sent.error().text());
  auto counted = services.store.RecordReminder(id, services.now(), who);
  if (!counted) return Refuse("storage_error", counted.error().text());
  return std::move(*counted);
}

}  // namespace tarnwick::handoff
