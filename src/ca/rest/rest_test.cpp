/*
 * Checks the REST helpers in two ways. Functions that work on text, URLs, base64 and ZIP bytes are
 * called directly, while Exchange and Probe talk to a fake server that is started anew for each
 * test. There a test scripts an answer for a method and path, makes the call through the fake's
 * own client, and then looks at the result and at the requests the fake recorded. Several error
 * texts are compared literally, so rewording a message in the helpers breaks tests here.
 */
#include "src/ca/rest/rest.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_server.h"

namespace tarnwick::ca::rest {
namespace {

// It has no final newline, which lets the ZIP tests show one being added. Its body is a mere
// fragment, so entries are gathered by their text and not by parsing a certificate.
const char* kPEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";

TEST(ErrorBodyText, CapsAndTrims) {
  EXPECT_EQ(ErrorBodyText("  {\"error\": 1}\n"), "{\"error\": 1}");
  std::string big(20000, 'x');
  EXPECT_EQ(ErrorBodyText(big), std::string(8192, 'x'));
  // A multi-byte character straddling the limit is left out whole.
  std::string utf = std::string(8191, 'a') + "\xC3\xA9" + "tail";
  // The two-byte character sits at offsets 8191 and 8192; a plain cut at 8192 bytes would keep
  // half of it, so the result is one byte short of the limit.
  EXPECT_EQ(ErrorBodyText(utf), std::string(8191, 'a'));
  // White space before the cut is trimmed after cutting.
  std::string spaced = std::string(8000, 'b') + std::string(500, ' ') + "zzz";
  // The cut at 8192 keeps the 8000 letters and 192 of the spaces, which are then trimmed.
  EXPECT_EQ(ErrorBodyText(spaced), std::string(8000, 'b'));
}

TEST(IsHTTPSURL, Table) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://api.example.com/services/v2", true},
      {"HTTPS://api.example.com", true},
      {"https://api.example.com/orders/{id}/cert?x={id}", true},
      {"http://api.example.com", false},
      {"ftp://x", false},
      {"api.example.com/x", false},
      {"", false},
      {"   ", false},
      {"https://exa mple.com", false},
  };
  // The scheme matches in either case and "{id}" placeholders are accepted, but a blank inside the
  // host is refused.
  for (const auto& c : cases) EXPECT_EQ(IsHTTPSURL(c.url), c.ok) << c.url;
}

TEST(Base64, RoundTripAndErrors) {
  // Lengths 0 to 4 give encodings with no, two and one padding characters.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\x00\x01"}) {
    auto enc = Base64Encode(s);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec) << dec.error().text();
    EXPECT_EQ(*dec, s);
  }
  // The last six bits are 63, which the standard alphabet writes as "/" and the URL-safe one as
  // "_".
  EXPECT_EQ(Base64Encode("?>?"), "Pz4/");
  // Line breaks inside the text are skipped, as in wrapped base64.
  EXPECT_EQ(*Base64Decode("YWJj\r\nZA=="), "abcd");
  // In turn: missing padding, data after padding, a lone character that cannot fill a byte, a
  // foreign character, and data after a finished text.
  for (const char* bad : {"YWJ", "YW=j", "Y===", "YWJj!", "YQ==YQ=="}) {
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("illegal base64 data at input byte"), std::string::npos);
  }
}

TEST(PEMFromZip, GathersCertificateEntriesInOrder) {
  auto zip = fakes::MakeZip({{"leaf.crt", std::string(kPEM) + "\n"},
                             {"notes.txt", "no certificate here"},
                             {"dir.d/chain", kPEM}});
  auto all = PEMFromZip(zip);
  ASSERT_TRUE(all) << all.error().text();
  // Each block ends in exactly one newline: the leaf brought its own, the chain gets one. The
  // chain is found by its content, as its name has no certificate extension.
  EXPECT_EQ(*all, std::string(kPEM) + "\n" + kPEM + "\n");
  auto filtered = PEMFromZip(zip, [](std::string_view n) { return n == "leaf.crt"; });
  ASSERT_TRUE(filtered);
  EXPECT_EQ(*filtered, std::string(kPEM) + "\n");
}

TEST(PEMFromZip, EntryReadStopsAtFourMiB) {
  // The marker sits beyond the first 4 MiB of the entry, so it is not seen.
  auto zip = fakes::MakeZip({{"big.pem", std::string(kZipEntryLimit, 'a') + kPEM}});
  auto r = PEMFromZip(zip);
  // Cutting an entry short is not an error; an archive without a visible certificate gives an
  // empty text.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "");
}

TEST(PEMFromZip, TotalContentIsCapped) {
  // Five highly compressible entries of 4 MiB: a few kilobytes on the wire, 20 MiB inflated.
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 5; ++i)
    entries.emplace_back("e" + std::to_string(i) + ".pem", std::string(kZipEntryLimit, '\0'));
  auto zip = fakes::MakeZip(entries);
  EXPECT_LT(zip.size(), 1u << 20);
  // No entry exceeds its own limit or holds a certificate, so the refusal comes from the running
  // total of inflated bytes.
  auto r = PEMFromZip(zip);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("exceeds"), std::string::npos) << r.error().text();
}

TEST(PEMFromZip, NotAZip) {
  for (std::string bad : {std::string("PK\x03\x04xx"), std::string("hello world"), std::string()}) {
    auto r = PEMFromZip(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalid) << r.error().text();
  }
}

class ExchangeTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so tests may use fake_ without
  // checking it.
  void SetUp() override {
    auto f = fakes::FakeServer::Start("digicert");
    ASSERT_TRUE(f) << f.error().text();
    fake_ = std::move(*f);
  }
  // Leaves method and body at their defaults; the tests script GET for such calls. The label opens
  // the error texts.
  Call MakeCall(const std::string& path) {
    Call c;
    c.url = fake_->url() + path;
    c.headers.Set("X-DC-DEVKEY", "test-key");
    c.headers.Set("Accept", "application/json");
    c.label = "DigiCert";
    return c;
  }
  std::unique_ptr<fakes::FakeServer> fake_;
};

TEST_F(ExchangeTest, SendsHeadersAndBody) {
  auto c = MakeCall("/services/v2/account");
  c.method = "POST";
  c.body = "{\"a\":1}";
  fake_->Script("POST", "/services/v2/account", 200, "{\"ok\":true}");
  auto r = Exchange(base::Context::Background(), *fake_->Client(), c);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "{\"ok\":true}");
  auto got = fake_->Requests();
  ASSERT_EQ(got.size(), 1u);
  // MakeCall sets no Content-Type, so Exchange added it because there is a body.
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  EXPECT_EQ(got[0].Header("accept"), "application/json");
  EXPECT_EQ(got[0].Header("x-dc-devkey"), "test-key");
  EXPECT_EQ(got[0].body, "{\"a\":1}");
}

TEST_F(ExchangeTest, NoContentTypeWithoutBody) {
  auto r =
      Exchange(base::Context::Background(), *fake_->Client(), MakeCall("/services/v2/account"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(fake_->Requests().at(0).Header("content-type"), "");
}

TEST_F(ExchangeTest, HugeErrorPageIsCappedInTheMessage) {
  std::string page = "<html>" + std::string(10 << 20, 'e') + "</html>";
  fake_->Script("GET", "/services/v2/account", 502, page, 0, "text/html");
  auto r =
      Exchange(base::Context::Background(), *fake_->Client(), MakeCall("/services/v2/account"));
  ASSERT_FALSE(r);
  std::string text = r.error().text();
  EXPECT_EQ(text.rfind("DigiCert returned HTTP 502: <html>eee", 0), 0u) << text.substr(0, 80);
  // The page has no white space at the cut, so nothing is trimmed and the size is exact.
  EXPECT_EQ(text.size(), std::string("DigiCert returned HTTP 502: ").size() + kErrorBodyLimit);
}

TEST_F(ExchangeTest, RedirectIsNotFollowed) {
  fake_->Script("GET", "/services/v2/account", 302, "", 0, "text/plain",
                {{"Location", fake_->url() + "/services/v2/elsewhere"}});
  auto r =
      Exchange(base::Context::Background(), *fake_->Client(), MakeCall("/services/v2/account"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "DigiCert returned HTTP 302: ");
  // A second request would mean that the Location had been followed.
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(ExchangeTest, TimeOutIsATransportError) {
  // The last argument delays the answer beyond the client's 300 ms.
  fake_->Script("GET", "/services/v2/account", 200, "{}", 5);
  auto r = Exchange(base::Context::Background(), *fake_->Client(std::chrono::milliseconds(300)),
                    MakeCall("/services/v2/account"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTimeout) << r.error().text();
}

TEST_F(ExchangeTest, LongBodyIsCutAtTheLimit) {
  fake_->Script("GET", "/services/v2/account", 200, std::string(5000, 'x'));
  auto c = MakeCall("/services/v2/account");
  c.body_limit = 1000;
  auto r = Exchange(base::Context::Background(), *fake_->Client(), c);
  // Unlike an oversized ZIP, a long body is shortened without an error.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 1000u);
}

TEST_F(ExchangeTest, ProbeOutcomes) {
  ProbeSpec spec;
  spec.url = fake_->url() + "/services/v2/account";
  spec.headers.Set("X-DC-DEVKEY", "test-key");
  spec.unreachable = "down";
  spec.healthy = "fine";
  spec.rejected = "refused";
  spec.rejected_label = "DigiCert";
  spec.other = [](int code) { return "other " + std::to_string(code); };
  auto ctx = base::Context::Background();
  auto http = fake_->Client();

  auto ok = Probe(ctx, *http, spec);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.result.status, "healthy");
  EXPECT_EQ(ok.result.credential_status, "valid");

  fake_->Script("GET", "/services/v2/account", 302, "");
  auto moved = Probe(ctx, *http, spec);
  // An unexpected status still counts as a working connection; its message comes from spec.other.
  EXPECT_TRUE(moved.ok());
  EXPECT_EQ(moved.result.status, "reachable");
  EXPECT_EQ(moved.result.message, "other 302");

  fake_->Script("GET", "/services/v2/account", 403, "no");
  auto refused = Probe(ctx, *http, spec);
  ASSERT_FALSE(refused.ok());
  // The body "no" is left out of a probe's error.
  EXPECT_EQ(refused.error.error().text(), "DigiCert returned HTTP 403");
  EXPECT_EQ(refused.result.status, "failed");
  EXPECT_EQ(refused.result.credential_status, "rejected");

  spec.healthy.clear();  // The SSL Store's probe never reports healthy
  spec.other_credential = "configured";
  // The 403 script served one request, so this probe gets the fake's ordinary answer again. With
  // no healthy text, success falls to the "other" outcome.
  auto configured = Probe(ctx, *http, spec);
  EXPECT_TRUE(configured.ok());
  EXPECT_EQ(configured.result.status, "reachable");
  EXPECT_EQ(configured.result.credential_status, "configured");

  spec.url = "https://127.0.0.1:1/nothing";
  auto down = Probe(ctx, *http, spec);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.result.status, "failed");
  EXPECT_EQ(down.result.message, "down");
  // Without an answer nothing is known about the credentials, so their status stays empty.
  EXPECT_EQ(down.result.credential_status, "");
}

}  // namespace
}  // namespace tarnwick::ca::rest
