#include "src/httpapi/vendor_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/engine/engine.h"
#include "src/httpapi/security.h"
#include "src/httpapi/server.h"
#include "src/httpapi/vendor_portal.h"
#include "src/keymaterial/keymaterial.h"
#include "src/keymaterial/openssl.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"
#include "src/handoff/policy.h"

namespace tarnwick::httpapi {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxCSRBytes = 16384;
// A certificate chain file is a few kilobytes; anything far larger is not one of ours.
constexpr size_t kMaxCertificateFileBytes = 1 << 20;

// The body of a submission; the names come from the CSR itself and the existing_ members from
// the server's own lookup, so those members are accepted and ignored.
struct SubmitRequest : VendorRequestBody {
  bool generate_private_key = false;
  std::string csr{};
};
TW_JSON(SubmitRequest, TW_M(assignment_id), TW_MO(certificate_id), TW_M(common_name), TW_M(sans),
        TW_MO(existing_common_name), TW_MO(existing_sans), TW_MO(existing_expires_at),
        TW_M(generate_private_key), TW_M(csr));

struct SubmitAnswer {
  identity::RequestRecord request{};
  handoff::Decision decision{};
};
TW_JSON(SubmitAnswer, TW_M(request), TW_M(decision));

struct RequestList {
  std::vector<identity::RequestRecord> requests{};
};
TW_JSON(RequestList, TW_M(requests));

// The list answer: certificate paths and CSRs never leave the server in a list.
void writeRequestList(Response& resp, std::vector<identity::RequestRecord> list) {
  for (auto& r : list) {
    r.certificate_path.clear();
    r.csr_pem.clear();
  }
  writeJSON(resp, 200, RequestList{std::move(list)});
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

void advance(const Server& s, Response& resp, const std::string& id, std::string_view step,
             const identity::Identity& who) {
  auto r = s.Store->AdvanceHandoff(id, step, s.sessionNow(), who);
  if (!r) return writeError(resp, 409, "handoff_failed", r.error().text());
  writeJSON(resp, 200, *r);
}

void decide(const Server& s, Response& resp, const std::string& id, bool approve,
            const identity::Identity& who) {
  auto r = s.Store->Decide(id, approve, s.sessionNow(), who);
  if (!r) return writeError(resp, 409, "decision_failed", r.error().text());
  writeJSON(resp, 200, *r);
}

void remind(const Server& s, Response& resp, const std::string& id, const identity::Identity& who) {
  auto r = s.Store->RequestFor(who, id);
  if (!r) return writeError(resp, 404, "not_found", "request not found");
  std::string email{};
  const auto snapshot = s.Store->Snapshot();  // held while its members are read
  for (const auto& i : snapshot->identities) {
    if (i.id == r->identity_id) {
      email = i.email;
      break;
    }
  }
  if (email.empty())
    return writeError(resp, 409, "vendor_email_missing", "vendor email is unavailable");
  if (!s.Notifier)
    return writeError(resp, 409, "notifications_unavailable",
                      "configure email notifications before sending reminders");
  auto sent = s.Notifier->SendTo(
      {email}, "Tarnwick: certificate handoff reminder - " + r->common_name,
      fmt::format("Tarnwick certificate handoff requires your attention.\n\nCertificate: {}\n"
                  "Request: {}\nCurrent stage: {}\n\nSign in to the Tarnwick Vendor Portal to "
                  "continue.",
                  r->common_name, r->id, r->handoff_status));
  if (!sent) return writeError(resp, 502, "reminder_failed", sent.error().text());
  auto counted = s.Store->RecordReminder(id, s.sessionNow(), who);
  if (!counted) return writeError(resp, 500, "storage_error", counted.error().text());
  writeJSON(resp, 200, *counted);
}

}  // namespace

std::string publicKeySHA256(EVP_PKEY* key) {
  if (!key) return "";
  std::string der = keymaterial::PublicKeyDER(key);
  return der.empty() ? "" : identity::HashAPIKey(der);
}

void submitVendorRequest(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who) {
  if (!requireVendor(resp, who, "vendor_required", "vendor identity required")) return;
  auto ip = ClientIP(req, s.TrustedProxyCIDRs);
  if (!ip) return writeError(resp, 400, "invalid_client_ip", ip.error().text());
  SubmitRequest in;
  if (!decodeBody(req, resp, in, {.limit = 65536})) return;
  if (in.csr.empty() || in.csr.size() > kMaxCSRBytes)
    return writeError(resp, 400, "csr_required", "generate and submit a valid CSR first");
  auto csr = keymaterial::ParseCSR(in.csr);
  if (!csr) return writeError(resp, 400, "csr_invalid", csr.error().text());
  const std::string common_name = base::ToLower(base::TrimSpace(csr->CommonName));
  if (common_name.empty())
    return writeError(resp, 400, "csr_invalid", "CSR common name is missing");
  // Only DNS names are checked against the policy: anything else would reach the CA unchecked.
  if (auto problem = handoff::CSRNameProblem(*csr, who.email))
    return writeError(resp, 400, "csr_invalid", *problem);
  if (auto problem = csrIssuanceProblem(*csr))
    return writeError(resp, 400, "csr_invalid", *problem);
  const std::vector<std::string>& sans = csr->DNSNames;

  auto snap = s.Store->Snapshot();
  auto found = findPolicy(*snap, in.assignment_id, who);
  if (!found) return writeError(resp, 403, "assignment_denied", found.error().text());
  const auto& [assignment, policy] = *found;

  const base::Time now = s.sessionNow();
  auto evaluated = evaluateVendorRequest(s, resp, assignment, policy, who, *ip, in.certificate_id,
                                         common_name, sans, in.generate_private_key, now);
  if (!evaluated) return;
  const ReplacedCertificate& existing = evaluated->existing;
  handoff::Decision& d = evaluated->decision;
  if (d.allowed) {
    const int64_t maximum = policy.maximum_requests == 0 ? 3 : policy.maximum_requests;
    const int64_t window = policy.rate_window_seconds == 0 ? 600 : policy.rate_window_seconds;
    auto allowed = s.Store->AllowRequest(who.id, maximum, window, now);
    if (!allowed) return writeError(resp, 500, "storage_error", "could not apply request limit");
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
    return writeError(resp, 409, "provider_not_configured",
                      "no certificate authority adapter is assigned to this vendor");

  identity::RequestRecord r{.id = identity::newStoreID("vreq", now),
                            .identity_id = who.id,
                            .organisation_id = assignment.organisation_id,
                            .vendor_id = who.vendor_id,
                            .certificate_id = existing.id,
                            .common_name = common_name,
                            .sans = sans,
                            .source_ip = ip->String(),
                            .status = status,
                            .decision_code = d.code,
                            .created_at = now,
                            .provider = policy.provider,
                            .renewal_before_days = d.renewal_before_days,
                            .csr_pem = in.csr,
                            .csr_key_sha256 = publicKeySHA256(csr->PublicKey.get())};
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
  if (!s.Store->AddRequest(r, event))
    return writeError(resp, 500, "storage_error", "could not save request");

  if (status == identity::kStatusPendingApproval && s.Notifier && s.NotifyVendorApproval) {
    // The request is saved; the mail to the approvers is a notice, not part of the submission.
    base::Discard(s.Notifier->SendOnce(
        "vendor:" + r.id + ":approval",
        "Tarnwick: Vendor request awaiting approval - " + common_name,
        fmt::format("A vendor certificate request is waiting for approval.\n\nVendor: {}\n"
                    "Certificate: {}\nRequest: {}\nSubmitted: {}\n",
                    who.email, common_name, r.id, now.RFC3339())), "the request is saved; the mail to the approvers is a notice");
  }
  writeJSON(resp, d.allowed ? 202 : 403, SubmitAnswer{std::move(r), d});
}

void listVendorRequests(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  writeRequestList(resp, s.Store->RequestsFor(who));
}

void listAdminRequests(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireStaff(resp, who, "staff_required", "Tarnwick staff access required")) return;
  writeRequestList(resp, s.Store->RequestsFor(who));
}

void downloadCertificate(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who) {
  auto path = splitAction(req, resp, "/api/vendor/requests/", {"certificate"});
  if (!path) return;
  auto r = s.Store->RequestFor(who, path->id);
  if (!r || r->status != identity::kStatusSucceeded)
    return writeError(resp, 404, "not_found", "certificate not available");

  std::error_code ec;
  fs::path root = fs::absolute(s.ArtifactRoot, ec).lexically_normal();
  if (ec || s.ArtifactRoot.empty())
    return writeError(resp, 500, "storage_error", "invalid artifact root");
  fs::path file = fs::absolute(r->certificate_path, ec).lexically_normal();
  if (ec || r->certificate_path.empty())
    return writeError(resp, 404, "not_found", "certificate not available");
  const std::string rel = file.lexically_relative(root).generic_string();
  if (rel.empty() || rel == ".." || base::HasPrefix(rel, "../") ||
      file.filename() != "certificate.pem")
    return writeError(resp, 403, "artifact_denied",
                      "artifact is outside protected certificate storage");

  auto pem = base::ReadFile(file.string(), kMaxCertificateFileBytes);
  if (!pem) return base::http::PlainError(resp, 404, "404 page not found");
  // The certificate directory is shared by every certificate of the same common name: serve the
  // file only while it still holds the certificate issued for this request's CSR.
  auto leaf = firstCertificate(*pem);
  if (r->csr_key_sha256.empty() || !leaf ||
      publicKeySHA256(leaf->PublicKey.get()) != r->csr_key_sha256)
    return writeError(resp, 404, "not_found", "certificate not available");

  // The hand-off step is a record of the download; the download itself is not refused for it.
  if (isVendor(who)) base::Discard(s.Store->MarkRetrieved(r->id, s.sessionNow(), who), "the hand-off step is a record of the download, which is not refused for it");
  writeDownload(resp, "application/x-pem-file", "certificate.pem", std::move(*pem),
                FilenameForm::Token);
}

void vendorRequestAction(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who) {
  if (!requireVendor(resp, who, "vendor_required", "vendor identity required")) return;
  auto path = splitAction(req, resp, "/api/vendor/requests/", {"installed"});
  if (!path) return;
  advance(s, resp, path->id, identity::kHandoffInstalled, who);
}

void vendorAdminRequestAction(const Server& s, Request& req, Response& resp,
                              const identity::Identity& who) {
  if (!requireOperator(resp, who, "operator_required", "operator access required")) return;
  auto path = splitAction(req, resp, "/api/admin/vendor-requests/",
                          {"approve", "reject", "notify", "remind", "verify", "complete"});
  if (!path) return;
  const std::string& a = path->action;
  if (a == "approve" || a == "reject") return decide(s, resp, path->id, a == "approve", who);
  if (a == "notify") return advance(s, resp, path->id, identity::kHandoffVendorNotified, who);
  if (a == "verify") return advance(s, resp, path->id, identity::kHandoffVerified, who);
  if (a == "complete") return advance(s, resp, path->id, identity::kHandoffComplete, who);
  remind(s, resp, path->id, who);
}

}  // namespace tarnwick::httpapi
