/*
 * Tests the Sectigo connector in two layers: construction and the exposed helper functions run
 * without a network, and the remaining tests drive a Client against a local fake that records each
 * request. The fake and one CSR are made once for the suite, and the fake is reset before each
 * test. Settings given to the fake as JSON steer its answers and must be in place before the call
 * they affect. The client reads its time from the fixture's clock, so token expiry is reached by
 * moving that clock, and counting token requests shows when the cached token was used.
 */
#include "src/ca/sectigo/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fakes/sectigo/fake_sectigo.h"

namespace tarnwick::ca::sectigo {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// ---- construction ------------------------------------------------------------------------

TEST(SectigoNew, RefusesIncompleteInvalidAndPlainHTTP) {
  // Now is left empty, which selects the real clock. The hosts need not exist, since construction
  // makes no exchange.
  const Options good{"https://cert.example.com/api/ssl/v1", "https://auth.example.com/token", "id",
                     "secret"};
  struct Case {
    std::string name;
    Options o;
    std::string want;  // error text, or "" for success
  };
  // Copies the good options and applies one change, so a row fails for the reason in its name and
  // the rows do not affect each other.
  auto with = [&](auto f) {
    Options o = good;
    f(o);
    return o;
  };
  std::vector<Case> cases = {
      {"complete", good, ""},
      {"no api base", with([](Options& o) { o.APIBase.clear(); }),
       "incomplete Sectigo configuration"},
      {"no auth url", with([](Options& o) { o.AuthURL.clear(); }),
       "incomplete Sectigo configuration"},
      {"no client id", with([](Options& o) { o.ClientID.clear(); }),
       "incomplete Sectigo configuration"},
      {"no secret", with([](Options& o) { o.ClientSecret.clear(); }),
       "incomplete Sectigo configuration"},
      {"api base not a URL", with([](Options& o) { o.APIBase = "cert.example.com"; }),
       "invalid API base: parse \"cert.example.com\": invalid URI for request"},
      {"auth url not a URL", with([](Options& o) { o.AuthURL = "token endpoint"; }),
       "invalid auth URL: parse \"token endpoint\": invalid URI for request"},
      {"both invalid: API base first", with([](Options& o) {
         // Both values are unusable, but NewClient parses the API base first and returns at its
         // error, so the auth URL is not mentioned.
         o.APIBase = "x";
         o.AuthURL = "y";
       }),
       "invalid API base: parse \"x\": invalid URI for request"},
      {"api base over http", with([](Options& o) { o.APIBase = "http://cert.example.com/api"; }),
       "Sectigo API base must use HTTPS"},
      {"api base as a path", with([](Options& o) { o.APIBase = "/api/ssl/v1"; }),
       "Sectigo API base must use HTTPS"},
      {"auth url over http", with([](Options& o) { o.AuthURL = "http://auth.example.com/t"; }),
       "Sectigo auth URL must use HTTPS"},
      {"scheme in capitals", with([](Options& o) { o.APIBase = "HTTPS://cert.example.com/"; }), ""},
  };
  for (const auto& c : cases) {
    // No HTTP client is passed, so NewClient makes one of its own.
    auto r = New(c.o);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ((*r)->Name(), "sectigo");
      // New returns the plain Provider contract; probing and revoking must still be reachable from
      // that pointer.
      EXPECT_NE(AsHealthProber(*r), nullptr);
      EXPECT_NE(AsRevoker(*r), nullptr);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

TEST(SectigoEndpoint, EscapesPartsAndDropsTrailingSlashes) {
  EXPECT_EQ(Endpoint("https://h/api/", {"123", "status"}), "https://h/api/123/status");
  EXPECT_EQ(Endpoint("https://h/api///", {"123"}), "https://h/api/123");
  // An id is one path segment: an unescaped "/" in it would address a different resource.
  EXPECT_EQ(Endpoint("https://h/api", {"a/b", "status"}), "https://h/api/a%2Fb/status");
  EXPECT_EQ(Endpoint("https://h/api", {"a b?"}), "https://h/api/a%20b%3F");
}

TEST(SectigoRevocationReason, Codes) {
  std::vector<std::pair<std::string, int>> cases = {
      {"superseded", 4},           {" Key_Compromise", 1},    {"keyCompromise", 1},
      {"affiliation_changed", 3},  {"AffiliationChanged", 3}, {"cessation_of_operation", 5},
      {"cessationOfOperation", 5}, {"cACompromise", 0},       {"", 0},
      {"unspecified", 0},          {"key compromise", 0},
  };
  // The word is trimmed and lower-cased before comparison, so " Key_Compromise" becomes
  // "key_compromise" and gives 1. Inner blanks are kept, so "key compromise" matches nothing and
  // gives 0, as does any word outside the list.
  for (const auto& [reason, code] : cases) EXPECT_EQ(RevocationReasonCode(reason), code) << reason;
}

TEST(SectigoRawCertID, RawTextOfTheMember) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"certId": 12345})", "12345"},
      {R"({"certId": "12345"})", "\"12345\""},
      {R"({"CERTID": 7, "other": [1, {"certId": 9}]})", "7"},
      {R"({"certId": 1, "certid": 2})", "2"},
      {R"({"certId": 123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"certId": "a\"b"})", R"("a\"b")"},
      {R"({"certId": null})", "null"},
      {R"({"certId": {"x": [1, 2]}})", R"({"x": [1, 2]})"},
      {R"({"cert\u0049d": 5})", "5"},
      {R"({"sslId": 5})", ""},
      {"null", ""},
      {R"({"certId": 5} trailing garbage)", "5"},
  };
  for (const auto& [body, want] : cases) {
    auto r = RawCertID(body);
    ASSERT_TRUE(r) << body << ": " << r.error().text();
    EXPECT_EQ(*r, want) << body;
  }
  // In turn: no value at all, two values of the wrong kind, a member without a value, and an
  // object that is not closed.
  for (std::string bad : {"", "[1]", "\"x\"", "{\"certId\": }", "{\"certId\": 1"}) {
    EXPECT_FALSE(RawCertID(bad)) << bad;
  }
  // Hostile sizes: only the first 1 MiB is read, so a longer answer does not decode; nesting
  // deeper than the parser allows is refused.
  EXPECT_FALSE(RawCertID("{\"certId\": 1, \"pad\": \"" + std::string(2 << 20, 'p') + "\"}"));
  // About 20 KB, well inside the 1 MiB limit, so it is the depth that is refused.
  EXPECT_FALSE(
      RawCertID("{\"certId\": " + std::string(10000, '[') + std::string(10000, ']') + "}"));
}

