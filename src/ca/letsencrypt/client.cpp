/*
 * Checks a Let's Encrypt configuration and turns it into a connector around the generic ACME
 * client. The two-argument New only installs the caller's HTTP client and then hands over to the
 * one-argument New, which holds the checks and defaults; the first failed check returns before
 * anything is built. The connector's wording comes from Texts, passed to the ACME client at
 * construction. ChallengeValue needs no connector.
 */
#include "src/ca/letsencrypt/client.h"

#include <boost/url/parse.hpp>

#include "src/base/strings.h"
#include "src/ca/acme/challenge.h"

namespace tarnwick::ca::letsencrypt {

acme::Texts Texts() {
  acme::Texts t;
  // The ACME client completes this one itself: a refusal with status 403 reads "... returned HTTP
  // 403: " and then the response body.
  t.http_status = "Let's Encrypt ACME returned HTTP";
  t.invalid_key = "invalid Let's Encrypt account key";
  t.no_account_url = "Let's Encrypt did not return an account URL";
  t.wildcard =
      "Let's Encrypt HTTP-01 does not support wildcard identifiers; use DNS-01 for wildcards";
  t.no_order_url = "Let's Encrypt did not return an order URL";
  t.no_http01 = "Let's Encrypt offered no HTTP-01 challenge for";
  t.download_failed = "download Let's Encrypt certificate";
  t.no_pem = "Let's Encrypt returned no PEM certificate";
  // These two spell the apostrophe as U+2019.
  t.revoke_not_pem = "Let\u2019s Encrypt revocation requires a PEM certificate";
  t.revoke_failed = "revoke Let\u2019s Encrypt certificate";
  t.probe_unreachable = "Let's Encrypt ACME directory is unreachable";
  t.probe_reachable =
      "Let's Encrypt ACME directory is reachable; account credentials are established during "
      "issuance";
  t.probe_incomplete = "Let's Encrypt ACME directory is incomplete";
  return t;
}

base::Result<std::shared_ptr<Client>> New(Config cfg) {
  if (cfg.DirectoryURL.empty()) cfg.DirectoryURL = kProductionDirectoryURL;
  auto u = boost::urls::parse_uri(cfg.DirectoryURL);
  if (!u || !base::EqualFold(u->scheme(), "https"))
    return base::Error("Let's Encrypt directory URL must use HTTPS");
  // Trimming serves the test only: " \t" counts as missing, but an accepted address is passed on
  // as given.
  if (base::TrimSpace(cfg.Email).empty())
    return base::Error("Let's Encrypt account email is required");
  if (cfg.AccountKeyFile.empty() || cfg.StateDir.empty() || cfg.ChallengeFile.empty())
    return base::Error(
        "Let's Encrypt account key, state directory and challenge file are required");
  if (!cfg.HTTPClient)
    cfg.HTTPClient = std::make_shared<base::HttpClient>(acme::kDefaultHTTPTimeout);
  cfg.Name = "letsencrypt";
  cfg.DisplayName = "Let's Encrypt";
  cfg.EABKID.clear();
  cfg.EABHMAC.clear();
  return std::make_shared<Client>(
      std::make_shared<acme::Client>(std::move(cfg), Texts(), /*external_account_binding=*/false));
}

base::Result<std::shared_ptr<Client>> New(Config cfg, std::shared_ptr<base::HttpClient> http) {
  // A null client is acceptable here, since the other New replaces it with one using the default
  // timeout.
  cfg.HTTPClient = std::move(http);
  return letsencrypt::New(std::move(cfg));
}

std::optional<std::string> ChallengeValue(const std::string& challenge_file,
                                          const std::string& token) {
  return acme::ChallengeValue(challenge_file, token);
}

}  // namespace tarnwick::ca::letsencrypt
