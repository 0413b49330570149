/*
 * Checks the generic connector at three depths: looking up dotted paths in a parsed answer, the
 * settings checks in New, and whole exchanges with a local fake server. The server tests start
 * from Base, which points the valid settings at the fake, and turn them into a provider with Make.
 * They then compare what the provider returns with what the fake recorded. Script puts a fixed
 * answer in place of the fake's own for a method and path, and a later Script for the same path
 * takes over, so the order of Script and provider calls matters.
 */
#include "src/ca/genericrest/genericrest.h"

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/ca/genericrest/field.h"
#include "tests/fakes/fake_server.h"

namespace tarnwick::ca::genericrest {
namespace {

// Numbers must come back with the digits the answer had. The 23-digit id exceeds 64 bits, and
// "-12.50" and "1.5e3" would lose their spelling on a trip through a double, so the lookup has to
// work on the raw number text.
TEST(GenericField, DottedPaths) {
  struct Case {
    std::string answer;
    std::string path;
    std::optional<std::string> want;
  };
  // A nullopt row means that the path leads to no usable value: text or an array in the middle of
  // the path, a key in another case, or a null at the end. Of duplicate keys the last wins, and an
  // object at the end of the path comes back as its JSON text with member order and "2.0" kept.
  std::vector<Case> cases = {
      {R"({"data":{"order":{"id":"A-1"}}})", "data.order.id", "A-1"},
      {R"({"data":{"order":{"id":1234567}}})", "data.order.id", "1234567"},
      {R"({"data":{"order":{"id":12345678901234567890}}})", "data.order.id",
       "12345678901234567890"},
      {R"({"data":{"order":{"id":98765432109876543210123}}})", "data.order.id",
       "98765432109876543210123"},
      {R"({"data":{"order":{"id":-12.50}}})", "data.order.id", "-12.50"},
      {R"({"id":1.5e3})", "id", "1.5e3"},
      {R"({"data":"text"})", "data.order.id", std::nullopt},
      {R"({"data":{"order":{"ID":"x"}}})", "data.order.id", std::nullopt},
      {R"({"data":[{"order":{"id":"x"}}]})", "data.order.id", std::nullopt},
      {R"({"id":true})", "id", "true"},
      {R"({"id":false})", "id", "false"},
      {R"({"id":null})", "id", std::nullopt},
      {R"({"id":"first","id":"last"})", "id", "last"},
      {R"({"id":{"b":[1,2.0,"x"],"a":null}})", "id", R"({"b":[1,2.0,"x"],"a":null})"},
      {R"({"id":"caf\u00e9 \"q\""})", "id", "caf\xC3\xA9 \"q\""},
  };
  for (const auto& c : cases) {
    // Parsing has to succeed in every row, so a nullopt can come only from the lookup and not from
    // a refused answer.
    auto v = ParseRawObject(c.answer);
    ASSERT_TRUE(v) << c.answer << ": " << v.error().text();
    EXPECT_EQ(field(*v, c.path), c.want) << c.answer;
  }
}

// Both nested inputs are balanced and well-formed, 200 arrays and 100 objects deep, so depth is
// the one reason to refuse them.
TEST(GenericField, HostileAnswers) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  std::string deep_obj;
  for (int i = 0; i < 100; ++i) deep_obj += "{\"a\":";
  deep_obj += "1" + std::string(100, '}');
  // The other inputs are empty or cut short, carry text after the value, have a number with a
  // leading zero, or hold the byte 0xFF, which can't occur in UTF-8, both outside and inside a
  // string.
  for (std::string bad :
       {std::string(""), std::string("{"), std::string("{\"a\":1} x"), std::string("{\"a\":01}"),
        std::string("\xff"), deep, deep_obj, std::string("{\"a\":\"\xff\"}")}) {
    EXPECT_FALSE(ParseRaw(bad)) << bad.substr(0, 20);
  }
  // Blanks and line ends around the value are fine; it is other trailing text, like the "x" above,
  // that fails.
  EXPECT_TRUE(ParseRaw("  {\"a\":1}\n "));
  // These are well-formed JSON values, so the refusal is about their type, and the error text has
  // to say so.
  for (std::string not_object : {"[1]", "\"s\"", "12", "null"}) {
    auto r = ParseRawObject(not_object);
    ASSERT_FALSE(r) << not_object;
    EXPECT_NE(r.error().text().find("cannot unmarshal"), std::string::npos);
  }
}

