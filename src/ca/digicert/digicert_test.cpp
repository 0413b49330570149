/*
 * Checks the DigiCert connector at two levels. The plain tests call New and the exposed helpers
 * directly, with no exchange. The DigiCertFake tests run a client against a local fake server,
 * then compare both the returned value and the requests the server recorded. Configure and Script
 * change how that server answers from then on, so the order of steps inside such a test matters.
 */
#include "src/ca/digicert/digicert.h"

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "tests/fakes/fake_server.h"

namespace tarnwick::ca::digicert {
namespace {

// Neither constant ends in a line break. The download cases can therefore show that one is put
// between two joined certificates.
const std::string kLeaf = "-----BEGIN CERTIFICATE-----\nMIIBleaf\n-----END CERTIFICATE-----";
const std::string kChain = "-----BEGIN CERTIFICATE-----\nMIIBca\n-----END CERTIFICATE-----";

// Only the two settings New insists on are filled in. The rest stay at their zero values, so New
// has to supply the defaults.
Config Valid() {
  Config c;
  c.APIKey = "test-key";
  c.ProductID = "ssl_plus";
  return c;
}

TEST(DigiCertNew, Validation) {
  struct Case {
    std::string name;
    Config config;
    std::string error;
  };
  // Starts from a valid configuration and changes one setting, so each rejected case has a single
  // cause.
  auto with = [](auto f) {
    Config c = Valid();
    f(c);
    return c;
  };
  // The day counts 200 and -1 lie just outside the accepted range. Zero is no error: Valid()
  // leaves it at 0, and the check further down expects 199.
  std::vector<Case> cases = {
      {"no key", with([](Config& c) { c.APIKey.clear(); }),
       "DigiCert API key and product ID are required"},
      {"no product", with([](Config& c) { c.ProductID.clear(); }),
       "DigiCert API key and product ID are required"},
      {"http base", with([](Config& c) { c.APIBase = "http://127.0.0.1/services/v2"; }),
       "DigiCert API base must be HTTPS"},
      {"unparsable base", with([](Config& c) { c.APIBase = "::not a url"; }),
       "DigiCert API base must be HTTPS"},
      {"200 days", with([](Config& c) { c.ValidityDays = 200; }),
       "DigiCert validity days must be between 1 and 199"},
      {"-1 days", with([](Config& c) { c.ValidityDays = -1; }),
       "DigiCert validity days must be between 1 and 199"},
  };
  for (const auto& c : cases) {
    auto r = New(c.config);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  auto ok = New(Valid());
  ASSERT_TRUE(ok);
  // New hands back the Provider interface, so the cast is needed to reach config() and see the
  // defaults after they were applied.
  auto* client = dynamic_cast<Client*>(ok->get());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->config().APIBase, kDefaultAPIBase);
  EXPECT_EQ(client->config().ValidityDays, 199);
  EXPECT_EQ(client->config().DCVMethod, "dns-txt-token");
  EXPECT_EQ((*ok)->Name(), "digicert");
  EXPECT_NE(AsRevoker(*ok), nullptr);
  EXPECT_NE(AsHealthProber(*ok), nullptr);
  // The scheme is matched without regard to case, so an upper-case HTTPS passes.
  EXPECT_TRUE(New(with([](Config& c) { c.APIBase = "HTTPS://cc.example/services/v2"; })));
}

// Both helpers run on each id. With "x=1;y=2" there is no order piece, so the order half falls
// back to the whole id and the certificate half is empty. In "order=9001; certificate=42" the
// second piece starts with a space and so is not recognised.
TEST(DigiCertIDs, Halves) {
  struct Case {
    const char* id;
    const char* order;
    const char* certificate;
  } cases[] = {
      {"9001", "9001", ""},
      {" 9001 \n", "9001", ""},
      {"order=9001;certificate=42", "9001", "42"},
      {"certificate=42;order=9001", "9001", "42"},
      {"order=9001", "9001", ""},
      {"order=9001; certificate=42", "9001", ""},  // pieces are not trimmed
      {"x=1;y=2", "x=1;y=2", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digicertOrderID(c.id), c.order) << c.id;
    EXPECT_EQ(digicertCertificateID(c.id), c.certificate) << c.id;
  }
}

// Surrounding blanks, letter case and underscores make no difference to a known reason. Everything
// else, including an empty reason, ends as "unspecified".
TEST(DigiCertReasons, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"superseded", "superseded"},
               {" Key_Compromise ", "keyCompromise"},
               {"keycompromise", "keyCompromise"},
               {"affiliation_changed", "affiliationChanged"},
               {"AffiliationChanged", "affiliationChanged"},
               {"cessation_of_operation", "cessationOfOperation"},
               {"cessationofoperation", "cessationOfOperation"},
               {"", "unspecified"},
               {"privilege_withdrawn", "unspecified"}};
  for (const auto& c : cases) EXPECT_EQ(mapDigiCertRevocationReason(c.in), c.out) << c.in;
}

