#include "src/ca/sslstore/sslstore.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/ca/rest/rest.h"

namespace tarnwick::ca::sslstore {

namespace {

constexpr std::size_t kBodyLimit = 16 << 20;

struct AuthRequest {
  std::string AuthToken;
  bool IsUsedForTokenSystem = false;
  std::string PartnerCode;
  std::string ReplayToken;
  std::string UserAgent;
};
TW_JSON(AuthRequest, base::json::M("AuthToken", &Self::AuthToken),
        base::json::M("IsUsedForTokenSystem", &Self::IsUsedForTokenSystem),
        base::json::M("PartnerCode", &Self::PartnerCode),
        base::json::M("ReplayToken", &Self::ReplayToken),
        base::json::M("UserAgent", &Self::UserAgent))

struct WireContact {
  std::string FirstName, LastName, Phone, Email, Title, OrganizationName, AddressLine1, City,
      Region, PostalCode, Country;
};
TW_JSON(WireContact, TW_M(FirstName), TW_M(LastName), TW_M(Phone), TW_M(Email), TW_MO(Title),
        TW_MO(OrganizationName), TW_MO(AddressLine1), TW_MO(City), TW_MO(Region), TW_MO(PostalCode),
        TW_MO(Country))

struct NewOrder {
  WireContact admin;
  std::string approver;
  AuthRequest auth;
  std::string csr;
  std::vector<std::string> dns_names;
  std::string domain;
  std::string product;
  int64_t server_count = 1;
  WireContact tech;
  int64_t validity = 0;
  std::string web_server;
  bool renewal = false;
};
TW_JSON(NewOrder, base::json::M("AdminContact", &Self::admin),
        base::json::M("ApproverEmail", &Self::approver), base::json::M("AuthRequest", &Self::auth),
        base::json::M("CSR", &Self::csr),
        base::json::M("DNSNames", &Self::dns_names, base::json::kNullEmpty),
        base::json::M("DomainName", &Self::domain), base::json::M("ProductCode", &Self::product),
        base::json::M("ServerCount", &Self::server_count),
        base::json::M("TechnicalContact", &Self::tech),
        base::json::M("ValidityPeriod", &Self::validity),
        base::json::M("WebServerType", &Self::web_server),
        base::json::M("isRenewalOrder", &Self::renewal))

struct OrderRef {
  AuthRequest auth;
  std::string order_id;
};
TW_JSON(OrderRef, base::json::M("AuthRequest", &Self::auth),
        base::json::M("TheSSLStoreOrderID", &Self::order_id))

struct DownloadRequest {
  AuthRequest auth;
  bool pkcs7 = false;
  std::string order_id;
};
TW_JSON(DownloadRequest, base::json::M("AuthRequest", &Self::auth),
        base::json::M("ReturnPKCS7Cert", &Self::pkcs7),
        base::json::M("TheSSLStoreOrderID", &Self::order_id))

struct AuthResponse {
  bool isError = false;
  std::vector<std::string> Message;
};
TW_JSON(AuthResponse, TW_M(isError), TW_M(Message))

struct OrderAnswer {
  AuthResponse auth;
  std::string order_id;
};
TW_JSON(OrderAnswer, base::json::M("AuthResponse", &Self::auth),
        base::json::M("TheSSLStoreOrderID", &Self::order_id))

struct OrderStatus {
  std::string MajorStatus;
};
TW_JSON(OrderStatus, TW_M(MajorStatus))

struct StatusAnswer {
  AuthResponse auth;
  OrderStatus status;
};
TW_JSON(StatusAnswer, base::json::M("AuthResponse", &Self::auth),
        base::json::M("OrderStatus", &Self::status))

struct DownloadAnswer {
  AuthResponse auth;
  std::string zip;
};
TW_JSON(DownloadAnswer, base::json::M("AuthResponse", &Self::auth),
        base::json::M("Zip", &Self::zip))

WireContact ToWire(const Contact& c) {
  return {c.FirstName,    c.LastName, c.Phone,  c.Email,      c.Title,  c.OrganizationName,
          c.AddressLine1, c.City,     c.Region, c.PostalCode, c.Country};
}

// Nanoseconds since the Unix epoch, strictly increasing within the process, so that two
// exchanges never carry the same replay token even when the clock does not move between them.
int64_t ReplayNanos() {
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t prev = last.load();
  while (true) {
    int64_t next = now > prev ? now : prev + 1;
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

AuthRequest MakeAuth(const Config& c) {
  return {c.AuthToken, false, c.PartnerCode, fmt::format("tarnwick-{}", ReplayNanos()), "Tarnwick"};
}

std::string Messages(const AuthResponse& a) { return base::Join(a.Message, "; "); }

}  // namespace

bool isCertificateEntry(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLower(last.substr(dot));
  return ext == ".crt" || ext == ".cer" || ext == ".pem";
}

base::Result<std::shared_ptr<Provider>> New(Config config, std::shared_ptr<base::HttpClient> http) {
  if (config.APIBase.empty()) config.APIBase = kDefaultAPIBase;
  if (!rest::IsHTTPSURL(config.APIBase))
    return base::Invalid("The SSL Store API base must be HTTPS");
  if (config.PartnerCode.empty() || config.AuthToken.empty() || config.ProductCode.empty()) {
    return base::Invalid("The SSL Store partner code, auth token and product code are required");
  }
  if (config.Contact.Email.empty() || config.Contact.FirstName.empty() ||
      config.Contact.LastName.empty()) {
    return base::Invalid("The SSL Store contact is required");
  }
  if (config.ValidityPeriod == 0) config.ValidityPeriod = 12;
  if (config.WebServerType.empty()) config.WebServerType = "Other";
  if (!http) http = rest::DefaultClient();
  return std::shared_ptr<Provider>(std::make_shared<Client>(std::move(config), std::move(http)));
}

base::Result<std::string> Client::call(const base::Context& ctx, const std::string& path,
                                       const std::string& body) {
  rest::Call c;
  c.method = "POST";
  c.url = rest::TrimTrailingSlashes(config_.APIBase) + path;
  c.headers.Set("Accept", "application/json");
  c.body = body;
  c.content_type = "application/json; charset=utf-8";
  c.body_limit = kBodyLimit;
  c.label = "The SSL Store";
  return rest::Exchange(ctx, *http_, c);
}

base::Result<std::string> Client::Request(const base::Context& ctx, const ca::Request& req) {
  NewOrder order;
  order.admin = ToWire(config_.Contact);
  order.approver = config_.ApproverEmail;
  order.auth = MakeAuth(config_);
  // The CSR travels base64-encoded and then query-escaped, so "+", "/" and "=" never appear raw.
  order.csr = base::QueryEscape(rest::Base64Encode(req.CSR));
  order.dns_names = req.SANs;
  order.domain = req.CommonName;
  order.product = config_.ProductCode;
  order.server_count = 1;
  order.tech = ToWire(config_.Contact);
  order.validity = config_.ValidityPeriod;
  order.web_server = config_.WebServerType;
  order.renewal = false;
  TW_TRY(std::string text, call(ctx, "/order/neworder", base::json::Encode(order)));
  TW_TRY(auto answer, base::json::DecodeLenient<OrderAnswer>(text));
  if (answer.auth.isError) {
    return base::Error("The SSL Store rejected the order: " + Messages(answer.auth));
  }
  if (answer.order_id.empty()) {
    return base::Error("The SSL Store response did not contain TheSSLStoreOrderID");
  }
  return answer.order_id;
}

base::Result<std::string> Client::Status(const base::Context& ctx,
                                         const std::string& provider_request_id) {
  OrderRef ref{MakeAuth(config_), provider_request_id};
  TW_TRY(std::string text, call(ctx, "/order/status", base::json::Encode(ref)));
  TW_TRY(auto answer, base::json::DecodeLenient<StatusAnswer>(text));
  if (answer.auth.isError)
    return base::Error("The SSL Store status failed: " + Messages(answer.auth));
  const std::string& major = answer.status.MajorStatus;
  std::string upper = base::ToUpper(major);
  if (upper == "ACTIVE" || upper == "COMPLETED") return std::string(kStatusIssued);
  if (upper == "EXPIRED" || upper == "CANCELLED") return base::ToLower(major);
  return major;
}

base::Result<std::string> Client::Download(const base::Context& ctx,
                                           const std::string& provider_request_id) {
  DownloadRequest dr{MakeAuth(config_), false, provider_request_id};
  TW_TRY(std::string text, call(ctx, "/order/downloadaszip", base::json::Encode(dr)));
  TW_TRY(auto answer, base::json::DecodeLenient<DownloadAnswer>(text));
  if (answer.auth.isError) {
    return base::Error("The SSL Store download failed: " + Messages(answer.auth));
  }
  auto bytes = rest::Base64Decode(answer.zip);
  if (!bytes) return base::wrap("decode The SSL Store ZIP", std::move(bytes).error());
  bool not_an_archive = false;
  auto pem = rest::PEMFromZip(*bytes, isCertificateEntry, &not_an_archive);
  if (!pem) {
    if (not_an_archive) return base::wrap("open The SSL Store ZIP", std::move(pem).error());
    return std::move(pem).error();
  }
  if (pem->empty()) return base::Error("The SSL Store ZIP contained no PEM certificates");
  return *pem;
}

ProbeOutcome Client::Probe(const base::Context& ctx) {
  rest::ProbeSpec spec;
  spec.url = rest::TrimTrailingSlashes(config_.APIBase) + "/";
  spec.unreachable = "The SSL Store is unreachable";
  spec.rejected = "The SSL Store rejected the request";
  spec.rejected_label = "The SSL Store";
  spec.other = [](int code) {
    return fmt::format(
        "The SSL Store endpoint is reachable (HTTP {}); credentials are configured and will be "
        "validated on the next authenticated operation",
        code);
  };
  spec.other_credential = kCredentialConfigured;
  return rest::Probe(ctx, *http_, spec);
}

}  // namespace tarnwick::ca::sslstore