// ---- against the local fake ----------------------------------------------------------------

class SectigoFakeTest : public ::testing::Test {
 protected:
  // Runs once, because generating an RSA key is slow. Failures are not asserted here: csr_ simply
  // stays null, and SetUp reports it for each test.
  static void SetUpTestSuite() {
    fake_ = new testing::FakeSectigo();
    if (fake_->ok()) {
      std::string key = fake_->dir() + "/leaf.key", csr = fake_->dir() + "/leaf.csr";
      // An empty return means success. The -nodes option writes the key without a passphrase, so
      // openssl does not stop to ask for one.
      auto e = testing::RunOpenSSL({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                    csr, "-subj", "/CN=www.example.com", "-addext",
                                    "subjectAltName=DNS:www.example.com"});
      if (e.empty()) {
        std::ifstream f(csr);
        std::stringstream ss;
        ss << f.rdbuf();
        csr_ = new std::string(ss.str());
      }
    }
  }
  static void TearDownTestSuite() {
    delete fake_;
    // Deleting a null pointer does nothing, so this also holds when no CSR was made.
    delete csr_;
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->ok()) << fake_->error();
    ASSERT_NE(csr_, nullptr);
    // Drops the settings and recorded requests of the test before, so counts start at zero and ids
    // at 1000 again.
    ASSERT_TRUE(fake_->Reset());
  }

  // Builds a client on the fake, by default at its own API base. The clock function captures the
  // fixture, so the client must not outlive the test. On failure it records the error and returns
  // null, which callers that go on to use the client can assert on.
  std::shared_ptr<Client> NewOn(std::string api_base = "") {
    Options o{api_base.empty() ? fake_->api_base() : api_base, fake_->auth_url(),
              fake_->client_id(), fake_->client_secret(), [this] { return now_.load(); }};
    auto c = NewClient(std::move(o), fake_->Client());
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }
  ca::Request Req(std::string csr) {
    return ca::Request{std::move(csr), "pki@example.com", "www.example.com", {"www.example.com"}};
  }
  // Counts token exchanges since the last Reset, over all clients made in that time.
  int TokenRequests() {
    int n = 0;
    for (const auto& r : fake_->Requests())
      if (r.at("path") == "/oauth2/token") ++n;
    return n;
  }
  // The API calls in the order they arrived, with token exchanges left out, so an index matches
  // the order of the calls in a test.
  std::vector<boost::json::object> APIRequests() {
    std::vector<boost::json::object> out;
    for (const auto& r : fake_->Requests())
      if (r.at("path") != "/oauth2/token") out.push_back(r.as_object());
    return out;
  }
  void Advance(seconds d) { now_ = now_.load() + d; }

  static testing::FakeSectigo* fake_;
  static std::string* csr_;
  // Time stands still until Advance moves it, so a slow run cannot use up a token's lifetime. It
  // is atomic because the concurrency test reads it from several threads.
  std::atomic<Clock::time_point> now_{Clock::time_point{} + std::chrono::hours(1000)};
};
testing::FakeSectigo* SectigoFakeTest::fake_ = nullptr;
std::string* SectigoFakeTest::csr_ = nullptr;

