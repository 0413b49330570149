// The Sectigo connector: certificates from Sectigo's certificate-management REST API, for an
// account that signs in with OAuth 2.0 client credentials.
//
// Each operation is one exchange with the API, preceded by one exchange with the token endpoint
// when no usable access token is cached. Nothing is retried. The token is cached until 30 seconds
// before it expires, measured on a monotonic clock, and dropped as soon as the API answers 401,
// so that withdrawn credentials show up at the next call or probe.
//
// Both URLs must use https: the client secret and the bearer token never travel in clear.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/httpclient.h"
#include "src/ca/provider.h"

namespace tarnwick::ca::sectigo {

inline constexpr const char* kProviderName = "sectigo";

// Read limits of the answers.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;     // token, enrolment, status
inline constexpr std::size_t kMaxErrorTextBytes = 4096;     // body quoted in an error
inline constexpr std::size_t kMaxDownloadBytes = 10 << 20;  // certificate download
// Without an HTTP client of the caller's, one with this overall time-out is made.
inline constexpr std::chrono::seconds kDefaultTimeout{30};
// A token is replaced this long before its recorded expiry.
inline constexpr std::chrono::seconds kTokenRefreshMargin{30};
// A granted lifetime below kMinTokenLifetime (also 0 or none) counts as kFallbackTokenLifetime.
inline constexpr std::chrono::seconds kMinTokenLifetime{60};
inline constexpr std::chrono::seconds kFallbackTokenLifetime{300};
// A granted lifetime above this counts as this: a huge "expires_in" would otherwise overflow the
// clock's arithmetic, and a token the API withdraws earlier is dropped on its first refusal.
inline constexpr std::chrono::seconds kMaxTokenLifetime{365 * 24 * 3600};

// The monotonic clock of the token cache (replaceable in tests).
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

struct Options {
  // The account's enrolment endpoint; each certificate is a resource below it named by certId.
  std::string APIBase;
  // The OAuth 2.0 token endpoint.
  std::string AuthURL;
  std::string ClientID;
  // Read by the configuration loader from client_secret_file.
  std::string ClientSecret;
  // Empty: std::chrono::steady_clock::now.
  MonotonicNow Now{};
};

class Client final : public Provider, public HealthProber, public Revoker {
 public:
  Client(Options options, std::shared_ptr<base::HttpClient> http);

  std::string Name() const override { return kProviderName; }
  // Enrols the CSR; returns the certId as text.
  base::Result<std::string> Request(const base::Context& ctx, const ca::Request& req) override;
  // Sectigo's status word, as received (empty when the answer has none).
  base::Result<std::string> Status(const base::Context& ctx, const std::string& id) override;
  // The body of the certificate resource, at most 10 MiB.
  base::Result<std::string> Download(const base::Context& ctx, const std::string& id) override;
  base::Status Revoke(const base::Context& ctx, const RevocationRequest& req) override;
  // Healthy when an access token is cached or can be obtained.
  ProbeOutcome Probe(const base::Context& ctx) override;

 private:
  base::Result<std::string> token(const base::Context& ctx);
  base::Result<base::HttpResponse> authorized(const base::Context& ctx, const std::string& method,
                                              const std::string& url, std::string body,
                                              const std::string& content_type,
                                              std::size_t max_body);
  std::chrono::steady_clock::time_point now() const;

  Options config_;
  std::shared_ptr<base::HttpClient> http_;
  std::mutex mu_;  // guards the two cache fields, and is held across a token exchange
  std::string accessToken_;
  std::chrono::steady_clock::time_point tokenExpiry_{};
};

// Checks the options and builds the connector; no exchange is made. Refusals:
// "incomplete Sectigo configuration", "invalid API base: %w", "invalid auth URL: %w",
// "Sectigo API base must use HTTPS", "Sectigo auth URL must use HTTPS".
// A null `http` means a client of its own with a 30-second overall time-out.
base::Result<std::shared_ptr<Client>> NewClient(Options options,
                                                std::shared_ptr<base::HttpClient> http = nullptr);
// The same, as the connector contract.
base::Result<std::shared_ptr<Provider>> New(Options options,
                                            std::shared_ptr<base::HttpClient> http = nullptr);

// Internal steps, exposed for tests.
// APIBase without trailing "/", then "/" and each part escaped as one path segment.
std::string Endpoint(const std::string& api_base, std::initializer_list<std::string> parts);
// The CRL reason code (RFC 5280) of a revocation reason word.
int RevocationReasonCode(std::string_view reason);
// The certId member of an enrolment answer (first JSON value of the text, member name matched
// without regard to case, last one wins) as its raw JSON text; "" when it is absent. Fails on
// malformed JSON and on a first value that is neither an object nor null.
base::Result<std::string> RawCertID(std::string_view body);

}  // namespace tarnwick::ca::sectigo
