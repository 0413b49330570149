// The generic ACME connector (RFC 8555): issuance with HTTP-01 challenges, revocation, a health
// probe, and an optional external account binding.
//
// Request runs a whole issuance synchronously (account, order, authorizations, finalisation,
// download) under the client's lock and stores the chain and an order record under
// StateDir/orders, so Status and Download only read local files. A stop before the finalisation
// abandons the order (nothing was issued: Request gives ca::NotOrdered); from the finalisation
// on the authority may issue, so the request goes on to its end, bounded by its deadline. Right
// before the finalisation the order's URL goes to the caller's KeepOrder, and Resume takes such
// an order up again: it fetches the certificate of an order that is being or has been issued,
// and finalises one that is still ready. Key authorisations are published in the shared HTTP-01
// challenge file while their challenge is open. No protocol state survives an operation: the
// directory, nonces, account URL and key are fetched or read again each time.
//
// Requests follow no redirects; a "badNonce" refusal is retried a few times with the fresh nonce
// the refusal carries; answers are read with a size cap. A signed request that gets no answer (a
// time-out, a refused or broken connection: an authority paused or briefly away) is sent again
// after the poll pause for a while (Tuning), so that a short outage neither fails the issuance
// nor loses an order the authority is working on. The finalisation itself is never sent blindly
// twice: when its answer is lost, the order's own status tells whether it arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/base/httpclient.h"
#include "src/ca/acme/wire.h"
#include "src/ca/provider.h"

namespace tarnwick::ca::acme {

struct Config {
  // The connector's name; blank -> "acme", otherwise used as given.
  std::string Name;
  // Blank -> "ACME"; kept, shown nowhere.
  std::string DisplayName;
  // The authority's ACME directory; required, https.
  std::string DirectoryURL;
  // Account contact address; required.
  std::string Email;
  // P-256 account key (PEM "EC PRIVATE KEY"), created when missing.
  std::string AccountKeyFile;
  // Holds "orders" with one chain and one order record per issued order.
  std::string StateDir;
  // The HTTP-01 challenge file.
  std::string ChallengeFile;
  // Shared, not owned; none -> a client with a 30 s overall time-out.
  std::shared_ptr<base::HttpClient> HTTPClient;
  // External account binding (optional; both or neither).
  std::string EABKID;
  std::string EABHMAC;
};

// The texts in which the generic and the Let's Encrypt connectors differ.
struct Texts {
  std::string http_status = "ACME server returned HTTP";  // + " %d: %s"
  std::string invalid_key = "invalid ACME account key";
  std::string no_account_url = "ACME server did not return an account URL";
  std::string wildcard = "HTTP-01 does not support wildcard identifiers; use DNS-01 for wildcards";
  std::string no_order_url = "ACME server did not return an order URL";
  std::string no_http01 = "ACME server offered no HTTP-01 challenge for";  // + " %s"
  std::string download_failed = "download ACME certificate";               // + ": %w"
  std::string no_pem = "ACME server returned no PEM certificate";
  std::string revoke_not_pem = "ACME revocation requires a PEM certificate";
  std::string revoke_failed = "revoke ACME certificate";  // + ": %w"
  std::string probe_unreachable = "ACME directory is unreachable";
  std::string probe_reachable =
      "ACME directory is reachable; account credentials are established during issuance";
  std::string probe_incomplete = "ACME directory is incomplete";
};

// Waiting and retry constants; tests shorten the pauses.
struct Tuning {
  int max_polls = 30;
  std::chrono::milliseconds poll_pause{2000};
  // How often one signed request is sent again after a "badNonce" refusal.
  int bad_nonce_retries = 5;
  // How long one request that gets no answer is sent again, a poll pause after each failure,
  // counted from its first sending: longer than a stop of the server lets a job go on, so that
  // an authority that is away for a while neither fails the job under way nor loses its order.
  std::chrono::milliseconds unanswered_for{60000};
};

// Running totals for the benchmark and tests.
struct Counters {
  uint64_t exchanges = 0;  // HTTP requests sent
  uint64_t bad_nonce_retries = 0;
  std::chrono::nanoseconds poll_wait{0};  // time spent pausing between polls
};

class Client final : public Provider, public HealthProber, public Revoker, public Resumer {
 public:
  // Use New (or letsencrypt::New); this takes a configuration whose defaults are filled in.
  Client(Config cfg, Texts texts, bool external_account_binding);

