#include "src/ca/acme/wire.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "src/base/json.h"

namespace tarnwick::ca::acme {
namespace {

TEST(Base64URL, RoundTripAndStrictDecoding) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd"}) {
    EXPECT_EQ(DecodeBase64URL(Base64URL(s)), s);
    EXPECT_EQ(Base64URL(s).find('='), std::string::npos);
  }
  EXPECT_EQ(Base64URL("\xfb\xff"), "-_8");
  EXPECT_FALSE(DecodeBase64URL("Zm9v==").has_value());
  EXPECT_FALSE(DecodeBase64URL("Zm9v+/").has_value());
  EXPECT_FALSE(DecodeBase64URL("Z").has_value());
}

TEST(AccountKey, EncodeParseRoundTripAndRefusals) {
  auto key = GenerateAccountKey();
  ASSERT_TRUE(key.ok());
  auto pem = EncodeAccountKey(*key);
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(pem->rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  auto back = ParseAccountKey(*pem, "invalid ACME account key");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*JWKJSON(*back), *JWKJSON(*key));

  auto none = ParseAccountKey("no pem here", "invalid ACME account key");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "invalid ACME account key");
  auto junk =
      ParseAccountKey("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
                      "invalid ACME account key");
  ASSERT_FALSE(junk.ok());
  EXPECT_NE(junk.error().text(), "invalid ACME account key");

  // A key on another curve is refused.
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  ASSERT_NE(p384, nullptr);
  auto other = EncodeAccountKey(Key(p384, PKeyFree{}));
  ASSERT_TRUE(other.ok());
  auto refused = ParseAccountKey(*other, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "ACME account key is not a P-256 key");
}

TEST(AccountKey, CoordinatesAndSignatureHalvesArePaddedTo32Bytes) {
  // Find a key whose x coordinate starts with a zero byte (one in 256).
  Key key;
  for (int i = 0; i < 20000; ++i) {
    auto k = GenerateAccountKey();
    ASSERT_TRUE(k.ok());
    if (PublicXY(*k)->first[0] == '\0') {
      key = *k;
      break;
    }
  }
  ASSERT_TRUE(key);
  auto jwk = base::json::Parse(*JWKJSON(key));
  ASSERT_TRUE(jwk.ok());
  auto x = DecodeBase64URL(std::string(jwk->at("x").as_string()));
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->size(), 32u);
  EXPECT_EQ((*x)[0], '\0');
  EXPECT_EQ(JWKJSON(key)->rfind("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"", 0), 0u);

  // Signatures: always 64 bytes, and ones whose r starts with zero still verify.
  bool short_r = false;
  for (int i = 0; i < 20000 && !short_r; ++i) {
    std::string input = "input-" + std::to_string(i);
    auto sig = SignES256(key, input);
    ASSERT_TRUE(sig.ok());
    ASSERT_EQ(sig->size(), 64u);
    if ((*sig)[0] == '\0') {
      short_r = true;
      EXPECT_TRUE(VerifyES256(key, input, *sig));
    }
  }
  EXPECT_TRUE(short_r);
}

TEST(JWS, BodyAndHeaderLayout) {
  auto key = *GenerateAccountKey();
  auto prot = ProtectedHeader(key, "", "n1", "https://ca/new-acct");
  ASSERT_TRUE(prot.ok());
  EXPECT_EQ(*prot, "{\"alg\":\"ES256\",\"jwk\":" + *JWKJSON(key) +
                       ",\"nonce\":\"n1\",\"url\":\"https://ca/new-acct\"}");
  EXPECT_EQ(*ProtectedHeader(key, "https://ca/acct/1", "n2", "https://ca/x"),
            "{\"alg\":\"ES256\",\"kid\":\"https://ca/acct/1\",\"nonce\":\"n2\",\"url\":"
            "\"https://ca/x\"}");

  auto body = SignedBody(key, *prot, "");
  ASSERT_TRUE(body.ok());
  auto doc = base::json::Parse(*body);
  ASSERT_TRUE(doc.ok());
  auto& o = doc->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.begin()->key(), "payload");
  EXPECT_EQ(o.at("payload").as_string(), "");
  std::string input = std::string(o.at("protected").as_string()) + ".";
  EXPECT_TRUE(
      VerifyES256(key, input, *DecodeBase64URL(std::string(o.at("signature").as_string()))));
}

