/*
 * Tests the connector at two levels: New's checks and defaults without a server, and the error
 * texts through a real ACME client talking to a loopback HTTP server. The fixture's server offers
 * a directory and a nonce but refuses account registration, so a request gets just far enough to
 * produce the connector's own messages. The challenge file reader is tested separately against a
 * file that changes between calls.
 */
#include "src/ca/letsencrypt/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "src/base/files.h"
#include "src/ca/acme/testing/loopback_http.h"

namespace tarnwick::ca::letsencrypt {
namespace {

namespace fs = std::filesystem;
using acme::testing::LoopbackHTTP;
using acme::testing::LoopbackRequest;
using acme::testing::LoopbackResponse;

// The smallest configuration that New accepts. The one-letter paths name nothing real, which is
// enough because New opens no file; the directory URL and HTTP client stay unset so that the
// defaults show.
Config valid() {
  Config c;
  c.Email = "ops@example.com";
  c.AccountKeyFile = "k";
  c.StateDir = "s";
  c.ChallengeFile = "c";
  return c;
}

TEST(LetsEncryptNew, DefaultsAndTexts) {
  auto r = letsencrypt::New(valid());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)->Name(), "letsencrypt");
  EXPECT_EQ((*r)->acme().config().DirectoryURL, kProductionDirectoryURL);
  // valid() sets no HTTP client, so this is the timeout of the one New created.
  EXPECT_EQ((*r)->acme().config().HTTPClient->timeout(), std::chrono::seconds(30));

  struct Case {
    std::function<void(Config&)> change;
    const char* error;
  } cases[] = {
      {[](Config& c) { c.DirectoryURL = "http://acme.example/dir"; },
       "Let's Encrypt directory URL must use HTTPS"},
      {[](Config& c) { c.Email = " \t"; }, "Let's Encrypt account email is required"},
      {[](Config& c) { c.ChallengeFile = ""; },
       "Let's Encrypt account key, state directory and challenge file are required"},
  };
  // Each case starts from a fresh valid configuration and spoils one field, so the error can come
  // from that field alone.
  for (const auto& c : cases) {
    Config cfg = valid();
    c.change(cfg);
    auto e = letsencrypt::New(cfg);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text(), c.error);
  }
}

class LetsEncryptTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("le-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Targets other than /dir and /nonce are taken as the account registration: the body is kept
    // and the answer is 403. The handler reads server_ through url(), so no request may arrive
    // before this assignment is done. The space and newline around the 403 body are there to show
    // that the message trims them.
    server_ = *LoopbackHTTP::Start([this](const LoopbackRequest& r) -> LoopbackResponse {
      if (r.target == "/dir")
        return {200,
                {},
                "{\"newNonce\":\"" + url("/nonce") + "\",\"newAccount\":\"" + url("/acct") +
                    "\",\"newOrder\":\"" + url("/order") + "\"}"};
      if (r.target == "/nonce") return {200, {{"Replay-Nonce", "n"}}, ""};
      account_payload_ = r.body;
      return {403, {}, " {\"type\":\"urn:ietf:params:acme:error:unauthorized\"}\n"};
    });
    acme::Config cfg;
    cfg.Name = "letsencrypt";
    cfg.DirectoryURL = url("/dir");
    cfg.Email = "ops@example.com";
    cfg.AccountKeyFile = (dir_ / "key.pem").string();
    cfg.StateDir = (dir_ / "state").string();
    cfg.ChallengeFile = (dir_ / "ch.json").string();
    cfg.EABKID = "ignored";  // the Let's Encrypt connector never sends a binding
    cfg.HTTPClient = std::make_shared<base::HttpClient>(std::chrono::seconds(10));
    // Built directly instead of through New, so New's HTTPS check and its clearing of the binding
    // fields do not run; the false flag is what turns the binding off here.
    client_ = std::make_shared<Client>(std::make_shared<acme::Client>(cfg, Texts(), false));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string url(const std::string& p) { return server_->base_url() + p; }

  fs::path dir_;
  std::unique_ptr<LoopbackHTTP> server_;
  std::shared_ptr<Client> client_;
  std::string account_payload_;
  base::Context ctx_;
};

TEST_F(LetsEncryptTextsTest, MessagesAreTheConnectorsOwn) {
  EXPECT_EQ(client_->Name(), "letsencrypt");
  auto wild = client_->Request(ctx_, {"", "", "*.example.com", {}});
  ASSERT_FALSE(wild.ok());
  EXPECT_EQ(
      wild.error().text(),
      "Let's Encrypt HTTP-01 does not support wildcard identifiers; use DNS-01 for wildcards");

  auto refused = client_->Request(ctx_, {"", "", "example.com", {}});
  ASSERT_FALSE(refused.ok());
  // Made of three parts: the failed step, the http_status text followed by the code 403, and the
  // server's body without its surrounding whitespace.
  EXPECT_EQ(refused.error().text(),
            "register ACME account: Let's Encrypt ACME returned HTTP 403: "
            "{\"type\":\"urn:ietf:params:acme:error:unauthorized\"}");
  EXPECT_EQ(account_payload_.find("externalAccountBinding"), std::string::npos);

  auto rev = client_->Revoke(ctx_, {"", "not pem", "", ""});
  ASSERT_FALSE(rev.ok());
  // The bytes E2 80 99 are the UTF-8 form of U+2019, the apostrophe used by the two revocation
  // texts.
  EXPECT_EQ(rev.error().text(), "Let\xE2\x80\x99s Encrypt revocation requires a PEM certificate");

  ProbeOutcome p = client_->Probe(ctx_);
  EXPECT_TRUE(p.ok());
  EXPECT_EQ(p.result.message,
            "Let's Encrypt ACME directory is reachable; account credentials are established during "
            "issuance");

  // Comes last because it ruins the account key file. The expected failure also shows that
  // accountKey() looks at the file again and does not answer from the earlier request.
  ASSERT_TRUE(base::WriteFileInPlace((dir_ / "key.pem").string(), "junk", 0600).ok());
  auto key = client_->acme().accountKey();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), "invalid Let's Encrypt account key");
}

TEST(LetsEncryptChallengeValue, ReadsTheFileAfresh) {
  fs::path dir = fs::temp_directory_path() / ("le-cv-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "acme-http01.json").string();
  // The directory exists but the file does not yet: a missing file gives no value.
  EXPECT_FALSE(ChallengeValue(path, "t").has_value());
  ASSERT_TRUE(base::WriteFileTmpRename(path, "{\"t\":\"t.abc\"}\n", 0640).ok());
  EXPECT_EQ(ChallengeValue(path, "t"), std::optional<std::string>("t.abc"));
  EXPECT_FALSE(ChallengeValue(path, "u").has_value());
  // The token was found a moment ago; a reader that remembered the earlier content would still
  // return "t.abc".
  ASSERT_TRUE(base::WriteFileTmpRename(path, "{}\n", 0640).ok());
  EXPECT_FALSE(ChallengeValue(path, "t").has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::ca::letsencrypt
