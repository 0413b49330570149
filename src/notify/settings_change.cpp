/*
 * Turns the stored notification settings into the flat object the console shows, and a submitted
 * save into a section ready to be written. Reading is lenient: a missing or wrongly typed member
 * gives a default, not an error. Saving is strict and takes two steps in a fixed order:
 * PrepareNotificationChange normalises the input and fills a NotificationChange, then
 * ApplyNotificationChange checks that record against the stored secrets and puts the outcome in
 * `root` and `secrets`. Both return the first failure they meet, or nullopt on success. Secret
 * values travel beside the section, which holds just their file paths.
 */
#include "src/notify/settings_change.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/config/paths.h"
#include "src/config/section.h"
#include "src/notify/notify.h"

namespace tarnwick::notify {

namespace {

using Failure = config::SettingsFailure;

// Returns a reference, so the fallback is one static empty object that outlives the call. Lookups
// can therefore be chained through an absent or mistyped level: without a `notifications` object,
// the nested lookups land on the empty one and the defaults apply.
const boost::json::object& objectMember(const boost::json::object& o, std::string_view key) {
  static const boost::json::object empty;
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? v->get_object() : empty;
}

// The member itself when it is a string (not trimmed), else "".
std::string textOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Nothing is converted: the string "true" or the number 1 gives the fallback, as a missing member
// does.
bool boolOr(const boost::json::object& o, std::string_view key, bool fallback) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() ? v->get_bool() : fallback;
}

// The trimmed string, or `fallback` when that is empty or the member is no string.
std::string trimmedOr(const boost::json::object& o, std::string_view key, const char* fallback) {
  std::string t(base::TrimSpace(textOf(o, key)));
  return t.empty() ? std::string(fallback) : t;
}

std::string trim(const std::string& s) { return std::string(base::TrimSpace(s)); }

// Every CR LF pair becomes LF, then the text is trimmed.
std::string normaliseKey(std::string_view pem) {
  std::string out;
  out.reserve(pem.size());
  for (size_t i = 0; i < pem.size(); ++i) {
    // Only a CR directly before an LF is dropped, and the LF is copied on the next turn:
    // "a\r\nb\rc" becomes "a\nb\rc". The bound on i + 1 keeps a CR at the very end from reading
    // past the text.
    if (pem[i] == '\r' && i + 1 < pem.size() && pem[i + 1] == '\n') continue;
    out += pem[i];
  }
  return std::string(base::TrimSpace(out));
}

// The providers that share the SMTP checks in both steps of a save. A name missing here, and not
// one of the two API providers, is refused as unsupported when notifications are on.
bool smtpProvider(std::string_view provider) {
  return provider == "custom_smtp" || provider == "gmail_legacy" || provider == "microsoft_legacy";
}

}  // namespace

int64_t intSetting(const boost::json::object& object, std::string_view key, int64_t fallback) {
  const auto* v = object.if_contains(key);
  if (!v) return fallback;
  if (v->is_string()) {
    std::string_view s(v->get_string().data(), v->get_string().size());
    // std::from_chars accepts a leading minus but no plus, so the plus is taken off first.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole string has to be the number: "587x" stops before its end, " 42" fails on the
    // space, and a value too large for int64_t sets `ec`. All three give the fallback.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return fallback;
    return n;
  }
  if (v->is_int64()) return v->get_int64() > 0 ? v->get_int64() : fallback;
  if (v->is_uint64())
    return v->get_uint64() <= INT64_MAX ? static_cast<int64_t>(v->get_uint64()) : fallback;
  if (v->is_double()) {
    double d = v->get_double();
    // The upper bound lies just under 2^63 (about 9.223e18), beyond which the cast would be
    // undefined. NaN fails both comparisons and falls through. The fraction is cut, not rounded:
    // 12.9 gives 12, and 0.5 gives 0 rather than the fallback.
    if (d > 0 && d < 9.2e18) return static_cast<int64_t>(std::trunc(d));
  }
  return fallback;
}

