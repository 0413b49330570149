#include "src/ca/digicert/digicert.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/ca/rest/rest.h"

namespace tarnwick::ca::digicert {

namespace {

// ---- wire records ------------------------------------------------------------------------------

struct Days {
  int64_t days = 0;
};
TW_JSON(Days, TW_M(days))

struct Years {
  int64_t years = 0;
};
TW_JSON(Years, TW_M(years))

struct IDRef {
  int64_t id = 0;
};
TW_JSON(IDRef, TW_M(id))

struct OrderCertificate {
  Days cert_validity;
  std::string common_name;
  std::string csr;
  std::vector<std::string> dns_names;
  IDRef server_platform;
};
TW_JSON(OrderCertificate, TW_M(cert_validity), TW_M(common_name), TW_M(csr), TW_MN(dns_names),
        TW_M(server_platform))

struct OrderBody {
  OrderCertificate certificate;
  std::optional<IDRef> container;
  std::string dcv_method;
  Years order_validity;
  std::string payment_method;
  bool skip_approval = true;
};
TW_JSON(OrderBody, TW_M(certificate), TW_MO(container), TW_M(dcv_method), TW_M(order_validity),
        TW_M(payment_method), TW_M(skip_approval))

struct RevokeBody {
  std::string comments;
  std::string revocation_reason;
  bool skip_approval = true;
};
TW_JSON(RevokeBody, TW_MO(comments), TW_M(revocation_reason), TW_M(skip_approval))

struct OrderAnswer {
  int64_t id = 0;
  int64_t certificate_id = 0;
};
TW_JSON(OrderAnswer, TW_M(id), TW_M(certificate_id))

struct StatusAnswer {
  std::string status;
};
TW_JSON(StatusAnswer, TW_M(status))

struct PEMItem {
  std::string pem;
};
TW_JSON(PEMItem, TW_M(pem))

constexpr std::size_t kBodyLimit = 10 << 20;

std::string Piece(std::string_view id, std::string_view prefix, bool whole_when_missing) {
  std::string_view trimmed = base::TrimSpace(id);
  for (const auto& piece : base::Split(trimmed, ";")) {
    if (base::HasPrefix(piece, prefix)) return piece.substr(prefix.size());
  }
  return whole_when_missing ? std::string(trimmed) : std::string();
}

void AppendWithNewline(std::string& out, std::string_view text) {
  out += text;
  if (out.empty() || out.back() != '\n') out += '\n';
}

}  // namespace

std::string digicertOrderID(std::string_view id) { return Piece(id, "order=", true); }

std::string digicertCertificateID(std::string_view id) { return Piece(id, "certificate=", false); }

std::string mapDigiCertRevocationReason(std::string_view reason) {
  std::string r = base::ToLower(base::TrimSpace(reason));
  if (r == "superseded") return "superseded";
  if (r == "keycompromise" || r == "key_compromise") return "keyCompromise";
  if (r == "affiliationchanged" || r == "affiliation_changed") return "affiliationChanged";
  if (r == "cessationofoperation" || r == "cessation_of_operation") return "cessationOfOperation";
  return "unspecified";
}

base::Result<std::string> downloadPEM(std::string_view body) {
  constexpr std::string_view kMarker = "BEGIN CERTIFICATE";
  if (auto doc = base::json::Parse(body)) {
    // 1. A JSON string holding PEM text.
    if (doc->is_string()) {
      std::string_view s(doc->get_string().data(), doc->get_string().size());
      if (s.find(kMarker) != std::string_view::npos) return std::string(s);
    }
    // 2. A JSON list of objects with "pem" members.
    if (doc->is_array()) {
      std::vector<PEMItem> items;
      if (base::json::Decode(*doc, items, {.strict = false})) {
        std::string out;
        for (const auto& item : items) {
          if (!item.pem.empty()) AppendWithNewline(out, item.pem);
        }
        if (!out.empty()) return out;
      }
    }
  }
  // 3. PEM text as it stands.
  if (body.find(kMarker) != std::string_view::npos) return std::string(body);
  // 4. A ZIP archive: every entry that holds a certificate, in archive order.
  if (body.size() > 4 && body.substr(0, 2) == "PK") {
    TW_TRY(std::string out, rest::PEMFromZip(body));
    if (!out.empty()) return out;
  }
  return base::Error("DigiCert download response contained no PEM certificate");
}

base::Result<std::shared_ptr<Provider>> New(Config config, std::shared_ptr<base::HttpClient> http) {
  if (config.APIBase.empty()) config.APIBase = kDefaultAPIBase;
  if (config.APIKey.empty() || config.ProductID.empty()) {
    return base::Invalid("DigiCert API key and product ID are required");
  }
  if (!rest::IsHTTPSURL(config.APIBase)) return base::Invalid("DigiCert API base must be HTTPS");
  if (config.ValidityDays == 0) config.ValidityDays = 199;
  if (config.ValidityDays < 1 || config.ValidityDays > 199) {
    return base::Invalid("DigiCert validity days must be between 1 and 199");
  }
  if (!http) http = rest::DefaultClient();
  if (config.DCVMethod.empty()) config.DCVMethod = "dns-txt-token";
  return std::shared_ptr<Provider>(std::make_shared<Client>(std::move(config), std::move(http)));
}

base::Result<std::string> Client::call(const base::Context& ctx, const std::string& method,
                                       const std::string& path, const std::string* body) {
  rest::Call c;
  c.method = method;
  c.url = rest::TrimTrailingSlashes(config_.APIBase) + path;
  c.headers.Set("X-DC-DEVKEY", config_.APIKey);
  c.headers.Set("Accept", "application/json");
  if (body) c.body = *body;
  c.body_limit = kBodyLimit;
  c.label = "DigiCert";
  return rest::Exchange(ctx, *http_, c);
}

base::Result<std::string> Client::Request(const base::Context& ctx, const ca::Request& req) {
  OrderBody order;
  order.certificate.cert_validity.days = config_.ValidityDays;
  order.certificate.common_name = req.CommonName;
  order.certificate.csr = req.CSR;
  order.certificate.dns_names = req.SANs;
  order.certificate.server_platform.id = -1;
  if (config_.ContainerID > 0) order.container = IDRef{config_.ContainerID};
  order.dcv_method = config_.DCVMethod;
  order.order_validity.years = 1;
  order.payment_method = "balance";
  order.skip_approval = true;
  std::string body = base::json::Encode(order);
  TW_TRY(std::string answer_text,
         call(ctx, "POST", "/order/certificate/" + base::PathEscape(config_.ProductID), &body));
  TW_TRY(auto answer, base::json::DecodeLenient<OrderAnswer>(answer_text));
  if (answer.id == 0) return base::Error("DigiCert response did not contain an order id");
  if (answer.certificate_id <= 0) return std::to_string(answer.id);
  return fmt::format("order={};certificate={}", answer.id, answer.certificate_id);
}

base::Result<std::string> Client::Status(const base::Context& ctx,
                                         const std::string& provider_request_id) {
  std::string path = "/order/certificate/" + base::PathEscape(digicertOrderID(provider_request_id));
  TW_TRY(std::string text, call(ctx, "GET", path, nullptr));
  TW_TRY(auto answer, base::json::DecodeLenient<StatusAnswer>(text));
  if (answer.status.empty()) return base::Error("DigiCert response did not contain status");
  return answer.status;
}

base::Result<std::string> Client::Download(const base::Context& ctx,
                                           const std::string& provider_request_id) {
  std::string path = "/certificate/download/order/" +
                     base::PathEscape(digicertOrderID(provider_request_id)) + "/pem_all";
  TW_TRY(std::string body, call(ctx, "GET", path, nullptr));
  return downloadPEM(body);
}

base::Status Client::Revoke(const base::Context& ctx, const RevocationRequest& req) {
  std::string cert_id = digicertCertificateID(req.ProviderRequestID);
  if (cert_id.empty()) {
    return base::Error(
        "DigiCert certificate ID is unavailable; reissue or re-import this certificate before "
        "using single-certificate revocation");
  }
  RevokeBody rb;
  rb.comments = std::string(base::TrimSpace(req.Message));
  rb.revocation_reason = mapDigiCertRevocationReason(req.Reason);
  rb.skip_approval = true;
  std::string body = base::json::Encode(rb);
  TW_TRY([[maybe_unused]] auto ignored,
         call(ctx, "PUT", "/certificate/" + base::PathEscape(cert_id) + "/revoke", &body));
  return {};
}

ProbeOutcome Client::Probe(const base::Context& ctx) {
  rest::ProbeSpec spec;
  spec.url = rest::TrimTrailingSlashes(config_.APIBase) + "/account";
  spec.headers.Set("X-DC-DEVKEY", config_.APIKey);
  spec.unreachable = "DigiCert is unreachable";
  spec.healthy = "Authenticated with DigiCert";
  spec.rejected = "DigiCert rejected the configured API key";
  spec.rejected_label = "DigiCert";
  spec.other = [](int code) {
    return fmt::format(
        "DigiCert responded with HTTP {}; connectivity is available but credential validity "
        "could not be confirmed",
        code);
  };
  return rest::Probe(ctx, *http_, spec);
}

}  // namespace tarnwick::ca::digicert
