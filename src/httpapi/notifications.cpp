/*
 * Shows, saves and tests the email notification settings for an administrator. Reading and saving
 * work on the configuration file itself, not on settings held in memory, and a successful save
 * schedules a restart so that the process starts with the new values. The test mail goes through
 * the notifier the server already has, so it exercises the settings in force. Each handler checks
 * the role before it touches a file, the request body or the notifier, and each failure ends the
 * handler with one error answer.
 */
#include "src/httpapi/notifications.h"

#include <optional>

#include "src/base/files.h"
#include "src/config/rewrite.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/httpapi/settings_save.h"
#include "src/notify/notify.h"
#include "src/notify/settings_change.h"

namespace tarnwick::httpapi {

namespace {

// Gives paths only and reads nothing. Showing and saving both use it, so they refer to the same
// three files.
notify::SecretFiles secretFiles(const Server& s) {
  return {.password = s.secretPath(kSMTPPasswordFile),
          .google_private_key = s.secretPath(kGooglePrivateKeyFile),
          .microsoft_client_secret = s.secretPath(kMicrosoftClientSecretFile)};
}

}  // namespace

void getNotificationSettings(const Server& s, Request&, Response& resp,
                             const identity::Identity& who) {
  if (!requireAdministrator(resp, who, "admin_required", "administrator access required")) return;
  // The file is read again for each request, so the answer reflects what is stored even when the
  // running notifier was set up from older values.
  auto text = base::ReadFile(s.ConfigPath, config::kMaxConfigFileBytes);
  if (!text) return writeError(resp, 500, "configuration_unavailable", text.error().text());
  auto doc = config::ConfigDocument::Parse(*text);
  if (!doc) return writeError(resp, 500, "configuration_unavailable", doc.error().text());
  writeJSON(resp, 200, notify::ShownSettings(doc->root(), secretFiles(s)));
}

void updateNotificationSettings(const Server& s, Request& req, Response& resp,
                                const identity::Identity& who) {
  if (!requireAdministrator(resp, who, "admin_required", "administrator access required")) return;
  notify::NotificationUpdate in;
  if (!decodeBody(
          req, resp, in,
          {.limit = kNotificationSettingsBodyLimit, .message = "invalid notification settings"}))
    return;
  notify::NotificationChange change;
  // The request is checked before the configuration is opened for change. The stored secrets'
  // paths go in too, since a save may leave out a secret that is already on disk.
  if (auto refused = notify::PrepareNotificationChange(in, secretFiles(s), change))
    return writeError(resp, refused->status, refused->code, refused->message);
  // The callback edits the parsed document and hands its secrets over through `secrets`. A failure
  // it returns comes back as `failure`, with its own status and code.
  auto failure = saveConfiguration(
      s.ConfigPath,
      [&](boost::json::object& root,
          config::PendingSecrets& secrets) -> std::optional<config::SettingsFailure> {
        return notify::ApplyNotificationChange(change, root, secrets);
      },
      "configuration_refused", config::InvalidFileAnswer::kUnavailable);
  if (failure) return writeError(resp, failure->status, failure->code, failure->message);
  // The answer is filled in before the restart is scheduled, and a refused or failed save returns
  // earlier and so never restarts the process.
  writeJSON(resp, 200, boost::json::object{{"restarting", true}, {"saved", true}});
  config::scheduleRestart();
}

void testNotification(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireAdministrator(resp, who, "admin_required", "administrator access required")) return;
  // Without a notifier there is nothing to send through, which is answered as a conflict with the
  // current state and not as a server error.
  if (!s.Notifier)
    return writeError(resp, 409, "notifications_disabled",
                      "save and enable email notifications first");
  // The time is cut to whole seconds, so 16:30:05.123456789 appears as 16:30:05Z.
  const std::string body =
      "This is a test email from Tarnwick.\n\nEmail notifications are configured and "
      "working.\nTime: " +
      s.sessionNow().TruncateToSeconds().RFC3339() + "\n";
  // The notifier's own error text goes to the administrator, who needs the mail server's reply to
  // correct the settings.
  if (auto st = s.Notifier->Send("Tarnwick test notification", body); !st)
    return writeError(resp, 502, "notification_failed", st.error().text());
  writeJSON(resp, 200, boost::json::object{{"sent", true}});
}

}  // namespace tarnwick::httpapi
