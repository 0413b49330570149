/*
 * Checks the password functions against fixed values and against each other: the derived key, the
 * stored form, the policy, the lock-out limit and unpadded base64. The sign-in test builds its
 * identities with newStoredPassword, so hashing, encoding and authenticatePassword are exercised
 * together on one path. Hashes are compared with a literal only where the salt is fixed, because a
 * new stored password gets a fresh salt on each call.
 */
#include "src/identity/password.h"

#include <gtest/gtest.h>

namespace tarnwick::identity {
namespace {

std::string saltBytes() {
  std::string s;
  // Bytes 0 to 15. The first is NUL, so a string built from a plain C literal would end up empty.
  for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(Password, KnownPasswordAndSaltGiveKnownKey) {
  // PBKDF2-HMAC-SHA-256, 310000 iterations, 32 bytes, computed independently.
  std::string key = passwordHash("correct horse battery staple", saltBytes());
  EXPECT_EQ(base64RawEncode(key), "e4rSQ5KQXKoMyeu1tFpEU3HMo6tplYmG7eJ280WPc/o");
  EXPECT_EQ(base64RawEncode(saltBytes()), "AAECAwQFBgcICQoLDA0ODw");
}

TEST(Password, StoredFormHasNoPadding) {
  StoredPassword p = newStoredPassword("a long enough password");
  // Without padding, 16 bytes are 128 bits and need 22 characters of 6 bits; the 32-byte key needs
  // 43.
  EXPECT_EQ(p.salt.size(), 22u);
  EXPECT_EQ(p.hash.size(), 43u);
  EXPECT_EQ(p.salt.find('='), std::string::npos);
  EXPECT_EQ(p.hash.find('='), std::string::npos);
  // The same password must get another salt, so equal passwords do not show as equal stored
  // values.
  EXPECT_NE(newStoredPassword("a long enough password").salt, p.salt);
}

TEST(Password, Policy) {
  struct Case {
    std::string password;
    std::string error;  // empty: accepted
  } cases[] = {
      {"1234567890123", "password must contain at least 14 characters"},
      {"12345678901234", ""},
      {"  34567890123456789x", "password cannot begin or end with whitespace"},
      {"345678901234567890\t", "password cannot begin or end with whitespace"},
      {"\xc2\xa0"
       "2345678901234567",
       "password cannot begin or end with whitespace"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},  // 7 two-byte characters
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "password must contain at least 14 characters"},
      {" short", "password must contain at least 14 characters"},  // length first
      {"inner spaces are fine", ""},
  };
  // Length counts bytes, so seven two-byte letters reach 14 and six stop at 12. The no-break space
  // case is split into two literals because the hex escape would otherwise swallow the digits
  // after it.
  for (const auto& c : cases) {
    auto st = passwordPolicy(c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.password;
    } else {
      ASSERT_FALSE(st) << c.password;
      EXPECT_EQ(st.error().text(), c.error) << c.password;
    }
  }
}

Identity withPassword(std::string id, std::string email, std::string_view password) {
  Identity who;
  who.id = std::move(id);
  who.email = std::move(email);
  who.enabled = true;
  StoredPassword p = newStoredPassword(password);
  who.password_salt = p.salt;
  who.password_hash = p.hash;
  return who;
}

TEST(Password, AuthenticateWalksCandidatesInOrder) {
  const std::string pw = "a long enough password";
  std::vector<Identity> ids;
  auto disabled = withPassword("disabled", "admin@example.com", pw);
  // Right e-mail and password, so only the enabled flag can rule this one out.
  disabled.enabled = false;
  ids.push_back(disabled);
  auto broken = withPassword("broken", "admin@example.com", pw);
  // The '=' makes the salt undecodable; the walk must pass over it and not fail.
  broken.password_salt = "not=base64";
  ids.push_back(broken);
  Identity nopw;
  nopw.id = "nopw";
  nopw.email = "admin@example.com";
  nopw.enabled = true;
  ids.push_back(nopw);
  ids.push_back(withPassword("other-password", "admin@example.com", "another long password"));
  ids.push_back(withPassword("good", "Admin@Example.com", pw));
  ids.push_back(withPassword("later", "admin@example.com", pw));

  auto who = authenticatePassword("  ADMIN@example.COM ", pw, ids);
  ASSERT_TRUE(who) << who.error().text();
  // Four unusable candidates come before "good", and "later" would match too, so this also fixes
  // that the first match wins.
  EXPECT_EQ(who->id, "good");

  // The last pair shows that a password is compared untrimmed, unlike the e-mail.
  for (auto [email, password] : {std::pair{"admin@example.com", "wrong password here"},
                                 std::pair{"nobody@example.com", pw.c_str()},
                                 std::pair{"admin@example.com", " a long enough password"}}) {
    auto miss = authenticatePassword(email, password, ids);
    ASSERT_FALSE(miss) << email;
    EXPECT_EQ(miss.error().text(), "invalid credentials");
  }
}

TEST(Password, Locked) {
  Identity who;
  base::Time now = base::Time::FromUnix(1700000000);
  EXPECT_FALSE(locked(now, who));
  who.locked_until = now.Add(std::chrono::seconds(1));
  EXPECT_TRUE(locked(now, who));
  // The limit is exclusive: at the very instant of locked_until the identity is free again.
  who.locked_until = now;
  EXPECT_FALSE(locked(now, who));
}

TEST(Password, Base64RawRoundTripAndRefusals) {
  // Lengths 0 to 6 cover all three remainders modulo 3, which decide the size of the last group.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto back = base64RawDecode(base64RawEncode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64RawEncode("fo"), "Zm8");
  EXPECT_FALSE(base64RawDecode("Zm8="));
  EXPECT_FALSE(base64RawDecode("Z"));
  // Four characters is a possible length, so only the '-' can cause this refusal.
  EXPECT_FALSE(base64RawDecode("Zm-8"));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

}  // namespace
}  // namespace tarnwick::identity
