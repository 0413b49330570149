/*
 * Feeds small JSON texts to the reader and pins how it tells a usable value from one it drops
 * without failing.
 */
#include "src/config/identity_change.h"

#include <gtest/gtest.h>

namespace tarnwick::config {
namespace {

TEST(IdentitySettingsTest, ReadingRules) {
  auto s = parseIdentitySettings(
      R"({"ldap":{"enabled":"true","url":"  ldap://x  ","base_dn":7},)"
      R"("oidc":{"enabled":true,"scopes":[" openid ","",3,"email"],"admin_domains":[" Example.COM "]}})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ldap.enabled);
  EXPECT_EQ(s->ldap.url, "ldap://x");
  EXPECT_EQ(s->ldap.base_dn, "");
  EXPECT_TRUE(s->oidc.enabled);
  EXPECT_EQ(s->oidc.scopes, (std::vector<std::string>{"openid", "email"}));
  EXPECT_EQ(s->oidc.admin_domains, (std::vector<std::string>{"example.com"}));
  // Sections of the wrong type count as empty and the read still succeeds; a root that is not an
  // object fails.
  EXPECT_TRUE(parseIdentitySettings(R"({"ldap":[],"oidc":"x"})"));
  EXPECT_FALSE(parseIdentitySettings("[]"));
  EXPECT_FALSE(identitySettings("/nonexistent-config-dir/missing.json"));
}

}  // namespace
}  // namespace tarnwick::config
