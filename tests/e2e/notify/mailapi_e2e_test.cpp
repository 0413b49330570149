// The Gmail API and Microsoft Graph transports against a local HTTPS fake of both services and
// their token endpoints. The fake verifies the assertion's signature and claims, the client
// credentials and the shape of each body; the tests check the exact bytes sent and the errors.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <thread>

#include "src/base/encoding.h"
#include "src/base/files.h"
#include "src/base/httpclient.h"
#include "src/base/json.h"
#include "src/notify/notify.h"
#include "src/notify/transports.h"
#include "tests/support/testsupport.h"
#include "tests/testca/testca.h"

#ifndef TARNWICK_SOURCE_DIR
#error "TARNWICK_SOURCE_DIR must name the source tree"
#endif

namespace tarnwick::notify {
namespace {

std::string publicKeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied into out before BIO_free
  // releases them.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// One entry of the fake's request log. authorization stays empty when the request had no such
// header.
struct Request {
  std::string path, body, authorization;
};

// The fake (mailapi_fake.py) on a free loopback port with its own test CA.
class MailAPIFake {
 public:
  // Each setting is a name=value text passed behind its own --set. If the fake does not come up,
  // the constructor returns early and ok() is false.
  explicit MailAPIFake(const std::vector<std::string>& settings) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(TARNWICK_SOURCE_DIR) + "/tests/e2e/notify/mailapi_fake.py",
        "--dir", dir_.path()};
    for (const auto& s : settings) {
      argv.push_back("--set");
      argv.push_back(s);
    }
    child_ = std::make_unique<testing::Child>(argv);
    // The same wait of about 30 seconds as for the SMTP server, cut short when the child exits.
    for (int i = 0; i < 1500 && !base::FileExists(dir_ / "port") && child_->Running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto port = base::ReadFile(dir_ / "port");
    // Leaving here keeps control_ null, which is what ok() tests. Requests(), Clear(), Script()
    // and Configure() use control_ unchecked, so they need ok() to be true.
    if (!port) return;
    url_ = "https://127.0.0.1:" + *port;
    base::HttpClientOptions o;
    o.timeout = std::chrono::seconds(10);
    // The control client gets the test root by path, because the suite sets SSL_CERT_FILE only
    // after this constructor has returned.
    o.extra_ca_file = ca_file();
    control_ = std::make_unique<base::HttpClient>(o);
  }
  bool ok() const { return control_ != nullptr; }
  std::string failure() const { return "mail API fake did not start: " + child_->Output(); }
  const std::string& url() const { return url_; }
  std::string ca_file() const { return dir_ / "ca.pem"; }

  // A failed fetch or an answer that is not an array gives an empty list, so the tests assert the
  // size before they index. The entries themselves are taken to have path, body and headers.
  std::vector<Request> Requests() const {
    std::vector<Request> out;
    auto r = control_->Get(base::Context(), url_ + "/_fake/requests");
    if (!r) return out;
    auto doc = base::json::Parse(r->body);
    if (!doc || !doc->is_array()) return out;
    for (const auto& e : doc->get_array()) {
      const auto& o = e.get_object();
      Request q;
      q.path = std::string(o.at("path").get_string());
      q.body = std::string(o.at("body").get_string());
      // The lookup is case-sensitive, so the fake has to log header names in lower case.
      if (const auto* h = o.at("headers").get_object().if_contains("authorization"))
        q.authorization = std::string(h->get_string());
      out.push_back(std::move(q));
    }
    return out;
  }
  void Clear() const {
    base::HttpRequest req;
    req.method = "DELETE";
    req.url = url_ + "/_fake/requests";
    base::Discard(control_->Do(base::Context(), req),
                  "requests that were not cleared show as extra ones in the test that reads them");
  }
  // The answer body travels as a JSON string inside the script, so text that is not JSON, such as
  // <html>, can be scripted too. Callers give the start of a path: /gmail/ stands for
  // /gmail/v1/users/me/messages/send.
  void Script(const std::string& path, int status, const std::string& body) const {
    boost::json::object o{{"method", "POST"}, {"path", path}, {"status", status}, {"body", body}};
    base::Discard(control_->Post(base::Context(), url_ + "/_fake/script", "application/json",
                                 boost::json::serialize(o)),
                  "a script that was not set shows in the answers the test checks");
  }
  // The text is posted as it stands, so the caller has to build valid JSON.
  void Configure(const std::string& json) const {
    base::Discard(control_->Post(base::Context(), url_ + "/_fake/config", "application/json", json),
                  "a setting that was not taken shows in the answers the test checks");
  }

