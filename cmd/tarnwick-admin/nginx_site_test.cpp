// The console's nginx site passes requests to the address the server listens on, whatever the
// configuration names, and both packaged templates carry no placeholder once filled.
#include "cmd/tarnwick-admin/nginx_site.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarnwick::admin {
namespace {

TEST(NginxSite, UpstreamFollowsTheListenAddress) {
  struct Case {
    std::string listen, upstream;
  } cases[] = {
      {"", "127.0.0.1:8080"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"127.0.0.1:9443", "127.0.0.1:9443"},
      {"127.0.0.2:8080", "127.0.0.2:8080"},
      {":8081", "127.0.0.1:8081"},
      {"0.0.0.0:8082", "127.0.0.1:8082"},
      {"[::]:8083", "[::1]:8083"},
      {"[::1]:8084", "[::1]:8084"},
      {"[2001:db8::5]:8085", "[2001:db8::5]:8085"},
      {"localhost:8086", "localhost:8086"},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamAddress(c.listen), c.upstream) << c.listen;
}

// A packaged template without its comment lines.
std::string packaged(const std::string& name) {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/packaging/" + name);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(' ') == std::string::npos ||
        line[line.find_first_not_of(' ')] != '#')
      out += line + "\n";
  return out;
}

TEST(NginxSite, PackagedTemplatesAreFilledWhole) {
  for (const char* name : {"client.nginx.tls.conf", "client.nginx.http.conf"}) {
    const std::string tmpl = packaged(name);
    ASSERT_NE(tmpl.find("__UPSTREAM__"), std::string::npos) << name;
    const std::string site = fillSite(tmpl, "Console.Example.com", "127.0.0.1:9000");
    EXPECT_EQ(site.find("__"), std::string::npos) << name;
    EXPECT_EQ(site.find("8080"), std::string::npos) << name;
    EXPECT_NE(site.find("server_name Console.Example.com;"), std::string::npos) << name;
    EXPECT_NE(site.find("proxy_pass http://127.0.0.1:9000;"), std::string::npos) << name;
    // Port 80 reaches the challenge route of the server.
    EXPECT_NE(site.find("location /.well-known/acme-challenge/ {\n        proxy_pass "
                        "http://127.0.0.1:9000;"),
              std::string::npos)
        << name;
  }
}

TEST(NginxSite, RetargetFollowsANewListenAddress) {
  struct Case {
    std::string site, want;
  } cases[] = {
      {"location / {\n    proxy_pass http://127.0.0.1:8080;\n}\n",
       "location / {\n    proxy_pass http://127.0.0.1:9000;\n}\n"},
      {"location /a/ { proxy_pass http://[::1]:8080 ; }",
       "location /a/ { proxy_pass http://127.0.0.1:9000 ; }"},
      {"proxy_pass http://localhost:81;proxy_pass http://127.0.0.2:82;",
       "proxy_pass http://127.0.0.1:9000;proxy_pass http://127.0.0.1:9000;"},
      // Targets with a path or another scheme, and lookalike directives, stay.
      {"proxy_pass http://127.0.0.1:8080/prefix/;", "proxy_pass http://127.0.0.1:8080/prefix/;"},
      {"proxy_pass https://127.0.0.1:8443;", "proxy_pass https://127.0.0.1:8443;"},
      {"fastcgi_proxy_pass http://127.0.0.1:8080;", "fastcgi_proxy_pass http://127.0.0.1:8080;"},
      {"# proxy_pass http://127.0.0.1:8080 was here\n",
       "# proxy_pass http://127.0.0.1:8080 was here\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(retargetSite(c.site, "0.0.0.0:9000"), c.want) << c.site;

  // The site of an earlier run, filled for another address, is the one filled for the new one.
  for (const char* name : {"client.nginx.tls.conf", "client.nginx.http.conf"}) {
    const std::string tmpl = packaged(name);
    EXPECT_EQ(retargetSite(fillSite(tmpl, "console.example.com", "127.0.0.1:8080"), "[::]:9001"),
              fillSite(tmpl, "console.example.com", "[::]:9001"))
        << name;
  }
}

}  // namespace
}  // namespace tarnwick::admin