TEST(JWS, ExternalAccountBindingKeyDecoding) {
  auto key = *GenerateAccountKey();
  struct Case {
    std::string hmac_text;
    std::string mac_key;
  } cases[] = {
      {" " + Base64URL("secret-bytes") + "\n", "secret-bytes"},  // trimmed, decoded
      {"c2VjcmV0LWJ5dGVz=", "c2VjcmV0LWJ5dGVz="},                // padding: the text itself
  };
  for (const auto& c : cases) {
    auto eab = ExternalAccountBinding("https://ca/new-acct", " kid-1", c.hmac_text, key);
    ASSERT_TRUE(eab.ok());
    auto doc = base::json::Parse(*eab);
    ASSERT_TRUE(doc.ok());
    auto& o = doc->as_object();
    std::string p64(o.at("protected").as_string()), j64(o.at("payload").as_string());
    EXPECT_EQ(*DecodeBase64URL(p64),
              "{\"alg\":\"HS256\",\"kid\":\" kid-1\",\"url\":\"https://ca/new-acct\"}");
    EXPECT_EQ(*DecodeBase64URL(j64), *JWKJSON(key));
    EXPECT_EQ(std::string(o.at("signature").as_string()),
              Base64URL(*HMACSHA256(c.mac_key, p64 + "." + j64)));
  }
}

TEST(Names, UniqueNamesIdsAndReasons) {
  EXPECT_EQ(uniqueNames("  WWW.Example.COM ", {"www.example.com", "", "api.example.com"}),
            (std::vector<std::string>{"www.example.com", "api.example.com"}));
  EXPECT_EQ(uniqueNames("", {"B.example", "b.example "}), (std::vector<std::string>{"b.example"}));

  std::string id = idFor("https://ca/order/1");
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id, idFor("https://ca/order/1"));
  EXPECT_NE(id, idFor("https://ca/order/2"));

  struct Case {
    const char* reason;
    int code;
  } cases[] = {{"keyCompromise", 1},
               {"  KEY_COMPROMISE ", 1},
               {"affiliationChanged", 3},
               {"affiliation_changed", 3},
               {"superseded", 4},
               {"cessationOfOperation", 5},
               {"cessation_of_operation", 5},
               {"unspecified", 0},
               {"key compromise", 0},
               {"", 0},
               {"whatever", 0}};
  for (const auto& c : cases) EXPECT_EQ(acmeRevocationReason(c.reason), c.code) << c.reason;
}

TEST(Challenges, ParseAndEncode) {
  EXPECT_FALSE(ParseChallenges("[]").has_value());
  EXPECT_FALSE(ParseChallenges("{oops").has_value());
  EXPECT_FALSE(ParseChallenges("{\"a\":1}").has_value());
  EXPECT_TRUE(ParseChallenges("null")->empty());
  auto m = ParseChallenges("{\"b\":\"2\",\"a\":\"\"}");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(EncodeChallenges(*m), "{\"a\":\"\",\"b\":\"2\"}\n");
  EXPECT_EQ(EncodeChallenges({}), "{}\n");
}

TEST(Answers, LenientDecoding) {
  order o;
  ASSERT_TRUE(
      DecodeAnswer(R"({"STATUS":"ready","Authorizations":["u1"],"extra":{"x":1}})", o).ok());
  EXPECT_EQ(o.Status, "ready");
  EXPECT_EQ(o.Authorizations, std::vector<std::string>{"u1"});
  EXPECT_FALSE(DecodeAnswer(R"({"status":7})", o).ok());
  order empty;
  EXPECT_TRUE(DecodeAnswer("", empty).ok());
  EXPECT_TRUE(empty.Status.empty());
}

}  // namespace
}  // namespace tarnwick::ca::acme