// Passes New's checks as it stands. The authentication header, health URL and static fields stay
// empty because they are optional. The dotted paths have to match the shape of the fake's answers,
// such as {"data":{"order":{"id":...}}} for an order.
Config Valid(const std::string& base = "https://ca.example") {
  Config c;
  c.Name = "acme-corp-ca";
  c.RequestURL = base + "/api/orders";
  c.StatusURL = base + "/api/orders/{id}";
  c.DownloadURL = base + "/api/orders/{id}/certificate";
  c.RequestIDField = "data.order.id";
  c.StatusField = "result.state";
  c.CertificateField = "certificate.pem";
  return c;
}

TEST(GenericNew, Validation) {
  const std::string required = "generic REST provider name, URLs and response fields are required";
  const std::string https = "generic REST provider URLs must use HTTPS";
  // Starts from fresh valid settings for each case, so the one change made by f is the sole cause
  // of the error.
  auto with = [](auto f) {
    Config c = Valid();
    f(c);
    return c;
  };
  struct Case {
    Config config;
    std::string error;
  };
  // An empty URL gives the "required" error and not the HTTPS one, so presence is checked before
  // the scheme. A health URL of three blanks counts as set and is refused, whereas an empty one is
  // accepted and leaves the probe without an endpoint.
  std::vector<Case> cases = {
      {with([](Config& c) { c.Name.clear(); }), required},
      {with([](Config& c) { c.RequestURL.clear(); }), required},
      {with([](Config& c) { c.StatusURL.clear(); }), required},
      {with([](Config& c) { c.DownloadURL.clear(); }), required},
      {with([](Config& c) { c.RequestIDField.clear(); }), required},
      {with([](Config& c) { c.StatusField.clear(); }), required},
      {with([](Config& c) { c.RequestURL = "http://ca.example/api/orders"; }), https},
      {with([](Config& c) { c.StatusURL = "ca.example/api/orders/{id}"; }), https},
      {with([](Config& c) { c.DownloadURL = "ftp://ca.example/{id}"; }), https},
      {with([](Config& c) { c.HealthURL = "   "; }),
       "generic REST provider health URL must use HTTPS"},
      {with([](Config& c) { c.HealthURL = "http://ca.example/health"; }),
       "generic REST provider health URL must use HTTPS"},
  };
  for (const auto& c : cases) {
    auto r = New(c.config);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The certificate path is the one response field that may be empty; the download answer is then
  // taken as the text itself.
  auto ok = New(with([](Config& c) { c.CertificateField.clear(); }));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Name(), "acme-corp-ca");
  // Client derives from Provider and HealthProber but from no revoking interface, so the first
  // lookup gives null and the second does not.
  EXPECT_EQ(AsRevoker(*ok), nullptr);
  EXPECT_NE(AsHealthProber(*ok), nullptr);
}

// GoogleTest builds a new fixture object for each test, so recorded requests, scripts and the CSR
// don't carry over from one test to the next.
class GenericFake : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use fake_ and csr_
  // without checking them.
  void SetUp() override {
    auto f = fakes::FakeServer::Start("genericrest");
    ASSERT_TRUE(f) << f.error().text();
    fake_ = std::move(*f);
    auto csr = fakes::MakeCSR("www.example.org", {"api.example.org"});
    ASSERT_TRUE(csr) << csr.error().text();
    csr_ = csr->csr_pem;
  }
  Config Base() {
    Config c = Valid(fake_->url());
    c.AuthHeader = "X-Api-Token";
    c.AuthValue = "generic-token";
    return c;
  }
  // Uses the fake's own client in place of the default that New would make. ASSERT macros can't be
  // used in a function that returns a value, hence EXPECT and the null return.
  std::shared_ptr<Provider> Make(const Config& c) {
    auto r = New(c, fake_->Client());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : nullptr;
  }
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<fakes::FakeServer> fake_;
  std::string csr_;
};