 private:
  // Declared first and therefore destroyed last, after the child that works in it.
  testing::TempDir dir_;
  std::string url_;
  std::unique_ptr<testing::Child> child_;
  std::unique_ptr<base::HttpClient> control_;
};

// The fake and the keys are shared by the whole suite, while dir_ and the ledger in it are new for
// each test. SetUp clears the request log, but a test that changes a setting of the fake has to
// put it back, as GmailErrors does.
class MailAPITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new keymaterial::PKeyPtr(testca::NewRSAKey(2048));
    keys_ = new testing::TempDir();
    const std::string pub = keys_->Write("sa.pub.pem", publicKeyPEM(key_->get()));
    // The second key pair lives just until the end of this statement. Its public half is enough to
    // make the fake reject assertions signed with key_.
    const std::string other =
        keys_->Write("other.pub.pem", publicKeyPEM(testca::NewRSAKey(2048).get()));
    other_pub_ = new std::string(other);
    pub_ = new std::string(pub);
    // The values are JSON strings, quotes included. The blank and the slash in the tenant and the
    // blank in the secret make escaping visible: the Graph test expects tenant%20one%2Feu in the
    // path and s3cret+value in the form.
    fake_ = new MailAPIFake({"google_public_key=\"" + pub + "\"",
                             "google_email=\"mailer@project.iam.gserviceaccount.com\"",
                             "google_sender=\"alerts@example.org\"",
                             "microsoft_tenant=\"tenant one/eu\"", "microsoft_client=\"client-7\"",
                             "microsoft_secret=\"s3cret value\"",
                             "microsoft_sender=\"alerts@example.org\""});
    // options() sets endpoints but no CA, so the transports under test come to trust the fake
    // through this variable.
    if (fake_->ok()) ::setenv("SSL_CERT_FILE", fake_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The fake goes first, while the key files it was given by path still exist. The variable is
    // unset at the end because ca.pem was in the fake's directory.
    delete fake_;
    delete keys_;
    delete key_;
    delete other_pub_;
    delete pub_;
    ::unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests use fake_ without a
    // check of their own.
    ASSERT_TRUE(fake_->ok()) << fake_->failure();
    fake_->Clear();
  }

  Options options() const {
    Options o;
    o.endpoints.GoogleTokenURL = fake_->url() + "/token";
    o.endpoints.GmailBaseURL = fake_->url();
    // This base ends in a slash and the others do not. The Graph test expects one slash before the
    // tenant, so the join must not double it.
    o.endpoints.MicrosoftLoginBaseURL = fake_->url() + "/";
    o.endpoints.GraphBaseURL = fake_->url();
    return o;
  }
  // Account, sender and key have to agree with the settings given to the fake in SetUpTestSuite,
  // or it refuses the assertion.
  Config google() const {
    Config c;
    c.Enabled = true;
    c.Provider = "google_workspace";
    c.Recipients = {"ops@example.org", "noc@example.org"};
    c.GoogleServiceAccountEmail = "mailer@project.iam.gserviceaccount.com";
    c.GooglePrivateKey = testca::PrivateKeyPEM(key_->get());
    c.GoogleSender = "alerts@example.org";
    return c;
  }
  // Tenant, client, secret and sender repeat the fake's settings in the same way; GraphErrors
  // changes the secret to provoke a refusal.
  Config microsoft() const {
    Config c;
    c.Enabled = true;
    c.Provider = "microsoft365";
    c.Recipients = {"ops@example.org"};
    c.MicrosoftTenantID = "tenant one/eu";
    c.MicrosoftClientID = "client-7";
    c.MicrosoftClientSecret = "s3cret value";
    c.MicrosoftSender = "alerts@example.org";
    return c;
  }
  // Builds a new service for every mail. An error from New and an error from Send both come back
  // as the status, so a test of error texts sees either.
  base::Status send(const Config& c, const std::string& subject = "Subject",
                    const std::string& body = "Body") {
    auto s = New(dir_ / "ledger.json", c, options());
    if (!s) return std::move(s).error();
    return (*s)->Send(subject, body);
  }

