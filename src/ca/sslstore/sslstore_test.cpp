#include "src/ca/sslstore/sslstore.h"

#include <gtest/gtest.h>

#include <regex>

#include "src/base/json.h"
#include "src/ca/rest/rest.h"
#include "tests/fakes/fake_server.h"

namespace tarnwick::ca::sslstore {
namespace {

const std::string kLeaf = "-----BEGIN CERTIFICATE-----\nMIIBleaf\n-----END CERTIFICATE-----";
const std::string kCA = "-----BEGIN CERTIFICATE-----\nMIIBca\n-----END CERTIFICATE-----\n";

Config Valid() {
  Config c;
  c.PartnerCode = "partner-1";
  c.AuthToken = "token-1";
  c.ProductCode = "positivessl";
  c.Contact.FirstName = "Grace";
  c.Contact.LastName = "Hopper";
  c.Contact.Email = "grace@example.com";
  return c;
}

TEST(SSLStoreNew, Validation) {
  auto with = [](auto f) {
    Config c = Valid();
    f(c);
    return c;
  };
  struct Case {
    Config config;
    std::string error;
  };
  const std::string required =
      "The SSL Store partner code, auth token and product code are required";
  std::vector<Case> cases = {
      {with([](Config& c) { c.APIBase = "http://api.thesslstore.com/rest"; }),
       "The SSL Store API base must be HTTPS"},
      {with([](Config& c) { c.PartnerCode.clear(); }), required},
      {with([](Config& c) { c.AuthToken.clear(); }), required},
      {with([](Config& c) { c.ProductCode.clear(); }), required},
      {with([](Config& c) { c.Contact.Email.clear(); }), "The SSL Store contact is required"},
      {with([](Config& c) { c.Contact.FirstName.clear(); }), "The SSL Store contact is required"},
      {with([](Config& c) { c.Contact.LastName.clear(); }), "The SSL Store contact is required"},
  };
  for (const auto& c : cases) {
    auto r = New(c.config);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto ok = New(Valid());
  ASSERT_TRUE(ok);
  const auto& cfg = dynamic_cast<Client*>(ok->get())->config();
  EXPECT_EQ(cfg.APIBase, kDefaultAPIBase);
  EXPECT_EQ(cfg.ValidityPeriod, 12);
  EXPECT_EQ(cfg.WebServerType, "Other");
  EXPECT_EQ((*ok)->Name(), "sslstore");
  EXPECT_EQ(AsRevoker(*ok), nullptr);
}

TEST(SSLStoreZip, EntryNames) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {{"leaf.CRT", true},      {"ca.cer", true},     {"bundle.pem", true},
               {"x/y/z.Pem", true},     {"chain.p7b", false}, {"readme.txt", false},
               {"a.d/file", false},     {"crt", false},       {".pem", true},
               {"cert.pem.bak", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isCertificateEntry(c.name), c.want) << c.name;
}

class SSLStoreFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fakes::FakeServer::Start("sslstore");
    ASSERT_TRUE(f) << f.error().text();
    fake_ = std::move(*f);
    auto csr = fakes::MakeCSR("store.example.net", {"www.store.example.net"});
    ASSERT_TRUE(csr) << csr.error().text();
    csr_ = csr->csr_pem;
  }
  std::shared_ptr<Provider> Make(Config c = Valid()) {
    c.APIBase = fake_->url() + "/rest";
    auto r = New(c, fake_->Client());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : nullptr;
  }
  static std::string ReplayToken(const fakes::Received& r) {
    return std::string(r.Json().at("AuthRequest").at("ReplayToken").as_string());
  }
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<fakes::FakeServer> fake_;
  std::string csr_;
};

TEST_F(SSLStoreFake, OrderPollDownload) {
  fake_->Configure({{"pending_polls", 1}});
  Config c = Valid();
  c.Contact.City = "Arlington";
  c.ApproverEmail = "admin@store.example.net";
  auto p = Make(c);
  auto id = p->Request(ctx_, {csr_, "", "store.example.net", {"www.store.example.net"}});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "770001");

