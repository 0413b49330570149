// The SSL Store connector: orders certificates through The SSL Store's partner REST API, polls
// the order and downloads the issued certificates as a ZIP archive. Every exchange but the probe
// is a POST whose body carries the partner credentials in "AuthRequest"; every answer carries an
// "AuthResponse" that can report a refusal with HTTP 200. It offers no revocation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/httpclient.h"
#include "src/ca/provider.h"

namespace tarnwick::ca::sslstore {

// The SSL Store's public REST API root.
inline constexpr const char* kDefaultAPIBase = "https://api.thesslstore.com/rest";

// Administrative and technical contact of every order.
struct Contact {
  std::string FirstName;
  std::string LastName;
  std::string Phone;
  std::string Email;
  std::string Title;
  std::string OrganizationName;
  std::string AddressLine1;
  std::string City;
  std::string Region;
  std::string PostalCode;
  std::string Country;
};

struct Config {
  // Root of the REST API; empty means kDefaultAPIBase.
  std::string APIBase;
  std::string PartnerCode;
  std::string AuthToken;  // from the secret file named by auth_token_file
  std::string ProductCode;
  // Empty means "Other".
  std::string WebServerType;
  // Sent unchanged, also when empty.
  std::string ApproverEmail;
  // 0 means 12.
  int64_t ValidityPeriod = 0;
  sslstore::Contact Contact;
};

class Client final : public Provider, public HealthProber {
 public:
  Client(Config config, std::shared_ptr<base::HttpClient> http)
      : config_(std::move(config)), http_(std::move(http)) {}

  base::Result<std::string> Download(const base::Context& ctx,
                                     const std::string& provider_request_id) override;
  std::string Name() const override { return "sslstore"; }
  base::Result<std::string> Request(const base::Context& ctx, const ca::Request& req) override;
  base::Result<std::string> Status(const base::Context& ctx,
                                   const std::string& provider_request_id) override;
  ProbeOutcome Probe(const base::Context& ctx) override;

  const Config& config() const { return config_; }

 private:
  base::Result<std::string> call(const base::Context& ctx, const std::string& path,
                                 const std::string& body);

  Config config_;
  std::shared_ptr<base::HttpClient> http_;
};

// Checks the settings and applies the defaults; no exchange. Without an HTTP client one with a
// 30-second overall time-out is made. Errors: "The SSL Store API base must be HTTPS", "The SSL
// Store partner code, auth token and product code are required", "The SSL Store contact is
// required".
base::Result<std::shared_ptr<Provider>> New(Config config,
                                            std::shared_ptr<base::HttpClient> http = nullptr);

// Whether a ZIP entry name has the extension ".crt", ".cer" or ".pem" (without regard to case).
bool isCertificateEntry(std::string_view name);

}  // namespace tarnwick::ca::sslstore
