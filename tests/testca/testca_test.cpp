/*
 * Checks the test authority and the scripted connector. The first test signs a CSR, decodes the
 * returned PEM and lets OpenSSL build the path from leaf to root. The second drives one connector
 * through successive behaviours, so its steps share state and their order matters.
 */
#include "tests/testca/testca.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "src/keymaterial/keymaterial.h"
#include "src/keymaterial/pem.h"
#include "src/keymaterial/x509.h"
#include "tests/testca/test_connector.h"

namespace tarnwick::testca {
namespace {

TEST(TestCA, SignsLeafFirstThenChainVerifyingToTheRoot) {
  auto ca = TestCA::Create();
  auto key = NewECKey();
  auto pem = ca->SignCSR(MakeCSR(key.get(), "a.example.com", {"a.example.com", "b.example.com"}));
  ASSERT_TRUE(pem.ok()) << pem.error().text();
  auto blocks = keymaterial::DecodeAllPEM(*pem);
  // Stops the test here on a wrong count, since blocks[0] and blocks[1] are indexed below.
  ASSERT_EQ(blocks.size(), 2u);
  auto leaf = keymaterial::ParseCertificate(blocks[0].Bytes);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->DNSNames, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_EQ(EVP_PKEY_eq(leaf->PublicKey.get(), key.get()), 1);
  EXPECT_EQ(blocks[1].Bytes, FirstBlockDER(ca->IntermediatePEM()));

  // Only the root is a trust anchor; the intermediate goes in as an untrusted helper, so
  // verification must link leaf to intermediate to root.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca->Root());
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, ca->Intermediate());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf->Cert.get(), chain);
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // sk_X509_free releases the stack but not its certificates, because the push took no reference
  // to the intermediate.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  X509_STORE_free(store);
}

TEST(TestConnector, FollowsItsBehaviour) {
  auto key = NewECKey();
  ca::Request req{MakeCSR(key.get(), "a.example.com", {}), "", "a.example.com", {}};
  base::Context ctx;
  Behaviour b;
  b.statuses = {"pending", "processing"};
  RevokingTestConnector c("test", nullptr, b);
  auto id = c.Request(ctx, req);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*c.Status(ctx, *id), "pending");
  EXPECT_EQ(*c.Status(ctx, *id), "processing");
  // The two scripted statuses are used up, one per call, so the third call reports issued.
  EXPECT_EQ(*c.Status(ctx, *id), "issued");
  EXPECT_TRUE(c.Download(ctx, *id).ok());
  EXPECT_FALSE(c.Status(ctx, "nope").ok());
  EXPECT_TRUE(c.Revoke(ctx, {*id, "", "superseded", ""}).ok());
  EXPECT_EQ(c.Revocations().size(), 1u);

  Behaviour failing;
  failing.request_error = "authority refused";
  c.SetBehaviour(failing);
  auto r = c.Request(ctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "authority refused");
  // The refused request counts too: one accepted plus one refused makes 2.
  EXPECT_EQ(c.RequestCount(), 2);

  // Clears request_error, so the next failure can only be matched by the stopped context.
  c.SetBehaviour({});
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = c.Request(ctx.WithStop(stop.get_token()), req);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text(), "context canceled");
}

}  // namespace
}  // namespace tarnwick::testca
