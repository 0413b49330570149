/*
 * Checks the GoDaddy connector first through New alone and then in exchanges with a local fake
 * server. The fixture's Make points valid settings at the fake, and the tests compare the
 * provider's results with the requests the fake recorded. One test follows an order from request
 * to download using the fake's own answers; the others mostly script answers to reach the
 * fallbacks and errors. A scripted answer stays in force until another replaces it, so each Script
 * call must come before the provider call it serves.
 */
#include "src/ca/godaddy/godaddy.h"

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "tests/fakes/fake_server.h"

namespace tarnwick::ca::godaddy {
namespace {

// Leaves APIBase empty and Period at 0 on purpose, so that New has to fill in both defaults.
Config Valid() {
  Config c;
  c.APIKey = "gd-key";
  c.APISecret = "gd-secret";
  c.ProductType = "DV_SSL";
  c.Contact = {"Ada", "Lovelace", "ada@example.com", "+44.1234"};
  return c;
}

TEST(GoDaddyNew, Validation) {
  // Each case gets its own copy of the valid settings, so changes don't add up from one case to
  // the next.
  auto with = [](auto f) {
    Config c = Valid();
    f(c);
    return c;
  };
  struct Case {
    Config config;
    std::string error;
  };
  const std::string required = "GoDaddy API key, secret and product type are required";
  std::vector<Case> cases = {
      {with([](Config& c) { c.APIBase = "http://api.godaddy.com"; }),
       "GoDaddy API base must be HTTPS"},
      {with([](Config& c) { c.APIBase = "not a url"; }), "GoDaddy API base must be HTTPS"},
      {with([](Config& c) { c.APIKey.clear(); }), required},
      {with([](Config& c) { c.APISecret.clear(); }), required},
      {with([](Config& c) { c.ProductType.clear(); }), required},
      {with([](Config& c) { c.Contact.Email.clear(); }), "GoDaddy certificate contact is required"},
      // The base is checked before the credentials.
      {with([](Config& c) {
         c.APIBase = "http://x";
         c.APIKey.clear();
       }),
       "GoDaddy API base must be HTTPS"},
  };
  for (const auto& c : cases) {
    auto r = New(c.config);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto ok = New(Valid());
  ASSERT_TRUE(ok);
  // New returns the Provider interface, which is cast back to Client here to read the settings
  // after the defaults were applied.
  auto* client = dynamic_cast<Client*>(ok->get());
  EXPECT_EQ(client->config().APIBase, kDefaultAPIBase);
  EXPECT_EQ(client->config().Period, 1);
  EXPECT_EQ((*ok)->Name(), "godaddy");
  EXPECT_EQ(AsRevoker(*ok), nullptr);
  // Only 0 is replaced by the default, so a negative period has to arrive unchanged.
  auto negative = New(with([](Config& c) { c.Period = -3; }));
  EXPECT_EQ(dynamic_cast<Client*>(negative->get())->config().Period, -3);
}

// Each test gets its own fake and CSR, so scripts and recorded requests from one test can't affect
// another.
class GoDaddyFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fakes::FakeServer::Start("godaddy");
    ASSERT_TRUE(f) << f.error().text();
    fake_ = std::move(*f);
    auto csr = fakes::MakeCSR("shop.example.com", {"www.shop.example.com"});
    ASSERT_TRUE(csr) << csr.error().text();
    csr_ = csr->csr_pem;
  }
  // Overwrites whatever APIBase the caller set. The added slash makes each exchange depend on the
  // trimming of the base: without it the recorded paths would begin with "//v1".
  std::shared_ptr<Provider> Make(Config c = Valid()) {
    c.APIBase = fake_->url() + "/";
    auto r = New(c, fake_->Client());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : nullptr;
  }
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<fakes::FakeServer> fake_;
  std::string csr_;
};

TEST_F(GoDaddyFake, OrderPollDownload) {
  // One pending poll, so the first Status call below sees the order unfinished and the second sees
  // it issued.
  fake_->Configure({{"pending_polls", 1}});
  auto p = Make();
  auto id = p->Request(ctx_, {csr_, "", "shop.example.com", {"www.shop.example.com"}});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "gd-1");
  auto got = fake_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/certificates");
  EXPECT_EQ(got[0].Header("authorization"), "sso-key gd-key:gd-secret");
  EXPECT_EQ(got[0].Header("accept"), "application/json");
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  // Compared as text, so member order counts: it follows the declaration of the wire structs and
  // is not alphabetical, as "firstName", "lastName", "email" show.
  EXPECT_EQ(got[0].body,
            "{\"commonName\":\"shop.example.com\",\"contact\":{\"firstName\":\"Ada\","
            "\"lastName\":\"Lovelace\",\"email\":\"ada@example.com\",\"phone\":\"+44.1234\"},"
            "\"csr\":" +
                base::json::Quoted(csr_) +
                ",\"period\":1,\"productType\":\"DV_SSL\","
                "\"subjectAlternativeNames\":[\"www.shop.example.com\"]}");

