/*
 * Stores patterns as routes and picks the one route, redirect or error answer for a request.
 * Handle checks a pattern and files its route under its first literal segment; Decide cleans and
 * decodes the request path and asks Find for the most specific match. Admit, Dispatch and Serve
 * each call Decide anew, so they agree on a request as long as the routes stay the same.
 * Registration has to be over before requests are served, because a Match points into routes_,
 * which moves its elements when it grows.
 */
#include "src/base/router.h"

#include <algorithm>

#include "src/base/files.h"

namespace tarnwick::base::http {

namespace {

// Accepts the characters of an HTTP token. OR with 0x20 folds capital letters onto small ones ('G'
// 0x47 becomes 'g' 0x67), and the unsigned type keeps bytes from 0x80 up out of every range.
bool IsMethodToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A digit may not come first: "id2" is a name, "2id" is not.
bool IsWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!(alpha || (i > 0 && c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Returns at least one part, even for empty input, so callers may use the first and last without a
// check. Empty parts are kept: "a//b" gives "a", "", "b" and "a/" gives "a", "". The parts point
// into the caller's text.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t p = s.find('/');
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

bool IsDotSegment(std::string_view raw, std::string_view dots) {
  if (raw == dots) return true;
  if (raw.find('%') == std::string_view::npos) return false;
  // "%2E%2e" decodes to ".." and counts as one. A malformed escape is no dot segment here; Decide
  // answers it with 400 when it decodes the path.
  auto d = PathUnescape(raw);
  return d && *d == dots;
}

// The cleaned form of a raw path that begins with "/": no empty segments but a trailing one, no
// "." and ".." (resolved, also when percent-escaped; ".." at the root stays at the root), the
// trailing "/" kept.
std::string CleanRequestPath(std::string_view path) {
  return CleanPath(path, {.is_dots = IsDotSegment, .keep_trailing_slash = true});
}

// A raw path made safe for a Location header: bytes that a path may not hold are escaped (so a
// "\" cannot turn "/\host" into a link to another host), existing escapes are kept.
std::string EscapeLocationPath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    bool keep = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) !=
                    std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // A backslash, 0x5C, becomes "%5C". The "%" is in the kept set above, otherwise an existing
      // "%20" would turn into "%2520".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string WithQuery(std::string loc, std::string_view raw_query) {
  if (!raw_query.empty()) {
    loc += '?';
    loc += raw_query;
  }
  return loc;
}

}  // namespace

// The route is built in a local and stored after the last check, so a refused pattern leaves the
// router unchanged.
Status Router::Handle(std::string_view pattern, Handler handler, BodyAdmitter admit,
                      Dispatcher dispatch) {
  auto bad = [&](std::string_view why) {
    return Invalid("pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  if (!handler) return bad("no handler");
  Route r;
  r.pattern = std::string(pattern);
  std::string_view rest = pattern;
  // Without a blank the whole text is the path and the method stays empty. A pattern that begins
  // with a blank gives an empty method, which is refused.
  size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    r.method = std::string(rest.substr(0, sp));
    rest.remove_prefix(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!IsMethodToken(r.method)) return bad("invalid method");
  }
  if (rest.empty() || rest.front() != '/') return bad("path must begin with \"/\"");
  std::vector<std::string_view> parts = SplitSlash(rest.substr(1));
  // "/a/b/" splits into "a", "b" and an empty part that marks the subtree and is dropped. For "/"
  // nothing remains, which makes it the subtree without segments.
  if (parts.back().empty()) {
    r.subtree = true;
    parts.pop_back();
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view seg = parts[i];
    if (seg.empty()) return bad("empty segment");
    Segment s;
    if (seg.find_first_of("{}") != std::string_view::npos) {
      // Three characters are the two braces and a name of one letter; "{}" and "v{id}" are
      // refused.
      if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}' ||
          !IsWildcardName(seg.substr(1, seg.size() - 2)))
        return bad("a wildcard must be a whole segment \"{name}\"");
      if (r.wildcard_at >= 0) return bad("at most one wildcard");
      s.wildcard = true;
      r.wildcard_at = static_cast<int>(i);
      r.wildcard_name = std::string(seg.substr(1, seg.size() - 2));
    } else {
      // Literals are stored decoded, as request segments are compared decoded: "a%20b" is kept as
      // "a b". Checking for dots after decoding also refuses "%2E%2E", which no request could
      // reach because Decide redirects such paths.
      auto lit = PathUnescape(seg);
      if (!lit) return bad(lit.error().text());
      if (*lit == "." || *lit == "..") return bad("dot segment");
      s.literal = std::move(*lit);
    }
    r.segments.push_back(std::move(s));
  }
  // Wildcard names do not count: "GET /u/{id}" conflicts with "GET /u/{name}". Find relies on
  // this, since two such routes would rank equal.
  for (const Route& o : routes_) {
    if (o.method != r.method || o.subtree != r.subtree || o.segments.size() != r.segments.size() ||
        o.wildcard_at != r.wildcard_at)
      continue;
    bool same = true;
    for (size_t i = 0; i < r.segments.size() && same; ++i)
      same = r.segments[i].wildcard || r.segments[i].literal == o.segments[i].literal;
    if (same) return bad("conflicts with pattern \"" + o.pattern + "\"");
  }
  r.handler = std::move(handler);
  r.admit = std::move(admit);
  r.dispatch = std::move(dispatch);
  // The lists hold indexes because pointers into routes_ would dangle when it grows.
  size_t index = routes_.size();
  if (r.segments.empty() || r.segments[0].wildcard)
    any_first_.push_back(index);
  else
    by_first_[r.segments[0].literal].push_back(index);
  routes_.push_back(std::move(r));
  return Ok();
}