  base::Result<std::string> Download(const base::Context& ctx, const std::string& id) override;
  std::string Name() const override { return cfg_.Name; }
  base::Result<std::string> Request(const base::Context& ctx, const ca::Request& req) override;
  base::Result<std::string> Status(const base::Context& ctx, const std::string& id) override;
  base::Status Revoke(const base::Context& ctx, const RevocationRequest& req) override;
  ProbeOutcome Probe(const base::Context& ctx) override;
  // `order` is the order's URL, as handed to KeepOrder.
  base::Result<std::string> Resume(const base::Context& ctx, const std::string& order,
                                   const ca::Request& req) override;

  const Config& config() const { return cfg_; }
  void SetTuning(Tuning t) { tuning_ = t; }
  Counters counters() const;

  // The protocol steps, public for tests.
  base::Result<directory> fetchDirectory(const base::Context& ctx);
  base::Result<std::string> nonce(const base::Context& ctx);
  base::Result<Key> accountKey();
  base::Result<std::string> ensureAccount(const base::Context& ctx, const Key& key,
                                          const directory& dir);

 private:
  struct answer {
    std::string location;
    std::string body;
  };
  base::Result<base::HttpResponse> exchange(const base::Context& ctx, base::HttpRequest req);
  base::Error httpError(const base::HttpResponse& resp) const;
  base::Result<std::string> jws(const base::Context& ctx, const std::string& url,
                                const std::string& kid, const Key& key,
                                const std::optional<std::string>& payload, std::string nonce_value);
  // Posts one signed request (retrying a "badNonce" refusal and, unless `once`, a request that
  // got no answer); a non-2xx answer is httpError.
  base::Result<answer> post(const base::Context& ctx, const std::string& url,
                            const std::string& kid, const Key& key,
                            const std::optional<std::string>& payload, bool once = false);
  template <class T>
  base::Result<std::string> signedRaw(const base::Context& ctx, const std::string& url,
                                      const std::string& kid, const Key& key,
                                      const std::optional<std::string>& payload, T* target,
                                      bool once = false);
  base::Result<std::string> postAsGetBytes(const base::Context& ctx, const std::string& url,
                                           const std::string& kid, const Key& key);
  base::Status waitAuthorization(const base::Context& ctx, const std::string& url,
                                 const std::string& kid, const Key& key);
  // `finalize_again`, when given, sends the finalisation again when the order is found still
  // ready (the first one never reached the authority); it answers whether it was answered.
  base::Result<std::string> waitOrder(const base::Context& ctx, const std::string& url,
                                      const std::string& kid, const Key& key,
                                      std::function<base::Result<bool>()> finalize_again = {});
  base::Status pause(const base::Context& ctx);
  base::Result<storedOrder> load(const std::string& id) const;
  // An order whose authorizations are all valid, ready to be finalised.
  struct readyOrder {
    Key key;
    std::string kid, url, finalize;
  };
  base::Result<std::string> issue(const base::Context& ctx, const ca::Request& req);
  base::Result<std::string> resume(const base::Context& ctx, const std::string& url,
                                   const ca::Request& req);
  base::Result<readyOrder> authorize(const base::Context& ctx, const ca::Request& req);
  // Hands the order to KeepOrder (`keep`), finalises it and goes on to its certificate.
  base::Result<std::string> finalize(const base::Context& ctx, const ca::Request& req,
                                     const readyOrder& ord, bool keep);
  // Downloads the certificate of a valid order and stores it with the order's record.
  base::Result<std::string> store(const base::Context& ctx, const readyOrder& ord,
                                  const std::string& certificate_url);

  Config cfg_;
  std::shared_ptr<base::HttpClient> http_;
  std::mutex mu_;
  Texts texts_;
  bool eab_;
  Tuning tuning_;
  std::atomic<uint64_t> exchanges_{0};
  std::atomic<uint64_t> bad_nonce_retries_{0};
  std::atomic<int64_t> poll_wait_ns_{0};
};

// Checks the configuration, fills its defaults and builds the connector. Touches neither the
// network nor any file.
base::Result<std::shared_ptr<Client>> New(Config cfg);
// The same, with `http` as the HTTP client (the one the server shares among its connectors).
base::Result<std::shared_ptr<Client>> New(Config cfg, std::shared_ptr<base::HttpClient> http);

// The overall time-out of the client made when none is given.
inline constexpr std::chrono::seconds kDefaultHTTPTimeout{30};

}  // namespace tarnwick::ca::acme
