// The installation's configuration file: one JSON document decoded strictly into Config at
// start-up. Secrets never stand in the file itself; keys ending in "_file" name secret files.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"

namespace tarnwick::config {

inline constexpr const char* kDefaultPath = "/etc/tarnwick/config.json";

struct Deployment {
  bool enabled = false;
  std::string ansible_binary;
  std::string inventory;
  std::string playbook_root;
  std::string plugin_root;
  std::string pfx_password_file;
};
TW_JSON(Deployment, TW_M(enabled), TW_M(ansible_binary), TW_M(inventory), TW_M(playbook_root),
        TW_M(plugin_root), TW_M(pfx_password_file));

struct VendorPortal {
  bool enabled = false;
  std::string listen;
  std::string public_base_url;
  std::string state_path;
  std::vector<std::string> trusted_proxy_cidrs;
};
TW_JSON(VendorPortal, TW_M(enabled), TW_M(listen), TW_M(public_base_url), TW_M(state_path),
        TW_M(trusted_proxy_cidrs));

struct Sectigo {
  std::string api_base;
  std::string auth_url;
  std::string client_id;
  std::string client_secret_file;
};
TW_JSON(Sectigo, TW_M(api_base), TW_M(auth_url), TW_M(client_id), TW_M(client_secret_file));

struct DigiCert {
  std::string api_base;
  std::string api_key_file;
  std::string product_id;
  int64_t container_id = 0;
  int64_t validity_days = 0;
  std::string dcv_method;
};
TW_JSON(DigiCert, TW_M(api_base), TW_M(api_key_file), TW_M(product_id), TW_M(container_id),
        TW_M(validity_days), TW_M(dcv_method));

struct DigiCertACME {
  std::string directory_url;
  std::string email;
  std::string eab_kid;
  std::string eab_hmac_file;
  std::string account_key_file;
  std::string state_dir;
  std::string challenge_file;
};
TW_JSON(DigiCertACME, TW_M(directory_url), TW_M(email), TW_M(eab_kid), TW_M(eab_hmac_file),
        TW_M(account_key_file), TW_M(state_dir), TW_M(challenge_file));

struct ProviderContact {
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string phone;
  std::string title;
  std::string organization_name;
  std::string address_line_1;
  std::string city;
  std::string region;
  std::string postal_code;
  std::string country;
};
TW_JSON(ProviderContact, TW_M(first_name), TW_M(last_name), TW_M(email), TW_M(phone), TW_M(title),
        TW_M(organization_name), TW_M(address_line_1), TW_M(city), TW_M(region),
        TW_M(postal_code), TW_M(country));

struct GoDaddy {
  std::string api_base;
  std::string api_key_file;
  std::string api_secret_file;
  std::string product_type;
  int64_t period = 0;
  ProviderContact contact;
};
TW_JSON(GoDaddy, TW_M(api_base), TW_M(api_key_file), TW_M(api_secret_file), TW_M(product_type),
        TW_M(period), TW_M(contact));

struct LetsEncrypt {
  std::string directory_url;
  std::string email;
  std::string account_key_file;
  std::string state_dir;
  std::string challenge_file;
};
TW_JSON(LetsEncrypt, TW_M(directory_url), TW_M(email), TW_M(account_key_file), TW_M(state_dir),
        TW_M(challenge_file));

struct SSLStore {
  std::string api_base;
  std::string partner_code;
  std::string auth_token_file;
  std::string product_code;
  int64_t validity_period = 0;
  std::string web_server_type;
  std::string approver_email;
  ProviderContact contact;
};
TW_JSON(SSLStore, TW_M(api_base), TW_M(partner_code), TW_M(auth_token_file), TW_M(product_code),
        TW_M(validity_period), TW_M(web_server_type), TW_M(approver_email), TW_M(contact));

struct GenericProvider {
  std::string name;
  std::string request_url;
  std::string status_url;
  std::string download_url;
  std::string health_url;
  std::string auth_header;
  std::string auth_value_file;
  std::string request_id_field;
  std::string status_field;
  std::string certificate_field;
  boost::json::object static_fields;  // free-form: any members
};
TW_JSON(GenericProvider, TW_M(name), TW_M(request_url), TW_M(status_url), TW_M(download_url),
        TW_M(health_url), TW_M(auth_header), TW_M(auth_value_file), TW_M(request_id_field),
        TW_M(status_field), TW_M(certificate_field), TW_M(static_fields));

struct ACMEProvider {
  std::string name;
  std::string directory_url;
  std::string email;
  std::string eab_kid;
  std::string eab_hmac_file;
  std::string account_key_file;
  std::string state_dir;
  std::string challenge_file;
};
TW_JSON(ACMEProvider, TW_M(name), TW_M(directory_url), TW_M(email), TW_M(eab_kid),
        TW_M(eab_hmac_file), TW_M(account_key_file), TW_M(state_dir), TW_M(challenge_file));

struct SMTP {
  std::string host;
  int64_t port = 0;
  std::string security;
  std::string username;
  std::string password_file;
  std::string from;
  // The older place of the recipients, read when the section has none of its own; a save of the
  // settings never writes it.
  std::vector<std::string> recipients;
};
TW_JSON(SMTP, TW_M(host), TW_M(port), TW_M(security), TW_M(username), TW_M(password_file),
        TW_M(from), TW_MO(recipients));

struct Google {
  std::string service_account_email;
  std::string private_key_file;
  std::string sender;
};
TW_JSON(Google, TW_M(service_account_email), TW_M(private_key_file), TW_M(sender));

struct Microsoft {
  std::string tenant_id;
  std::string client_id;
  std::string client_secret_file;
  std::string sender;
};
TW_JSON(Microsoft, TW_M(tenant_id), TW_M(client_id), TW_M(client_secret_file), TW_M(sender));

struct NotificationEvents {
  bool expiry = false;
  bool job_failures = false;
  bool vendor_approval = false;
};
TW_JSON(NotificationEvents, TW_M(expiry), TW_M(job_failures), TW_M(vendor_approval));

struct Notifications {
  bool enabled = false;
  std::string state_path;
  std::string provider;
  std::vector<std::string> recipients;
  SMTP smtp;
  Google google;
  Microsoft microsoft;
  NotificationEvents events;
};
TW_JSON(Notifications, TW_M(enabled), TW_M(state_path), TW_M(provider), TW_M(recipients),
        TW_M(smtp), TW_M(google), TW_M(microsoft), TW_M(events));

// The sign-in sections. `Config` keeps them as free-form documents: the sign-in code reads them
// afresh at each use, and a member they do not declare never stops the start-up. The identity
// settings read and write them as these records.
struct LDAP {
  bool enabled = false;
  std::string url;
  std::string base_dn;
  std::string bind_dn;
  std::string bind_password_file;
  std::string user_filter;
  std::string email_attribute;
  std::string name_attribute;
};
TW_JSON(LDAP, TW_M(enabled), TW_M(url), TW_M(base_dn), TW_M(bind_dn), TW_M(bind_password_file),
        TW_M(user_filter), TW_M(email_attribute), TW_M(name_attribute));

struct OIDC {
  bool enabled = false;
  bool require_mfa = false;
  std::string authorization_url;
  std::string token_url;
  std::string userinfo_url;
  std::string client_id;
  std::string client_secret_file;
  std::string redirect_url;
  std::vector<std::string> scopes;
  std::vector<std::string> admin_domains;
};
TW_JSON(OIDC, TW_M(enabled), TW_M(require_mfa), TW_M(authorization_url), TW_M(token_url),
        TW_M(userinfo_url), TW_M(client_id), TW_M(client_secret_file), TW_M(redirect_url),
        TW_M(scopes), TW_M(admin_domains));

struct Config {
  std::string artifact_root;
  std::string external_requester;
  std::vector<std::string> disabled_providers;
  int64_t poll_seconds = 0;
  int64_t maximum_wait_seconds = 0;
  std::string control_state_path;
  int64_t scheduler_seconds = 0;
  Deployment deployment;
  VendorPortal vendor_portal;
  Sectigo sectigo;
  DigiCert digicert;
  DigiCertACME digicert_acme;
  GoDaddy godaddy;
  LetsEncrypt letsencrypt;
  SSLStore sslstore;
  std::vector<GenericProvider> generic_providers;
  std::vector<ACMEProvider> acme_providers;
  boost::json::value ldap;  // free-form: read afresh by the sign-in code
  boost::json::value oidc;  // free-form: read afresh by the sign-in code
  Notifications notifications;

