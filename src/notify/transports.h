// The three mail transports. Each is an immutable value holding its own copy of the settings and
// keeping nothing between mails: every mail opens its own connection, and the API transports
// fetch a fresh access token for every mail.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/httpclient.h"
#include "src/base/time.h"
#include "src/keymaterial/openssl.h"
#include "src/notify/notify.h"

namespace tarnwick::notify {

// ---- SMTP ---------------------------------------------------------------------------------------

// One SMTP exchange: connect (implicit TLS, STARTTLS or plain), greet, authenticate with PLAIN
// when a user name is set, MAIL FROM, RCPT TO for each recipient, DATA with SMTP transparency,
// QUIT. Everything runs under one deadline, `deadline` from the start. Once the server has
// accepted the data (a 2xx reply after its end) the mail is sent: a failure of the QUIT that
// follows is not reported.
struct SMTPExchange {
  std::string host;
  int64_t port = 0;
  std::string security;
  std::string username;
  std::string password;
  std::string from;
  std::vector<std::string> recipients;
  // The whole message text, made once the server's extensions are known: `utf8` is true when
  // the server takes UTF-8 headers (SMTPUTF8).
  std::function<std::string(bool utf8)> message;
  std::chrono::milliseconds deadline = kSMTPDeadline;
};
base::Status SendSMTP(const SMTPExchange& exchange);

// What the transports share: a mail to the configured recipients or to the given ones, both
// sent by the transport's own `send`.
class transportSender : public Sender, public RecipientSender {
 public:
  explicit transportSender(Config cfg) : cfg_(std::move(cfg)) {}
  base::Status Send(const std::string& subject, const std::string& body) const final {
    return send(cfg_.Recipients, subject, body);
  }
  base::Status SendTo(const std::vector<std::string>& recipients, const std::string& subject,
                      const std::string& body) const final {
    return send(recipients, subject, body);
  }

 protected:
  virtual base::Status send(const std::vector<std::string>& recipients, const std::string& subject,
                            const std::string& body) const = 0;
  const Config cfg_;
};

class smtpSender final : public transportSender {
 public:
  smtpSender(Config cfg, std::chrono::milliseconds deadline = kSMTPDeadline,
             std::shared_ptr<const base::Clock> clock = {})
      : transportSender(std::move(cfg)), deadline_(deadline), clock_(std::move(clock)) {}

 private:
  base::Status send(const std::vector<std::string>& recipients, const std::string& subject,
                    const std::string& body) const override;
  std::chrono::milliseconds deadline_;
  std::shared_ptr<const base::Clock> clock_;  // the Date header's clock; null: the system clock
};

// ---- Gmail API and Microsoft Graph
// ---------------------------------------------------------------

// The first PEM block as an RSA private key: PKCS#8 holding an RSA key, else PKCS#1.
base::Result<keymaterial::PKeyPtr> parseRSAPrivateKey(std::string_view pem);

// The signed service-account assertion for `cfg` at `now` (header, claims, signature).
base::Result<std::string> googleAssertion(const Config& cfg, const std::string& token_url,
                                          base::Time now);

base::Result<std::string> googleAccessToken(const Config& cfg, const MailAPIEndpoints& endpoints,
                                            const base::HttpClient& http, base::Time now);
base::Result<std::string> microsoftAccessToken(const Config& cfg, const MailAPIEndpoints& endpoints,
                                               const base::HttpClient& http);

// The JSON body of a Graph sendMail request.
std::string graphBody(const std::vector<std::string>& recipients, const std::string& subject,
                      const std::string& body);

class googleSender final : public transportSender {
 public:
  googleSender(Config cfg, MailAPIEndpoints endpoints, std::shared_ptr<const base::Clock> clock);

 private:
  base::Status send(const std::vector<std::string>& recipients, const std::string& subject,
                    const std::string& body) const override;
  MailAPIEndpoints endpoints_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<const base::HttpClient> http_;
};

class microsoftSender final : public transportSender {
 public:
  microsoftSender(Config cfg, MailAPIEndpoints endpoints);

 private:
  base::Status send(const std::vector<std::string>& recipients, const std::string& subject,
                    const std::string& body) const override;
  MailAPIEndpoints endpoints_;
  std::shared_ptr<const base::HttpClient> http_;
};

}  // namespace tarnwick::notify
