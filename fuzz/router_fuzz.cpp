// The server's own route table routes any method and path: every answer is a handler's, a
// redirect, 404 or 405, and following redirects ends after a few steps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/httpserver.h"
#include "src/base/router.h"
#include "src/httpapi/routes.h"

namespace base = tarnwick::base;
namespace http = tarnwick::base::http;

namespace {

const http::Router& TheRouter() {
  static const std::unique_ptr<http::Router> router = [] {
    auto r = std::make_unique<http::Router>();
    for (const auto& row : tarnwick::httpapi::routeTable()) {
      std::string pattern = std::string(row.method) + " " + std::string(row.pattern);
      auto handler = [](http::Request& req, http::Response& w) {
        w.body = "handled";
        base::Discard(req.PathValue("token"), "read as a handler would; any value is fine");
      };
      base::Discard(r->Handle(pattern, handler),
                    "one handler may serve two rows; the second registration is refused");
    }
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
  std::string method = kMethods[data[0] % 6];
  std::string target = "/" + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  // The server refuses targets with control bytes, spaces or broken escapes before routing.
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return 0;
  if (!http::PathUnescape(http::Request(method, target).path())) return 0;

  const http::Router& router = TheRouter();
  for (int hop = 0; hop < 4; ++hop) {
    http::Request req(method, target);
    http::Response resp;
    router.Serve(req, resp);
    if (resp.status == 200) {
      if (resp.body != "handled") std::abort();
      return 0;
    }
    if (resp.status == 404 || resp.status == 405) return 0;
    if (resp.status != 301) std::abort();
    auto loc = resp.headers.Get("Location");
    if (!loc || loc->empty() || loc->front() != '/') std::abort();
    if (*loc == target) std::abort();  // a redirect to itself
    target = std::string(*loc);
  }
  std::abort();  // still redirecting after four steps
}