  // Status poll interval of one issuance: poll_seconds, or 15 s when below 1.
  std::chrono::seconds PollInterval() const;
  // Longest wait for one issuance: maximum_wait_seconds, or 900 s when below 1.
  std::chrono::seconds MaximumWait() const;
  // Period of the control loop: scheduler_seconds, or 15 s when below 1.
  std::chrono::seconds SchedulerInterval() const;
  // Listener address: listen of vendor_portal, or "127.0.0.1:8080" when empty.
  std::string VendorListen() const;
};
TW_JSON(Config, TW_M(artifact_root), TW_M(external_requester), TW_M(disabled_providers),
        TW_M(poll_seconds), TW_M(maximum_wait_seconds), TW_M(control_state_path),
        TW_M(scheduler_seconds), TW_M(deployment), TW_M(vendor_portal), TW_M(sectigo),
        TW_M(digicert), TW_M(digicert_acme), TW_M(godaddy), TW_M(letsencrypt), TW_M(sslstore),
        TW_M(generic_providers), TW_M(acme_providers), TW_M(ldap), TW_M(oidc),
        TW_M(notifications));

// Secret values that a check of a configuration not yet saved reads in place of their files:
// file path -> the value as it will be written.
using PendingSecrets = std::map<std::string, std::string>;

struct Loaded {
  Config config;
  std::string sectigo_client_secret;  // empty when the sectigo section is empty
  PendingSecrets pending{};           // secrets read from here before their files
  // Secret errors name their file ("/etc/tarnwick/secrets/x: secret file is empty"): the checks
  // of a settings save must say which file is at fault; the start-up logs the rule's own text.
  bool name_secret_files = false;

  // A secret named by the configuration: the pending value when `path` has one (with the rules
  // of ReadSecret on its content), else ReadSecret of the file.
  base::Result<std::string> Secret(const std::string& path) const;
};

// Reads and strictly decodes the configuration file at `path`, checks the required members and
// the Sectigo section, and reads the Sectigo client secret.
base::Result<Loaded> Load(const std::string& path);

// Decodes configuration text (the part of Load after reading the file; used by Load and the
// fuzzer, and by the settings endpoints to check a configuration before it is saved, with the
// secrets they are about to write in `pending`). Reads the Sectigo secret when the section asks
// for it. `name_secret_files` sets that member of the result before any secret is read.
base::Result<Loaded> Parse(std::string_view text, PendingSecrets pending = {},
                           bool name_secret_files = false);

// Reads one secret file: it must grant nothing to group or others and hold something other
// than white space; the trimmed content is returned.
base::Result<std::string> ReadSecret(const std::string& path);

// The configuration path: TARNWICK_CONFIG, or the default when it is empty or unset.
std::string PathFromEnvironment();

}  // namespace tarnwick::config