// as_string() throws on a value of another kind, so an unexpected record fails the test.
std::string Str(const boost::json::value& v) { return std::string(v.as_string()); }

TEST_F(SectigoFakeTest, WholeCycleUsesOneTokenAndSendsTheDocumentedRequests) {
  auto c = NewOn();
  ASSERT_TRUE(c);
  base::Context ctx;
  // CRLF line ends: the "\r" stay, the "\n" go.
  std::string crlf;
  // Turns each "\n" of the CSR into "\r\n". Request removes just the "\n", so the "\r" must reach
  // the API.
  for (char ch : *csr_) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  auto id = c->Request(ctx, Req(crlf));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "1000");
  auto st = c->Status(ctx, *id);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, "Issued");
  auto pem = c->Download(ctx, *id);
  ASSERT_TRUE(pem) << pem.error().text();
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // The blanks around the id, the capitals in the reason and the blank message are there to be
  // normalised; the recorded body below shows the outcome.
  auto rv = c->Revoke(ctx, RevocationRequest{" 1000 ", "", " Key_Compromise", "   "});
  ASSERT_TRUE(rv) << rv.error().text();
  auto probe = c->Probe(ctx);
  EXPECT_TRUE(probe.ok());
  EXPECT_EQ(probe.result.status, "healthy");
  EXPECT_EQ(probe.result.message, "Authenticated with Sectigo");
  EXPECT_EQ(probe.result.credential_status, "valid");

  auto all = fake_->Requests();
  // One token exchange plus enrolment, status, download and revocation. The probe adds none,
  // because it is content with the cached token.
  ASSERT_EQ(all.size(), 5u);
  // The token exchange: once, first, form fields in order, no Authorization.
  const auto& tok = all[0].as_object();
  EXPECT_EQ(Str(tok.at("method")), "POST");
  EXPECT_EQ(Str(tok.at("path")), "/oauth2/token");
  EXPECT_EQ(
      Str(tok.at("body")),
      "client_id=tarnwick-client&client_secret=tarnwick-secret&grant_type=client_credentials");
  EXPECT_EQ(Str(tok.at("headers").at("Content-Type")), "application/x-www-form-urlencoded");
  EXPECT_FALSE(tok.at("headers").as_object().contains("Authorization"));

  auto reqs = APIRequests();
  ASSERT_EQ(reqs.size(), 4u);
  // The same header on all four calls shows that they shared one token.
  for (const auto& r : reqs) {
    EXPECT_EQ(Str(r.at("headers").at("Authorization")).rfind("Bearer ", 0), 0u);
    EXPECT_EQ(Str(r.at("headers").at("Authorization")),
              Str(reqs[0].at("headers").at("Authorization")));
  }
  // Enrolment: the exact body, members in order.
  EXPECT_EQ(Str(reqs[0].at("method")), "POST");
  EXPECT_EQ(Str(reqs[0].at("path")), "/api/ssl/v1");
  EXPECT_EQ(Str(reqs[0].at("headers").at("Content-Type")), "application/json");
  std::string sent_csr;
  for (char ch : crlf)
    if (ch != '\n') sent_csr += ch;
  EXPECT_EQ(Str(reqs[0].at("body")), "{\"csr\":" + base::json::Quoted(sent_csr) +
                                         ",\"externalRequester\":\"pki@example.com\"}");
  // This looks for the two characters backslash and n, the JSON escape of a newline, and not for a
  // newline byte.
  EXPECT_EQ(Str(reqs[0].at("body")).find("\\n"), std::string::npos);
  EXPECT_NE(Str(reqs[0].at("body")).find("\\r"), std::string::npos);
  // Status and download: no body, no content type.
  EXPECT_EQ(Str(reqs[1].at("path")), "/api/ssl/v1/1000/status");
  EXPECT_EQ(Str(reqs[1].at("body")), "");
  // authorized() leaves the header out when it is given an empty content type.
  EXPECT_FALSE(reqs[1].at("headers").as_object().contains("Content-Type"));
  EXPECT_EQ(Str(reqs[2].at("method")), "GET");
  EXPECT_EQ(Str(reqs[2].at("path")), "/api/ssl/v1/1000");
  // Revocation: trimmed id, reason code 1, the default message.
  EXPECT_EQ(Str(reqs[3].at("method")), "DELETE");
  EXPECT_EQ(Str(reqs[3].at("path")), "/api/ssl/v1/1000");
  EXPECT_EQ(Str(reqs[3].at("headers").at("Content-Type")), "application/json");
  EXPECT_EQ(Str(reqs[3].at("body")), R"({"message":"Revoked by Tarnwick","reasonCode":1})");
}

