// The HTTP server value.
//
// Every HTTP request of the server is answered through one value, `Server`, which the start-up
// fills once with every long-lived object and fixed path the handlers need, and through the one
// route table (routes.h) that `Handler` builds from it. Handlers are free functions of their
// endpoint family that take the server value explicitly; those that need their caller are
// reached only through the identity middleware (`withIdentity`), which hands them the caller's
// `Identity`. The whole table stands behind the security headers. `Server` itself keeps only the
// fields and the operations that several families share.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/base/error.h"
#include "src/base/httpserver.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/ca/provider.h"
#include "src/control/certificate_list.h"
#include "src/httpapi/request.h"
#include "src/httpapi/security.h"
#include "src/identity/state.h"
#include "src/identity/store.h"
#include "src/model/repository.h"
#include "src/notify/sender.h"

namespace tarnwick::control {
struct Service;
}
namespace tarnwick::targets {
class Store;
}

namespace tarnwick::httpapi {

using base::http::Request;
using base::http::Response;

using notify::notificationSender;

// A handler behind the identity middleware: it also receives the caller.
using IdentityHandler = std::function<void(Request&, Response&, const identity::Identity&)>;

struct Server {
  // Nothing changes a field after the start-up has built the value; all requests share it.
  std::shared_ptr<identity::Store> Store;      // the identity store
  std::vector<std::string> TrustedProxyCIDRs;  // proxies whose X-Forwarded-For is believed
  std::shared_ptr<const base::Clock> Now;      // null: the system clock
  std::string ArtifactRoot;                    // vendor downloads only from inside it
  bool VendorEnabled = false;                  // whether the vendor routes exist
  std::shared_ptr<control::Service> Control;   // null: control plane unavailable
  std::shared_ptr<model::Repository> ControlRepository;  // null: likewise
  std::string BootstrapToken;                            // empty: no setup link works
  base::Time BootstrapExpires;                           // zero: no expiry
  std::string BootstrapFile;                             // removed once setup is done
  std::string ConfigPath;                                // read afresh by the settings endpoints
  std::string Version;                                   // answered by GET /api/version
  std::string VendorACLPath;                             // the approved vendor networks file
  std::shared_ptr<targets::Store> Targets;               // null: target management unavailable
  std::string AnsiblePublicKeyPath;  // empty: "/etc/tarnwick/secrets/ansible/id_ed25519.pub"
  std::shared_ptr<notificationSender> Notifier;  // null: notifications disabled
  bool NotifyVendorApproval = false;
  ca::ProviderMap Providers;  // every connector, disabled ones included
  std::string ProviderHealthPath;
  std::vector<std::string> DisabledProviders;
  std::string ACMEChallengeFile;  // empty: "/var/lib/tarnwick/acme-http01.json"
  std::string ReportsPath;
  std::string ReportOutputDir;
  std::string SecretsDir;  // secret files of the settings; empty: "/etc/tarnwick/secrets"
  std::string AnsibleDir;  // Ansible's writable directories; empty: "/var/lib/tarnwick/ansible"
  // How long a failed sign-in's answer is held back (the connection holds no thread meanwhile),
  // so that one connection guessing again and again gets two answers a second at most, and a
  // flood of guesses leaves the processors to the signed-in callers.
  std::chrono::milliseconds FailedSignInPause{500};
  // Shared by the copies of the value; holds its own lock.
  std::shared_ptr<control::CertificateList> CertificateRows =
      std::make_shared<control::CertificateList>();

