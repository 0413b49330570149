// The generic REST connector: attaches a certificate service by configuration alone. Three URLs
// (order, status and download, the latter two templates in which every "{id}" becomes the
// request id), dotted paths of the answer members that carry the id, the status and the
// certificate, an optional authentication header, fixed extra order members and an optional
// health URL. It offers no revocation.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "src/base/httpclient.h"
#include "src/ca/provider.h"

namespace tarnwick::ca::genericrest {

struct Config {
  // The registry name; also what Name() returns.
  std::string Name;
  std::string RequestURL;   // POST
  std::string StatusURL;    // GET, template with "{id}"
  std::string DownloadURL;  // GET, template with "{id}"
  std::string HealthURL;    // GET, optional
  // Header that carries AuthValue; none when empty.
  std::string AuthHeader;
  // The credential (from the secret file named by auth_value_file, when set).
  std::string AuthValue;
  std::string RequestIDField;
  std::string StatusField;
  // Dotted path of the PEM text in the download answer; empty means the answer is the text.
  std::string CertificateField;
  // Members added to every order body; one named like a built-in member replaces it.
  boost::json::object StaticFields;
};

class Client final : public Provider, public HealthProber {
 public:
  Client(Config config, std::shared_ptr<base::HttpClient> http)
      : config_(std::move(config)), http_(std::move(http)) {}

  base::Result<std::string> Download(const base::Context& ctx,
                                     const std::string& provider_request_id) override;
  std::string Name() const override { return config_.Name; }
  base::Result<std::string> Request(const base::Context& ctx, const ca::Request& req) override;
  base::Result<std::string> Status(const base::Context& ctx,
                                   const std::string& provider_request_id) override;
  ProbeOutcome Probe(const base::Context& ctx) override;

  const Config& config() const { return config_; }

 private:
  void authorize(base::HttpHeaders& headers) const;
  base::Result<std::string> call(const base::Context& ctx, const std::string& method,
                                 const std::string& url, const std::string* body);

  Config config_;
  std::shared_ptr<base::HttpClient> http_;
};

// Checks the settings; no exchange. Without an HTTP client one with a 30-second overall time-out
// is made. Errors: "generic REST provider name, URLs and response fields are required",
// "generic REST provider URLs must use HTTPS", "generic REST provider health URL must use HTTPS".
base::Result<std::shared_ptr<Provider>> New(Config config,
                                            std::shared_ptr<base::HttpClient> http = nullptr);

}  // namespace tarnwick::ca::genericrest
