#include "src/ca/sectigo/client.h"

#include <boost/url/parse.hpp>
#include <cstdint>
#include <utility>

#include "src/base/json.h"
#include "src/base/strings.h"

namespace tarnwick::ca::sectigo {
namespace {

using base::Error;
using base::Result;

// The token endpoint's answer; members are matched without regard to case, others ignored.
struct tokenAnswer {
  std::string access_token;
  int64_t expires_in = 0;
};
TW_JSON(tokenAnswer, TW_M(access_token), TW_M(expires_in))

struct statusAnswer {
  std::string status;
};
TW_JSON(statusAnswer, TW_M(status))

// Decodes the first JSON value of at most kMaxAnswerBytes of `body` into `out`, leniently.
template <class T>
base::Status decodeFirst(std::string_view body, T& out) {
  if (body.size() > kMaxAnswerBytes) body = body.substr(0, kMaxAnswerBytes);
  TW_TRY(auto doc, base::json::ParseFirst(body));
  return base::json::Decode(doc, out, base::json::DecodeOptions{false});
}

// The status check of every exchange: nothing when the code is accepted, else the code and at
// most the first 4096 bytes of the body, trimmed.
base::Status expect(const base::HttpResponse& resp, std::initializer_list<int> accepted) {
  for (int code : accepted)
    if (resp.status == code) return {};
  std::string_view text = resp.body;
  if (text.size() > kMaxErrorTextBytes) text = text.substr(0, kMaxErrorTextBytes);
  return Error("Sectigo returned HTTP " + std::to_string(resp.status) + ": " +
                   std::string(base::TrimSpace(text)),
               base::ErrorKind::kUnavailable);
}

// Whether `raw` is a request URI: an absolute URL whose part after the scheme begins with "/",
// or an absolute path. The error reads like "parse \"x\": invalid URI for request".
base::Status parseRequestURI(const std::string& raw, std::string* scheme) {
  auto parseError = [&](const std::string& why) {
    return Error("parse " + base::GoQuote(raw) + ": " + why, base::ErrorKind::kInvalid);
  };
  if (auto u = boost::urls::parse_uri(raw); u) {
    std::string_view s = u->scheme();
    std::string_view rest = std::string_view(raw).substr(s.size() + 1);
    if (!base::HasPrefix(rest, "/")) return parseError("invalid URI for request");
    *scheme = base::ToLower(s);
    return {};
  } else if (base::HasPrefix(raw, "/")) {
    auto o = boost::urls::parse_origin_form(raw);
    if (!o) return parseError(o.error().message());
    scheme->clear();
    return {};
  } else {
    // A text without a scheme that is not an absolute path, or an absolute URL that does not
    // parse: say which.
    auto colon = raw.find(':');
    auto slash = raw.find('/');
    bool looksAbsolute =
        colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash);
    if (looksAbsolute) return parseError(u.error().message());
    return parseError("invalid URI for request");
  }
}

// Skips JSON white space.
size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The end of the JSON value that starts at `i` in text already known to be valid JSON.
size_t valueEnd(std::string_view t, size_t i) {
  auto stringEnd = [&](size_t j) {  // j is at the opening quote
    ++j;
    while (j < t.size() && t[j] != '"') j += (t[j] == '\\') ? 2 : 1;
    return j < t.size() ? j + 1 : t.size();
  };
  if (i >= t.size()) return i;
  if (t[i] == '"') return stringEnd(i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = stringEnd(i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size()) {
    char c = t[i];
    if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
    ++i;
  }
  return i;
}

}  // namespace

Result<std::string> RawCertID(std::string_view body) {
  if (body.size() > kMaxAnswerBytes) body = body.substr(0, kMaxAnswerBytes);
  // The parser checks the text; the raw member text is then cut out of the source itself, so a
  // long number keeps every digit.
  TW_TRY(auto doc, base::json::ParseFirst(body));
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return base::json::detail::TypeError(doc, "", "object");
  std::string found;
  size_t i = skipSpace(body, 0);
  ++i;  // '{'
  while (true) {
    i = skipSpace(body, i);
    if (i >= body.size() || body[i] == '}') break;
    size_t keyEnd = valueEnd(body, i);
    std::string key;
    try {
      auto k = boost::json::parse(boost::json::string_view(body.data() + i, keyEnd - i));
      key.assign(k.as_string().data(), k.as_string().size());
    } catch (const std::exception& e) {
      return Error(std::string("invalid JSON: ") + e.what(), base::ErrorKind::kInvalid);
    }
    i = skipSpace(body, keyEnd);
    ++i;  // ':'
    i = skipSpace(body, i);
    size_t end = valueEnd(body, i);
    if (base::EqualFold(key, "certId")) found.assign(body.substr(i, end - i));
    i = skipSpace(body, end);
    if (i < body.size() && body[i] == ',') ++i;
  }
  return found;
}

std::string Endpoint(const std::string& api_base, std::initializer_list<std::string> parts) {
  std::string url = api_base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (const auto& p : parts) {
    url += '/';
    url += base::PathEscape(p);
  }
  return url;
}

int RevocationReasonCode(std::string_view reason) {
  std::string r = base::ToLower(base::TrimSpace(reason));
  if (r == "superseded") return 4;
  if (r == "keycompromise" || r == "key_compromise") return 1;
  if (r == "affiliationchanged" || r == "affiliation_changed") return 3;
  if (r == "cessationofoperation" || r == "cessation_of_operation") return 5;
  return 0;
}

Client::Client(Options options, std::shared_ptr<base::HttpClient> http)
    : config_(std::move(options)), http_(std::move(http)) {
  if (!http_) http_ = std::make_shared<base::HttpClient>(kDefaultTimeout);
}

std::chrono::steady_clock::time_point Client::now() const {
  return config_.Now ? config_.Now() : std::chrono::steady_clock::now();
}

Result<std::string> Client::token(const base::Context& ctx) {
  // Held across the exchange, so that tasks needing a token at once wait for a single exchange.
  std::lock_guard lock(mu_);
  if (!accessToken_.empty() && now() < tokenExpiry_ - kTokenRefreshMargin) return accessToken_;

  base::HttpRequest req;
  req.method = "POST";
  req.url = config_.AuthURL;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = base::FormEncode({{"client_id", config_.ClientID},
                               {"client_secret", config_.ClientSecret},
                               {"grant_type", "client_credentials"}});
  req.max_body_bytes = kMaxAnswerBytes;
  req.truncate_body = true;
  TW_TRY(auto resp, http_->Do(ctx, req));
  TW_CHECK(expect(resp, {200}));
  tokenAnswer answer;
  TW_CHECK(decodeFirst(resp.body, answer));
  if (answer.access_token.empty())
    return Error("Sectigo token response did not contain access_token", base::ErrorKind::kInvalid);
  std::chrono::seconds lifetime = answer.expires_in > kMaxTokenLifetime.count()
                                      ? kMaxTokenLifetime
                                      : std::chrono::seconds(answer.expires_in);
  if (lifetime < kMinTokenLifetime) lifetime = kFallbackTokenLifetime;
  // The moment of receipt: the answer is complete now.
  tokenExpiry_ = now() + lifetime;
  accessToken_ = answer.access_token;
  return accessToken_;
}

Result<base::HttpResponse> Client::authorized(const base::Context& ctx, const std::string& method,
                                              const std::string& url, std::string body,
                                              const std::string& content_type,
                                              std::size_t max_body) {
  TW_TRY(std::string tok, token(ctx));
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + tok);
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  req.body = std::move(body);
  req.max_body_bytes = max_body;
  req.truncate_body = true;
  TW_TRY(auto resp, http_->Do(ctx, req));
  if (resp.status == 401) {
    // The API no longer accepts this token (credentials withdrawn or token revoked): forget it,
    // so the next operation or probe asks the token endpoint again. A fresher token that
    // another task fetched meanwhile stays.
    std::lock_guard lock(mu_);
    if (accessToken_ == tok) {
      accessToken_.clear();
      tokenExpiry_ = {};
    }
  }
  return resp;
}

