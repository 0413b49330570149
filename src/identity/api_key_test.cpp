/*
 * Checks which header values AuthenticateAPIKey refuses, with which text, and which identity it
 * returns when several share a key id. The identities are built in memory by one helper and passed
 * in directly.
 */
#include "src/identity/api_key.h"

#include <gtest/gtest.h>

#include "src/identity/store.h"

namespace tarnwick::identity {
namespace {

// Stores the secret through the same HashAPIKey that sign-in uses, so the tests do not depend on
// the form of the digest.
Identity keyed(std::string id, std::string key_id, std::string secret, bool enabled) {
  Identity who;
  who.id = std::move(id);
  who.key_id = std::move(key_id);
  who.key_sha256 = HashAPIKey(secret);
  who.enabled = enabled;
  return who;
}

TEST(AuthenticateAPIKey, RefusesMalformedHeaders) {
  // This identity is enabled and "Bearer k1.s3cret" would match it, so each refusal below comes
  // from the header alone.
  std::vector<Identity> ids = {keyed("a", "k1", "s3cret", true)};
  struct Case {
    std::string header, want;
  } cases[] = {
      {"", "bearer token required"},
      {"Bearerk1.s3cret", "bearer token required"},
      {"bearer k1.s3cret", "bearer token required"},
      {"Basic azE6czNjcmV0", "bearer token required"},
      {"Bearer k1s3cret", "invalid API key"},
      {"Bearer .s3cret", "invalid API key"},
      {"Bearer k1.", "invalid API key"},
      {"Bearer k1.wrong", "invalid API key"},
      {"Bearer K1.s3cret", "invalid API key"},
  };
  for (const auto& c : cases) {
    auto got = AuthenticateAPIKey(c.header, ids);
    ASSERT_FALSE(got) << c.header;
    EXPECT_EQ(got.error().text(), c.want) << c.header;
  }
}

TEST(AuthenticateAPIKey, MatchesEnabledKeysInOrder) {
  // All four share key id "k1": the first is skipped as disabled although its secret fits, the
  // second fails on its digest, and the third wins over the fourth by its place.
  std::vector<Identity> ids = {
      keyed("disabled", "k1", "a.b.c", false),
      keyed("other-secret", "k1", "zzz", true),
      keyed("first", "k1", "a.b.c", true),
      keyed("second", "k1", "a.b.c", true),
  };
  // White space around the token is ignored; a secret with dots is hashed whole.
  auto got = AuthenticateAPIKey("Bearer   k1.a.b.c  ", ids);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->id, "first");
  // The only identity still enabled has the secret "zzz".
  ids[2].enabled = false;
  ids[3].enabled = false;
  EXPECT_FALSE(AuthenticateAPIKey("Bearer k1.a.b.c", ids));
  // A stored digest of another length never matches.
  ids = {keyed("short", "k1", "x", true)};
  // Key id and secret are right here and the ten characters kept are a true prefix, so it is the
  // length that refuses.
  ids[0].key_sha256 = ids[0].key_sha256.substr(0, 10);
  EXPECT_FALSE(AuthenticateAPIKey("Bearer k1.x", ids));
}

}  // namespace
}  // namespace tarnwick::identity
