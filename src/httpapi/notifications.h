// The notification settings: the `notifications` section of the configuration file with its three
// secret files, shown and saved by the console, and a test mail through the running notifier.
// The settings belong to the whole installation; only organisation administrators use them.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/httpserver.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// The secret files, under the server's secrets directory.
// The largest body the notification settings save reads.
inline constexpr size_t kNotificationSettingsBodyLimit = 256 << 10;
inline constexpr std::string_view kSMTPPasswordFile = "smtp-password";
inline constexpr std::string_view kGooglePrivateKeyFile = "google-service-account-key.pem";
inline constexpr std::string_view kMicrosoftClientSecretFile = "microsoft-client-secret";

// The preset hosts of the two legacy SMTP providers (port 587, STARTTLS).
inline constexpr std::string_view kGmailSMTPHost = "smtp.gmail.com";
inline constexpr std::string_view kMicrosoftSMTPHost = "smtp.office365.com";

// GET "/api/admin/notifications": the settings as the file holds them; no secret is shown.
void getNotificationSettings(const Server& s, base::http::Request& req, base::http::Response& resp,
                             const identity::Identity& who);
// POST "/api/admin/notifications": checks, writes the secrets and the section, then restarts.
void updateNotificationSettings(const Server& s, base::http::Request& req,
                                base::http::Response& resp, const identity::Identity& who);
// POST "/api/admin/notifications/test": one test mail to the configured recipients.
void testNotification(const Server& s, base::http::Request& req, base::http::Response& resp,
                      const identity::Identity& who);

// A string member as a decimal integer (optional sign; kept even when 0 or negative), a number
// above 0 as its integer part; anything else, or a missing member, gives `fallback`.
int64_t intSetting(const boost::json::object& object, std::string_view key, int64_t fallback);
// The string entries of an array member, trimmed, the empty ones left out, in order; an empty
// list for anything else.
std::vector<std::string> stringSliceSetting(const boost::json::object& object,
                                            std::string_view key);

}  // namespace tarnwick::httpapi