template <class F>
void Router::ForCandidates(const std::vector<std::string>& segs, F&& f) const {
  // Needs at least one segment. These are candidates by first segment only, so `f` has to check
  // the match itself; as a route is in just one of the lists, it is passed once.
  if (auto it = by_first_.find(segs[0]); it != by_first_.end())
    for (size_t i : it->second) f(routes_[i]);
  for (size_t i : any_first_) f(routes_[i]);
}

bool Router::PathMatches(const Route& r, const std::vector<std::string>& segs,
                         std::string* value) const {
  size_t k = r.segments.size();
  // A subtree needs at least one segment beyond its own. "/a/" has one, so it takes "/a/"
  // (segments "a" and "") and "/a/b" but not "/a"; an exact pattern needs the same count.
  if (r.subtree ? segs.size() <= k : segs.size() != k) return false;
  for (size_t i = 0; i < k; ++i) {
    const Segment& s = r.segments[i];
    if (s.wildcard) {
      if (segs[i].empty()) return false;
    } else if (s.literal != segs[i]) {
      return false;
    }
  }
  if (value && r.wildcard_at >= 0) *value = segs[static_cast<size_t>(r.wildcard_at)];
  return true;
}

Router::Match Router::Find(std::string_view method, const std::vector<std::string>& segs) const {
  // -1 means that the route does not accept the method; the other values order routes whose paths
  // are equally specific.
  auto method_rank = [&](const Route& r) {
    if (r.method.empty()) return 0;
    if (r.method == method) return 2;
    if (r.method == "GET" && method == "HEAD") return 1;
    return -1;
  };
  // >0 when a is more specific than b; both match the same path.
  auto compare = [&](const Route& a, const Route& b) {
    if (a.subtree != b.subtree) return a.subtree ? -1 : 1;
    // Only subtrees can differ here, since two exact patterns that match one path have equally
    // many segments.
    if (a.segments.size() != b.segments.size())
      return a.segments.size() > b.segments.size() ? 1 : -1;
    if (a.wildcard_at != b.wildcard_at) {
      // A route without wildcard has -1 and must be handled before the positions are compared.
      // After that the later wildcard wins: for "/a/b", "/a/{x}" (1) beats "/{x}/b" (0).
      if (a.wildcard_at < 0) return 1;
      if (b.wildcard_at < 0) return -1;
      return a.wildcard_at > b.wildcard_at ? 1 : -1;  // the earlier literal wins
    }
    return method_rank(a) - method_rank(b);
  };
  Match best;
  ForCandidates(segs, [&](const Route& r) {
    if (method_rank(r) < 0 || !PathMatches(r, segs, nullptr)) return;
    if (!best.route || compare(r, *best.route) > 0) best.route = &r;
  });
  // The second pass fetches the wildcard value for the winner alone.
  if (best.route) PathMatches(*best.route, segs, &best.wildcard_value);
  return best;
}

