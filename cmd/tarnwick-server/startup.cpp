#include "cmd/tarnwick-server/startup.h"

#include <fmt/format.h>

#include <memory>

#include "src/base/json.h"
#include "src/base/httpserver.h"
#include "src/base/log.h"
#include "src/base/router.h"
#include "src/base/time.h"
#include "src/version/version.h"

namespace tarnwick::server {

using base::Fatal;
using base::LogLine;

int Run(const StartupEnv& env) {
  // 1. Configuration.
  auto loaded = config::Load(env.config_path);
  if (!loaded) Fatal(loaded.error().text());
  const config::Config& cfg = loaded->config;

  // 2-13: stores, connectors, engine, control service, targets, notifier and background tasks
  // join here in this order as they are built.

  // 14. First-run setup token.
  base::Time bootstrap_expires;
  if (!env.bootstrap_expires.empty()) {
    auto t = base::ParseRFC3339(env.bootstrap_expires);
    if (t)
      bootstrap_expires = *t;
    else
      LogLine(fmt::format("ignoring invalid TARNWICK_BOOTSTRAP_EXPIRES: {}", t.error().text()));
  }
  (void)bootstrap_expires;

  // 15-17: the HTTP server value, the report scheduler and the vendor source networks.
  auto router = std::make_shared<base::http::Router>();
  auto json = [](base::http::Response& resp, std::string body) {
    resp.SetHeader("Content-Type", "application/json");
    resp.body = std::move(body) + "\n";
  };
  (void)router->Handle("GET /healthz", [json](base::http::Request&, base::http::Response& resp) {
    json(resp, "{\"status\":\"ok\"}");
  });
  (void)router->Handle("GET /api/version",
                       [json](base::http::Request&, base::http::Response& resp) {
                         json(resp, fmt::format("{{\"version\":{}}}",
                                                base::json::Quoted(tarnwick::kVersion)));
                       });

  // 18-19. Listener.
  base::http::Server server(router->AsHandler());
  std::string listen = cfg.VendorListen();
  if (auto st = server.Listen(listen); !st) Fatal(st.error().text());
  LogLine(fmt::format("vendor API listening on {}", listen));
  auto served = server.Serve();
  Fatal(served ? "http: server closed" : served.error().text());
}

}  // namespace tarnwick::server
