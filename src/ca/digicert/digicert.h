// The DigiCert connector: orders, polls, downloads and revokes certificates through DigiCert's
// CertCentral REST API (below "/services/v2") with an account API key sent as "X-DC-DEVKEY".
//
// The provider request id is the order id in decimal, or "order=N;certificate=M" when the order
// answer already names the certificate: status and download need the order, revocation the
// certificate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/httpclient.h"
#include "src/ca/provider.h"

namespace tarnwick::ca::digicert {

// DigiCert's public REST API root.
inline constexpr const char* kDefaultAPIBase = "https://www.digicert.com/services/v2";

struct Config {
  // Root of the REST API; empty means kDefaultAPIBase.
  std::string APIBase;
  // The account API key (from the secret file named by api_key_file).
  std::string APIKey;
  // The product to order, placed into the order path.
  std::string ProductID;
  // The account container that receives the order; sent only when above 0.
  int64_t ContainerID = 0;
  // Certificate validity in days, 1 to 199; 0 means 199.
  int64_t ValidityDays = 0;
  // Domain control validation method; empty means "dns-txt-token".
  std::string DCVMethod;
};

class Client final : public Provider, public HealthProber, public Revoker {
 public:
  Client(Config config, std::shared_ptr<base::HttpClient> http)
      : config_(std::move(config)), http_(std::move(http)) {}

  base::Result<std::string> Download(const base::Context& ctx,
                                     const std::string& provider_request_id) override;
  std::string Name() const override { return "digicert"; }
  base::Result<std::string> Request(const base::Context& ctx, const ca::Request& req) override;
  base::Result<std::string> Status(const base::Context& ctx,
                                   const std::string& provider_request_id) override;
  base::Status Revoke(const base::Context& ctx, const RevocationRequest& req) override;
  ProbeOutcome Probe(const base::Context& ctx) override;

  const Config& config() const { return config_; }

 private:
  // The JSON exchange: returns the body of a 2xx answer.
  base::Result<std::string> call(const base::Context& ctx, const std::string& method,
                                 const std::string& path, const std::string* body);

  Config config_;
  std::shared_ptr<base::HttpClient> http_;
};

// Checks the settings and applies the defaults; no exchange. Without an HTTP client one with a
// 30-second overall time-out is made. Errors: "DigiCert API key and product ID are required",
// "DigiCert API base must be HTTPS", "DigiCert validity days must be between 1 and 199".
base::Result<std::shared_ptr<Provider>> New(Config config,
                                            std::shared_ptr<base::HttpClient> http = nullptr);

// ---- internals, exposed for the tests ---------------------------------------------------------

// The order half of a provider request id ("order=" piece, else the whole trimmed id).
std::string digicertOrderID(std::string_view provider_request_id);
// The certificate half ("certificate=" piece, else empty).
std::string digicertCertificateID(std::string_view provider_request_id);
// Reason word to DigiCert's reason name ("keyCompromise", ...; "unspecified" for unknown ones).
std::string mapDigiCertRevocationReason(std::string_view reason);
// Turns a "pem_all" download body into PEM text: a JSON string, a JSON list of {"pem"}, PEM text
// or a ZIP archive.
base::Result<std::string> downloadPEM(std::string_view body);

}  // namespace tarnwick::ca::digicert