// Follows one id of 23 digits from the order answer into the status and download URLs. If it were
// parsed as an integer or a double on the way, the paths would name another order.
TEST_F(GenericFake, BigIdsComeBackDigitForDigit) {
  // One pending poll: the first Status call reports "pending" and the second "issued".
  fake_->Configure({{"pending_polls", 1}});
  auto p = Make(Base());
  auto id = p->Request(ctx_, {csr_, "ops@example.org", "www.example.org", {"api.example.org"}});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "12345678901234567890124");
  auto got = fake_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("x-api-token"), "generic-token");
  EXPECT_EQ(got[0].Header("accept"), "application/json");
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  // The whole body is compared as text, so the alphabetical order of its members is part of the
  // expectation.
  EXPECT_EQ(got[0].body,
            "{\"common_name\":\"www.example.org\",\"csr\":" + base::json::Quoted(csr_) +
                ",\"external_requester\":\"ops@example.org\","
                "\"sans\":[\"api.example.org\"]}");

  auto st = p->Status(ctx_, *id);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, "pending");
  st = p->Status(ctx_, *id);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, "issued");
  EXPECT_EQ(fake_->Requests().back().path, "/api/orders/12345678901234567890124");

  auto pem = p->Download(ctx_, *id);
  ASSERT_TRUE(pem) << pem.error().text();
  // With 0 as the start position, rfind can match only at the beginning, so this tests for a
  // prefix.
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(fake_->Requests().back().path, "/api/orders/12345678901234567890124/certificate");

  // Without a certificate field the download answer is the certificate text itself.
  Config raw = Base();
  raw.DownloadURL = fake_->url() + "/api/orders/{id}/certificate.pem";
  raw.CertificateField.clear();
  auto text = Make(raw)->Download(ctx_, *id);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

TEST_F(GenericFake, StaticFieldsAndTemplates) {
  Config c = Base();
  // The "csr" member collides with a built-in one on purpose and must replace it. The nested
  // object is given as z, a to show that inner members are sorted too.
  c.StaticFields = {{"csr", "replaced"}, {"profile", {{"z", 1}, {"a", true}}}, {"aaa", 1}};
  // Two placeholders show that each occurrence is replaced, not just the first.
  c.StatusURL = fake_->url() + "/api/orders/{id}?again={id}";
  auto p = Make(c);
  fake_->Script("POST", "/api/orders", 200, R"({"data":{"order":{"id":"A-1"}}})");
  auto id = p->Request(ctx_, {csr_, "", "www.example.org", {}});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "A-1");
  // Static and built-in members are merged and then sorted, so "aaa" comes first and "profile"
  // stands before "sans". An empty list of names is sent as null, not as [].
  EXPECT_EQ(fake_->Requests().back().body,
            "{\"aaa\":1,\"common_name\":\"www.example.org\",\"csr\":\"replaced\","
            "\"external_requester\":\"\",\"profile\":{\"a\":true,\"z\":1},\"sans\":null}");

  fake_->Script("GET", "/api/orders/", 200, R"({"result":{"state":"ISSUED"}})");
  // The slash becomes %2F and the blank %20, in the path as well as in the query. Left as it is,
  // the slash would split the id into two path segments.
  auto st = p->Status(ctx_, "a/b c");
  ASSERT_TRUE(st) << st.error().text();
  // The status comes back in the service's own spelling; this connector does not fold its case.
  EXPECT_EQ(*st, "ISSUED");
  auto last = fake_->Requests().back();
  EXPECT_EQ(last.path, "/api/orders/a%2Fb%20c");
  EXPECT_EQ(last.query, "again=a%2Fb%20c");
}