  auto got = fake_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/rest/order/neworder");
  EXPECT_EQ(got[0].Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(got[0].Header("accept"), "application/json");
  std::string csr_wire = base::QueryEscape(rest::Base64Encode(csr_));
  EXPECT_EQ(csr_wire.find_first_of("+/="), std::string::npos);
  std::string contact =
      "{\"FirstName\":\"Grace\",\"LastName\":\"Hopper\",\"Phone\":\"\","
      "\"Email\":\"grace@example.com\",\"City\":\"Arlington\"}";
  std::string body =
      std::regex_replace(got[0].body, std::regex("\"tarnwick-[0-9]+\""), "\"tarnwick-N\"");
  EXPECT_EQ(body, "{\"AdminContact\":" + contact +
                      ",\"ApproverEmail\":\"admin@store.example.net\",\"AuthRequest\":{"
                      "\"AuthToken\":\"token-1\",\"IsUsedForTokenSystem\":false,"
                      "\"PartnerCode\":\"partner-1\",\"ReplayToken\":\"tarnwick-N\","
                      "\"UserAgent\":\"Tarnwick\"},\"CSR\":\"" +
                      csr_wire +
                      "\",\"DNSNames\":[\"www.store.example.net\"],"
                      "\"DomainName\":\"store.example.net\",\"ProductCode\":\"positivessl\","
                      "\"ServerCount\":1,\"TechnicalContact\":" +
                      contact +
                      ",\"ValidityPeriod\":12,\"WebServerType\":\"Other\","
                      "\"isRenewalOrder\":false}");

  auto st = p->Status(ctx_, *id);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, "Pending");
  st = p->Status(ctx_, *id);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, "issued");
  got = fake_->Requests();
  EXPECT_EQ(got[1].path, "/rest/order/status");
  EXPECT_NE(ReplayToken(got[1]), ReplayToken(got[2]));
  EXPECT_EQ(std::regex_replace(got[1].body, std::regex("\"tarnwick-[0-9]+\""), "\"T\""),
            "{\"AuthRequest\":{\"AuthToken\":\"token-1\",\"IsUsedForTokenSystem\":false,"
            "\"PartnerCode\":\"partner-1\",\"ReplayToken\":\"T\",\"UserAgent\":\"Tarnwick\"},"
            "\"TheSSLStoreOrderID\":\"770001\"}");

  auto pem = p->Download(ctx_, *id);
  ASSERT_TRUE(pem) << pem.error().text();
  auto last = fake_->Requests().back();
  EXPECT_EQ(last.path, "/rest/order/downloadaszip");
  EXPECT_EQ(std::regex_replace(last.body, std::regex("\"tarnwick-[0-9]+\""), "\"T\""),
            "{\"AuthRequest\":{\"AuthToken\":\"token-1\",\"IsUsedForTokenSystem\":false,"
            "\"PartnerCode\":\"partner-1\",\"ReplayToken\":\"T\",\"UserAgent\":\"Tarnwick\"},"
            "\"ReturnPKCS7Cert\":false,\"TheSSLStoreOrderID\":\"770001\"}");
  // The leaf (.crt) and the CA (.cer); neither the PKCS#7 file nor the text file.
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  size_t blocks = 0;
  for (size_t at = 0; (at = pem->find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;
       ++at)
    ++blocks;
  EXPECT_EQ(blocks, 2u);
  EXPECT_EQ(pem->find("not for us"), std::string::npos);
}