TEST(DigiCertDownload, Forms) {
  const std::string no_pem = "DigiCert download response contained no PEM certificate";
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // empty: the no-PEM error
  };
  // The list case shows that the member name matches in either case, and that a line break is
  // added after the leaf but not doubled after a chain that already has one. The ZIP case shows
  // that entries without PEM are skipped and the others keep their archive order. A body of just
  // the four ZIP signature bytes gives the no-PEM error, not an archive error.
  std::vector<Case> cases = {
      {"pem text", kLeaf + "\n" + kChain + "\n", kLeaf + "\n" + kChain + "\n"},
      {"json string", base::json::Quoted(kLeaf + "\n" + kChain), kLeaf + "\n" + kChain},
      {"json list",
       "[{\"pem\":" + base::json::Quoted(kLeaf) +
           "},{\"PEM\":" + base::json::Quoted(kChain + "\n") + "}]",
       kLeaf + "\n" + kChain + "\n"},
      {"json list without pem", "[{\"other\":1}]", ""},
      {"zip",
       fakes::MakeZip(
           {{"a/leaf.crt", kLeaf}, {"readme.txt", "hello"}, {"chain.crt", kChain + "\n"}}),
       kLeaf + "\n" + kChain + "\n"},
      {"zip without pem", fakes::MakeZip({{"readme.txt", "hello"}}), ""},
      {"PK and two bytes", "PK\x03\x04", ""},
      {"unrelated json object", "{\"certificate\":\"x\"}", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto r = downloadPEM(c.body);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), no_pem) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  // A body that looks like a ZIP but is broken: the archive's own error.
  auto broken = downloadPEM("PK\x03\x04garbage-garbage");
  // The \x04 escape ends at the g because g is no hex digit. A filler word starting with a to f
  // would become part of the escape and change the signature bytes.
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text(), no_pem);
}

// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests do not
// carry over from one test to another.
class DigiCertFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fakes::FakeServer::Start("digicert");
    ASSERT_TRUE(f) << f.error().text();
    fake_ = std::move(*f);
    auto csr = fakes::MakeCSR("a.example.com", {"b.example.com"});
    ASSERT_TRUE(csr) << csr.error().text();
    csr_ = csr->csr_pem;
  }
  // Replaces any APIBase in the argument with the fake server's address. The trailing slash is
  // deliberate input: the paths expected below hold a single slash there. A failure is reported
  // with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<Provider> Make(Config c = Valid()) {
    c.APIBase = fake_->url() + "/services/v2/";
    auto r = New(c, fake_->Client());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : nullptr;
  }
  // The values are positional, so they must follow the field order of ca::Request. "someone" does
  // not appear in the order body expected below.
  ca::Request Req(std::vector<std::string> sans = {"b.example.com"}) {
    return ca::Request{csr_, "someone", "a.example.com", std::move(sans)};
  }
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<fakes::FakeServer> fake_;
  std::string csr_;
};