  static keymaterial::PKeyPtr* key_;
  static testing::TempDir* keys_;
  static std::string* pub_;
  static std::string* other_pub_;
  static MailAPIFake* fake_;
  testing::TempDir dir_;
};
keymaterial::PKeyPtr* MailAPITest::key_ = nullptr;
testing::TempDir* MailAPITest::keys_ = nullptr;
std::string* MailAPITest::pub_ = nullptr;
std::string* MailAPITest::other_pub_ = nullptr;
MailAPIFake* MailAPITest::fake_ = nullptr;

TEST_F(MailAPITest, GmailSendsTheMessageWithAFreshToken) {
  // The line feed in the subject must become a blank, or the rest of the subject would begin a new
  // header line.
  ASSERT_TRUE(send(google(), "Expiry\nsoon", "line 1\nline 2"));
  ASSERT_TRUE(send(google()));
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 4u);  // a token for every mail
  EXPECT_EQ(reqs[0].path, "/token");
  // The first 67 characters end at "&as", where the assertion field begins. What follows is signed
  // with a key made for this run and cannot be compared with a fixed text.
  EXPECT_EQ(reqs[0].body.substr(0, 67),
            "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&as");
  EXPECT_EQ(reqs[1].path, "/gmail/v1/users/me/messages/send");
  EXPECT_EQ(reqs[1].authorization, "Bearer google-access-token");
  auto doc = base::json::Parse(reqs[1].body);
  ASSERT_TRUE(doc && doc->is_object());
  // Gmail takes the whole message as URL-safe base64 in the raw field, so decoding it gives the
  // mail's own bytes to compare.
  auto raw = base::Base64Decode(std::string(doc->get_object().at("raw").get_string()),
                                base::Base64Form::kRawURL);
  ASSERT_TRUE(raw);
  // The Date and a random Message-ID, then the rest exactly.
  std::string message = *raw;
  // A count of exactly 1 proves that the pair of headers is there once and in this form. The
  // pattern takes in the line breaks on both sides, and the replacement puts them back.
  EXPECT_EQ(
      RE2::GlobalReplace(&message,
                         R"(\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} )"
                         R"(\+0000\r\nMessage-ID: <[0-9a-f]{32}@example\.org>\r\n)",
                         "\r\n<date and id>\r\n"),
      1)
      << *raw;
  // The bare line feed inside the body stays as it is here, and a CR LF is added at the end.
  EXPECT_EQ(message,
            "From: alerts@example.org\r\nTo: ops@example.org, noc@example.org\r\nSubject: Expiry "
            "soon\r\n<date and id>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
            "charset=UTF-8\r\n\r\nline 1\nline 2\r\n");
  // The order is token, send, token, send, so index 2 is the second mail's own token request.
  EXPECT_EQ(reqs[2].path, "/token");
}

TEST_F(MailAPITest, GmailErrors) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // Well over the limit, so the cut shows: 10000 bytes are answered and 4096 reach the error text.
  // A lambda below holds this string by reference, so it has to outlive the cases.
  const std::string long_answer(10000, 'x');
  // An access token of blanks counts as none, and the answer text is trimmed before it is quoted:
  // "  denied \n" becomes "denied".
  const std::vector<Case> cases = {
      {"token answer without a token",
       [&] { fake_->Script("/token", 200, "{\"token_type\":\"Bearer\",\"access_token\":\"  \"}"); },
       "Google OAuth token response did not contain an access token"},
      {"token answer not JSON", [&] { fake_->Script("/token", 200, "<html>"); },
       "Google OAuth token response did not contain an access token"},
      {"token refused", [&] { fake_->Script("/token", 403, "  denied \n"); },
       "Google OAuth token request returned 403 Forbidden: denied"},
      {"send refused, answer cut at 4096 bytes",
       [&] { fake_->Script("/gmail/", 500, long_answer); },
       "Google Gmail API returned 500 Internal Server Error: " + long_answer.substr(0, 4096)},
      {"assertion signed by another key",
       [&] { fake_->Configure("{\"google_public_key\":\"" + *other_pub_ + "\"}"); },
       "Google OAuth token request returned 400 Bad Request: {\"error\": \"invalid JWT "
       "signature\"}"},
  };
  // The order matters. The cases rely on a scripted answer being used up by one request: after the
  // 403 for /token, the next case needs a real token to get as far as the Gmail call. The changed
  // key comes last because it stays in force.
  for (const auto& tc : cases) {
    tc.arrange();
    auto st = send(google());
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().text(), tc.error) << tc.name;
  }
  // Restores the key for the tests that share the fake. The send that follows shows that no script
  // or setting from the cases is left.
  fake_->Configure("{\"google_public_key\":\"" + *pub_ + "\"}");
  EXPECT_TRUE(send(google()));
}