  // The request handler of the whole server: the security headers around a router holding the
  // route table. The handler keeps its own copy of this value.
  base::http::Handler Handler() const;
  // The handler together with what the listener asks of a request before its handler runs:
  // the admission of a large body (base::http::ServerOptions::admit_body: each route reads at
  // most its row's `body_limit`, and more than the default only for a caller that the identity
  // middleware knows and whose role the row admits; the body's slot is counted against the
  // client's address (requestSourceIP) and the caller), and where the handler runs
  // (ServerOptions::dispatch and ::pools: handlers that wait run on kCallersPool, or on
  // kPublicPool for the routes without the identity middleware; the rest on the loop). All share
  // one copy of this value.
  struct Service {
    base::http::Handler handler;
    base::http::BodyAdmitter admit_body;
    base::http::Dispatcher dispatch;
    std::vector<base::http::Pool> pools;
  };
  static constexpr int kCallersPool = 0;
  static constexpr int kPublicPool = 1;
  // Requests that wait for a thread of each pool before the next is answered 503: the callers'
  // changes (a queued one holds its connection and body, nothing more), and the sign-ins and
  // other anonymous requests, of which a few dozen are plenty for the people signing in at once.
  static constexpr size_t kCallersQueue = 1024;
  static constexpr size_t kPublicQueue = 64;
  Service Serving() const;

  // The server clock in UTC: `Now` when set, else the system clock.
  base::Time sessionNow() const;

  // ---- identity middleware (identity.cpp) ----

  // The caller: an API key in the Authorization header, else the "tarnwick_session" cookie.
  base::Result<identity::Identity> identityFromRequest(const Request& req) const;
  // Resolves the caller (401 "unauthorized" without one), refuses a vendor outside its networks
  // (403 "source_ip_denied"), runs `next` and records every request other than GET, HEAD and
  // OPTIONS as an audit event.
  base::http::Handler withIdentity(IdentityHandler next) const;
  // For a state-changing request signed in by the session cookie: {code, message} of the 403
  // when an Origin header names another origin than the server's own, or a body is not sent as
  // "application/json"; nothing when the request may go on.
  std::optional<std::pair<std::string, std::string>> crossSiteRefusal(const Request& req) const;

  // ---- vendor source networks (vendor_admin.cpp) ----

  // Whether `ip` lies in an approved network of an enabled, unexpired assignment of the caller's
  // vendor in the caller's organisation. An absent address is never allowed.
  bool vendorSourceAllowed(const std::optional<IPAddress>& ip, const identity::Identity& who) const;
  // Rewrites the file at VendorACLPath with the approved networks of every active assignment,
  // unless it holds them already; a failure is tried again by retryVendorACL.
  base::Status SyncVendorACL() const;

  // ---- shared operations of the handlers ----

  // Creates an 8-hour session for `who` and sets the session cookie; on a store failure answers
  // 500 "session_error" itself and returns false. Writes no body on success.
  bool establishSession(Request& req, Response& resp, const identity::Identity& who) const;
  // The path of a secret file of the installation: SecretsDir (or its default) + "/" + name.
  std::string secretPath(std::string_view name) const;

  // Whether `token` is the setup token and the token has not expired.
  bool bootstrapValid(std::string_view token) const;

  // ---- directory sign-in (session.cpp, through identity::DirectorySignIn) ----

  // The staff identity that the directory vouches for, with the `ldap` settings read afresh (the
  // sign-in's directory step); the error's text is never shown.
  base::Result<identity::Identity> authenticateLDAP(const std::string& email,
                                                    const std::string& password) const;
};

// The approved vendor source networks: the valid network texts of every enabled, unexpired
// assignment of an enabled vendor (of `organisation_id` only, when given), without duplicates,
// in ascending byte order.
std::vector<std::string> activeVendorCIDRs(base::Time now, const identity::State& state,
                                           const std::optional<std::string>& organisation_id);

// ---- the outer layer ---------------------------------------------------------------------------

// Sets X-Content-Type-Options, Referrer-Policy, Cache-Control and Content-Security-Policy on the
// response before running `next`; a handler that sets one of them itself replaces the value.
base::http::Handler securityHeaders(base::http::Handler next);

// The reason phrase RFC 9110 gives a status ("OK", "Not Found"); empty for others.
std::string_view statusText(int status);

}  // namespace tarnwick::httpapi