TEST_F(SectigoFakeTest, TrailingSlashBaseAndEscapedIds) {
  auto c = NewOn(fake_->api_base() + "/");
  // With the id sent as a JSON string, RawCertID returns it with its quotes and Request strips
  // them, so the caller sees the same "1000" as for a number.
  ASSERT_TRUE(fake_->Set(R"({"cert_id_as_string": true, "enroll_status": 202})"));
  base::Context ctx;
  auto id = c->Request(ctx, Req(*csr_));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "1000");
  auto st = c->Status(ctx, "a/b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("Sectigo returned HTTP 404: {", 0), 0u) << st.error().text();
  auto reqs = APIRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // Enrolment posts to the API base exactly as configured, so its trailing slash stays; the paths
  // built by Endpoint drop it.
  EXPECT_EQ(Str(reqs[0].at("path")), "/api/ssl/v1/");
  EXPECT_EQ(Str(reqs[1].at("path")), "/api/ssl/v1/a%2Fb/status");
  auto rv = c->Revoke(ctx, RevocationRequest{"x/y", "", "superseded", " moved "});
  ASSERT_FALSE(rv);
  reqs = APIRequests();
  EXPECT_EQ(Str(reqs.back().at("path")), "/api/ssl/v1/x%2Fy");
  EXPECT_EQ(Str(reqs.back().at("body")), R"({"message":"moved","reasonCode":4})");
}

TEST_F(SectigoFakeTest, EnrolmentAnswers) {
  struct Case {
    std::string settings;
    std::string want_id;  // or the error text
    bool ok;
  };
  // The three answers without a usable id fail by different routes: null arrives as the text
  // "null", "" is empty once its quotes are stripped, and a missing member gives an empty text
  // from the start. All end in the same error.
  std::vector<Case> cases = {
      {R"({"enroll_status": 201})", "1000", true},
      {R"({"enroll_body": "{\"certId\": 12345}"})", "12345", true},
      {R"({"enroll_body": "{\"certId\": \"12345\"}"})", "12345", true},
      {R"({"enroll_body": "{\"certId\": null}"})", "Sectigo response did not contain certId",
       false},
      {R"({"enroll_body": "{\"certId\": \"\"}"})", "Sectigo response did not contain certId",
       false},
      {R"({"enroll_body": "{\"renewId\": \"x\"}"})", "Sectigo response did not contain certId",
       false},
      {R"({"refuse": ["enroll"]})",
       R"(Sectigo returned HTTP 400: {"code": -1, "description": "refused by test"})", false},
  };
  for (const auto& cs : cases) {
    // Settings last until they are changed or reset, so without this a row would inherit those of
    // the row before.
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(fake_->Set(cs.settings));
    auto c = NewOn();
    auto id = c->Request(base::Context(), Req(*csr_));
    if (cs.ok) {
      ASSERT_TRUE(id) << cs.settings << ": " << id.error().text();
      EXPECT_EQ(*id, cs.want_id) << cs.settings;
    } else {
      ASSERT_FALSE(id) << cs.settings;
      EXPECT_EQ(id.error().text(), cs.want_id) << cs.settings;
    }
  }
}

