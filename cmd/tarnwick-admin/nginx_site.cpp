/*
 * Turns a listen address into one nginx can connect to and puts it into site text. Both fillSite,
 * which works on a template, and retargetSite, which edits an existing site, take the address from
 * upstreamAddress. Everything works on strings in memory; no file is read or written.
 */
#include "cmd/tarnwick-admin/nginx_site.h"

namespace tarnwick::admin {
namespace {

constexpr std::string_view kDomainPlaceholder = "__DOMAIN__";
constexpr std::string_view kUpstreamPlaceholder = "__UPSTREAM__";
constexpr std::string_view kDefaultListen = "127.0.0.1:8080";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement containing the placeholder cannot
  // loop forever.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::string upstreamAddress(std::string_view listen) {
  if (listen.empty()) listen = kDefaultListen;
  std::string_view host, port;
  if (listen.front() == '[') {
    size_t close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':')
      return std::string(listen);
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    // Splitting at the last colon lets an unbracketed "::1:8080" give host "::1" and port "8080",
    // returned as "[::1]:8080".
    size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return std::string(listen);
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1:" + std::string(port);
  if (host == "::") return "[::1]:" + std::string(port);
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string fillSite(std::string_view tmpl, std::string_view domain, std::string_view listen) {
  std::string site = replaceAll(std::string(tmpl), kDomainPlaceholder, domain);
  return replaceAll(std::move(site), kUpstreamPlaceholder, upstreamAddress(listen));
}

std::string retargetSite(std::string_view site, std::string_view listen) {
  constexpr std::string_view kDirective = "proxy_pass http://";
  const std::string upstream = upstreamAddress(listen);
  std::string out;
  size_t from = 0;
  for (size_t at = site.find(kDirective); at != std::string_view::npos;
       at = site.find(kDirective, at + kDirective.size())) {
    // The directive must begin its statement: at the start, or after white space, "{" or ";".
    if (at > 0 && std::string_view(" \t\n{;").find(site[at - 1]) == std::string_view::npos)
      continue;
    const size_t begin = at + kDirective.size();
    size_t end = begin;
    while (end < site.size() &&
           std::string_view(" \t\n;/").find(site[end]) == std::string_view::npos)
      ++end;
    size_t semi = end;
    while (semi < site.size() && (site[semi] == ' ' || site[semi] == '\t')) ++semi;
    if (end == begin || semi >= site.size() || site[semi] != ';') continue;
    out.append(site.substr(from, begin - from));
    out.append(upstream);
    // Copying resumes right after the old address, which keeps the original spacing and semicolon.
    from = end;
  }
  out.append(site.substr(from));
  return out;
}

}  // namespace tarnwick::admin
