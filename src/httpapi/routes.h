// The route table of the server: every route with its handler.
//
// A row carries the handler itself, so a misspelt or missing handler is a compile error. A
// handler is a free function taking the server value explicitly: a public one
// (`PublicHandler`), or one behind the identity middleware that also receives the caller
// (`CallerHandler`); the kind of the function decides whether the middleware wraps it. Rows of
// endpoints that do not exist yet hold `notBuilt`: the router does not register them, so they
// answer 404 (or 405 when another method of the path is registered), the start-up logs them
// once, and a test checks them against an explicit list.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/httpserver.h"
#include "src/httpapi/request.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

using PublicHandler = void (*)(const Server&, base::http::Request&, base::http::Response&);
using CallerHandler = void (*)(const Server&, base::http::Request&, base::http::Response&,
                               const identity::Identity&);
struct NotBuilt {
  bool operator==(const NotBuilt&) const = default;
};
inline constexpr NotBuilt notBuilt{};

using RouteHandler = std::variant<NotBuilt, PublicHandler, CallerHandler>;

// The most of a request body that a route reads unless its row says more: the body decoder's
// own default.
inline constexpr size_t kDefaultBodyLimit = BodyOptions{}.limit;

// Who may send a route a body larger than the default: the large-body slots that such bodies
// wait for go only to callers that the route then admits, so that nobody else can keep them.
enum class LargeBodyRole {
  kCaller,         // any caller the identity middleware knows
  kOperator,       // "organisation_admin" or "operator"
  kAdministrator,  // "organisation_admin"
};

// One row of the route table.
struct Route {
  std::string_view method;   // "GET" (also serves HEAD) or "POST"
  std::string_view pattern;  // exact path, subtree ending in "/", or with one "{name}" segment
  RouteHandler handler;
  bool vendor_only = false;  // registered only when the vendor portal is enabled
  // The most of a body that the listener reads for the route, before the handler applies its
  // own limit (at most this). More than the default is read only for a caller that the identity
  // middleware knows, so that large bodies in flight are the known callers' (Server::Service),
  // and whose role is `large_body_role`.
  size_t body_limit = kDefaultBodyLimit;
  LargeBodyRole large_body_role = LargeBodyRole::kCaller;
  // The handler waits (a durable write, an outside call, key generation) and runs on a pool of
  // threads rather than on the loop that read its request. Every POST waits; a GET only when
  // its row says so.
  bool waits = false;
};

// Every route of the server in the order of registration.
const std::vector<Route>& routeTable();

// "METHOD pattern" of every row still `notBuilt`, in table order.
std::vector<std::string> notBuiltRoutes();

}  // namespace tarnwick::httpapi
