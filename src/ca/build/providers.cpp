#include "src/ca/build/providers.h"

#include <memory>

#include "src/base/httpclient.h"
#include "src/base/strings.h"
#include "src/ca/acme/client.h"
#include "src/ca/digicert/digicert.h"
#include "src/ca/genericrest/genericrest.h"
#include "src/ca/godaddy/godaddy.h"
#include "src/ca/letsencrypt/client.h"
#include "src/ca/sectigo/client.h"
#include "src/ca/sslstore/sslstore.h"
#include "src/config/paths.h"

namespace tarnwick::ca {

using base::Error;
using base::Result;

namespace {

// In the checks of a settings save (`name_secret_files`) every failure names where it lies: the
// connector's section or entry, and for a secret the member and its file. The start-up logs the
// rule's own text.
Error Named(const config::Loaded& loaded, const std::string& where, Error e) {
  if (!loaded.name_secret_files) return e;
  return base::wrap(where, std::move(e));
}
std::string Entry(std::string_view list, const std::string& name) {
  return std::string(list) + " " + base::GoQuote(name);
}

// The secret file that `member` of `where` names.
Result<std::string> Secret(const config::Loaded& loaded, const std::string& where,
                           std::string_view member, const std::string& path) {
  if (path.empty() && loaded.name_secret_files)
    return Named(loaded, where + "." + std::string(member), Error("no secret file is named"));
  auto secret = loaded.Secret(path);
  if (!secret) return Named(loaded, where + "." + std::string(member), std::move(secret).error());
  return secret;
}
Result<std::string> SecretIfSet(const config::Loaded& loaded, const std::string& where,
                                std::string_view member, const std::string& path) {
  if (path.empty()) return std::string();
  return Secret(loaded, where, member, path);
}

// A connector's constructor, its refusal named by `where`.
template <class P>
Result<P> Built(const config::Loaded& loaded, const std::string& where, Result<P> built) {
  if (!built) return Named(loaded, where, std::move(built).error());
  return built;
}

// The account of an ACME connector from its configured section: the letsencrypt or
// digicert_acme section, or an entry of acme_providers.
template <class Section>
ca::acme::Config Account(const Section& section) {
  ca::acme::Config a;
  a.DirectoryURL = section.directory_url;
  a.Email = section.email;
  a.AccountKeyFile = section.account_key_file;
  a.StateDir = section.state_dir;
  a.ChallengeFile = section.challenge_file;
  return a;
}

// The ACME connector of one configured directory: the digicert_acme section or an entry of
// acme_providers (`section`, named by `where`), under `name`, shown as `display_name`.
template <class Section>
Result<std::shared_ptr<ca::acme::Client>> ACMEConnector(const config::Loaded& loaded,
                                                        const std::string& where,
                                                        const Section& section, std::string name,
                                                        std::string display_name,
                                                        std::shared_ptr<base::HttpClient> http) {
  TW_TRY(auto hmac, SecretIfSet(loaded, where, "eab_hmac_file", section.eab_hmac_file));
  ca::acme::Config a = Account(section);
  a.Name = std::move(name);
  a.DisplayName = std::move(display_name);
  a.EABKID = section.eab_kid;
  a.EABHMAC = hmac;
  return Built(loaded, where, ca::acme::New(a, std::move(http)));
}

Error Duplicate(const std::string& name) {
  return Error("duplicate CA provider " + base::GoQuote(name), base::ErrorKind::kConflict);
}

}  // namespace

Result<ca::ProviderMap> BuildProviders(const config::Loaded& loaded) {
  const config::Config& c = loaded.config;
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(2 * c.PollInterval());
  auto shared = std::make_shared<base::HttpClient>(timeout);
  ca::ProviderMap m;

  // 1. Sectigo, with an HTTP client of its own.
  if (!loaded.sectigo_client_secret.empty()) {
    TW_TRY(auto p, Built(loaded, "sectigo",
                         ca::sectigo::New({c.sectigo.api_base, c.sectigo.auth_url,
                                           c.sectigo.client_id, loaded.sectigo_client_secret},
                                          std::make_shared<base::HttpClient>(timeout))));
    m["sectigo"] = p;
  }
  // 2. DigiCert.
  if (!c.digicert.product_id.empty()) {
    TW_TRY(auto key, Secret(loaded, "digicert", "api_key_file", c.digicert.api_key_file));
    ca::digicert::Config d;
    d.APIBase = c.digicert.api_base;
    d.APIKey = key;
    d.ProductID = c.digicert.product_id;
    d.ContainerID = c.digicert.container_id;
    d.ValidityDays = c.digicert.validity_days;
    d.DCVMethod = c.digicert.dcv_method;
    TW_TRY(auto p, Built(loaded, "digicert", ca::digicert::New(d, shared)));
    m["digicert"] = p;
  }
  // 3. DigiCert's ACME service.
  if (!c.digicert_acme.directory_url.empty()) {
    TW_TRY(auto p, ACMEConnector(loaded, "digicert_acme", c.digicert_acme, "digicert_acme",
                                 "DigiCert ACME", shared));
    m[p->Name()] = p;
  }
  // 4. Further ACME directories; a repeated name is fatal.
  for (const auto& e : c.acme_providers) {
    const std::string where = Entry("acme_providers", e.name);
    TW_TRY(auto p, ACMEConnector(loaded, where, e, e.name, e.name, shared));
    if (m.count(p->Name())) return Duplicate(p->Name());
    m[p->Name()] = p;
  }
  // 5. GoDaddy.
  if (!c.godaddy.product_type.empty()) {
    TW_TRY(auto key, Secret(loaded, "godaddy", "api_key_file", c.godaddy.api_key_file));
    TW_TRY(auto secret, Secret(loaded, "godaddy", "api_secret_file", c.godaddy.api_secret_file));
    ca::godaddy::Config g;
    g.APIBase = c.godaddy.api_base;
    g.APIKey = key;
    g.APISecret = secret;
    g.ProductType = c.godaddy.product_type;
    g.Period = c.godaddy.period;
    g.Contact = {c.godaddy.contact.first_name, c.godaddy.contact.last_name, c.godaddy.contact.email,
                 c.godaddy.contact.phone};
    TW_TRY(auto p, Built(loaded, "godaddy", ca::godaddy::New(g, shared)));
    m["godaddy"] = p;
  }
  // 6. Let's Encrypt, with the fixed defaults of the installation.
  if (!c.letsencrypt.email.empty()) {
    ca::letsencrypt::Config l = Account(c.letsencrypt);
    if (l.AccountKeyFile.empty()) l.AccountKeyFile = config::paths::kACMEAccountKey;
    if (l.StateDir.empty()) l.StateDir = config::paths::kACMEStateDir;
    if (l.ChallengeFile.empty()) l.ChallengeFile = config::paths::kChallengeFile;
    TW_TRY(auto p, Built(loaded, "letsencrypt", ca::letsencrypt::New(l, shared)));
    m["letsencrypt"] = p;
  }
  // 7. The SSL Store.
  if (!c.sslstore.product_code.empty()) {
    const auto& s = c.sslstore;
    TW_TRY(auto token, Secret(loaded, "sslstore", "auth_token_file", s.auth_token_file));
    ca::sslstore::Config t;
    t.APIBase = s.api_base;
    t.PartnerCode = s.partner_code;
    t.AuthToken = token;
    t.ProductCode = s.product_code;
    t.WebServerType = s.web_server_type;
    t.ApproverEmail = s.approver_email;
    t.ValidityPeriod = s.validity_period;
    const auto& k = s.contact;
    t.Contact = {k.first_name, k.last_name,         k.phone,          k.email,
                 k.title,      k.organization_name, k.address_line_1, k.city,
                 k.region,     k.postal_code,       k.country};
    TW_TRY(auto p, Built(loaded, "sslstore", ca::sslstore::New(t, shared)));
    m["sslstore"] = p;
  }
  // 8. Generic REST services; a repeated name is fatal.
  for (const auto& e : c.generic_providers) {
    const std::string where = Entry("generic_providers", e.name);
    TW_TRY(auto value, SecretIfSet(loaded, where, "auth_value_file", e.auth_value_file));
    ca::genericrest::Config g;
    g.Name = e.name;
    g.RequestURL = e.request_url;
    g.StatusURL = e.status_url;
    g.DownloadURL = e.download_url;
    g.HealthURL = e.health_url;
    g.AuthHeader = e.auth_header;
    g.AuthValue = value;
    g.RequestIDField = e.request_id_field;
    g.StatusField = e.status_field;
    g.CertificateField = e.certificate_field;
    g.StaticFields = e.static_fields;
    TW_TRY(auto p, Built(loaded, where, ca::genericrest::New(g, shared)));
    if (m.count(p->Name())) return Duplicate(p->Name());
    m[p->Name()] = p;
  }
  return m;
}

}  // namespace tarnwick::ca
