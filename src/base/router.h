// The request router: binds method-and-path patterns to handlers.
//
// Patterns are "METHOD /path" or "/path" (any method). A path ending in "/" is a subtree and
// matches every path that begins with it ("/" matches everything); any other path matches
// exactly. One segment of a pattern may be a wildcard "{name}", which matches exactly one
// non-empty segment and hands the handler its percent-decoded value (Request::PathValue). A "GET"
// pattern also serves HEAD (the server then sends no body).
//
// Request paths are split on their raw "/" (so "%2F" stays inside one segment); each segment is
// percent-decoded before it is compared with the pattern's literal segment.
//
// For every request, in this order:
//  1. A path with "." or ".." segments (also written "%2E") or repeated "/" is answered 301 with
//     Location naming the cleaned path; the query string is kept.
//  2. Of the patterns whose method accepts the request and whose path matches, the most specific
//     wins, compared in this order:
//       - an exact pattern beats a subtree;
//       - of two subtrees, the one with more segments beats the shorter;
//       - at the first segment where one pattern has a literal and the other the wildcard, the
//         literal wins (so a pattern without wildcard beats one with it);
//       - with equal paths, a pattern naming the method beats one for any method, and for HEAD
//         a "HEAD" pattern beats a "GET" pattern.
//  3. When that winner does not name the path exactly (or there is none) and the path does not
//     end in "/", but path + "/" is exactly the root of a subtree pattern accepting this method,
//     the request is answered 301 to path + "/" (query kept). This is decided per method.
//  4. With no winner, a path that patterns of other methods match is answered 405 with Allow
//     listing those methods sorted and joined by ", " (GET brings HEAD) and the body
//     "Method Not Allowed\n"; otherwise 404 with the body "404 page not found\n". Both are
//     "text/plain; charset=utf-8".
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/base/error.h"
#include "src/base/httpserver.h"

namespace tarnwick::base::http {

class Router {
 public:
  // Registers a pattern. Malformed patterns, and a pattern with the same method and path shape
  // as an earlier one, are refused. `admit`, when given, decides how much of a large body the
  // server reads for the route (ServerOptions::admit_body); `dispatch`, when given, where its
  // handler runs (ServerOptions::dispatch; absent: on the loop).
  Status Handle(std::string_view pattern, Handler handler, BodyAdmitter admit = {},
                Dispatcher dispatch = {});

  // Routes one request.
  void Serve(Request& req, Response& resp) const;
  // The router as a server handler; the router must outlive it and not change any more.
  Handler AsHandler() const {
    return [this](Request& req, Response& resp) { Serve(req, resp); };
  }
  // The body admission of the route that Serve would hand the request to: the route's own, or
  // no limit of the router's when the route has none. A request that the router answers itself
  // (a redirect, 404 or 405) reads no body.
  BodyAdmission Admit(const Request& req) const;
  // Admit as the server's ServerOptions::admit_body; the router must outlive it.
  BodyAdmitter AsAdmitter() const {
    return [this](const Request& req) { return Admit(req); };
  }
  // Where the handler of the route that Serve would hand the request to runs: the route's own
  // choice; kOnLoop for a route without one and for a request that the router answers itself.
  int Dispatch(const Request& req) const;

 private:
  struct Segment {
    std::string literal;  // decoded
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: any method
    std::vector<Segment> segments;
    bool subtree = false;
    int wildcard_at = -1;
    std::string wildcard_name;
    Handler handler;
    BodyAdmitter admit;
    Dispatcher dispatch;
  };
  struct Match {
    const Route* route = nullptr;
    std::string wildcard_value;
  };
  // What the router does with a request: hand it to `match.route`, redirect it to `redirect`, or
  // answer `status` (400, 404) itself; with none of these, 405 or 404 by the routes of `segs`.
  struct Decision {
    Match match;
    std::string redirect;
    int status = 0;
    std::vector<std::string> segs;  // the decoded path segments
  };

  Decision Decide(const Request& req) const;

  Match Find(std::string_view method, const std::vector<std::string>& segs) const;
  bool PathMatches(const Route& r, const std::vector<std::string>& segs, std::string* value) const;
  template <class F>
  void ForCandidates(const std::vector<std::string>& segs, F&& f) const;

  std::vector<Route> routes_;
  // Routes by their first literal segment; routes starting with a wildcard or the root subtree
  // "/" are in `any_first_`.
  std::unordered_map<std::string, std::vector<size_t>> by_first_;
  std::vector<size_t> any_first_;
};

}  // namespace tarnwick::base::http