Result<std::string> Client::Request(const base::Context& ctx, const ca::Request& r) {
  if (base::TrimSpace(r.ExternalRequester).empty())
    return Error("Sectigo external requester is required", base::ErrorKind::kInvalid);
  std::string csr;
  csr.reserve(r.CSR.size());
  for (char c : r.CSR)
    if (c != '\n') csr += c;
  std::string body;
  base::json::Writer w(body);
  w.BeginObject();
  w.Key("csr");
  w.String(csr);
  w.Key("externalRequester");
  w.String(r.ExternalRequester);
  w.EndObject();

  TW_TRY(auto resp, authorized(ctx, "POST", config_.APIBase, std::move(body), "application/json",
                               kMaxAnswerBytes));
  TW_CHECK(expect(resp, {200, 201, 202}));
  TW_TRY(std::string raw, RawCertID(resp.body));
  size_t b = raw.find_first_not_of('"');
  std::string id =
      b == std::string::npos ? std::string() : raw.substr(b, raw.find_last_not_of('"') - b + 1);
  if (id.empty() || id == "null")
    return Error("Sectigo response did not contain certId", base::ErrorKind::kInvalid);
  return id;
}

Result<std::string> Client::Status(const base::Context& ctx, const std::string& id) {
  TW_TRY(auto resp, authorized(ctx, "GET", Endpoint(config_.APIBase, {id, "status"}), "", "",
                               kMaxAnswerBytes));
  TW_CHECK(expect(resp, {200}));
  statusAnswer answer;
  TW_CHECK(decodeFirst(resp.body, answer));
  return answer.status;
}

