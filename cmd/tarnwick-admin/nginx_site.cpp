#include "cmd/tarnwick-admin/nginx_site.h"

namespace tarnwick::admin {
namespace {

constexpr std::string_view kDomainPlaceholder = "__DOMAIN__";
constexpr std::string_view kUpstreamPlaceholder = "__UPSTREAM__";
constexpr std::string_view kDefaultListen = "127.0.0.1:8080";

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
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

}  // namespace tarnwick::admin
