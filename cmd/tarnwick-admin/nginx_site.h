// The console's nginx sites: the packaged templates with their two placeholders filled.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::admin {

// The address nginx passes requests to for a server listening on `listen` (a host and a port as
// the configuration names it): a wildcard host ("", "0.0.0.0", "::") becomes the loopback address
// of its family, an IPv6 address is written in brackets, anything else stands as it is. An empty
// `listen` is the server's default, "127.0.0.1:8080".
std::string upstreamAddress(std::string_view listen);

// The template with every "__DOMAIN__" replaced by `domain` and every "__UPSTREAM__" by
// upstreamAddress(listen).
std::string fillSite(std::string_view tmpl, std::string_view domain, std::string_view listen);

// An installed site with every "proxy_pass http://HOST:PORT" (a plain address, no path) passing
// to upstreamAddress(listen) instead: the site of an earlier run after the server's listen
// address changed. Other directives, and proxy_pass targets with a path or another scheme, stay.
std::string retargetSite(std::string_view site, std::string_view listen);

}  // namespace tarnwick::admin