TEST_F(GenericFake, UnusableAnswers) {
  auto p = Make(Base());
  ca::Request req{csr_, "", "www.example.org", {}};
  // Errors are compared by their beginning, since the JSON error may go on after the quoted part.
  // A missing member, one in another case, a null and an empty string all end in the same "request
  // id" error.
  struct Case {
    std::string answer;
    std::string error;
  } orders[] = {
      {R"({"data":"text"})", "generic provider response did not contain request id"},
      {R"({"data":{"order":{"ID":"x"}}})", "generic provider response did not contain request id"},
      {R"({"data":{"order":{"id":null}}})", "generic provider response did not contain request id"},
      {R"({"data":{"order":{"id":""}}})", "generic provider response did not contain request id"},
      {R"(["not","an","object"])", "json: cannot unmarshal array"},
  };
  for (const auto& c : orders) {
    fake_->Script("POST", "/api/orders", 201, c.answer);
    auto r = p->Request(ctx_, req);
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
  }
  // A boolean does count as an id and is returned as its text.
  fake_->Script("POST", "/api/orders", 201, R"({"data":{"order":{"id":true}}})");
  auto t = p->Request(ctx_, req);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "true");

  fake_->Script("GET", "/api/orders/", 200, R"({"result":{}})");
  auto st = p->Status(ctx_, "1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "generic provider response did not contain status");

  // With a certificate path set, finding the member is not enough: its text must also contain a
  // PEM certificate.
  fake_->Script("GET", "/api/orders/", 200, R"({"certificate":{"pem":"no pem here"}})");
  auto d = p->Download(ctx_, "1");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "generic provider response contained no PEM certificate");

  // The service's answer is quoted in the error with the blanks around it trimmed.
  fake_->Script("GET", "/api/orders/", 404, " {\"error\":\"no such order\"} ");
  d = p->Download(ctx_, "1");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "generic provider returned HTTP 404: {\"error\":\"no such order\"}");

  // Without a certificate path the answer is handed back unchanged, whether or not it is PEM.
  Config raw = Base();
  raw.CertificateField.clear();
  fake_->Script("GET", "/api/orders/", 200, "anything at all", 0, "text/plain");
  auto any = Make(raw)->Download(ctx_, "1");
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, "anything at all");
}

TEST_F(GenericFake, Probe) {
  Config c = Base();
  // Without a health URL the probe succeeds without sending a request, so it can say nothing about
  // the credential and reports it as "unknown".
  auto none = AsHealthProber(Make(c))->Probe(ctx_);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.result.status, "configured");
  EXPECT_EQ(none.result.message,
            "Connector is configured; define health_url to enable a non-mutating provider health "
            "probe");
  EXPECT_EQ(none.result.credential_status, "unknown");
  EXPECT_TRUE(fake_->Requests().empty());

  c.HealthURL = fake_->url() + "/api/health";
  auto prober = AsHealthProber(Make(c));
  auto ok = prober->Probe(ctx_);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.result.status, "healthy");
  EXPECT_EQ(ok.result.message, "Provider health endpoint accepted the configured connector");
  EXPECT_EQ(ok.result.credential_status, "valid");

  // A 503 still proves that the endpoint can be reached, so the probe is ok; only the state of the
  // credential stays open.
  fake_->Script("GET", "/api/health", 503, "");
  auto other = prober->Probe(ctx_);
  EXPECT_TRUE(other.ok());
  EXPECT_EQ(other.result.status, "reachable");
  EXPECT_EQ(other.result.message, "Provider health endpoint responded with HTTP 503");
  EXPECT_EQ(other.result.credential_status, "unknown");

  // An auth header without a secret goes out with an empty value, which the service refuses.
  c.AuthValue.clear();
  auto refused = AsHealthProber(Make(c))->Probe(ctx_);
  ASSERT_FALSE(refused.ok());
  // The outcome carries two texts: the error names the HTTP code, while the result message is the
  // one worded for display.
  EXPECT_EQ(refused.error.error().text(), "provider health endpoint returned HTTP 401");
  EXPECT_EQ(refused.result.message, "Provider rejected the configured credential");
  EXPECT_EQ(refused.result.credential_status, "rejected");
  auto last = fake_->Requests().back();
  // Checks presence apart from the value, to tell an empty header from an absent one.
  ASSERT_TRUE(last.headers.contains("x-api-token"));
  EXPECT_EQ(last.Header("x-api-token"), "");

  // The URL passes the HTTPS check, but nothing is expected to listen on that port. The failure
  // therefore comes from the connection and not from an HTTP status.
  c.HealthURL = "https://127.0.0.1:1/health";
  auto down = AsHealthProber(Make(c))->Probe(ctx_);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.result.message, "Provider health endpoint is unreachable");
}

}  // namespace
}  // namespace tarnwick::ca::genericrest
