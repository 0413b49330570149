#include "src/httpapi/vendor_portal.h"

#include <map>
#include <optional>
#include <string_view>

#include "src/httpapi/security.h"
#include "src/httpapi/server.h"

namespace tarnwick::httpapi {

namespace {

// The body of the CSR generation; the existing_ members are accepted and ignored, the server
// looks the replaced certificate up itself.
struct GenerateVendorCSRRequest : handoff::CSRGenerationInput {
  std::string existing_common_name{};
  std::vector<std::string> existing_sans{};
  std::optional<base::Time> existing_expires_at{};
};
TW_JSON(GenerateVendorCSRRequest, TW_M(assignment_id), TW_MO(certificate_id), TW_M(common_name),
        TW_M(sans), TW_MO(existing_common_name), TW_MO(existing_sans), TW_MO(existing_expires_at),
        TW_M(organisation), TW_M(organisational_unit), TW_M(locality), TW_M(province),
        TW_M(country));

}  // namespace

handoff::RequestServices vendorRequestServices(const Server& s) {
  return {.store = *s.Store,
          .certificates = s.ControlRepository.get(),
          .notifier = s.Notifier.get(),
          .notify_approval = s.NotifyVendorApproval,
          .clock = s.Now.get()};
}

void answerRefusal(Response& resp, const handoff::Refusal& r) {
  static const std::map<std::string_view, int> kStatus = {
      {"activation_invalid", 401},
      {"assignment_denied", 403},
      {"artifact_denied", 403},
      {"certificate_denied", 403},
      {"source_ip_denied", 403},
      {"not_found", 404},
      {"vendor_not_found", 404},
      {"email_exists", 409},
      {"notifications_unavailable", 409},
      {"organisation_profile_required", 409},
      {"provider_not_configured", 409},
      {"vendor_email_missing", 409},
      {"storage_error", 500},
      {"reminder_failed", 502},
  };
  auto it = kStatus.find(r.code);
  writeError(resp, it == kStatus.end() ? 400 : it->second, r.code, r.message);
}

void vendorSession(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireVendor(resp, who, "vendor_required", "vendor identity required")) return;
  auto ip = ClientIP(req, s.TrustedProxyCIDRs);
  if (!ip) return writeError(resp, 400, "invalid_client_ip", ip.error().text());
  if (!s.vendorSourceAllowed(*ip, who))
    return writeError(resp, 403, "source_ip_denied",
                      "vendor assignment is unavailable from this source address");
  // On failure it has answered 500 "session_error" itself; on success the cookie is the answer.
  base::Discard(s.establishSession(req, resp, who),
                "on failure it has answered 500 itself; on success the cookie is the answer");
}

void generateVendorCSR(const Server& s, Request& req, Response& resp,
                       const identity::Identity& who) {
  if (!requireVendor(resp, who, "vendor_required", "vendor identity required")) return;
  auto ip = ClientIP(req, s.TrustedProxyCIDRs);
  if (!ip) return writeError(resp, 400, "invalid_client_ip", ip.error().text());
  GenerateVendorCSRRequest in;
  if (!decodeBody(req, resp, in, {.limit = 65536, .message = "invalid CSR request"})) return;
  auto out = handoff::GenerateCSR(vendorRequestServices(s), who, *ip, in);
  if (!out) return answerRefusal(resp, out.error());
  if (!out->generated)
    return writeJSONText(resp, 403, R"({"decision":)" + base::json::Encode(out->decision) + "}");
  writeJSON(resp, 200, *out->generated);
}

}  // namespace tarnwick::httpapi
