/*
 * Maps the provider interface onto GoDaddy's certificate API. New is where settings are checked
 * and defaults filled in; the Client constructor takes its Config as given. Request, Status and
 * Download send their exchange through call, which adds the credential and the size limit, and
 * then decode the returned JSON text into a small answer struct. The id returned by Request is
 * what the caller passes to Status and later to Download. Probe builds its own request but uses
 * the same credential.
 */
#include "src/ca/godaddy/godaddy.h"

#include <fmt/format.h>

#include <vector>

#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/ca/rest/rest.h"

namespace tarnwick::ca::godaddy {

namespace {

// 10 << 20 is 10 * 1,048,576 = 10,485,760 bytes (10 MiB), the body limit that call sets for each
// exchange.
constexpr std::size_t kBodyLimit = 10 << 20;

// The member names are the JSON names, and the TW_JSON line gives their order in the body, so
// renaming or reordering them changes what is sent.
struct WireContact {
  std::string firstName;
  std::string lastName;
  std::string email;
  std::string phone;
};
TW_JSON(WireContact, TW_M(firstName), TW_M(lastName), TW_M(email), TW_M(phone))

struct OrderBody {
  std::string commonName;
  WireContact contact;
  std::string csr;
  int64_t period = 0;
  std::string productType;
  std::vector<std::string> subjectAlternativeNames;
};
// TW_MN differs from TW_M for the empty list: the names are then sent as null and not as [].
TW_JSON(OrderBody, TW_M(commonName), TW_M(contact), TW_M(csr), TW_M(period), TW_M(productType),
        TW_MN(subjectAlternativeNames))

struct OrderAnswer {
  std::string certificateId;
  std::string id;
};
TW_JSON(OrderAnswer, TW_M(certificateId), TW_M(id))

struct StatusAnswer {
  std::string status;
};
TW_JSON(StatusAnswer, TW_M(status))

struct DownloadAnswer {
  std::string certificate;
  std::string pem;
  std::vector<std::string> certificateChain;
};
TW_JSON(DownloadAnswer, TW_M(certificate), TW_M(pem), TW_M(certificateChain))

}  // namespace

// The first failed check decides the error, so the order is visible to callers: API base, then
// credentials and product type, then contact. The default base has to be filled in before the
// HTTPS check, which an empty base would not pass.
base::Result<std::shared_ptr<Provider>> New(Config config, std::shared_ptr<base::HttpClient> http) {
  if (config.APIBase.empty()) config.APIBase = kDefaultAPIBase;
  if (!rest::IsHTTPSURL(config.APIBase)) return base::Invalid("GoDaddy API base must be HTTPS");
  if (config.APIKey.empty() || config.APISecret.empty() || config.ProductType.empty()) {
    return base::Invalid("GoDaddy API key, secret and product type are required");
  }
  // Only the email is required; empty names or an empty phone are sent as empty strings.
  if (config.Contact.Email.empty()) return base::Invalid("GoDaddy certificate contact is required");
  if (config.Period == 0) config.Period = 1;
  if (!http) http = rest::DefaultClient();
  return std::shared_ptr<Provider>(std::make_shared<Client>(std::move(config), std::move(http)));
}

std::string Client::credential() const {
  return "sso-key " + config_.APIKey + ":" + config_.APISecret;
}

// The path must begin with a slash, and ids in it must already be escaped. A null body, as for the
// GET calls, leaves the call's body unset.
base::Result<std::string> Client::call(const base::Context& ctx, const std::string& method,
                                       const std::string& path, const std::string* body) {
  rest::Call c;
  c.method = method;
  // Without the trimming, a base that ends in a slash would give "//v1/...".
  c.url = rest::TrimTrailingSlashes(config_.APIBase) + path;
  c.headers.Set("Authorization", credential());
  c.headers.Set("Accept", "application/json");
  if (body) c.body = *body;
  c.body_limit = kBodyLimit;
  c.label = "GoDaddy";
  return rest::Exchange(ctx, *http_, c);
}

base::Result<std::string> Client::Request(const base::Context& ctx, const ca::Request& req) {
  OrderBody order;
  order.commonName = req.CommonName;
  order.contact = {config_.Contact.FirstName, config_.Contact.LastName, config_.Contact.Email,
                   config_.Contact.Phone};
  order.csr = req.CSR;
  order.period = config_.Period;
  order.productType = config_.ProductType;
  order.subjectAlternativeNames = req.SANs;
  std::string body = base::json::Encode(order);
  TW_TRY(std::string text, call(ctx, "POST", "/v1/certificates", &body));
  // Lenient decoding accepts member names in another case, such as "CERTIFICATEID", but a value of
  // the wrong type, such as the number 17, is still an error.
  TW_TRY(auto answer, base::json::DecodeLenient<OrderAnswer>(text));
  // When both ids are present certificateId wins; id is the fallback.
  if (!answer.certificateId.empty()) return answer.certificateId;
  if (!answer.id.empty()) return answer.id;
  return base::Error("GoDaddy response did not contain certificateId");
}

base::Result<std::string> Client::Status(const base::Context& ctx,
                                         const std::string& provider_request_id) {
  // Escaping keeps the id in one path segment: "a/b" becomes "a%2Fb".
  TW_TRY(std::string text,
         call(ctx, "GET", "/v1/certificates/" + base::PathEscape(provider_request_id), nullptr));
  TW_TRY(auto answer, base::json::DecodeLenient<StatusAnswer>(text));
  // Only "ISSUED", in whatever case, is mapped to the common constant. Other values pass through
  // as they are, and an answer without a status gives an empty string, not an error.
  if (base::EqualFold(answer.status, "ISSUED")) return std::string(kStatusIssued);
  return answer.status;
}

base::Result<std::string> Client::Download(const base::Context& ctx,
                                           const std::string& provider_request_id) {
  TW_TRY(std::string text,
         call(ctx, "GET", "/v1/certificates/" + base::PathEscape(provider_request_id) + "/download",
              nullptr));
  TW_TRY(auto answer, base::json::DecodeLenient<DownloadAnswer>(text));
  std::string leaf = !answer.certificate.empty() ? answer.certificate : answer.pem;
  if (leaf.empty()) return base::Error("GoDaddy download response contained no certificate");
  // "LEAF" with the chain CA1, CA2 gives "LEAF\nCA1\nCA2". With an empty chain the newline after
  // the leaf remains: "LEAF\n".
  return leaf + "\n" + base::Join(answer.certificateChain, "\n");
}

ProbeOutcome Client::Probe(const base::Context& ctx) {
  rest::ProbeSpec spec;
  // A listing of at most one domain needs the credential but orders nothing, so it can be repeated
  // freely.
  spec.url = rest::TrimTrailingSlashes(config_.APIBase) + "/v1/domains?limit=1";
  spec.headers.Set("Authorization", credential());
  spec.unreachable = "GoDaddy is unreachable";
  spec.healthy = "Authenticated with GoDaddy";
  spec.rejected = "GoDaddy rejected the configured credentials";
  spec.rejected_label = "GoDaddy";
  // Words the message for a code that is neither success nor a refusal, such as 429; the code is
  // put into the text.
  spec.other = [](int code) {
    return fmt::format(
        "GoDaddy responded with HTTP {}; connectivity is available but credential validity could "
        "not be confirmed",
        code);
  };
  return rest::Probe(ctx, *http_, spec);
}

}  // namespace tarnwick::ca::godaddy
