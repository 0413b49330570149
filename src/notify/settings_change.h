// The notification settings of the console: the `notifications` section of the configuration
// file as it is shown (the file's members with their defaults, no secret), and a save of it, for
// config::rewriteConfigFile, which checks and writes the result. A save is normalised and checked
// first without any file (PrepareNotificationChange); under the configuration-file lock its
// checks of the stored secrets and of the start-up then run, and the section is written from
// the one record that those checks decoded (ApplyNotificationChange).
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.h"
#include "src/config/config.h"
#include "src/config/rewrite.h"

namespace tarnwick::notify {

// The preset hosts of the two legacy SMTP providers (port 587, STARTTLS).
inline constexpr std::string_view kGmailSMTPHost = "smtp.gmail.com";
inline constexpr std::string_view kMicrosoftSMTPHost = "smtp.office365.com";

// The paths of the three secret files of the section.
struct SecretFiles {
  std::string password;
  std::string google_private_key;
  std::string microsoft_client_secret;
};

// A string member as a decimal integer (optional sign; kept even when 0 or negative), a number
// above 0 as its integer part; anything else, or a missing member, gives `fallback`.
int64_t intSetting(const boost::json::object& object, std::string_view key, int64_t fallback);
// The string entries of an array member, trimmed, the empty ones left out, in order; an empty
// list for anything else.
std::vector<std::string> stringSliceSetting(const boost::json::object& object,
                                            std::string_view key);

// The settings as the configuration document `root` holds them, with the defaults of what it
// leaves out, and whether each secret file exists; no secret is shown.
boost::json::object ShownSettings(const boost::json::object& root, const SecretFiles& files);

// A save as submitted, in field order; undeclared members are refused.
struct NotificationUpdate {
  bool enabled = false;
  std::string provider;
  std::vector<std::string> recipients;
  std::string host;
  int64_t port = 0;
  std::string security;
  std::string username;
  std::string password;
  std::string from;
  std::string google_service_account_email;
  std::string google_private_key;
  std::string google_sender;
  std::string microsoft_tenant_id;
  std::string microsoft_client_id;
  std::string microsoft_client_secret;
  std::string microsoft_sender;
  bool expiry = false;
  bool job_failures = false;
  bool vendor_approval = false;
};
TW_JSON(NotificationUpdate, TW_M(enabled), TW_M(provider), TW_M(recipients), TW_M(host), TW_M(port),
        TW_M(security), TW_M(username), TW_M(password), TW_M(from),
        TW_M(google_service_account_email), TW_M(google_private_key), TW_M(google_sender),
        TW_M(microsoft_tenant_id), TW_M(microsoft_client_id), TW_M(microsoft_client_secret),
        TW_M(microsoft_sender), TW_M(expiry), TW_M(job_failures), TW_M(vendor_approval));

// A save normalised and checked as far as no file is needed.
struct NotificationChange {
  // The section as it will be written, in the form the start-up decodes.
  config::Notifications section;
  // The secrets the save carries, as they will be written; empty: the stored one stays.
  std::string password;
  std::string google_key;  // with every CR LF made LF, trimmed
  std::string microsoft_client_secret;
};

// Normalises the save (texts trimmed, recipients without duplicates, the legacy presets, port 587
// and STARTTLS when unset) and checks what needs no file. A refusal is 400 "recipient_invalid",
// "notification_invalid", "smtp_invalid", "microsoft_invalid", "google_invalid" or
// "provider_invalid", and `out` is left as it was.
std::optional<config::SettingsFailure> PrepareNotificationChange(const NotificationUpdate& in,
                                                                 const SecretFiles& files,
                                                                 NotificationChange& out);

// Under the configuration-file lock: with notifications on, the checks of the stored secrets the
// save relies on and everything the start-up will check of the section with the secrets it will
// read (400); then the secrets directory (500 "secret_write_failed"), the secrets the save
// carries named in `secrets`, and `root`'s "notifications" set to the section.
std::optional<config::SettingsFailure> ApplyNotificationChange(const NotificationChange& change,
                                                               boost::json::object& root,
                                                               config::PendingSecrets& secrets);

}  // namespace tarnwick::notify
