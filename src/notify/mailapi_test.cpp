#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "src/base/encoding.h"
#include "src/base/json.h"
#include "src/base/strings.h"
#include "src/notify/transports.h"
#include "tests/testca/testca.h"

namespace tarnwick::notify {
namespace {

std::string pkcs8PEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TEST(ParseRSAPrivateKey, FormsAndRefusals) {
  auto rsa = testca::NewRSAKey(2048);
  auto ec = testca::NewECKey();
  const std::string pkcs1 = testca::PrivateKeyPEM(rsa.get());
  ASSERT_TRUE(base::HasPrefix(pkcs1, "-----BEGIN RSA PRIVATE KEY-----"));
  struct Case {
    std::string name, pem, error;
  };
  const std::vector<Case> cases = {
      {"pkcs1", pkcs1, ""},
      {"pkcs8", pkcs8PEM(rsa.get()), ""},
      {"text before the block", "a note\n" + pkcs8PEM(rsa.get()), ""},
      {"ec sec1", testca::PrivateKeyPEM(ec.get()), "RSA private key not found"},
      {"ec pkcs8", pkcs8PEM(ec.get()), "RSA private key not found"},
      {"no pem", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "PEM block not found"},
      {"garbage block", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "RSA private key not found"},
  };
  for (const auto& tc : cases) {
    auto key = parseRSAPrivateKey(tc.pem);
    if (tc.error.empty()) {
      ASSERT_TRUE(key) << tc.name << ": " << key.error().text();
      EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA) << tc.name;
    } else {
      ASSERT_FALSE(key) << tc.name;
      EXPECT_EQ(key.error().text(), tc.error) << tc.name;
    }
  }
}

TEST(GoogleAssertion, SignedHeaderAndClaims) {
  auto rsa = testca::NewRSAKey(2048);
  Config cfg;
  cfg.GoogleServiceAccountEmail = "mailer@project.iam.gserviceaccount.com";
  cfg.GooglePrivateKey = testca::PrivateKeyPEM(rsa.get());
  cfg.GoogleSender = "alerts@example.org";
  const base::Time now = base::Time::FromUnix(1767225600, 999999999);
  auto jwt = googleAssertion(cfg, "https://oauth2.example.test/token", now);
  ASSERT_TRUE(jwt) << jwt.error().text();
  auto parts = base::Split(*jwt, ".");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(*base::Base64Decode(parts[0], base::Base64Form::kRawURL),
            "{\"alg\":\"RS256\",\"typ\":\"JWT\"}");
  EXPECT_EQ(*base::Base64Decode(parts[1], base::Base64Form::kRawURL),
            "{\"aud\":\"https://oauth2.example.test/token\",\"exp\":1767229200,\"iat\":"
            "1767225600,\"iss\":\"mailer@project.iam.gserviceaccount.com\",\"scope\":\"https://"
            "www.googleapis.com/auth/gmail.send\",\"sub\":\"alerts@example.org\"}");
  // RSASSA-PKCS1-v1_5 with SHA-256 over header "." claims, checked with the public key.
  auto sig = base::Base64Decode(parts[2], base::Base64Form::kRawURL);
  ASSERT_TRUE(sig);
  const std::string input = parts[0] + "." + parts[1];
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, rsa.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(md);

  cfg.GooglePrivateKey = testca::PrivateKeyPEM(testca::NewECKey().get());
  auto bad = googleAssertion(cfg, "https://oauth2.example.test/token", now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "invalid Google service account private key: RSA private key not found");
}

TEST(GraphBody, SortedCompactJSON) {
  EXPECT_EQ(graphBody({"a@example.org", "b@example.org"}, "Expiry\r\nsoon", "line 1\nline <2>"),
            "{\"message\":{\"body\":{\"content\":\"line 1\\nline \\u003c2\\u003e\",\"contentType\":"
            "\"Text\"},\"subject\":\"Expiry  soon\",\"toRecipients\":[{\"emailAddress\":{"
            "\"address\":\"a@example.org\"}},{\"emailAddress\":{\"address\":\"b@example.org\"}}]},"
            "\"saveToSentItems\":true}");
}

}  // namespace
}  // namespace tarnwick::notify