// Walks one certificate through its whole life. The id returned by the order feeds every later
// call.
TEST_F(DigiCertFake, OrderPollDownloadRevoke) {
  // One pending poll makes the first Status call answer "pending" and the second "issued", so the
  // two calls below cannot be swapped or reduced to one.
  fake_->Configure({{"pending_polls", 1}});
  auto p = Make();
  auto id = p->Request(ctx_, Req());
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "order=9001;certificate=42");

  auto got = fake_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/services/v2/order/certificate/ssl_plus");
  EXPECT_EQ(got[0].Header("x-dc-devkey"), "test-key");
  EXPECT_EQ(got[0].Header("accept"), "application/json");
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  // The body is compared as exact text, which also fixes the sorted key order. The 199 days and
  // "dns-txt-token" are defaults, and there is no container because ContainerID is 0.
  EXPECT_EQ(got[0].body,
            "{\"certificate\":{\"cert_validity\":{\"days\":199},\"common_name\":\"a.example.com\","
            "\"csr\":" +
                base::json::Quoted(csr_) +
                ",\"dns_names\":[\"b.example.com\"],\"server_platform\":{\"id\":-1}},"
                "\"dcv_method\":\"dns-txt-token\",\"order_validity\":{\"years\":1},"
                "\"payment_method\":\"balance\",\"skip_approval\":true}");

  auto st = p->Status(ctx_, *id);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, "pending");
  st = p->Status(ctx_, *id);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, "issued");
  // Only the order half of "order=9001;certificate=42" goes into the path.
  EXPECT_EQ(fake_->Requests().back().path, "/services/v2/order/certificate/9001");

  // Whichever form the server sends, the caller must get PEM text that starts with a certificate.
  for (const char* form : {"pem", "json_string", "json_list", "zip"}) {
    fake_->Configure({{"download_form", form}});
    auto pem = p->Download(ctx_, *id);
    ASSERT_TRUE(pem) << form << ": " << pem.error().text();
    EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << form;
    EXPECT_EQ(std::count(pem->begin(), pem->end(), '\n') > 2, true);
    // The search starts at offset 10, past the beginning of the first marker at 0, so a hit can
    // only be a second certificate.
    auto blocks = pem->find("-----BEGIN CERTIFICATE-----", 10);
    EXPECT_NE(blocks, std::string::npos) << form << ": the chain follows the leaf";
    EXPECT_EQ(fake_->Requests().back().path,
              "/services/v2/certificate/download/order/9001/pem_all");
  }

  // Forgets the earlier exchanges so that the count below covers the revocation alone.
  fake_->ClearRequests();
  auto revoker = AsRevoker(p);
  ASSERT_NE(revoker, nullptr);
  // Revocation uses the certificate half, 42, where status and download used the order. The
  // comment text is expected without its surrounding blanks.
  auto rv = revoker->Revoke(ctx_, {*id, "", "key_compromise", "  lost the laptop \n"});
  ASSERT_TRUE(rv) << rv.error().text();
  got = fake_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].path, "/services/v2/certificate/42/revoke");
  EXPECT_EQ(got[0].body,
            "{\"comments\":\"lost the laptop\",\"revocation_reason\":\"keyCompromise\","
            "\"skip_approval\":true}");
  // A comment of blanks is left out of the body altogether, while an unknown reason is still sent
  // as "unspecified".
  ASSERT_TRUE(revoker->Revoke(ctx_, {*id, "", "whatever", " "}));
  EXPECT_EQ(fake_->Requests().back().body,
            "{\"revocation_reason\":\"unspecified\",\"skip_approval\":true}");
}

// Here the order answer names no certificate, so the id is the bare order number. That is enough
// for status but not for revocation.
TEST_F(DigiCertFake, PlainOrderIDAndOptions) {
  fake_->Configure({{"with_certificate_id", false}});
  Config c = Valid();
  // The slash must arrive as %2F. Unescaped, it would split the product into two path segments.
  c.ProductID = "ssl/plus";
  c.ContainerID = 77;
  c.ValidityDays = 30;
  c.DCVMethod = "email";
  auto p = Make(c);
  auto id = p->Request(ctx_, Req({}));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "9001");
  auto got = fake_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/services/v2/order/certificate/ssl%2Fplus");
  auto body = got[0].Json().as_object();
  EXPECT_EQ(body.at("certificate").at("cert_validity").at("days").as_int64(), 30);
  // An empty list of names is sent as null, not as an empty list.
  EXPECT_TRUE(body.at("certificate").at("dns_names").is_null());
  EXPECT_EQ(body.at("container").at("id").as_int64(), 77);
  EXPECT_EQ(body.at("dcv_method").as_string(), "email");

  ASSERT_TRUE(p->Status(ctx_, *id));
  EXPECT_EQ(fake_->Requests().back().path, "/services/v2/order/certificate/9001");

  // Emptied so that the last check can prove the revocation was refused before anything was sent.
  fake_->ClearRequests();
  auto rv = AsRevoker(p)->Revoke(ctx_, {*id, "", "superseded", ""});
  ASSERT_FALSE(rv);
  EXPECT_EQ(rv.error().text(),
            "DigiCert certificate ID is unavailable; reissue or re-import this certificate before "
            "using single-certificate revocation");
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(DigiCertFake, UnusableAnswers) {
  auto p = Make();
  struct Case {
    // An id of 0 counts as missing, the same as no id at all. An id given as a string is a type
    // error and not converted.
    std::string answer;
    std::string error;
  } orders[] = {{"{\"id\":0}", "DigiCert response did not contain an order id"},
                {"{}", "DigiCert response did not contain an order id"},
                {"{\"id\":\"9001\"}", "json: cannot unmarshal"}};
  for (const auto& c : orders) {
    // The scripted path is the beginning of the requested one, which goes on with the product.
    fake_->Script("POST", "/services/v2/order/certificate/", 201, c.answer);
    auto r = p->Request(ctx_, Req());
    ASSERT_FALSE(r) << c.answer;
    // rfind with position 0 tests for a prefix, so the rest of the JSON error text may vary.
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
  }
  // An empty status and an absent one must give the same error.
  for (std::string answer : {"{\"status\":\"\"}", "{\"id\":1}"}) {
    fake_->Script("GET", "/services/v2/order/certificate/", 200, answer);
    auto r = p->Status(ctx_, "9001");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "DigiCert response did not contain status");
  }
  std::string problem = "{\"errors\":[{\"code\":\"invalid_csr\",\"message\":\"bad CSR\"}]}";
  // The blanks around the body are there to show that the error text quotes it trimmed.
  fake_->Script("POST", "/services/v2/order/certificate/", 422, "  " + problem + "\n");
  auto r = p->Request(ctx_, Req());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "DigiCert returned HTTP 422: " + problem);

  // The answer is a 200, so the error has to come from reading the body and not from the HTTP
  // status.
  fake_->Script("GET", "/services/v2/certificate/download/", 200, "{\"pem\":\"nothing\"}");
  auto d = p->Download(ctx_, "9001");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "DigiCert download response contained no PEM certificate");
}