Router::Decision Router::Decide(const Request& req) const {
  Decision d;
  std::string_view path = req.path();
  if (path.empty() || path.front() != '/') {
    d.status = 404;
    return d;
  }

  // Cleaning works on the raw path, before decoding, so an escaped slash is not taken for a
  // separator.
  std::string cleaned = CleanRequestPath(path);
  if (cleaned != path) {
    d.redirect = WithQuery(EscapeLocationPath(cleaned), req.raw_query());
    return d;
  }

  for (std::string_view raw : SplitSlash(path.substr(1))) {
    auto dec = PathUnescape(raw);
    if (!dec) {
      d.status = 400;
      return d;
    }
    d.segs.push_back(std::move(*dec));
  }

  auto& segs = d.segs;
  d.match = Find(req.method(), segs);
  const Match& m = d.match;
  // A subtree is named exactly when just the empty part after its final "/" follows its own
  // segments, as "/a/" does for the pattern "/a/".
  bool exact = m.route && (!m.route->subtree ||
                           (segs.size() == m.route->segments.size() + 1 && segs.back().empty()));
  if (!exact && path.back() != '/') {
    // Tries the path with "/" added. For "/docs" and the pattern "/docs/" the two segments equal 1
    // + 1, so it redirects; "/docs/x" would have three and keeps its match. The extra segment is
    // removed again because Serve uses the list for the 405 answer.
    segs.emplace_back();
    Match m2 = Find(req.method(), segs);
    if (m2.route && m2.route->subtree && segs.size() == m2.route->segments.size() + 1)
      d.redirect = WithQuery(EscapeLocationPath(cleaned) + "/", req.raw_query());
    segs.pop_back();
  }
  return d;
}

BodyAdmission Router::Admit(const Request& req) const {
  Decision d = Decide(req);
  // Both are tested because a redirect to the path with "/" can leave a wider subtree's route in
  // the match.
  if (!d.match.route || !d.redirect.empty()) return {.limit = 0, .client = {}};
  if (!d.match.route->admit) return {};
  return d.match.route->admit(req);
}

int Router::Dispatch(const Request& req) const {
  Decision d = Decide(req);
  if (!d.match.route || !d.redirect.empty() || !d.match.route->dispatch) return kOnLoop;
  return d.match.route->dispatch(req);
}

void Router::Serve(Request& req, Response& resp) const {
  Decision d = Decide(req);
  if (!d.redirect.empty()) return Redirect(req, resp, d.redirect, 301);
  if (d.status == 404) return PlainError(resp, 404, "404 page not found");
  if (d.status == 400) return PlainError(resp, 400, "400 Bad Request");
  const Match& m = d.match;
  const auto& segs = d.segs;
  if (m.route) {
    // Set before the call, since the handler reads the value from the request.
    if (m.route->wildcard_at >= 0) req.SetPathValue(m.route->wildcard_name, m.wildcard_value);
    m.route->handler(req, resp);
    return;
  }

  std::vector<std::string> allowed;
  // Reached when no route accepts the method, so these belong to other methods: a POST to a path
  // with GET and PUT routes gets "GET, HEAD, PUT".
  ForCandidates(segs, [&](const Route& r) {
    if (r.method.empty() || !PathMatches(r, segs, nullptr)) return;
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.push_back("HEAD");
  });
  if (allowed.empty()) return PlainError(resp, 404, "404 page not found");
  // unique removes only neighbours, so the sort comes first. Duplicates arise when, say, "GET
  // /a/b" and "GET /a/{x}" both match.
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& a : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += a;
  }
  resp.headers.Set("Allow", allow);
  PlainError(resp, 405, "Method Not Allowed");
}

}  // namespace tarnwick::base::http
