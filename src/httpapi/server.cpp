#include "src/httpapi/server.h"

#include <algorithm>
#include <thread>

#include "src/base/files.h"
#include "src/base/log.h"
#include "src/base/router.h"
#include "src/base/strings.h"
#include "src/ca/acme/challenge.h"
#include "src/config/paths.h"
#include "src/httpapi/public_pages.h"
#include "src/httpapi/request.h"
#include "src/httpapi/routes.h"

namespace tarnwick::httpapi {

namespace {

bool largeBodyAdmits(LargeBodyRole role, const identity::Identity& who) {
  switch (role) {
    case LargeBodyRole::kCaller:
      return true;
    case LargeBodyRole::kOperator:
      return canOperate(who);
    case LargeBodyRole::kAdministrator:
      return isAdministrator(who);
  }
  return false;
}

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
// The shipped documents are small; anything far larger is not one of them.
constexpr size_t kMaxDocumentBytes = 4u << 20;

void plainText(Response& resp, int status, std::string_view text) {
  resp.status = status;
  resp.SetHeader("Content-Type", std::string(kTextPlain));
  resp.body.assign(text);
}

// Answers the first of `paths` that can be read, or 404 with `missing`.
void serveDocument(Response& resp, std::initializer_list<const char*> paths,
                   std::string_view missing, std::string_view content_type) {
  for (const char* path : paths) {
    auto data = base::ReadFile(path, kMaxDocumentBytes);
    if (!data) continue;
    resp.status = 200;
    resp.SetHeader("Content-Type", std::string(content_type));
    resp.body = std::move(*data);
    return;
  }
  plainText(resp, 404, std::string(missing) + "\n");
}

}  // namespace

base::http::Handler Server::Handler() const { return Serving().handler; }

Server::Service Server::Serving() const {
  // The handler owns a copy of this value, so it never depends on the caller's copy.
  auto self = std::make_shared<const Server>(*this);
  auto router = std::make_shared<base::http::Router>();
  for (const Route& r : routeTable()) {
    if (r.vendor_only && !self->VendorEnabled) continue;
    base::http::Handler h;
    if (auto* plain = std::get_if<PublicHandler>(&r.handler)) {
      h = [self, fn = *plain](Request& req, Response& resp) { fn(*self, req, resp); };
    } else if (auto* caller = std::get_if<CallerHandler>(&r.handler)) {
      h = self->withIdentity(
          [self, fn = *caller](Request& req, Response& resp, const identity::Identity& who) {
            fn(*self, req, resp, who);
          });
    } else {
      continue;  // not built yet
    }
    // A body beyond the default is read only for a known caller whose role the route admits;
    // anyone else's is refused as too large before it is read (the handler then answers the
    // missing identity or role). The body's slot is counted against the caller as well as the
    // address, so that one caller from many addresses cannot hold all the slots.
    const bool has_caller = std::holds_alternative<CallerHandler>(r.handler);
    base::http::BodyAdmitter admit = [self, limit = r.body_limit, has_caller,
                                      role = r.large_body_role](const Request& req) {
      base::http::BodyAdmission a{.limit = std::min(limit, kDefaultBodyLimit),
                                  .client = requestSourceIP(req, self->TrustedProxyCIDRs),
                                  .caller = {}};
      if (limit <= kDefaultBodyLimit || !has_caller) return a;
      auto who = self->identityFromRequest(req);
      if (!who || !largeBodyAdmits(role, *who)) return a;
      a.limit = limit;
      a.caller = who->id;
      return a;
    };
    // A handler that waits runs on a pool: the anonymous routes (sign-in, setup, activation)
    // on one of their own, so that a flood of them leaves the callers' pool alone; a request
    // for a caller's route without a known caller is refused at once, on the loop.
    base::http::Dispatcher dispatch;
    if (r.waits || r.method == "POST") {
      if (has_caller)
        dispatch = [self](const Request& req) {
          return self->identityFromRequest(req) ? kCallersPool : base::http::kOnLoop;
        };
      else
        dispatch = [](const Request&) { return kPublicPool; };
    }
    const std::string pattern = std::string(r.method) + " " + std::string(r.pattern);
    if (auto st = router->Handle(pattern, std::move(h), std::move(admit), std::move(dispatch));
        !st)
      base::LogLine("route " + pattern + ": " + st.error().text());
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<base::http::Pool> pools(2);
  pools[kCallersPool] = {.threads = 0, .queue = kCallersQueue, .busy_pause = {}};
  pools[kPublicPool] = {.threads = std::max(1u, cores / 4),
                        .queue = kPublicQueue,
                        .busy_pause = FailedSignInPause};
  return {
      .handler = securityHeaders(
          [self, router](Request& req, Response& resp) { router->Serve(req, resp); }),
      .admit_body = [router](const Request& req) { return router->Admit(req); },
      .dispatch = [router](const Request& req) { return router->Dispatch(req); },
      .pools = std::move(pools),
  };
}

base::Time Server::sessionNow() const { return Now ? Now->Now() : base::Time::Now(); }

// ---- public handlers -------------------------------------------------------------------------

void healthz(const Server&, Request&, Response& resp) {
  writeJSONText(resp, 200, R"({"status":"ok"})");
}

void versionInfo(const Server& s, Request&, Response& resp) {
  writeJSONText(resp, 200, "{\"version\":" + base::json::Quoted(s.Version) + "}");
}

void eulaDocument(const Server&, Request&, Response& resp) {
  serveDocument(resp, {"/usr/share/doc/tarnwick/EULA.md", "EULA.md"}, "EULA unavailable",
                "text/markdown; charset=utf-8");
}

void windowsTargetGuide(const Server&, Request&, Response& resp) {
  serveDocument(resp,
                {"/usr/share/doc/tarnwick/WINDOWS_TARGET_SETUP.md", "WINDOWS_TARGET_SETUP.md"},
                "Windows target guide unavailable", kTextPlain);
  if (resp.status == 200) resp.SetHeader("Content-Disposition", "inline");
}

void acmeHTTP01(const Server& s, Request& req, Response& resp) {
  std::string token(base::TrimSpace(req.PathValue("token")));
  if (!token.empty() && token.size() <= 256 && token.find('/') == std::string::npos &&
      token.find('\\') == std::string::npos) {
    const std::string file = s.ACMEChallengeFile.empty()
                                 ? std::string(config::paths::kChallengeFile)
                                 : s.ACMEChallengeFile;
    if (auto value = ca::acme::ChallengeValue(file, token)) {
      plainText(resp, 200, *value);
      resp.SetHeader("Cache-Control", "no-store");
      return;
    }
  }
  plainText(resp, 404, "404 page not found\n");
}

}  // namespace tarnwick::httpapi
