#include <map>
#include <mutex>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/notify/notify.h"
#include "src/notify/transports.h"

namespace tarnwick::notify {

using base::Error;
using base::Result;
using base::Status;

namespace {

// The ledger file: one object whose `sent` maps each once-only key to its send time.
struct stateFile {
  std::map<std::string, base::Time> sent;
};
TW_JSON(stateFile, TW_M(sent));

// The ledger grows by one small entry per once-only mail; a file far beyond that is not ours.
constexpr size_t kLedgerLimit = 64u << 20;

// Held by every write of a ledger file in this process, whichever service makes it.
std::mutex& ledgerFileLock() {
  static std::mutex mu;
  return mu;
}

Status barePlainAddress(std::string_view text, const char* message) {
  if (!base::PlainAddress(base::TrimSpace(text))) return base::Invalid(message);
  return {};
}

}  // namespace

Transport providerName(std::string_view provider) {
  const std::string p = base::ToLower(base::TrimSpace(provider));
  if (p.empty() || p == "smtp" || p == "custom_smtp" || p == "gmail_legacy" ||
      p == "microsoft_legacy")
    return Transport::kSMTP;
  if (p == "google" || p == "google_workspace") return Transport::kGmail;
  if (p == "microsoft" || p == "microsoft365") return Transport::kGraph;
  return Transport::kUnsupported;
}

namespace {
Result<std::string> secret(const std::optional<std::string>& known, const SecretOverrides& all,
                           const std::string& path) {
  if (known) return std::string(base::TrimSpace(*known));
  return all.Read ? all.Read(path) : config::ReadSecret(path);
}
}  // namespace

Result<Config> SettingsFromConfig(const config::Notifications& n, const SecretOverrides& known) {
  Config c;
  c.Enabled = true;
  c.Provider = n.provider.empty() ? "custom_smtp" : n.provider;
  c.Host = n.smtp.host;
  c.Port = n.smtp.port;
  c.Security = n.smtp.security;
  c.Username = n.smtp.username;
  c.From = n.smtp.from;
  c.Recipients = n.recipients.empty() ? n.smtp.recipients : n.recipients;
  c.GoogleServiceAccountEmail = n.google.service_account_email;
  c.GoogleSender = n.google.sender;
  c.MicrosoftTenantID = n.microsoft.tenant_id;
  c.MicrosoftClientID = n.microsoft.client_id;
  c.MicrosoftSender = n.microsoft.sender;
  // The secret follows the transport the provider selects, by the same normalisation the
  // service applies; an exact-text choice would leave " Microsoft365 " without its secret.
  switch (providerName(c.Provider)) {
    case Transport::kGraph: {
      TW_TRY(c.MicrosoftClientSecret,
             secret(known.MicrosoftClientSecret, known, n.microsoft.client_secret_file));
      break;
    }
    case Transport::kGmail: {
      TW_TRY(c.GooglePrivateKey, secret(known.GooglePrivateKey, known, n.google.private_key_file));
      break;
    }
    case Transport::kSMTP:
      if (!c.Username.empty()) {
        TW_TRY(c.Password, secret(known.Password, known, n.smtp.password_file));
      }
      break;
    case Transport::kUnsupported:
      break;  // refused by the service's validation
  }
  return c;
}

Status CheckRecipients(const std::vector<std::string>& recipients) {
  if (recipients.empty()) return base::Invalid("at least one notification recipient is required");
  for (const auto& r : recipients) {
    if (!base::PlainAddress(base::TrimSpace(r)))
      return base::Invalid("invalid notification recipient " + base::GoQuote(r));
  }
  return {};
}

Status Validate(const Config& cfg) {
  TW_CHECK(CheckRecipients(cfg.Recipients));
  switch (providerName(cfg.Provider)) {
    case Transport::kSMTP:
      if (base::TrimSpace(cfg.Host).empty()) return base::Invalid("SMTP host is required");
      if (cfg.Port < 1 || cfg.Port > 65535) return base::Invalid("SMTP port is invalid");
      if (cfg.Security != "starttls" && cfg.Security != "tls" && cfg.Security != "none")
        return base::Invalid("SMTP security must be starttls, tls or none");
      return barePlainAddress(cfg.From, "SMTP from address is invalid");
    case Transport::kGmail:
      if (base::TrimSpace(cfg.GoogleServiceAccountEmail).empty() ||
          base::TrimSpace(cfg.GooglePrivateKey).empty())
        return base::Invalid("Google service account credentials are required");
      return barePlainAddress(cfg.GoogleSender, "Google sender address is invalid");
    case Transport::kGraph:
      if (base::TrimSpace(cfg.MicrosoftTenantID).empty() ||
          base::TrimSpace(cfg.MicrosoftClientID).empty() ||
          base::TrimSpace(cfg.MicrosoftClientSecret).empty())
        return base::Invalid("Microsoft tenant, client ID and client secret are required");
      return barePlainAddress(cfg.MicrosoftSender, "Microsoft sender address is invalid");
    case Transport::kUnsupported:
      break;
  }
  return base::Invalid("unsupported notification provider");
}

std::shared_ptr<const Sender> NewTransport(const Config& cfg, const Options& options) {
  switch (providerName(cfg.Provider)) {
    case Transport::kSMTP:
      return std::make_shared<smtpSender>(cfg, options.smtp_deadline, options.clock);
    case Transport::kGmail:
      return std::make_shared<googleSender>(cfg, options.endpoints, options.clock);
    case Transport::kGraph:
      return std::make_shared<microsoftSender>(cfg, options.endpoints);
    case Transport::kUnsupported:
      break;
  }
  return nullptr;
}

namespace {

// Reads the ledger: a missing file is an empty ledger, content that does not decode is ignored.
Result<std::map<std::string, base::Time>> readLedger(const std::string& path) {
  auto data = base::ReadFile(path, kLedgerLimit);
  if (!data) {
    if (data.error().is(base::ErrorKind::kNotFound)) return std::map<std::string, base::Time>{};
    return std::move(data).error();
  }
  auto parsed = base::json::Parse(*data);
  stateFile state;
  if (!parsed || !parsed->is_object()) return state.sent;
  const auto* sent = parsed->get_object().if_contains("sent");
  if (!sent || !sent->is_object()) return state.sent;
  if (!base::json::Decode(*parsed, state, base::json::DecodeOptions{false}))
    return std::map<std::string, base::Time>{};
  return state.sent;
}

// The transport's copy of the settings with every address trimmed: the checks looked at the
// trimmed text, so that is what goes into the envelope and the headers.
Config trimmedAddresses(Config c) {
  for (auto& r : c.Recipients) r = std::string(base::TrimSpace(r));
  c.From = std::string(base::TrimSpace(c.From));
  c.GoogleSender = std::string(base::TrimSpace(c.GoogleSender));
  c.MicrosoftSender = std::string(base::TrimSpace(c.MicrosoftSender));
  return c;
}

}  // namespace

Result<std::shared_ptr<Service>> New(const std::string& state_path, const Config& cfg,
                                     const Options& options) {
  if (!cfg.Enabled) return std::shared_ptr<Service>();
  if (base::TrimSpace(state_path).empty() || state_path[0] != '/')
    return base::Invalid("notification state path must be absolute");
  TW_CHECK(Validate(cfg));
  std::shared_ptr<Service> s(new Service());
  s->sender_ = NewTransport(trimmedAddresses(cfg), options);
  s->statePath_ = state_path;
  s->now_ = options.clock;
  {
    // Another service of this process may be writing the same ledger (the settings check builds
    // one beside the running service): its writes hold this lock, so a temporary seen under it
    // is what a write cut off by a crash left.
    std::lock_guard file(ledgerFileLock());
    base::RemoveStaleTmp(state_path);
  }
  TW_TRY(s->sent_, readLedger(state_path));
  return s;
}

Result<std::shared_ptr<Service>> Service::WithSender(const std::string& state_path,
                                                     std::shared_ptr<const Sender> sender,
                                                     std::shared_ptr<const base::Clock> clock) {
  std::shared_ptr<Service> s(new Service());
  s->sender_ = std::move(sender);
  s->statePath_ = state_path;
  s->now_ = std::move(clock);
  TW_TRY(s->sent_, readLedger(state_path));
  return s;
}

Status Service::Send(const std::string& subject, const std::string& body) {
  if (!sender_) return {};
  return sender_->Send(subject, body);
}

Status Service::SendTo(const std::vector<std::string>& recipients, const std::string& subject,
                       const std::string& body) {
  TW_CHECK(CheckRecipients(recipients));
  if (!sender_) return {};
  const auto* direct = dynamic_cast<const RecipientSender*>(sender_.get());
  if (!direct) return Error("notification transport does not support direct recipients");
  std::vector<std::string> trimmed;
  trimmed.reserve(recipients.size());
  for (const auto& r : recipients) trimmed.emplace_back(base::TrimSpace(r));
  return direct->SendTo(trimmed, subject, body);
}

Status Service::SendOnce(const std::string& key, const std::string& subject,
                         const std::string& body) {
  const std::string k(base::TrimSpace(key));
  if (k.empty()) return base::Invalid("notification key is required");
  // Held from the lookup through the send to the ledger write: two calls with one key send once.
  std::lock_guard lock(mu_);
  if (sent_.contains(k)) return {};
  if (!sender_) return {};
  TW_CHECK(sender_->Send(subject, body));
  sent_[k] = base::NowFrom(now_.get());
  return saveLocked();
}

Status Service::saveLocked() {
  TW_CHECK(base::MakeDirs(base::DirName(statePath_), 0700));
  stateFile state{sent_};
  std::string text = base::json::Encode(state, 2);
  text += '\n';
  std::lock_guard file(ledgerFileLock());
  return base::WriteFileTmpRename(statePath_, text, 0600);
}

std::map<std::string, base::Time> Service::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

}  // namespace tarnwick::notify
