/*
 * Exercises key and CSR generation, CSR and private-key parsing, certificate parsing and host-name
 * matching with real OpenSSL objects. What GenerateSubject writes is read back through ParseCSR,
 * DecodeFirstPEM and ParsePKCS1PrivateKey, so writer and readers are held to the same format. EC
 * requests and issued certificates come from the testca helpers, whose PEM is turned into DER
 * before it reaches a DER parser. Many checks compare the exact error text, so rewording a message
 * fails them. The RSA-4096 pair that the two fixture tests read is generated once for both.
 */
#include "src/keymaterial/keymaterial.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include "src/keymaterial/openssl.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"
#include "tests/testca/testca.h"

namespace tarnwick::keymaterial {
namespace {

// X509_NAME_oneline prints the entries in their encoded order as "/C=.../O=...", so comparing this
// text checks the order of the fields as well as their values. It cuts the text to fit the buffer.
std::string SubjectText(const CSR& csr) {
  char buf[512];
  X509_NAME_oneline(X509_REQ_get_subject_name(csr.Request.get()), buf, sizeof buf);
  return buf;
}

TEST(UniqueNames, TrimsLowerCasesAndDropsRepeats) {
  EXPECT_EQ(UniqueNames("Www.Example.COM",
                        {"www.example.com", " api.example.com ", "", "API.example.com"}),
            (std::vector<std::string>{"www.example.com", "api.example.com"}));
  // A common name of blanks trims to nothing and adds no entry, so the SAN moves up to first
  // place.
  EXPECT_EQ(UniqueNames("   ", {"a.example"}), (std::vector<std::string>{"a.example"}));
}

TEST(GenerateSubject, RequiresACommonName) {
  auto r = GenerateSubject({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "common name is required");
}

// One generated key serves the checks of the key, the CSR and its names.
TEST(GenerateSubject, StopsWhenItsContextEnds) {
  // A cancelled caller or a spent bound ends the prime search instead of waiting for it.
  std::stop_source stop;
  // Stopping before the token is handed over means the context has already ended when Generate
  // starts, so the result does not depend on timing.
  stop.request_stop();
  // The two ways a context ends give different texts: a timeout of zero has already run out and
  // reports the deadline, while a requested stop reports cancellation.
  const struct {
    base::Context until;
    std::string want;
  } cases[] = {
      {base::Context().WithTimeout(std::chrono::nanoseconds(0)),
       "generate RSA key: context deadline exceeded"},
      {base::Context().WithStop(stop.get_token()), "generate RSA key: context canceled"},
  };
  for (const auto& c : cases) {
    auto r = Generate("a.example.com", {}, c.until);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Generating a 4096-bit key is slow, so the suite makes one and its tests share it. They just read
// gen_, which keeps them independent of their order; a test that changed it would affect the
// others.
class Generated : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The expectations of the tests below rest on these odd spellings: the common name must keep
    // its capitals in the subject yet be lower-cased as a DNS name, the e-mail must lose its
    // blanks, and the SANs hold a repeat of the common name, an empty entry and a second spelling
    // of one name.
    SubjectInput in;
    in.CommonName = "Www.Example.COM";
    in.Email = "  admin@example.com ";
    in.Organisation = "Example Ltd";
    in.Country = "GB";
    in.SANs = {"www.example.com", " api.example.com ", "", "API.example.com"};
    auto r = GenerateSubject(in);
    ASSERT_TRUE(r.ok()) << r.error().text();
    gen_ = new GeneratedKey(std::move(*r));
  }
  static void TearDownTestSuite() { delete gen_; }
  static GeneratedKey* gen_;
};
GeneratedKey* Generated::gen_ = nullptr;

TEST_F(Generated, CSRCarriesTheSubjectAndTheUniqueNames) {
  auto csr = ParseCSR(gen_->CSRPEM);
  ASSERT_TRUE(csr.ok()) << csr.error().text();
  EXPECT_EQ(csr->CommonName, "Www.Example.COM");
  EXPECT_EQ(csr->DNSNames, (std::vector<std::string>{"www.example.com", "api.example.com"}));
  EXPECT_EQ(csr->EmailAddresses, (std::vector<std::string>{"admin@example.com"}));
  // The unit, locality and province were left empty and must add no subject entry. The e-mail is
  // not part of the subject either; it appears as a SAN.
  EXPECT_EQ(SubjectText(*csr), "/C=GB/O=Example Ltd/CN=Www.Example.COM");
  EXPECT_EQ(X509_REQ_get_signature_nid(csr->Request.get()), NID_sha256WithRSAEncryption);
}

TEST_F(Generated, KeyIsPKCS1RSA4096MatchingTheCSR) {
  auto block = DecodeFirstPEM(gen_->KeyPEM);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Type, "RSA PRIVATE KEY");
  auto key = ParsePKCS1PrivateKey(block->Bytes);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 4096);
  // It must start as null so that OpenSSL allocates the number, which the test then owns and
  // frees.
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  auto csr = ParseCSR(gen_->CSRPEM);
  ASSERT_TRUE(csr.ok());
  // The key read back from KeyPEM and the Key handle are each compared with the CSR's public key,
  // which ties all three results to one key pair.
  EXPECT_TRUE(RSAPublicKeysEqual(key->get(), csr->PublicKey.get()));
  EXPECT_TRUE(RSAPublicKeysEqual(gen_->Key.get(), csr->PublicKey.get()));
}

TEST(GenerateSubject, BlankEmailAddsNoName) {
  SubjectInput in;
  in.CommonName = "a.example.com";
  // Blanks trim to nothing, which counts as no e-mail; without the trim the CSR would carry a
  // blank e-mail SAN.
  in.Email = "   ";
  auto r = GenerateSubject(in);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto csr = ParseCSR(r->CSRPEM);
  ASSERT_TRUE(csr.ok());
  EXPECT_TRUE(csr->EmailAddresses.empty());
  EXPECT_EQ(csr->DNSNames, (std::vector<std::string>{"a.example.com"}));
}

TEST(ParseCSR, RefusesWhatIsNotACSR) {
  auto key = testca::NewECKey();
  std::string csr = testca::MakeCSR(key.get(), "a.example.com", {"a.example.com"});
  auto ca = testca::TestCA::Create();
  // With the certificate first, the valid CSR behind it must not be picked up, since the first
  // block decides. The lower-case case holds intact request bytes and fails on its type alone. The
  // oversized text is one byte over the limit and contains no PEM at all, so getting "too large"
  // shows that the length is checked before the PEM is read.
  struct Case {
    std::string name, input, want;
  } cases[] = {
      {"empty", "", "CSR is not valid PEM"},
      {"garbage", "not pem at all", "CSR is not valid PEM"},
      {"certificate first", ca->RootPEM() + csr, "CSR is not valid PEM"},
      {"lower-case type", EncodePEM("certificate request", testca::FirstBlockDER(csr)),
       "CSR is not valid PEM"},
      {"oversized", std::string(kMaxCSRBytes + 1, 'A'), "CSR is too large"},
  };
  for (const auto& c : cases) {
    auto r = ParseCSR(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // Text before the block is skipped.
  EXPECT_TRUE(ParseCSR("leading words\n" + csr).ok());
  // A block of the right type that is no PKCS#10 request passes on the parser's error.
  auto junk = ParseCSR(EncodePEM("CERTIFICATE REQUEST", "\x30\x03\x02\x01\x01"));
  // Just the prefix of the message is compared, so the wording of the reason after it can differ.
  ASSERT_FALSE(junk.ok());
  EXPECT_TRUE(junk.error().text().starts_with("x509: ")) << junk.error().text();
}

TEST(ParseCSR, AlteredSignatureIsRefused) {
  auto key = testca::NewECKey();
  std::string der = testca::FirstBlockDER(testca::MakeCSR(key.get(), "a.example.com", {}));
  // The signature is the last field of a request. Flipping one bit of its value leaves the DER
  // lengths intact, so the request still parses and the signature check is what refuses it.
  der[der.size() - 5] ^= 0x01;  // inside the signature value
  auto r = ParseCSR(EncodePEM("CERTIFICATE REQUEST", der));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "CSR signature is invalid");
}

TEST(ParsePKCS1PrivateKey, RefusesOtherEncodings) {
  auto ec = testca::NewECKey();
  // PrivateKeyPKCS1DER does not look at the key type, so for an EC key it yields that type's own
  // structure, which must not pass as an RSA key.
  EXPECT_FALSE(ParsePKCS1PrivateKey(PrivateKeyPKCS1DER(ec.get())).ok());
  EXPECT_FALSE(ParsePKCS1PrivateKey("").ok());
  EXPECT_FALSE(ParsePKCS1PrivateKey("\x30\x00").ok());
  // 1024 bits is below kMinCSRRSABits and still parses: that minimum is for CSRs from elsewhere,
  // not for this parser.
  auto rsa = testca::NewRSAKey(1024);
  std::string der = PrivateKeyPKCS1DER(rsa.get());
  EXPECT_TRUE(ParsePKCS1PrivateKey(der).ok());
  // One byte after a complete structure is enough to refuse it.
  EXPECT_FALSE(ParsePKCS1PrivateKey(der + "x").ok());
}

TEST(VerifyHostname, FollowsTheHostNameRules) {
  auto ca = testca::TestCA::Create();
  auto key = testca::NewECKey();
  // Issues a certificate with the given DNS names and parses it. The fixed common name matches
  // none of the hosts below, so each result comes from the SANs.
  auto parse = [&](std::vector<std::string> names) {
    std::string pem = ca->Issue(key.get(), "ignored.example", names);
    auto c = ParseCertificate(testca::FirstBlockDER(pem));
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  };
  // A wildcard stands for exactly one whole leftmost label: it covers "a.example.com" but neither
  // "a.b.example.com" nor "example.com", and "a*" is no wildcard. A host that itself contains "*"
  // is not a valid host name, so it matches just an equal entry, ignoring case; "a.example.com"
  // therefore does not cover "*.example.com".
  struct Case {
    std::vector<std::string> names;
    std::string host;
    bool ok;
  } cases[] = {
      {{"www.example.com"}, "WWW.Example.com", true}, {{"*.example.com"}, "a.example.com", true},
      {{"*.example.com"}, "a.b.example.com", false},  {{"*.example.com"}, "example.com", false},
      {{"*.example.com"}, "*.example.com", true},     {{"*.EXAMPLE.com"}, "*.example.com", true},
      {{"a.example.com"}, "*.example.com", false},    {{"*.other.com"}, "*.example.com", false},
      {{"a*.example.com"}, "ab.example.com", false},
  };
  for (const auto& c : cases) {
    auto cert = parse(c.names);
    EXPECT_EQ(VerifyHostname(cert, c.host).ok(), c.ok) << c.names[0] << " vs " << c.host;
  }
  auto cert = parse({"a.example.com", "b.example.com"});
  auto st = VerifyHostname(cert, "c.example.com");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "x509: certificate is valid for a.example.com, b.example.com, not c.example.com");
  // The subject's common name alone never covers a name.
  testca::LeafOptions no_san;
  // Without the SAN extension the common name is looked at, and here it equals the host. That
  // match merely selects a different error, so the check still fails.
  no_san.no_san_extension = true;
  auto legacy =
      ParseCertificate(testca::FirstBlockDER(ca->Issue(key.get(), "c.example.com", {}, no_san)));
  ASSERT_TRUE(legacy.ok());
  EXPECT_FALSE(VerifyHostname(*legacy, "c.example.com").ok());
}

// A name is read as UTF-8 whichever string type its encoder chose.
TEST(ASN1Text, ReadsEveryStringTypeAsUTF8) {
  // This is 13 bytes but 12 characters, since the accented letter takes two bytes in UTF-8. A
  // BMPString stores it in 24 bytes and a UniversalString in 48, so returning the stored bytes
  // unconverted would fail.
  const std::string name = "caf\xc3\xa9.example";
  // A mask with a single type leaves ASN1_mbstring_copy no choice of encoding, so each pass tests
  // the type it names.
  for (unsigned long mask : {B_ASN1_UTF8STRING, B_ASN1_BMPSTRING, B_ASN1_UNIVERSALSTRING}) {
    SCOPED_TRACE(mask);
    ASN1_STRING* s = nullptr;
    ASSERT_GT(ASN1_mbstring_copy(&s, reinterpret_cast<const unsigned char*>(name.data()),
                                 static_cast<int>(name.size()), MBSTRING_UTF8, mask),
              0);
    EXPECT_EQ(ASN1Text(s), name);
    ASN1_STRING_free(s);
  }
}

TEST(ParseCertificate, ReadsValidityAndRefusesJunk) {
  auto ca = testca::TestCA::Create();
  auto key = testca::NewECKey();
  testca::LeafOptions o;
  o.validity = std::chrono::hours(48);
  // Certificate times hold whole seconds and the clock moves on while the certificate is issued,
  // so the 48 hours are checked with an hour of slack on either side.
  auto before = base::Time::Now();
  auto c = ParseCertificate(testca::FirstBlockDER(ca->Issue(key.get(), "a.example", {}, o)));
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto left = c->NotAfter.Sub(before);
  EXPECT_GT(left, std::chrono::hours(47));
  EXPECT_LT(left, std::chrono::hours(49));
  EXPECT_FALSE(ParseCertificate("").ok());
  EXPECT_FALSE(ParseCertificate(std::string(100, '\x30')).ok());
}

}  // namespace
}  // namespace tarnwick::keymaterial
