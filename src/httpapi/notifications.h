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

// The largest body the notification settings save reads.
inline constexpr size_t kNotificationSettingsBodyLimit = 256 << 10;
// The secret files, under the server's secrets directory.
inline constexpr std::string_view kSMTPPasswordFile = "smtp-password";
inline constexpr std::string_view kGooglePrivateKeyFile = "google-service-account-key.pem";
inline constexpr std::string_view kMicrosoftClientSecretFile = "microsoft-client-secret";

// GET "/api/admin/notifications": the settings as the file holds them; no secret is shown.
void getNotificationSettings(const Server& s, base::http::Request& req, base::http::Response& resp,
                             const identity::Identity& who);
// POST "/api/admin/notifications": checks, writes the secrets and the section, then restarts.
void updateNotificationSettings(const Server& s, base::http::Request& req,
                                base::http::Response& resp, const identity::Identity& who);
// POST "/api/admin/notifications/test": one test mail to the configured recipients.
void testNotification(const Server& s, base::http::Request& req, base::http::Response& resp,
                      const identity::Identity& who);

}  // namespace tarnwick::httpapi