TEST_F(SectigoFakeTest, StatusAnswers) {
  auto c = NewOn();
  base::Context ctx;
  auto id = c->Request(ctx, Req(*csr_));
  ASSERT_TRUE(id) << id.error().text();

  ASSERT_TRUE(fake_->Set(R"({"pending_polls": 1})"));
  // The fallback "?" keeps a failed call apart from an answer with an empty status word.
  EXPECT_EQ(c->Status(ctx, *id).value_or("?"), "Pending");
  EXPECT_EQ(c->Status(ctx, *id).value_or("?"), "Issued");

  ASSERT_TRUE(fake_->Set(R"({"status_body": "{\"state\": \"x\"}"})"));
  auto st = c->Status(ctx, *id);
  ASSERT_TRUE(st) << st.error().text();
  // An answer without a status member is a success with an empty word, not an error.
  EXPECT_EQ(*st, "");

  ASSERT_TRUE(fake_->Set(R"({"status_http": 202, "status_body": "  accepted, wait \n"})"));
  st = c->Status(ctx, *id);
  // A 202 is fine for enrolment, but Status accepts 200 alone. The body is trimmed before it is
  // quoted.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Sectigo returned HTTP 202: accepted, wait");

  // An error body is quoted up to 4096 bytes.
  ASSERT_TRUE(
      fake_->Set(R"({"status_http": 500, "status_body": ")" + std::string(6000, 'e') + "\"}"));
  st = c->Status(ctx, *id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Sectigo returned HTTP 500: " + std::string(4096, 'e'));

  ASSERT_TRUE(fake_->Set(R"({"status_http": 200, "status_body": "not json"})"));
  EXPECT_FALSE(c->Status(ctx, *id));
  // The 202, 500 and undecodable answers leave the token in place; only a 401 from the API makes
  // the client forget it.
  EXPECT_EQ(TokenRequests(), 1);
}

TEST_F(SectigoFakeTest, RefusalsBeforeAnyExchange) {
  auto c = NewOn();
  base::Context ctx;
  auto r = c->Request(ctx, ca::Request{*csr_, "  \t", "www.example.com", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Sectigo external requester is required");
  auto rv = c->Revoke(ctx, RevocationRequest{"   ", "", "superseded", ""});
  ASSERT_FALSE(rv);
  EXPECT_EQ(rv.error().text(), "Sectigo certificate ID is required for revocation");
  // Both checks come before token() is called, so not even a token exchange takes place.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(SectigoFakeTest, TokenLifetimeAndRefresh) {
  // (granted expires_in, the lifetime it counts as)
  const int max = static_cast<int>(kMaxTokenLifetime.count());
  // The granted values are text because they are pasted into the fake's JSON, which allows null
  // and the ends of the 64-bit range. Below 60 seconds, or with none given, the lifetime counts as
  // 300. The largest value is capped at one year before it is added to the clock, where it would
  // otherwise overflow.
  std::vector<std::pair<std::string, int>> cases = {{"0", 300},
                                                    {"59", 300},
                                                    {"null", 300},
                                                    {"-5", 300},
                                                    {"60", 60},
                                                    {"3600", 3600},
                                                    {"-9223372036854775808", 300},
                                                    {"31536000", max},
                                                    {"31536001", max},
                                                    {"9223372036854775807", max}};
  for (const auto& [granted, lifetime] : cases) {
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(fake_->Set(R"({"expires_in": )" + granted + "}"));
    // A new client for each row starts without a token, so the first probe must fetch one.
    auto c = NewOn();
    base::Context ctx;
    ASSERT_TRUE(c->Probe(ctx).ok());
    EXPECT_EQ(TokenRequests(), 1) << granted;
    // Reused 31 seconds before the expiry, replaced 30 seconds before it.
    Advance(seconds(lifetime - 31));
    ASSERT_TRUE(c->Probe(ctx).ok());
    EXPECT_EQ(TokenRequests(), 1) << granted;
    // For a lifetime of 60 the clock goes from 29 to 30 seconds after receipt. token() reuses the
    // token while now is before expiry minus 30: 29 < 30 holds, 30 < 30 does not, so the next
    // probe fetches again.
    Advance(seconds(1));
    ASSERT_TRUE(c->Probe(ctx).ok());
    EXPECT_EQ(TokenRequests(), 2) << granted;
  }
}

TEST_F(SectigoFakeTest, FailedTokenExchanges) {
  base::Context ctx;
  {
    ASSERT_TRUE(fake_->Set(R"({"omit_access_token": true})"));
    auto c = NewOn();
    auto p = c->Probe(ctx);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.result.status, "failed");
    EXPECT_EQ(p.result.message, "Sectigo authentication failed");
    EXPECT_EQ(p.result.credential_status, "rejected");
    EXPECT_EQ(p.error.error().text(), "Sectigo token response did not contain access_token");
    // The failure cached nothing: the next call asks again and succeeds.
    ASSERT_TRUE(fake_->Set(R"({"omit_access_token": false})"));
    EXPECT_TRUE(c->Probe(ctx).ok());
    EXPECT_EQ(TokenRequests(), 2);
  }
  {
    ASSERT_TRUE(fake_->Set(R"({"client_secret": "rotated"})"));
    // A new client is needed: the one above holds a cached token and would not ask the token
    // endpoint.
    auto c = NewOn();
    auto id = c->Request(ctx, Req(*csr_));
    ASSERT_FALSE(id);
    // The refusal of the token endpoint becomes the result of Request, and no enrolment is sent.
    EXPECT_EQ(id.error().text(), R"(Sectigo returned HTTP 401: {"error": "invalid_client"})");
    ASSERT_TRUE(fake_->Set(R"({"token_status": 503})"));
    EXPECT_EQ(c->Probe(ctx).error.error().text(),
              R"(Sectigo returned HTTP 503: {"error": "server_error"})");
  }
}

TEST_F(SectigoFakeTest, WithdrawnCredentialsAreNoticedAtTheNextProbe) {
  auto c = NewOn();
  base::Context ctx;
  ASSERT_TRUE(c->Probe(ctx).ok());
  auto id = c->Request(ctx, Req(*csr_));
  ASSERT_TRUE(id) << id.error().text();
  // The account's credentials are withdrawn: the API refuses the token, the token endpoint
  // refuses the secret.
  ASSERT_TRUE(fake_->Set(R"({"invalidate_tokens": true, "client_secret": "withdrawn"})"));
  // While the token is cached and no call was refused, the probe cannot know.
  EXPECT_TRUE(c->Probe(ctx).ok());
  // This call sends the cached token, gets 401 and fails without a retry. Its lasting effect is
  // that authorized() clears the cache.
  auto st = c->Status(ctx, *id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("Sectigo returned HTTP 401: ", 0), 0u);
  // With the cache empty the probe has to ask the token endpoint, which now refuses the secret.
  auto p = c->Probe(ctx);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.result.status, "failed");
  EXPECT_EQ(p.error.error().text(), R"(Sectigo returned HTTP 401: {"error": "invalid_client"})");
  // Credentials restored: a fresh token, and work goes on.
  ASSERT_TRUE(fake_->Set(R"({"client_secret": "tarnwick-secret"})"));
  EXPECT_TRUE(c->Status(ctx, *id));
  // The first probe, the refused probe and the status call after the restoration. The failed
  // exchange cached nothing, so no stale token had to be cleared.
  EXPECT_EQ(TokenRequests(), 3);
}

// token() holds its mutex during the exchange. The first thread to get it fetches the token; the
// other seven wait and then find it cached. Releasing the lock for the exchange would let several
// threads fetch at once.
TEST_F(SectigoFakeTest, ConcurrentCallersShareOneTokenExchange) {
  auto c = NewOn();
  std::atomic<int> healthy{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (c->Probe(base::Context()).ok()) ++healthy;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(healthy.load(), 8);
  EXPECT_EQ(TokenRequests(), 1);
}

TEST_F(SectigoFakeTest, CancelledContextAbortsTheExchange) {
  auto c = NewOn();
  std::stop_source stop;
  // The stop is requested before the probe starts, so the outcome does not depend on timing.
  stop.request_stop();
  auto p = c->Probe(base::Context().WithStop(stop.get_token()));
  ASSERT_FALSE(p.ok());
  // Searches for the phrase because the transport may put other text around it.
  EXPECT_NE(p.error.error().text().find("context canceled"), std::string::npos)
      << p.error.error().text();
}

}  // namespace
}  // namespace tarnwick::ca::sectigo
