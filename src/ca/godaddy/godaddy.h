// The GoDaddy connector: orders certificates through GoDaddy's certificate REST API with an API
// key and secret ("Authorization: sso-key KEY:SECRET"), polls the order and downloads the
// certificate with its chain. It offers no revocation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/base/httpclient.h"
#include "src/ca/provider.h"

namespace tarnwick::ca::godaddy {

// GoDaddy's public API root.
inline constexpr const char* kDefaultAPIBase = "https://api.godaddy.com";

// The certificate contact sent with every order.
struct Contact {
  std::string FirstName;
  std::string LastName;
  std::string Email;
  std::string Phone;
};

struct Config {
  // Root of the API; empty means kDefaultAPIBase.
  std::string APIBase;
  std::string APIKey;     // from the secret file named by api_key_file
  std::string APISecret;  // from the secret file named by api_secret_file
  std::string ProductType;
  // Sent with the order; 0 means 1, any other value (a negative one too) is sent as it is.
  int64_t Period = 0;
  godaddy::Contact Contact;
};

class Client final : public Provider, public HealthProber {
 public:
  Client(Config config, std::shared_ptr<base::HttpClient> http)
      : config_(std::move(config)), http_(std::move(http)) {}

  base::Result<std::string> Download(const base::Context& ctx,
                                     const std::string& provider_request_id) override;
  std::string Name() const override { return "godaddy"; }
  base::Result<std::string> Request(const base::Context& ctx, const ca::Request& req) override;
  base::Result<std::string> Status(const base::Context& ctx,
                                   const std::string& provider_request_id) override;
  ProbeOutcome Probe(const base::Context& ctx) override;

  const Config& config() const { return config_; }

 private:
  base::Result<std::string> call(const base::Context& ctx, const std::string& method,
                                 const std::string& path, const std::string* body);
  std::string credential() const;

  Config config_;
  std::shared_ptr<base::HttpClient> http_;
};

// Checks the settings and applies the defaults; no exchange. Without an HTTP client one with a
// 30-second overall time-out is made. Errors: "GoDaddy API base must be HTTPS", "GoDaddy API key,
// secret and product type are required", "GoDaddy certificate contact is required".
base::Result<std::shared_ptr<Provider>> New(Config config,
                                            std::shared_ptr<base::HttpClient> http = nullptr);

}  // namespace tarnwick::ca::godaddy