TEST_F(MailAPITest, GraphSendsTheSortedBody) {
  ASSERT_TRUE(send(microsoft(), "Target\r\ndown", "web-1 failed.\n\nCheck it."));
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/tenant%20one%2Feu/oauth2/v2.0/token");
  // The form fields are in alphabetical order, and a blank is written as a plus sign here but as
  // %20 in the path above.
  EXPECT_EQ(reqs[0].body,
            "client_id=client-7&client_secret=s3cret+value&grant_type=client_credentials&scope="
            "https%3A%2F%2Fgraph.microsoft.com%2F.default");
  EXPECT_EQ(reqs[1].path, "/v1.0/users/alerts@example.org/sendMail");
  EXPECT_EQ(reqs[1].authorization, "Bearer graph-access-token");
  // Compared as text and not as parsed JSON, so the order of the keys counts. CR and LF each
  // become a blank, which gives "Target  down" with two.
  EXPECT_EQ(reqs[1].body,
            "{\"message\":{\"body\":{\"content\":\"web-1 failed.\\n\\nCheck "
            "it.\",\"contentType\":\"Text\"},\"subject\":\"Target  "
            "down\",\"toRecipients\":[{\"emailAddress\":{\"address\":\"ops@example.org\"}}]},"
            "\"saveToSentItems\":true}");
}

TEST_F(MailAPITest, GraphErrors) {
  struct Case {
    std::string name;
    // Takes the configuration because one case changes what the client sends, while the others
    // script the fake.
    std::function<void(Config&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"send refused",
       [&](Config&) { fake_->Script("/v1.0/", 401, "{\"error\":{\"code\":\"InvalidAuth\"}}"); },
       "Microsoft Graph returned 401 Unauthorized: {\"error\":{\"code\":\"InvalidAuth\"}}"},
      {"token answer without a token",
       [&](Config&) { fake_->Script("/tenant", 200, "{\"expires_in\":3599}"); },
       "Microsoft OAuth token response did not contain an access token"},
      {"wrong client secret", [&](Config& c) { c.MicrosoftClientSecret = "wrong"; },
       "Microsoft OAuth token request returned 401 Unauthorized: {\"error\": \"client_secret is "
       "wrong\"}"},
  };
  for (const auto& tc : cases) {
    // A new copy for each case, so a changed secret does not carry over into the next one.
    Config c = microsoft();
    tc.arrange(c);
    auto st = send(c);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().text(), tc.error) << tc.name;
  }
}

TEST_F(MailAPITest, SendToGoesOnlyToTheGivenRecipients) {
  // The service is built directly because send() calls Send, which takes its recipients from the
  // configuration.
  auto s = New(dir_ / "ledger.json", microsoft(), options());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->SendTo({"vendor@example.net"}, "Reminder", "Install it."));
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The closing bracket is part of the searched text, so the list must end after this one address.
  EXPECT_NE(reqs[1].body.find("\"toRecipients\":[{\"emailAddress\":{\"address\":"
                              "\"vendor@example.net\"}}]"),
            std::string::npos);
  // The configured recipient must be absent from the whole body, not just from the recipient list.
  EXPECT_EQ(reqs[1].body.find("ops@example.org"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::notify