// Covers the four outcomes in turn: accepted key, refused key, some other HTTP status, and no
// connection.
TEST_F(DigiCertFake, Probe) {
  auto p = Make();
  auto prober = AsHealthProber(p);
  auto ok = prober->Probe(ctx_);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.result.status, "healthy");
  EXPECT_EQ(ok.result.message, "Authenticated with DigiCert");
  EXPECT_EQ(ok.result.credential_status, "valid");
  auto got = fake_->Requests();
  EXPECT_EQ(got.back().path, "/services/v2/account");
  EXPECT_EQ(got.back().method, "GET");

  // The server now expects another key, so the unchanged "test-key" of the client is refused with
  // 401.
  fake_->Configure({{"api_key", "another"}});
  auto refused = prober->Probe(ctx_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error.error().text(), "DigiCert returned HTTP 401");
  EXPECT_EQ(refused.result.status, "failed");
  EXPECT_EQ(refused.result.message, "DigiCert rejected the configured API key");
  EXPECT_EQ(refused.result.credential_status, "rejected");

  // A 500 still proves that the service can be reached. The outcome is therefore ok(), with the
  // credential left "unknown".
  fake_->Script("GET", "/services/v2/account", 500, "oops");
  auto other = prober->Probe(ctx_);
  EXPECT_TRUE(other.ok());
  EXPECT_EQ(other.result.status, "reachable");
  EXPECT_EQ(other.result.message,
            "DigiCert responded with HTTP 500; connectivity is available but credential validity "
            "could not be confirmed");
  EXPECT_EQ(other.result.credential_status, "unknown");

  // Make would overwrite the address, so this client is built directly. The test relies on nothing
  // listening on port 1.
  Config c = Valid();
  c.APIBase = "https://127.0.0.1:1/services/v2";
  auto down = AsHealthProber(*New(c, fake_->Client()))->Probe(ctx_);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.result.status, "failed");
  EXPECT_EQ(down.result.message, "DigiCert is unreachable");
  // With no answer there is nothing to say about the key, so the field stays empty instead of
  // "unknown".
  EXPECT_EQ(down.result.credential_status, "");
}

TEST_F(DigiCertFake, TimeOut) {
  // The scripted body is a valid "issued" answer, so the call can fail only because the answer
  // comes too late for the client's 300 milliseconds.
  fake_->Script("GET", "/services/v2/order/certificate/", 200, "{\"status\":\"issued\"}", 5);
  Config c = Valid();
  c.APIBase = fake_->url() + "/services/v2";
  auto p = *New(c, fake_->Client(std::chrono::milliseconds(300)));
  auto r = p->Status(ctx_, "9001");
  ASSERT_FALSE(r);
  // The kind is checked, not only the failure, so that a time-out stays distinguishable from other
  // errors.
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTimeout) << r.error().text();
}

}  // namespace
}  // namespace tarnwick::ca::digicert
