// The Gmail API transport (a Google service account acting for a mailbox, its assertion signed
// with RS256) and the Microsoft Graph transport (an application's client credentials). Each
// mail fetches a fresh token and sends with it; both requests get 20 seconds and are not tied
// to the caller's cancellation, so a mail that started is not cut off half-way.
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>

#include "src/base/encoding.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/notify/transports.h"

namespace tarnwick::notify {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr size_t kTokenAnswerLimit = 8192;
constexpr size_t kErrorAnswerLimit = 4096;
constexpr const char* kGmailSendScope = "https://www.googleapis.com/auth/gmail.send";
constexpr const char* kGraphScope = "https://graph.microsoft.com/.default";

struct oauthToken {
  std::string access_token;
  int64_t expires_in = 0;
  std::string token_type;
};
TW_JSON(oauthToken, TW_M(access_token), TW_M(expires_in), TW_M(token_type));

// JWT parts; members in the order they are written (ascending key order for the claims).
struct jwtHeader {
  std::string alg = "RS256";
  std::string typ = "JWT";
};
TW_JSON(jwtHeader, TW_M(alg), TW_M(typ));
struct jwtClaims {
  std::string aud;
  int64_t exp = 0;
  int64_t iat = 0;
  std::string iss;
  std::string scope;
  std::string sub;
};
TW_JSON(jwtClaims, TW_M(aud), TW_M(exp), TW_M(iat), TW_M(iss), TW_M(scope), TW_M(sub));

struct gmailBody {
  std::string raw;
};
TW_JSON(gmailBody, TW_M(raw));

// The Graph body, members in ascending key order at every level.
struct graphAddress {
  std::string address;
};
TW_JSON(graphAddress, TW_M(address));
struct graphRecipient {
  graphAddress emailAddress;
};
TW_JSON(graphRecipient, TW_M(emailAddress));
struct graphItemBody {
  std::string content;
  std::string contentType = "Text";
};
TW_JSON(graphItemBody, TW_M(content), TW_M(contentType));
struct graphMessage {
  graphItemBody body;
  std::string subject;
  std::vector<graphRecipient> toRecipients;
};
TW_JSON(graphMessage, TW_M(body), TW_M(subject), TW_M(toRecipients));
struct graphSendMail {
  graphMessage message;
  bool saveToSentItems = true;
};
TW_JSON(graphSendMail, TW_M(message), TW_M(saveToSentItems));

std::string trimRight(std::string_view s) {
  return std::string(s.substr(0, s.find_last_not_of('/') + 1));
}

std::shared_ptr<const base::HttpClient> mailAPIClient() {
  base::HttpClientOptions o;
  o.timeout = kMailAPITimeout;
  return std::make_shared<base::HttpClient>(o);
}

Result<base::HttpResponse> post(const base::HttpClient& http, const std::string& url,
                                const std::string& content_type, const std::string& body,
                                base::HttpHeaders headers, size_t limit) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  headers.Set("Content-Type", content_type);
  req.headers = std::move(headers);
  req.body = body;
  req.timeout = kMailAPITimeout;
  req.max_body_bytes = limit;
  req.truncate_body = true;
  // Not the caller's context: the exchange is bounded by its own time-out alone.
  return http.Do(base::Context::Background(), req);
}

bool success(int status) { return status >= 200 && status <= 299; }

// The token of a 2xx token answer, or `missing` when there is none.
Result<std::string> tokenFrom(const base::HttpResponse& resp, const char* service) {
  if (!success(resp.status)) {
    return Error(fmt::format("{} OAuth token request returned {}: {}", service, resp.StatusText(),
                             base::TrimSpace(resp.body)));
  }
  auto tok = base::json::DecodeLenient<oauthToken>(resp.body);
  if (!tok || base::TrimSpace(tok->access_token).empty())
    return Error(fmt::format("{} OAuth token response did not contain an access token", service));
  return tok->access_token;
}

Result<std::string> signRS256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md) return keymaterial::OpenSSLError("sign assertion");
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return keymaterial::OpenSSLError("sign assertion");
  size_t len = 0;
  if (EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1)
    return keymaterial::OpenSSLError("sign assertion");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return keymaterial::OpenSSLError("sign assertion");
  sig.resize(len);
  return sig;
}

}  // namespace

// ---- keys and tokens
// ------------------------------------------------------------------------------

Result<keymaterial::PKeyPtr> parseRSAPrivateKey(std::string_view pem) {
  // The first PEM block, whatever its type line says.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<size_t>(pem.size(), INT32_MAX))),
      BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Error("PEM block not found");
  }
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // PKCS#8 first, holding an RSA key.
  if (PKCS8_PRIV_KEY_INFO* info =
          d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()))) {
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    ERR_clear_error();
    if (!key) return Error("RSA private key not found");
    auto owned = keymaterial::OwnPKey(key);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Error("RSA private key not found");
    return owned;
  }
  // Then PKCS#1.
  p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (!key) return Error("RSA private key not found");
  return keymaterial::OwnPKey(key);
}

Status CheckGooglePrivateKey(std::string_view pem) {
  auto key = parseRSAPrivateKey(pem);
  if (!key) return base::wrap("invalid Google service account private key", std::move(key).error());
  return {};
}

