// The Let's Encrypt connector: the generic ACME client with its own configuration, the fixed name
// "letsencrypt", Let's Encrypt's production directory by default, no external account binding,
// and its own texts. Also the reader of the HTTP-01 challenge file that the server's challenge
// route answers from.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/base/httpclient.h"
#include "src/ca/acme/client.h"
#include "src/ca/provider.h"

namespace tarnwick::ca::letsencrypt {

inline constexpr const char* kProductionDirectoryURL =
    "https://acme-v02.api.letsencrypt.org/directory";

// The generic ACME client's configuration. New sets the name, the display name and the default
// directory, and drops any external account binding: those are the connector's own. The account
// key file, state directory and challenge file are required here; the server start-up and the
// administration tool fill in the installation's paths from src/config/paths.h when the
// configuration leaves them empty.
using Config = acme::Config;

class Client final : public Provider, public HealthProber, public Revoker, public Resumer {
 public:
  explicit Client(std::shared_ptr<acme::Client> inner) : inner_(std::move(inner)) {}

  base::Result<std::string> Download(const base::Context& ctx, const std::string& id) override {
    return inner_->Download(ctx, id);
  }
  std::string Name() const override { return "letsencrypt"; }
  base::Result<std::string> Request(const base::Context& ctx, const ca::Request& req) override {
    return inner_->Request(ctx, req);
  }
  base::Result<std::string> Status(const base::Context& ctx, const std::string& id) override {
    return inner_->Status(ctx, id);
  }
  base::Status Revoke(const base::Context& ctx, const RevocationRequest& req) override {
    return inner_->Revoke(ctx, req);
  }
  base::Result<std::string> Resume(const base::Context& ctx, const std::string& order,
                                   const ca::Request& req) override {
    return inner_->Resume(ctx, order, req);
  }
  ProbeOutcome Probe(const base::Context& ctx) override { return inner_->Probe(ctx); }

  // The ACME client underneath (its tuning and counters serve tests and the benchmark).
  acme::Client& acme() { return *inner_; }

 private:
  std::shared_ptr<acme::Client> inner_;
};

// The Let's Encrypt texts of the ACME client.
acme::Texts Texts();

// Checks the configuration, fills its defaults and builds the connector; touches neither the
// network nor any file.
base::Result<std::shared_ptr<Client>> New(Config cfg);
base::Result<std::shared_ptr<Client>> New(Config cfg, std::shared_ptr<base::HttpClient> http);

// The key authorisation for `token` in the challenge file, read afresh (no lock, no cache);
// nullopt when the file is missing, unreadable or unparsable, or has no such token.
std::optional<std::string> ChallengeValue(const std::string& challenge_file,
                                          const std::string& token);

}  // namespace tarnwick::ca::letsencrypt