std::vector<std::string> stringSliceSetting(const boost::json::object& object,
                                            std::string_view key) {
  std::vector<std::string> out;
  const auto* v = object.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    // One entry of the wrong type is skipped and does not void the list. Duplicates stay here,
    // whereas a save removes them.
    if (!e.is_string()) continue;
    std::string t(base::TrimSpace(std::string_view(e.get_string().data(), e.get_string().size())));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

boost::json::object ShownSettings(const boost::json::object& root, const SecretFiles& files) {
  const auto& n = objectMember(root, "notifications");
  const auto& smtp = objectMember(n, "smtp");
  const auto& google = objectMember(n, "google");
  const auto& microsoft = objectMember(n, "microsoft");
  const auto& events = objectMember(n, "events");

  auto recipients = stringSliceSetting(n, "recipients");
  // A list under `smtp` is used when the section's own is missing or holds nothing but blanks; the
  // two are never merged.
  if (recipients.empty()) recipients = stringSliceSetting(smtp, "recipients");
  boost::json::array list;
  for (auto& r : recipients) list.emplace_back(r);

  // The `_configured` flags come from the existence of the files alone; their content is not read
  // here. Provider and security are trimmed but keep their case, while host, username and the
  // other texts appear exactly as stored.
  return boost::json::object{
      {"enabled", boolOr(n, "enabled", false)},
      {"provider", trimmedOr(n, "provider", "custom_smtp")},
      {"recipients", std::move(list)},
      {"host", textOf(smtp, "host")},
      {"port", intSetting(smtp, "port", 587)},
      {"security", trimmedOr(smtp, "security", "starttls")},
      {"username", textOf(smtp, "username")},
      {"password_configured", base::FileExists(files.password)},
      {"from", textOf(smtp, "from")},
      {"google_service_account_email", textOf(google, "service_account_email")},
      {"google_private_key_configured", base::FileExists(files.google_private_key)},
      {"google_sender", textOf(google, "sender")},
      {"microsoft_tenant_id", textOf(microsoft, "tenant_id")},
      {"microsoft_client_id", textOf(microsoft, "client_id")},
      {"microsoft_client_secret_configured", base::FileExists(files.microsoft_client_secret)},
      {"microsoft_sender", textOf(microsoft, "sender")},
      {"expiry", boolOr(events, "expiry", true)},
      {"job_failures", boolOr(events, "job_failures", true)},
      {"vendor_approval", boolOr(events, "vendor_approval", true)},
  };
}

std::optional<Failure> PrepareNotificationChange(const NotificationUpdate& in,
                                                 const SecretFiles& files,
                                                 NotificationChange& out) {
  // Normalise.
  std::string provider = base::ToLower(base::TrimSpace(in.provider));
  if (provider.empty()) provider = "custom_smtp";
  std::vector<std::string> recipients;
  for (const auto& r : in.recipients) {
    std::string t = trim(r);
    if (t.empty()) continue;
    // Addresses are checked even when notifications are off, so a disabled save with a bad
    // recipient is refused too. The comparison below is exact, so two spellings that differ in
    // case both stay.
    if (!base::PlainAddress(t)) return Failure{400, "recipient_invalid", "invalid recipient: " + t};
    if (std::find(recipients.begin(), recipients.end(), t) == recipients.end())
      recipients.push_back(std::move(t));
  }
  // Blank entries were dropped above, so a list of blanks counts as empty here.
  if (in.enabled && recipients.empty())
    return Failure{400, "notification_invalid", "at least one recipient is required"};
  std::string host = trim(in.host);
  int64_t port = in.port;
  std::string security = base::ToLower(base::TrimSpace(in.security));
  std::string username = trim(in.username);
  std::string from = trim(in.from);
  // The presets replace whatever host, port and security were submitted, and do so before the
  // checks below, which then see the preset values. The username stands in for an empty sender, so
  // it must then pass as a plain address.
  if (provider == "gmail_legacy" || provider == "microsoft_legacy") {
    host = provider == "gmail_legacy" ? kGmailSMTPHost : kMicrosoftSMTPHost;
    port = 587;
    security = "starttls";
    if (from.empty()) from = username;
  }
  // 0 is the unset value of NotificationUpdate. Other odd ports are not corrected: with
  // notifications on, 70000 goes on to the range check and is refused for an SMTP provider.
  if (port == 0) port = 587;
  if (security.empty()) security = "starttls";
  const std::string google_email = trim(in.google_service_account_email);
  const std::string google_sender = trim(in.google_sender);
  const std::string tenant = trim(in.microsoft_tenant_id);
  const std::string client = trim(in.microsoft_client_id);
  const std::string ms_sender = trim(in.microsoft_sender);
  const std::string google_key =
      in.google_private_key.empty() ? std::string() : normaliseKey(in.google_private_key);

  // A secret that is only white space, or a key that no transport could sign with, would be
  // written and then refused by the next start-up: the restarted server would never come up.
  if (!in.password.empty() && base::TrimSpace(in.password).empty())
    return Failure{400, "smtp_invalid", "SMTP password cannot be blank"};
  if (!in.microsoft_client_secret.empty() && base::TrimSpace(in.microsoft_client_secret).empty())
    return Failure{400, "microsoft_invalid", "Microsoft client secret cannot be blank"};
  // Tests the raw input, since an empty `google_key` alone could not tell a key that was not sent
  // from one that was only white space. The key is checked whatever the provider and even when
  // notifications are off, because it would be stored all the same.
  if (!in.google_private_key.empty()) {
    if (google_key.empty())
      return Failure{400, "google_invalid", "Google service account private key cannot be blank"};
    if (auto st = CheckGooglePrivateKey(google_key); !st)
      return Failure{400, "google_invalid", st.error().text()};
  }

  // The checks of an enabled configuration that need no file.
  if (in.enabled) {
    // Only the fields of the chosen provider are checked. Those of the others are carried into the
    // section unchecked, so settings for an inactive provider may be incomplete.
    if (smtpProvider(provider)) {
      if (host.empty() || port < 1 || port > 65535)
        return Failure{400, "smtp_invalid", "SMTP host and valid port are required"};
      if (security != "starttls" && security != "tls" && security != "none")
        return Failure{400, "smtp_invalid", "SMTP security must be STARTTLS, TLS or none"};
      if (!base::PlainAddress(from))
        return Failure{400, "smtp_invalid", "a valid sender address is required"};
    } else if (provider == "microsoft365") {
      if (tenant.empty() || client.empty() || ms_sender.empty())
        return Failure{400, "microsoft_invalid",
                       "Microsoft tenant ID, client ID and sender mailbox are required"};
      if (!base::PlainAddress(ms_sender))
        return Failure{400, "microsoft_invalid", "Microsoft sender address is invalid"};
    } else if (provider == "google_workspace") {
      if (google_email.empty() || google_sender.empty())
        return Failure{400, "google_invalid",
                       "Google service account email and sender mailbox are required"};
      if (!base::PlainAddress(google_sender))
        return Failure{400, "google_invalid", "Google sender address is invalid"};
    } else {
      return Failure{400, "provider_invalid", "unsupported mail provider"};
    }
  }

  config::Notifications& section = out.section;
  // The last refusal is behind us, so `out` can now be changed. The reset keeps a reused record
  // from carrying over old values.
  section = {};
  section.enabled = in.enabled;
  section.state_path = config::paths::kNotificationStateFile;
  section.provider = provider;
  section.recipients = recipients;
  // The values are matched by position and many are strings, so a swapped pair would still
  // compile. Keep the order in step with the config structs.
  section.smtp = {host, port, security, username, files.password, from, {}};
  section.google = {google_email, files.google_private_key, google_sender};
  section.microsoft = {tenant, client, files.microsoft_client_secret, ms_sender};
  section.events = {in.expiry, in.job_failures, in.vendor_approval};
  // The password and the client secret are kept exactly as submitted, outer spaces included; only
  // the Google key is normalised.
  out.password = in.password;
  out.google_key = google_key;
  out.microsoft_client_secret = in.microsoft_client_secret;
  return std::nullopt;
}

std::optional<Failure> ApplyNotificationChange(const NotificationChange& change,
                                               boost::json::object& root,
                                               config::PendingSecrets& secrets) {
  const config::Notifications& section = change.section;
  const std::string& password_file = section.smtp.password_file;
  const std::string& key_file = section.google.private_key_file;
  const std::string& secret_file = section.microsoft.client_secret_file;
  // The checks that look at the stored secrets run under the lock, before any write.
  if (section.enabled) {
    if (section.provider == "microsoft365" && change.microsoft_client_secret.empty() &&
        !config::secretPresent(secret_file))
      return Failure{400, "microsoft_invalid", "Microsoft client secret is required"};
    if (section.provider == "google_workspace" && change.google_key.empty() &&
        !config::secretPresent(key_file))
      return Failure{400, "google_invalid", "Google service account private key is required"};
    // SMTP without a username means no authentication, so no password is needed. A new password or
    // a stored one satisfies the check.
    if (smtpProvider(section.provider) && !section.smtp.username.empty() &&
        change.password.empty() && !config::secretPresent(password_file))
      return Failure{400, "smtp_invalid",
                     "SMTP password is required the first time authentication is configured"};
    // Everything the start-up will check of this section, with the secrets it will read: a save
    // that passes here is one the restarted server accepts.
    SecretOverrides known;
    // New secrets are not on disk yet, so they are handed over here; without them the check would
    // miss the values about to be written. Those not submitted stay unset in `known`.
    if (!change.password.empty()) known.Password = change.password;
    if (!change.google_key.empty()) known.GooglePrivateKey = change.google_key;
    if (!change.microsoft_client_secret.empty())
      known.MicrosoftClientSecret = change.microsoft_client_secret;
    auto settings = SettingsFromConfig(section, known);
    if (!settings)
      return Failure{400, "notification_invalid",
                     "stored notification secret cannot be used: " + settings.error().text()};
    if (auto st = Validate(*settings); !st)
      return Failure{400, "notification_invalid", st.error().text()};
  }
  // Runs before `secrets` and `root` are touched, so a failure leaves both as they were. It is a
  // 500, unlike the refusals above, because the submitted values are not at fault.
  if (auto st = base::MakeDirs(base::DirName(password_file), 0700); !st)
    return Failure{500, "secret_write_failed", st.error().text()};
  // Written by the rewrite once every check, the start-up's included, has passed.
  if (!change.password.empty()) secrets[password_file] = change.password;
  if (!change.google_key.empty()) secrets[key_file] = change.google_key;
  if (!change.microsoft_client_secret.empty())
    secrets[secret_file] = change.microsoft_client_secret;
  // Replaces the section whole instead of merging, so old members that SectionValue does not give
  // are gone. The rest of `root` is unchanged.
  root["notifications"] = config::SectionValue(section);
  return std::nullopt;
}

}  // namespace tarnwick::notify