Result<std::string> Client::Download(const base::Context& ctx, const std::string& id) {
  TW_TRY(auto resp,
         authorized(ctx, "GET", Endpoint(config_.APIBase, {id}), "", "", kMaxDownloadBytes));
  TW_CHECK(expect(resp, {200}));
  if (resp.body.size() > kMaxDownloadBytes) resp.body.resize(kMaxDownloadBytes);
  return std::move(resp.body);
}

base::Status Client::Revoke(const base::Context& ctx, const RevocationRequest& r) {
  std::string id(base::TrimSpace(r.ProviderRequestID));
  if (id.empty())
    return Error("Sectigo certificate ID is required for revocation", base::ErrorKind::kInvalid);
  int code = RevocationReasonCode(r.Reason);
  std::string message(base::TrimSpace(r.Message));
  if (message.empty()) message = "Revoked by Tarnwick";
  std::string body;
  base::json::Writer w(body);
  w.BeginObject();
  w.Key("message");
  w.String(message);
  w.Key("reasonCode");
  w.Int(code);
  w.EndObject();
  TW_TRY(auto resp, authorized(ctx, "DELETE", Endpoint(config_.APIBase, {id}), std::move(body),
                               "application/json", kMaxErrorTextBytes));
  return expect(resp, {200, 204});
}

ProbeOutcome Client::Probe(const base::Context& ctx) {
  auto tok = token(ctx);
  if (!tok) {
    return ProbeOutcome{
        ProbeResult{kProbeFailed, "Sectigo authentication failed", kCredentialRejected, {}},
        std::move(tok).error()};
  }
  return ProbeOutcome{
      ProbeResult{kProbeHealthy, "Authenticated with Sectigo", kCredentialValid, {}}, {}};
}

Result<std::shared_ptr<Client>> NewClient(Options options, std::shared_ptr<base::HttpClient> http) {
  if (options.APIBase.empty() || options.AuthURL.empty() || options.ClientID.empty() ||
      options.ClientSecret.empty())
    return Error("incomplete Sectigo configuration", base::ErrorKind::kInvalid);
  std::string apiScheme, authScheme;
  if (auto st = parseRequestURI(options.APIBase, &apiScheme); !st)
    return base::wrap("invalid API base", std::move(st).error());
  if (auto st = parseRequestURI(options.AuthURL, &authScheme); !st)
    return base::wrap("invalid auth URL", std::move(st).error());
  // The bearer token travels to the API base and the client secret to the token endpoint:
  // neither may go in clear.
  if (apiScheme != "https")
    return Error("Sectigo API base must use HTTPS", base::ErrorKind::kInvalid);
  if (authScheme != "https")
    return Error("Sectigo auth URL must use HTTPS", base::ErrorKind::kInvalid);
  if (!http) http = std::make_shared<base::HttpClient>(kDefaultTimeout);
  return std::make_shared<Client>(std::move(options), std::move(http));
}

Result<std::shared_ptr<Provider>> New(Options options, std::shared_ptr<base::HttpClient> http) {
  TW_TRY(auto c, NewClient(std::move(options), std::move(http)));
  return std::shared_ptr<Provider>(std::move(c));
}

}  // namespace tarnwick::ca::sectigo