  auto st = p->Status(ctx_, *id);
  ASSERT_TRUE(st) << st.error().text();
  // An unfinished status keeps GoDaddy's spelling, while the finished one below is mapped to the
  // common "issued".
  EXPECT_EQ(*st, "PENDING_ISSUANCE");
  st = p->Status(ctx_, *id);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, "issued");
  EXPECT_EQ(fake_->Requests().back().path, "/v1/certificates/gd-1");

  auto pem = p->Download(ctx_, *id);
  ASSERT_TRUE(pem) << pem.error().text();
  EXPECT_EQ(fake_->Requests().back().path, "/v1/certificates/gd-1/download");
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // 25 is the length of the END line: two runs of five dashes and the 15 characters between them.
  EXPECT_EQ(pem->substr(pem->size() - 25), "-----END CERTIFICATE-----");  // nothing after the chain
}

TEST_F(GoDaddyFake, AnswerForms) {
  Config c = Valid();
  c.Period = 2;
  // Only the email is set, the least that New accepts for a contact.
  c.Contact = {"", "", "ada@example.com", ""};
  auto p = Make(c);
  ca::Request req{csr_, "", "shop.example.com", {}};
  // The rows cover, in turn, certificateId winning over id, the fallback to id, a name in another
  // case, neither member present, and a number where text is expected.
  struct Order {
    std::string answer;
    std::string want;  // or the error's start
    bool ok;
  } orders[] = {
      {R"({"certificateId":"c-1","id":"o-1"})", "c-1", true},
      {R"({"id":"o-1"})", "o-1", true},
      {R"({"CERTIFICATEID":"c-2"})", "c-2", true},
      {R"({})", "GoDaddy response did not contain certificateId", false},
      {R"({"certificateId":17})", "json: cannot unmarshal number", false},
  };
  for (const auto& o : orders) {
    fake_->Script("POST", "/v1/certificates", 202, o.answer);
    auto r = p->Request(ctx_, req);
    if (o.ok) {
      ASSERT_TRUE(r) << o.answer << ": " << r.error().text();
      EXPECT_EQ(*r, o.want);
    } else {
      ASSERT_FALSE(r) << o.answer;
      // Only the beginning is compared, because the JSON error may carry more detail after it.
      EXPECT_EQ(r.error().text().rfind(o.want, 0), 0u) << r.error().text();
    }
  }
  // The rows above all send the same request, so the last recorded body stands for each of them.
  // It shows a period other than the default and an empty name list sent as null.
  auto body = fake_->Requests().back().Json().as_object();
  EXPECT_EQ(body.at("period").as_int64(), 2);
  EXPECT_TRUE(body.at("subjectAlternativeNames").is_null());
  // Empty contact members are sent as empty strings and not left out.
  EXPECT_EQ(boost::json::serialize(body.at("contact")),
            R"({"firstName":"","lastName":"","email":"ada@example.com","phone":""})");

  // The three spellings of "issued" are folded into one; "CANCELED" passes through, and a missing
  // status is an empty string and not an error.
  for (auto [answer, want] :
       std::vector<std::pair<std::string, std::string>>{{R"({"status":"ISSUED"})", "issued"},
                                                        {R"({"status":"Issued"})", "issued"},
                                                        {R"({"status":"issued"})", "issued"},
                                                        {R"({"status":"CANCELED"})", "CANCELED"},
                                                        {R"({})", ""}}) {
    fake_->Script("GET", "/v1/certificates/x", 200, answer);
    auto st = p->Status(ctx_, "x");
    ASSERT_TRUE(st) << answer << ": " << st.error().text();
    EXPECT_EQ(*st, want) << answer;
  }

  // The rows show the chain joined with newlines, the fallback from certificate to pem, and
  // certificate winning when both are present. A lone leaf keeps the newline after it, and a chain
  // without a leaf is an error.
  struct Download {
    std::string answer;
    std::string want;
    bool ok;
  } downloads[] = {
      {R"({"certificate":"LEAF","certificateChain":["CA1","CA2"]})", "LEAF\nCA1\nCA2", true},
      {R"({"pem":"LEAF"})", "LEAF\n", true},
      {R"({"certificate":"LEAF","pem":"OTHER"})", "LEAF\n", true},
      {R"({"certificateChain":["CA1"]})", "GoDaddy download response contained no certificate",
       false},
  };
  for (const auto& d : downloads) {
    fake_->Script("GET", "/v1/certificates/x/download", 200, d.answer);
    auto r = p->Download(ctx_, "x");
    if (d.ok) {
      ASSERT_TRUE(r) << d.answer << ": " << r.error().text();
      EXPECT_EQ(*r, d.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), d.want);
    }
  }

  // An HTTP error becomes the provider's error text, with the label, the code and the service's
  // answer.
  fake_->Script("GET", "/v1/certificates/x", 404, R"({"code":"NOT_FOUND"})");
  auto nf = p->Status(ctx_, "x");
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().text(), R"(GoDaddy returned HTTP 404: {"code":"NOT_FOUND"})");

  // The script is registered under the escaped path, because the slash in the id must reach the
  // server as %2F and not as a separator.
  fake_->Script("GET", "/v1/certificates/a%2Fb", 200, R"({"status":"x"})");
  ASSERT_TRUE(p->Status(ctx_, "a/b"));
  EXPECT_EQ(fake_->Requests().back().path, "/v1/certificates/a%2Fb");
}

