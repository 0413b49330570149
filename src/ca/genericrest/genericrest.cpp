/*
 * Connects to a certificate service described wholly by configuration: its URLs, and the names of
 * the answer fields to read. Request posts the order and returns the id found in the answer, and
 * the caller passes that id back to Status and Download, which place it in their URL templates.
 * These three share one exchange helper, while Probe goes its own way but sends the same headers.
 */
#include "src/ca/genericrest/genericrest.h"

#include <fmt/format.h>

#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/ca/genericrest/field.h"
#include "src/ca/rest/rest.h"

namespace tarnwick::ca::genericrest {

namespace {

// 10 << 20 is 10 * 1,048,576 = 10,485,760 bytes, the most accepted for one answer body.
constexpr std::size_t kBodyLimit = 10 << 20;

// The id came out of a service's answer, so it is escaped before it enters the path.
std::string FillID(const std::string& templ, const std::string& id) {
  return rest::ReplaceAll(templ, "{id}", base::PathEscape(id));
}

}  // namespace

// The certificate field, the credential header and the health URL may stay empty. Each has its own
// fallback in the methods below.
base::Result<std::shared_ptr<Provider>> New(Config config, std::shared_ptr<base::HttpClient> http) {
  if (config.Name.empty() || config.RequestURL.empty() || config.StatusURL.empty() ||
      config.DownloadURL.empty() || config.RequestIDField.empty() || config.StatusField.empty()) {
    return base::Invalid("generic REST provider name, URLs and response fields are required");
  }
  // The addresses are checked as templates, with {id} still in place.
  for (const auto* url : {&config.RequestURL, &config.StatusURL, &config.DownloadURL}) {
    if (!rest::IsHTTPSURL(*url)) return base::Invalid("generic REST provider URLs must use HTTPS");
  }
  if (!config.HealthURL.empty() && !rest::IsHTTPSURL(config.HealthURL)) {
    return base::Invalid("generic REST provider health URL must use HTTPS");
  }
  if (!http) http = rest::DefaultClient();
  return std::shared_ptr<Provider>(std::make_shared<Client>(std::move(config), std::move(http)));
}

void Client::authorize(base::HttpHeaders& headers) const {
  // An empty header name means that requests carry no credential.
  if (!config_.AuthHeader.empty()) headers.Set(config_.AuthHeader, config_.AuthValue);
  headers.Set("Accept", "application/json");
}

base::Result<std::string> Client::call(const base::Context& ctx, const std::string& method,
                                       const std::string& url, const std::string* body) {
  rest::Call c;
  c.method = method;
  c.url = url;
  authorize(c.headers);
  // A null body pointer marks a request without a body, as the GET calls pass.
  if (body) c.body = *body;
  c.body_limit = kBodyLimit;
  c.label = "generic provider";
  return rest::Exchange(ctx, *http_, c);
}

base::Result<std::string> Client::Request(const base::Context& ctx, const ca::Request& req) {
  boost::json::object body;
  body["common_name"] = req.CommonName;
  body["csr"] = req.CSR;
  body["external_requester"] = req.ExternalRequester;
  // No names are sent as null, not as an empty list.
  if (req.SANs.empty()) {
    body["sans"] = nullptr;
  } else {
    boost::json::array sans;
    for (const auto& s : req.SANs) sans.emplace_back(s);
    body["sans"] = std::move(sans);
  }
  // Applied last, so a configured field replaces a built-in one of the same name, such as "csr".
  for (const auto& kv : config_.StaticFields) body[kv.key()] = kv.value();
  std::string text = base::json::Serialize(body, 0, /*sort_keys=*/true);
  TW_TRY(std::string answer_text, call(ctx, "POST", config_.RequestURL, &text));
  TW_TRY(RawValue answer, ParseRawObject(answer_text));
  // A numeric id comes back with its digits unchanged. An empty one is refused because the later
  // URLs would have nothing to identify the order.
  auto id = field(answer, config_.RequestIDField);
  if (!id || id->empty())
    return base::Error("generic provider response did not contain request id");
  return *id;
}

base::Result<std::string> Client::Status(const base::Context& ctx,
                                         const std::string& provider_request_id) {
  TW_TRY(std::string text,
         call(ctx, "GET", FillID(config_.StatusURL, provider_request_id), nullptr));
  TW_TRY(RawValue answer, ParseRawObject(text));
  auto status = field(answer, config_.StatusField);
  if (!status || status->empty())
    return base::Error("generic provider response did not contain status");
  // The service's own word is passed on without mapping or change of case.
  return *status;
}

base::Result<std::string> Client::Download(const base::Context& ctx,
                                           const std::string& provider_request_id) {
  TW_TRY(std::string body,
         call(ctx, "GET", FillID(config_.DownloadURL, provider_request_id), nullptr));
  // Without a field name the whole body is the result, with no parsing and no look for PEM.
  if (config_.CertificateField.empty()) return body;
  TW_TRY(RawValue answer, ParseRawObject(body));
  auto pem = field(answer, config_.CertificateField);
  // A missing or null field and a text without the marker give the same error.
  if (!pem || pem->find("BEGIN CERTIFICATE") == std::string::npos) {
    return base::Error("generic provider response contained no PEM certificate");
  }
  return *pem;
}

ProbeOutcome Client::Probe(const base::Context& ctx) {
  // Without a health URL nothing is sent. The outcome says only that the connector is configured,
  // with the credential unknown.
  if (base::TrimSpace(config_.HealthURL).empty()) {
    return ProbeOutcome{{kProbeConfigured,
                         "Connector is configured; define health_url to enable a non-mutating "
                         "provider health probe",
                         kCredentialUnknown, std::nullopt},
                        {}};
  }
  rest::ProbeSpec spec;
  spec.url = config_.HealthURL;
  authorize(spec.headers);
  spec.unreachable = "Provider health endpoint is unreachable";
  spec.healthy = "Provider health endpoint accepted the configured connector";
  spec.rejected = "Provider rejected the configured credential";
  spec.rejected_label = "provider health endpoint";
  // Supplies the message for an HTTP status that counts neither as healthy nor as a refused
  // credential.
  spec.other = [](int code) {
    return fmt::format("Provider health endpoint responded with HTTP {}", code);
  };
  return rest::Probe(ctx, *http_, spec);
}

}  // namespace tarnwick::ca::genericrest
