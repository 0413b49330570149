// The notification service: the server's one mail sender. It holds one mail transport (SMTP, the
// Gmail API or Microsoft Graph), the configured recipients and the ledger of the notifications
// that must go out only once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/time.h"
#include "src/config/config.h"
#include "src/notify/sender.h"

namespace tarnwick::notify {

// The notification settings handed over by the start-up.
struct Config {
  bool Enabled = false;
  std::string Provider;
  std::string Host;
  int64_t Port = 0;
  std::string Security;  // "starttls", "tls" or "none"
  std::string Username;  // empty: no authentication
  std::string Password;
  std::string From;
  std::vector<std::string> Recipients;
  std::string GoogleServiceAccountEmail;
  std::string GooglePrivateKey;  // PEM
  std::string GoogleSender;
  std::string MicrosoftTenantID;
  std::string MicrosoftClientID;
  std::string MicrosoftClientSecret;
  std::string MicrosoftSender;
};

// The transport a provider name selects (trimmed and lower-cased first).
enum class Transport { kSMTP, kGmail, kGraph, kUnsupported };
Transport providerName(std::string_view provider);

// Secrets known already (a settings save that has not written them yet); each one present is
// taken, trimmed, instead of reading its file. The others are read by `Read` when it is set (a
// check that has its own rules for secrets not yet written), else by config::ReadSecret.
struct SecretOverrides {
  std::optional<std::string> Password;
  std::optional<std::string> GooglePrivateKey;
  std::optional<std::string> MicrosoftClientSecret;
  std::function<base::Result<std::string>(const std::string& path)> Read;
};

// Builds the settings from the configuration's `notifications` section and reads the one secret
// that the provider's transport needs. The provider is normalised once here, so every spelling
// that selects a transport also reads that transport's secret.
base::Result<Config> SettingsFromConfig(const config::Notifications& section,
                                        const SecretOverrides& known = {});

// Sends a mail to the configured recipients.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Status Send(const std::string& subject, const std::string& body) const = 0;
};
// Sends a mail to the given recipients only.
class RecipientSender {
 public:
  virtual ~RecipientSender() = default;
  virtual base::Status SendTo(const std::vector<std::string>& recipients,
                              const std::string& subject, const std::string& body) const = 0;
};

// Where the two mail APIs are reached; tests point them at local fakes.
struct MailAPIEndpoints {
  std::string GoogleTokenURL = "https://oauth2.googleapis.com/token";
  std::string GmailBaseURL = "https://gmail.googleapis.com";
  std::string MicrosoftLoginBaseURL = "https://login.microsoftonline.com";
  std::string GraphBaseURL = "https://graph.microsoft.com";
};

// How long one SMTP exchange may take, from the connection to QUIT.
inline constexpr std::chrono::seconds kSMTPDeadline{30};
// How long each request to a mail API may take.
inline constexpr std::chrono::seconds kMailAPITimeout{20};

// Choices of the transports that are not configuration: endpoints, the SMTP deadline, the clock.
struct Options {
  MailAPIEndpoints endpoints{};
  std::chrono::milliseconds smtp_deadline = kSMTPDeadline;
  std::shared_ptr<const base::Clock> clock{};  // null: the system clock
};

// The checks `New` runs on the settings, in order; the first failure is returned.
base::Status Validate(const Config& cfg);
// The recipient rule: at least one recipient, each a bare address once trimmed.
base::Status CheckRecipients(const std::vector<std::string>& recipients);

// Whether `pem` holds a service-account key the Gmail transport can sign with; the error reads
// "invalid Google service account private key: <reason>".
base::Status CheckGooglePrivateKey(std::string_view pem);

// The transport for validated settings.
std::shared_ptr<const Sender> NewTransport(const Config& cfg, const Options& options = {});

class Service final : public notificationSender {
 public:
  base::Status Send(const std::string& subject, const std::string& body) override;
  base::Status SendOnce(const std::string& key, const std::string& subject,
                        const std::string& body) override;
  base::Status SendTo(const std::vector<std::string>& recipients, const std::string& subject,
                      const std::string& body) override;

  // A service over a given transport (tests); the ledger is read from `state_path`.
  static base::Result<std::shared_ptr<Service>> WithSender(
      const std::string& state_path, std::shared_ptr<const Sender> sender,
      std::shared_ptr<const base::Clock> clock = {});

  // The keys recorded so far with their send times.
  std::map<std::string, base::Time> Sent() const;

 private:
  Service() = default;
  base::Status saveLocked();

  std::shared_ptr<const Sender> sender_;
  std::string statePath_;
  std::shared_ptr<const base::Clock> now_;
  mutable std::mutex mu_;
  std::map<std::string, base::Time> sent_;

  friend base::Result<std::shared_ptr<Service>> New(const std::string&, const Config&,
                                                    const Options&);
};

// The service for the settings, or null (and no error) when `Enabled` is false.
base::Result<std::shared_ptr<Service>> New(const std::string& state_path, const Config& cfg,
                                           const Options& options = {});

// ---- message helpers shared by the transports ---------------------------------------------------

// The longest header line (RFC 5322 allows 998 characters before CR LF).
inline constexpr size_t kMaxHeaderLine = 998;
// The longest body line: one less, for the dot that SMTP transparency may put in front.
inline constexpr size_t kMaxBodyLine = kMaxHeaderLine - 1;

// Every CR and LF becomes one space.
std::string sanitizeHeader(std::string_view text);

// The Subject header of the cleaned subject, lines ended by CR LF: in ASCII (or with `utf8`, for
// a server that takes UTF-8 headers) as it stands, folded before white space to 78 characters
// where the words allow; otherwise, and when a word would not fit in 998 characters, as RFC 2047
// encoded words ("=?UTF-8?B?...?="), one per line.
std::string subjectHeader(std::string_view subject, bool utf8);
// An RFC 5322 date in UTC: "Thu, 09 Oct 2025 08:53:20 +0000".
std::string mailDate(base::Time t);
// A new, random Message-ID in angle brackets, on the sender address's domain.
std::string newMessageID(std::string_view from);

// What a message carries beyond its addresses, subject and body.
struct MessageHeaders {
  base::Time date{};         // the zero time: now
  std::string message_id{};  // empty: a new one
  bool utf8 = false;         // the server takes UTF-8 headers (SMTPUTF8)
};
// The message of the SMTP and Gmail transports: From, To (folded), Subject (subjectHeader), Date,
// Message-ID, MIME-Version, Content-Type, an empty line and the body with every line longer
// than kMaxBodyLine broken at character boundaries; header lines ended by CR LF.
std::string messageText(const std::string& from, const std::vector<std::string>& recipients,
                        const std::string& subject, const std::string& body,
                        const MessageHeaders& headers = {});

}  // namespace tarnwick::notify