TEST_F(GoDaddyFake, Probe) {
  // The same prober serves all three probes; what changes between them is the fake's scripted
  // answer.
  auto prober = AsHealthProber(Make());
  auto ok = prober->Probe(ctx_);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.result.status, "healthy");
  EXPECT_EQ(ok.result.message, "Authenticated with GoDaddy");
  auto last = fake_->Requests().back();
  EXPECT_EQ(last.path, "/v1/domains");
  EXPECT_EQ(last.query, "limit=1");
  EXPECT_EQ(last.Header("authorization"), "sso-key gd-key:gd-secret");

  // A 403 counts as a refused credential: the probe fails, the error names the code, and the
  // result carries the connector's own message.
  fake_->Script("GET", "/v1/domains", 403, "{}");
  auto refused = prober->Probe(ctx_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error.error().text(), "GoDaddy returned HTTP 403");
  EXPECT_EQ(refused.result.status, "failed");
  EXPECT_EQ(refused.result.message, "GoDaddy rejected the configured credentials");
  EXPECT_EQ(refused.result.credential_status, "rejected");

  // A 429 says nothing about the credential, so the probe stays ok and the message limits itself
  // to connectivity.
  fake_->Script("GET", "/v1/domains", 429, "{}");
  auto other = prober->Probe(ctx_);
  EXPECT_TRUE(other.ok());
  EXPECT_EQ(other.result.message,
            "GoDaddy responded with HTTP 429; connectivity is available but credential validity "
            "could not be confirmed");
}

}  // namespace
}  // namespace tarnwick::ca::godaddy