Result<std::string> googleAssertion(const Config& cfg, const std::string& token_url,
                                    base::Time now) {
  auto key = parseRSAPrivateKey(cfg.GooglePrivateKey);
  if (!key) return base::wrap("invalid Google service account private key", std::move(key).error());
  jwtClaims claims;
  claims.aud = token_url;
  claims.iat = now.Unix();
  claims.exp = claims.iat + 3600;
  claims.iss = cfg.GoogleServiceAccountEmail;
  claims.scope = kGmailSendScope;
  claims.sub = cfg.GoogleSender;
  std::string signing_input =
      base::Base64Encode(base::json::Encode(jwtHeader{}), base::Base64Form::kRawURL) + "." +
      base::Base64Encode(base::json::Encode(claims), base::Base64Form::kRawURL);
  TW_TRY(std::string sig, signRS256(key->get(), signing_input));
  return signing_input + "." + base::Base64Encode(sig, base::Base64Form::kRawURL);
}

Result<std::string> googleAccessToken(const Config& cfg, const MailAPIEndpoints& endpoints,
                                      const base::HttpClient& http, base::Time now) {
  TW_TRY(std::string assertion, googleAssertion(cfg, endpoints.GoogleTokenURL, now));
  std::string form = base::FormEncode(
      {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", assertion}});
  TW_TRY(auto resp, post(http, endpoints.GoogleTokenURL, "application/x-www-form-urlencoded", form,
                         {}, kTokenAnswerLimit));
  return tokenFrom(resp, "Google");
}

Result<std::string> microsoftAccessToken(const Config& cfg, const MailAPIEndpoints& endpoints,
                                         const base::HttpClient& http) {
  std::string url = trimRight(endpoints.MicrosoftLoginBaseURL) + "/" +
                    base::PathEscape(cfg.MicrosoftTenantID) + "/oauth2/v2.0/token";
  std::string form = base::FormEncode({{"client_id", cfg.MicrosoftClientID},
                                       {"client_secret", cfg.MicrosoftClientSecret},
                                       {"grant_type", "client_credentials"},
                                       {"scope", kGraphScope}});
  TW_TRY(auto resp,
         post(http, url, "application/x-www-form-urlencoded", form, {}, kTokenAnswerLimit));
  return tokenFrom(resp, "Microsoft");
}

std::string graphBody(const std::vector<std::string>& recipients, const std::string& subject,
                      const std::string& body) {
  graphSendMail mail;
  mail.message.body.content = body;
  mail.message.subject = sanitizeHeader(subject);
  for (const auto& r : recipients) mail.message.toRecipients.push_back({{r}});
  return base::json::Encode(mail);
}

// ---- transports
// ------------------------------------------------------------------------------------

googleSender::googleSender(Config cfg, MailAPIEndpoints endpoints,
                           std::shared_ptr<const base::Clock> clock)
    : transportSender(std::move(cfg)),
      endpoints_(std::move(endpoints)),
      clock_(std::move(clock)),
      http_(mailAPIClient()) {}

Status googleSender::send(const std::vector<std::string>& recipients, const std::string& subject,
                          const std::string& body) const {
  TW_TRY(std::string token,
         googleAccessToken(cfg_, endpoints_, *http_, base::NowFrom(clock_.get())));
  gmailBody payload{base::Base64Encode(messageText(cfg_.GoogleSender, recipients, subject, body,
                                                   {.date = base::NowFrom(clock_.get())}),
                                       base::Base64Form::kRawURL)};
  base::HttpHeaders headers;
  headers.Set("Authorization", "Bearer " + token);
  TW_TRY(auto resp,
         post(*http_, trimRight(endpoints_.GmailBaseURL) + "/gmail/v1/users/me/messages/send",
              "application/json", base::json::Encode(payload), headers, kErrorAnswerLimit));
  if (success(resp.status)) return {};
  return Error(fmt::format("Google Gmail API returned {}: {}", resp.StatusText(),
                           base::TrimSpace(resp.body)));
}

microsoftSender::microsoftSender(Config cfg, MailAPIEndpoints endpoints)
    : transportSender(std::move(cfg)), endpoints_(std::move(endpoints)), http_(mailAPIClient()) {}

Status microsoftSender::send(const std::vector<std::string>& recipients, const std::string& subject,
                             const std::string& body) const {
  TW_TRY(std::string token, microsoftAccessToken(cfg_, endpoints_, *http_));
  base::HttpHeaders headers;
  headers.Set("Authorization", "Bearer " + token);
  std::string url = trimRight(endpoints_.GraphBaseURL) + "/v1.0/users/" +
                    base::PathEscape(cfg_.MicrosoftSender) + "/sendMail";
  TW_TRY(auto resp, post(*http_, url, "application/json", graphBody(recipients, subject, body),
                         headers, kErrorAnswerLimit));
  if (success(resp.status)) return {};
  return Error(fmt::format("Microsoft Graph returned {}: {}", resp.StatusText(),
                           base::TrimSpace(resp.body)));
}

}  // namespace tarnwick::notify