TEST_F(SSLStoreFake, RefusalsWithStatus200) {
  fake_->Configure({{"auth_token", "another"}});
  auto p = Make();
  auto r = p->Request(ctx_, {csr_, "", "store.example.net", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "The SSL Store rejected the order: Invalid partner code or token.; Authentication "
            "failed.");
  EXPECT_TRUE(fake_->Requests().back().Json().at("DNSNames").is_null());
  auto st = p->Status(ctx_, "1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("The SSL Store status failed: Invalid partner", 0), 0u);
  auto d = p->Download(ctx_, "1");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text().rfind("The SSL Store download failed: Invalid partner", 0), 0u);

  fake_->Script("POST", "/rest/order/neworder", 200, R"({"AuthResponse":{"isError":true}})");
  r = p->Request(ctx_, {csr_, "", "store.example.net", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The SSL Store rejected the order: ");

  fake_->Script("POST", "/rest/order/neworder", 200, R"({"AuthResponse":{"isError":false}})");
  r = p->Request(ctx_, {csr_, "", "store.example.net", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The SSL Store response did not contain TheSSLStoreOrderID");

  fake_->Script("POST", "/rest/order/status", 500, "  Internal error \n");
  st = p->Status(ctx_, "1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "The SSL Store returned HTTP 500: Internal error");
}

TEST_F(SSLStoreFake, StatusWords) {
  auto p = Make();
  std::pair<std::string, std::string> cases[] = {{"ACTIVE", "issued"},
                                                 {"Active", "issued"},
                                                 {"COMPLETED", "issued"},
                                                 {"Expired", "expired"},
                                                 {"CANCELLED", "cancelled"},
                                                 {"Pending", "Pending"},
                                                 {"", ""}};
  for (const auto& [word, want] : cases) {
    fake_->Script("POST", "/rest/order/status", 200,
                  "{\"AuthResponse\":{\"isError\":false,\"Message\":null},\"OrderStatus\":{"
                  "\"MajorStatus\":" +
                      base::json::Quoted(word) + "}}");
    auto st = p->Status(ctx_, "1");
    ASSERT_TRUE(st) << word << ": " << st.error().text();
    EXPECT_EQ(*st, want) << word;
  }
}

TEST_F(SSLStoreFake, ZipContents) {
  auto p = Make();
  auto answer = [](const std::string& zip_b64) {
    return "{\"AuthResponse\":{\"isError\":false,\"Message\":[]},\"Zip\":" +
           base::json::Quoted(zip_b64) + "}";
  };
  auto zip = fakes::MakeZip(
      {{"ServerCertificate.CRT", kLeaf},
       {"chain/Intermediate.cer", kCA},
       {"bundle.p7b", kCA},
       {"private.pem", "-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\n"},
       {"cert.d/noext", kCA}});
  fake_->Script("POST", "/rest/order/downloadaszip", 200, answer(rest::Base64Encode(zip)));
  auto pem = p->Download(ctx_, "1");
  ASSERT_TRUE(pem) << pem.error().text();
  EXPECT_EQ(*pem, kLeaf + "\n" + kCA);

  struct Case {
    std::string zip_b64;
    std::string error;  // start of the error text
  } cases[] = {
      {"!!notbase64", "decode The SSL Store ZIP: illegal base64 data at input byte 0"},
      {rest::Base64Encode("plain text, no archive"), "open The SSL Store ZIP: zip: "},
      {rest::Base64Encode(fakes::MakeZip({{"readme.txt", kCA}, {"key.pem", "nothing"}})),
       "The SSL Store ZIP contained no PEM certificates"},
  };
  for (const auto& c : cases) {
    fake_->Script("POST", "/rest/order/downloadaszip", 200, answer(c.zip_b64));
    auto r = p->Download(ctx_, "1");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
  }
}

TEST_F(SSLStoreFake, Probe) {
  auto prober = AsHealthProber(Make());
  auto ok = prober->Probe(ctx_);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.result.status, "reachable");
  EXPECT_EQ(ok.result.message,
            "The SSL Store endpoint is reachable (HTTP 200); credentials are configured and will "
            "be validated on the next authenticated operation");
  EXPECT_EQ(ok.result.credential_status, "configured");
  auto last = fake_->Requests().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.path, "/rest/");
  EXPECT_EQ(last.body, "");

  fake_->Script("GET", "/rest/", 500, "");
  auto other = prober->Probe(ctx_);
  EXPECT_TRUE(other.ok());
  EXPECT_EQ(other.result.status, "reachable");
  EXPECT_EQ(other.result.credential_status, "configured");

  fake_->Script("GET", "/rest/", 401, "");
  auto refused = prober->Probe(ctx_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error.error().text(), "The SSL Store returned HTTP 401");
  EXPECT_EQ(refused.result.status, "failed");
  EXPECT_EQ(refused.result.message, "The SSL Store rejected the request");
  EXPECT_EQ(refused.result.credential_status, "rejected");
}

}  // namespace
}  // namespace tarnwick::ca::sslstore
