#include "src/httpapi/vendor_requests.h"

#include <optional>
#include <string>
#include <vector>

#include "src/handoff/requests.h"
#include "src/httpapi/security.h"
#include "src/httpapi/server.h"
#include "src/httpapi/vendor_portal.h"

namespace tarnwick::httpapi {

namespace {

// The body of a submission; the names come from the CSR itself and the existing_ members from
// the server's own lookup, so those members are accepted and ignored.
struct SubmitRequest : handoff::SubmissionInput {
  std::string common_name{};
  std::vector<std::string> sans{};
  std::string existing_common_name{};
  std::vector<std::string> existing_sans{};
  std::optional<base::Time> existing_expires_at{};
};
TW_JSON(SubmitRequest, TW_M(assignment_id), TW_MO(certificate_id), TW_M(common_name), TW_M(sans),
        TW_MO(existing_common_name), TW_MO(existing_sans), TW_MO(existing_expires_at),
        TW_M(generate_private_key), TW_M(csr));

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
  auto r = handoff::SendReminder(vendorRequestServices(s), who, id);
  if (!r) return answerRefusal(resp, r.error());
  writeJSON(resp, 200, *r);
}

}  // namespace

void submitVendorRequest(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who) {
  if (!requireVendor(resp, who, "vendor_required", "vendor identity required")) return;
  auto ip = ClientIP(req, s.TrustedProxyCIDRs);
  if (!ip) return writeError(resp, 400, "invalid_client_ip", ip.error().text());
  SubmitRequest in;
  if (!decodeBody(req, resp, in, {.limit = 65536})) return;
  auto submitted = handoff::SubmitRequest(vendorRequestServices(s), who, *ip, in);
  if (!submitted) return answerRefusal(resp, submitted.error());
  writeJSON(resp, submitted->decision.allowed ? 202 : 403, *submitted);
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
  auto pem =
      handoff::CertificateForDownload(vendorRequestServices(s), s.ArtifactRoot, who, path->id);
  if (!pem && pem.error().code == handoff::kCertificateFileUnreadable)
    return base::http::PlainError(resp, 404, "404 page not found");
  if (!pem) return answerRefusal(resp, pem.error());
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
