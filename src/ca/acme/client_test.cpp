// The generic ACME connector against a scripted ACME server on loopback (plain HTTP, so the
// connector is built directly rather than through New, which insists on https). The real
// authority, Pebble, is exercised by the end-to-end tests.
#include "src/ca/acme/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/ca/acme/challenge.h"
#include "src/ca/acme/testing/loopback_http.h"
#include "tests/support/traced_files.h"

namespace tarnwick::ca::acme {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHTTP;
using testing::LoopbackRequest;
using testing::LoopbackResponse;

constexpr char kCSR[] =
    "-----BEGIN CERTIFICATE REQUEST-----\nAAEC\n-----END CERTIFICATE REQUEST-----\n";
constexpr char kChain[] =
    "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n"
    "-----BEGIN CERTIFICATE-----\nAwQF\n-----END CERTIFICATE-----\n";

struct Posted {
  std::string path;
  boost::json::object protected_header;
  std::string payload;
};

// A scripted ACME authority.
class FakeACME {
 public:
  // Knobs.
  std::map<std::string, std::string> authz_status{{"1", "pending"}, {"2", "pending"}};
  bool authz_never_valid = false;
  int challenge_refusal = 0;  // HTTP status for challenge answers, 0: accept
  int bad_nonce_refusals = 0;
  bool no_revoke = false, no_nonce_endpoint = false;
  int account_status = 201;
  bool account_location = true;
  std::string account_body = "{\"status\":\"valid\"}";
  std::string chain = kChain;
  std::string challenge_file;
  // What /order/1 answers: this status or, when empty, "ready" until a finalisation was
  // processed and "valid" after it; first `processing_polls` times "processing".
  std::string order_status = "valid";
  int processing_polls = 0;
  // Answers that come too late for the client, `late_by` after the request: of the first
  // `late_finalize` finalisations (processed only when `late_finalize_processed`) and of the first
  // `late_order` polls of /order/1.
  int late_finalize = 0, late_order = 0;
  bool late_finalize_processed = true;
  std::chrono::milliseconds late_by{0};
  int finalized = 0;  // finalisations processed
  // Called with each POST's path once it is recorded, before it is answered.
  std::function<void(const std::string&)> on_post;

  // Observations.
  std::vector<Posted> posted;
  std::map<std::string, std::string> published;  // token -> value seen while answering
  std::string jwk;
  std::vector<std::string> refusal_nonces;

  FakeACME() {
    server_ = *LoopbackHTTP::Start([this](const LoopbackRequest& r) {
      std::chrono::milliseconds late{0};
      LoopbackResponse resp = handle(r, late);
      std::this_thread::sleep_for(late);
      return resp;
    });
  }
  std::string url(const std::string& p) const { return server_->base_url() + p; }
  size_t requests() const { return server_->requests(); }
  std::vector<std::string> postedPaths() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& p : posted) out.push_back(p.path);
    return out;
  }

 private:
  LoopbackResponse json(int status, std::string body, std::string location = "") {
    LoopbackResponse r{status, {{"Content-Type", "application/json"}}, std::move(body)};
    if (!location.empty()) r.headers.emplace_back("Location", location);
    r.headers.emplace_back("Replay-Nonce", "n" + std::to_string(++nonces_));
    return r;
  }

  LoopbackResponse handle(const LoopbackRequest& r, std::chrono::milliseconds& late) {
    std::lock_guard l(mu_);
    if (r.target == "/dir") {
      std::string d = "{\"newAccount\":\"" + url("/acct") + "\",\"newOrder\":\"" + url("/order") +
                      "\",\"meta\":{\"termsOfService\":\"x\"}";
      if (!no_nonce_endpoint) d += ",\"NEWNONCE\":\"" + url("/nonce") + "\"";
      if (!no_revoke) d += ",\"revokeCert\":\"" + url("/revoke") + "\"";
      return json(200, d + "}");
    }
    if (r.target == "/nonce") return json(200, "");
    auto doc = base::json::Parse(r.body);
    if (r.method != "POST" || !doc || !doc->is_object()) return json(404, "not found");
    Posted p{r.target, {}, {}};
    auto prot = DecodeBase64URL(std::string(doc->as_object().at("protected").as_string()));
    p.protected_header = base::json::Parse(*prot)->as_object();
    p.payload = *DecodeBase64URL(std::string(doc->as_object().at("payload").as_string()));
    posted.push_back(p);
    if (on_post) on_post(r.target);

    if (bad_nonce_refusals > 0) {
      --bad_nonce_refusals;
      auto resp = json(400, R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"old"})");
      refusal_nonces.push_back(resp.headers.back().second);
      return resp;
    }
    const std::string& t = r.target;
    if (t == "/acct") {
      jwk = base::json::Serialize(p.protected_header.at("jwk"));
      return json(account_status, account_body, account_location ? url("/acct/1") : "");
    }
    if (t == "/order") {
      return json(201,
                  "{\"status\":\"pending\",\"authorizations\":[\"" + url("/authz/1") + "\",\"" +
                      url("/authz/2") + "\"],\"finalize\":\"" + url("/finalize") + "\"}",
                  url("/order/1"));
    }
    if (t.rfind("/authz/", 0) == 0) {
      std::string n = t.substr(7);
      return json(200, "{\"status\":\"" + authz_status[n] +
                           "\",\"identifier\":{\"type\":\"dns\",\"value\":\"name" + n +
                           ".example\"},\"challenges\":[{\"type\":\"dns-01\",\"url\":\"" +
                           url("/dns/" + n) +
                           "\",\"token\":\"dns\"},{\"type\":\"http-01\",\"url\":\"" +
                           url("/chall/" + n) + "\",\"token\":\"tok" + n + "\"}]}");
    }
    if (t.rfind("/chall/", 0) == 0) {
      std::string n = t.substr(7);
      published["tok" + n] = ChallengeValue(challenge_file, "tok" + n).value_or("<none>");
      if (challenge_refusal) return json(challenge_refusal, "{\"type\":\"unauthorized\"}");
      if (!authz_never_valid) authz_status[n] = "valid";
      return json(200, "{\"status\":\"processing\"}");
    }
    if (t == "/finalize") {
      const bool is_late = late_finalize > 0;
      if (is_late) --late_finalize, late = late_by;
      if (!is_late || late_finalize_processed) ++finalized;
      return json(200, "{\"status\":\"processing\"}");
    }
    if (t == "/order/1") {
      if (late_order > 0) --late_order, late = late_by;
      std::string status = order_status.empty() ? (finalized ? "valid" : "ready") : order_status;
      if (processing_polls > 0 && status == "valid") --processing_polls, status = "processing";
      std::string body = "{\"status\":\"" + status + "\",\"finalize\":\"" + url("/finalize") + "\"";
      if (status == "valid") body += ",\"certificate\":\"" + url("/cert") + "\"";
      return json(200, body + "}");
    }
    if (t == "/order/gone") return json(404, R"({"type":"urn:ietf:params:acme:error:malformed"})");
    if (t == "/cert") {
      LoopbackResponse resp{200, {{"Content-Type", "application/pem-certificate-chain"}}, chain};
      return resp;
    }
    if (t == "/revoke") return json(200, "");
    return json(404, "{}");
  }

  std::mutex mu_;
  int nonces_ = 0;
  std::unique_ptr<LoopbackHTTP> server_;
};

class ACMEClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("acme-client-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fake_.challenge_file = (dir_ / "www" / "acme-http01.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Config config() {
    Config c;
    c.Name = "acme-test";
    c.DirectoryURL = fake_.url("/dir");
    c.Email = "  ops@example.com ";
    c.AccountKeyFile = (dir_ / "keys" / "account.pem").string();
    c.StateDir = (dir_ / "state").string();
    c.ChallengeFile = fake_.challenge_file;
    c.HTTPClient = std::make_shared<base::HttpClient>(std::chrono::seconds(10));
    return c;
  }
  std::shared_ptr<Client> client(Config c) {
    auto cl = std::make_shared<Client>(std::move(c), Texts{}, true);
    cl->SetTuning({3, std::chrono::milliseconds(1), 5});
    return cl;
  }
  std::shared_ptr<Client> client() { return client(config()); }
  ca::Request request() { return {kCSR, "", "Name1.Example ", {"name2.example", "NAME1.example"}}; }
  const Posted* find(const std::string& path) {
    for (const auto& p : fake_.posted)
      if (p.path == path) return &p;
    return nullptr;
  }

  fs::path dir_;
  FakeACME fake_;
  base::Context ctx_;
};

TEST(ACMENew, ValidatesInOrderAndFillsDefaults) {
  auto base = [] {
    Config c;
    c.DirectoryURL = "HTTPS://acme.example/directory";
    c.Email = "a@b";
    c.AccountKeyFile = "k";
    c.StateDir = "s";
    c.ChallengeFile = "c";
    return c;
  };
  struct Case {
    std::function<void(Config&)> change;
    const char* error;
  } cases[] = {
      {[](Config& c) {
         c.DirectoryURL = "";
         c.Email = "";
       },
       "ACME directory URL is required"},
      {[](Config& c) { c.DirectoryURL = "http://acme.example/dir"; },
       "ACME directory URL must use HTTPS"},
      {[](Config& c) { c.DirectoryURL = "::not a url"; }, "ACME directory URL must use HTTPS"},
      {[](Config& c) { c.Email = "   "; }, "ACME account email is required"},
      {[](Config& c) { c.StateDir = ""; },
       "ACME account key, state directory and challenge file are required"},
  };
  for (const auto& c : cases) {
    Config cfg = base();
    c.change(cfg);
    auto r = New(cfg);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  Config cfg = base();
  cfg.Name = "   ";
  cfg.EABKID = "only-kid";  // not examined here
  auto r = New(cfg);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)->Name(), "acme");
  EXPECT_EQ((*r)->config().DisplayName, "ACME");
  EXPECT_NE((*r)->config().HTTPClient, nullptr);
  EXPECT_EQ((*r)->config().HTTPClient->timeout(), std::chrono::seconds(30));
  cfg.Name = " spaced ";
  EXPECT_EQ((*New(cfg))->Name(), " spaced ");
}

TEST_F(ACMEClientTest, IssuesThroughHttp01AndStoresTheChain) {
  fake_.authz_status["1"] = "valid";  // already valid: nothing published, not polled
  Config cfg = config();
  cfg.EABKID = "kid-1";
  cfg.EABHMAC = Base64URL("hmac-key");
  auto cl = client(cfg);
  ASSERT_TRUE(setChallenge(fake_.challenge_file, "other", "keep").ok());

  auto id = cl->Request(ctx_, request());
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, idFor(fake_.url("/order/1")));

  // Account registration: jwk header, payload members in order, trimmed contact, binding.
  const Posted* acct = find("/acct");
  ASSERT_NE(acct, nullptr);
  EXPECT_TRUE(acct->protected_header.contains("jwk"));
  EXPECT_FALSE(acct->protected_header.contains("kid"));
  EXPECT_EQ(acct->payload.rfind(
                "{\"contact\":[\"mailto:ops@example.com\"],\"externalAccountBinding\":{", 0),
            0u)
      << acct->payload;
  EXPECT_NE(acct->payload.find("},\"termsOfServiceAgreed\":true}"), std::string::npos);

  // Every later request carries the account URL as kid; the order lists the unique names.
  const Posted* ord = find("/order");
  ASSERT_NE(ord, nullptr);
  EXPECT_EQ(ord->protected_header.at("kid").as_string(), fake_.url("/acct/1"));
  EXPECT_EQ(ord->protected_header.at("url").as_string(), fake_.url("/order"));
  EXPECT_EQ(ord->payload,
            "{\"identifiers\":[{\"type\":\"dns\",\"value\":\"name1.example\"},"
            "{\"type\":\"dns\",\"value\":\"name2.example\"}]}");
  EXPECT_EQ(find("/chall/1"), nullptr);
  EXPECT_EQ(find("/chall/2")->payload, "{}");
  EXPECT_EQ(find("/authz/1")->payload, "");  // POST-as-GET
  EXPECT_EQ(find("/finalize")->payload, "{\"csr\":\"AAEC\"}");

  // The key authorisation was published while the challenge was open, and then taken out.
  std::string thumb = Base64URL(SHA256(fake_.jwk));
  EXPECT_EQ(fake_.published["tok2"], "tok2." + thumb);
  EXPECT_FALSE(ChallengeValue(fake_.challenge_file, "tok2").has_value());
  EXPECT_EQ(ChallengeValue(fake_.challenge_file, "other"), std::optional<std::string>("keep"));

  // Chain and record.
  EXPECT_EQ(*cl->Download(ctx_, *id), kChain);
  EXPECT_EQ(*cl->Status(ctx_, *id), "issued");
  std::string rec = *base::ReadFile((dir_ / "state" / "orders" / (*id + ".json")).string());
  EXPECT_EQ(rec, "{\"Status\":\"issued\",\"CertificatePath\":\"" +
                     (dir_ / "state" / "orders" / (*id + ".pem")).string() + "\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state" / "orders").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((dir_ / "state" / "orders" / (*id + ".pem")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The account key was created with mode 0600 in a 0750 directory and is reused.
  ASSERT_EQ(::stat(cfg.AccountKeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  auto again = cl->accountKey();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*JWKJSON(*again), fake_.jwk);
}

// A stop (the server's own, when the job under way outlasts its grace) abandons the order only
// while nothing can have been issued, and then says so; from the finalisation on the request
// goes on to its end, so a certificate the authority may be making is not lost.
TEST_F(ACMEClientTest, AStopAbandonsTheOrderOnlyBeforeItIsFinalised) {
  struct Row {
    std::string stop_at;  // the POST during which the stop comes
    bool issued;
  };
  const std::vector<Row> rows = {
      {"/order", false}, {"/chall/2", false}, {"/finalize", true}, {"/order/1", true}};
  auto cl = client();
  for (const auto& row : rows) {
    fake_.authz_status = {{"1", "valid"}, {"2", "pending"}};
    fake_.posted.clear();
    std::stop_source stop;
    fake_.on_post = [&](const std::string& path) {
      if (path == row.stop_at) stop.request_stop();
    };
    auto id = cl->Request(ctx_.WithStop(stop.get_token()), request());
    fake_.on_post = nullptr;
    auto paths = fake_.postedPaths();
    const bool finalized = std::ranges::find(paths, "/finalize") != paths.end();
    if (row.issued) {
      ASSERT_TRUE(id.ok()) << row.stop_at << ": " << id.error().text();
      EXPECT_EQ(*cl->Download(ctx_, *id), kChain) << row.stop_at;
    } else {
      ASSERT_FALSE(id.ok()) << row.stop_at;
      EXPECT_TRUE(ca::IsNotOrdered(id.error())) << row.stop_at << ": " << id.error().text();
      EXPECT_FALSE(finalized) << row.stop_at;
    }
    EXPECT_FALSE(ChallengeValue(fake_.challenge_file, "tok2").has_value()) << row.stop_at;
  }
}

// The order is handed to the caller's KeepOrder right before the finalisation, and only once;
// a refusal there stops the request before the authority is asked to issue.
TEST_F(ACMEClientTest, TheOrderIsKeptRightBeforeItIsFinalised) {
  fake_.authz_status = {{"1", "valid"}, {"2", "valid"}};
  auto cl = client();
  std::vector<std::string> kept;
  ca::Request req = request();
  req.KeepOrder = [&](const std::string& order) -> base::Status {
    kept.push_back(order);
    auto paths = fake_.postedPaths();
    if (std::ranges::find(paths, "/finalize") != paths.end())
      return base::Error("kept after the finalisation");
    return {};
  };
  auto id = cl->Request(ctx_, req);
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(kept, std::vector<std::string>{fake_.url("/order/1")});

  fake_.posted.clear();
  req.KeepOrder = [](const std::string&) -> base::Status { return base::Error("disk full"); };
  auto refused = cl->Request(ctx_, req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "keep the ACME order before finalising it: disk full");
  EXPECT_EQ(find("/finalize"), nullptr);
}

// An authority that answers too late (paused, overloaded, briefly away) neither fails the
// issuance nor gets a second finalisation: a request without an answer is sent again after a
// pause, and a finalisation whose answer was lost is looked up in the order, which is finalised
// again only when the first one never arrived. Past the retries the request fails.
TEST_F(ACMEClientTest, RequestsWithoutAnAnswerAreSentAgainButAFinalisationOnlyWhenItWasLost) {
  struct Row {
    std::string name;
    int late_finalize, late_order;
    bool processed;  // whether the late finalisation reached the authority
    bool issued;
    int finalisations;  // sent
  };
  const std::vector<Row> rows = {
      {"finalisation answered late", 1, 0, true, true, 1},
      {"finalisation lost on its way", 1, 0, false, true, 2},
      {"order polls answered late", 0, 2, true, true, 1},
      {"authority away for longer than the retries", 0, 100, true, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.posted.clear();
    fake_.authz_status = {{"1", "valid"}, {"2", "valid"}};
    fake_.order_status = "";
    fake_.finalized = 0;
    fake_.late_finalize = row.late_finalize;
    fake_.late_finalize_processed = row.processed;
    fake_.late_order = row.late_order;
    fake_.late_by = std::chrono::milliseconds(1500);
    Config c = config();
    c.HTTPClient = std::make_shared<base::HttpClient>(std::chrono::milliseconds(500));
    auto cl = client(c);
    cl->SetTuning({3, std::chrono::milliseconds(1), 5, std::chrono::milliseconds(3000)});
    auto id = cl->Request(ctx_, request());
    auto paths = fake_.postedPaths();
    EXPECT_EQ(std::ranges::count(paths, "/finalize"), row.finalisations);
    if (row.issued) {
      ASSERT_TRUE(id.ok()) << id.error().text();
      EXPECT_EQ(*cl->Download(ctx_, *id), kChain);
      EXPECT_EQ(fake_.finalized, 1);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_TRUE(id.error().is(base::ErrorKind::kTimeout)) << id.error().text();
      // Sent again for as long as the tuning says, then given up.
      EXPECT_GE(std::ranges::count(paths, "/order/1"), 2);
      EXPECT_LE(std::ranges::count(paths, "/order/1"), 8);
    }
  }
  fake_.late_order = 0;
}

// Resume takes a kept order up: it fetches the certificate of one that is being or has been
// issued without finalising it again, finalises one that is still ready, and says NotResumable
// of one that can give no certificate (never finalised, failed, unknown, or no order at all).
// A stop before it would finalise leaves the order as it is.
TEST_F(ACMEClientTest, ResumeFetchesTheCertificateOfAKeptOrder) {
  struct Row {
    std::string name, order_path, status;
    int processing_polls;
    std::string stop_at;
    enum { kIssued, kNotResumable, kNotOrdered } outcome;
    int finalisations;
  };
  const std::vector<Row> rows = {
      {"issued", "/order/1", "valid", 0, "", Row::kIssued, 0},
      {"being issued", "/order/1", "valid", 2, "", Row::kIssued, 0},
      {"still ready", "/order/1", "", 0, "", Row::kIssued, 1},
      {"stopped while still ready", "/order/1", "", 0, "/order/1", Row::kNotOrdered, 0},
      {"never finalised", "/order/1", "pending", 0, "", Row::kNotResumable, 0},
      {"failed", "/order/1", "invalid", 0, "", Row::kNotResumable, 0},
      {"unknown to the authority", "/order/gone", "", 0, "", Row::kNotResumable, 0},
      {"no order kept", "", "", 0, "", Row::kNotResumable, 0},
  };
  auto cl = client();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_.posted.clear();
    fake_.order_status = row.status;
    fake_.finalized = 0;
    fake_.processing_polls = row.processing_polls;
    std::stop_source stop;
    fake_.on_post = [&](const std::string& path) {
      if (path == row.stop_at) stop.request_stop();
    };
    const std::string order = row.order_path.empty() ? "" : fake_.url(row.order_path);
    auto id = cl->Resume(ctx_.WithStop(stop.get_token()), order, request());
    fake_.on_post = nullptr;
    auto paths = fake_.postedPaths();
    EXPECT_EQ(std::ranges::count(paths, "/finalize"), row.finalisations);
    EXPECT_EQ(std::ranges::count(paths, "/order"), 0) << "a new order was placed";
    switch (row.outcome) {
      case Row::kIssued:
        ASSERT_TRUE(id.ok()) << id.error().text();
        EXPECT_EQ(*id, idFor(fake_.url("/order/1")));
        EXPECT_EQ(*cl->Download(ctx_, *id), kChain);
        break;
      case Row::kNotResumable:
        ASSERT_FALSE(id.ok());
        EXPECT_TRUE(ca::IsNotResumable(id.error())) << id.error().text();
        break;
      case Row::kNotOrdered:
        ASSERT_FALSE(id.ok());
        EXPECT_TRUE(ca::IsNotOrdered(id.error())) << id.error().text();
        break;
    }
  }
  fake_.order_status = "valid";
}

TEST_F(ACMEClientTest, BadNonceRefusalsAreRetriedWithTheFreshNonce) {
  fake_.bad_nonce_refusals = 2;
  auto cl = client();
  auto id = cl->Request(ctx_, request());
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(cl->counters().bad_nonce_retries, 2u);
  // The retries used the nonces that the refusals carried.
  ASSERT_GE(fake_.posted.size(), 3u);
  ASSERT_EQ(fake_.refusal_nonces.size(), 2u);
  EXPECT_EQ(fake_.posted[1].protected_header.at("nonce").as_string(), fake_.refusal_nonces[0]);
  EXPECT_EQ(fake_.posted[2].protected_header.at("nonce").as_string(), fake_.refusal_nonces[1]);
  EXPECT_EQ(fake_.posted[2].path, "/acct");

  fake_.bad_nonce_refusals = 100;  // a server that never takes a nonce still fails in the end
  auto r = cl->Request(ctx_, request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("register ACME account: ACME server returned HTTP 400: ", 0), 0u)
      << r.error().text();
}

TEST_F(ACMEClientTest, ChallengeFailuresRemoveTheTokenAndNameTheIdentifier) {
  ASSERT_TRUE(setChallenge(fake_.challenge_file, "other", "keep").ok());
  struct Case {
    int refusal;
    bool never_valid;
    std::string want;
  } cases[] = {
      {403, false,
       "complete HTTP-01 challenge for name1.example: ACME server returned HTTP 403: "
       "{\"type\":\"unauthorized\"}"},
      {0, true, "complete HTTP-01 challenge for name1.example: authorization timed out"},
  };
  for (const auto& c : cases) {
    fake_.challenge_refusal = c.refusal;
    fake_.authz_never_valid = c.never_valid;
    fake_.authz_status = {{"1", "pending"}, {"2", "pending"}};
    auto r = client()->Request(ctx_, request());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(fake_.published["tok1"].rfind("tok1.", 0), 0u);
    EXPECT_EQ(*base::ReadFile(fake_.challenge_file), "{\"other\":\"keep\"}\n");
  }
  // An authorization that ends invalid.
  fake_.challenge_refusal = 0;
  fake_.authz_status = {{"1", "invalid"}, {"2", "pending"}};
  auto r = client()->Request(ctx_, request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().text(),
      "complete HTTP-01 challenge for name1.example: authorization ended with status invalid");
}

TEST_F(ACMEClientTest, RefusalsBeforeAndAfterTheAuthorizations) {
  // A wildcard is refused before anything is sent or the challenge file is touched.
  auto cl = client();
  auto r = cl->Request(ctx_, {kCSR, "", "example.com", {"*.example.com"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "HTTP-01 does not support wildcard identifiers; use DNS-01 for wildcards");
  EXPECT_EQ(fake_.requests(), 0u);
  EXPECT_FALSE(fs::exists(fs::path(fake_.challenge_file).parent_path()));

  // A CSR in DER or of another PEM type fails only after every authorization is valid.
  for (std::string csr : {std::string("\x30\x82\x01"), std::string(kChain)}) {
    fake_.authz_status = {{"1", "pending"}, {"2", "pending"}};
    fake_.posted.clear();
    auto c = cl->Request(ctx_, {csr, "", "name1.example", {}});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), "certificate request is not a PEM CSR");
    EXPECT_NE(find("/chall/2"), nullptr);
    EXPECT_EQ(find("/finalize"), nullptr);
  }

  // A download without a PEM certificate.
  fake_.chain = "<html>hello</html>";
  auto d = cl->Request(ctx_, request());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().text(), "ACME server returned no PEM certificate");
}

TEST_F(ACMEClientTest, ErrorAnswersAndAccountFailures) {
  // A long problem document is cut at 8192 bytes and trimmed.
  fake_.account_status = 403;
  fake_.account_body = "  " + std::string(20000, 'x');
  auto r = client()->Request(ctx_, request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "register ACME account: ACME server returned HTTP 403: " + std::string(8190, 'x'));

  // Registration answered without Location; an empty 2xx body is no failure by itself.
  fake_.account_status = 200;
  fake_.account_body = "";
  fake_.account_location = false;
  auto noloc = client()->Request(ctx_, request());
  ASSERT_FALSE(noloc.ok());
  EXPECT_EQ(noloc.error().text(), "ACME server did not return an account URL");

  // Only half of an external account binding: refused before the registration is sent.
  fake_.posted.clear();
  Config cfg = config();
  cfg.EABKID = "kid-only";
  auto eab = client(cfg)->Request(ctx_, request());
  ASSERT_FALSE(eab.ok());
  EXPECT_EQ(eab.error().text(), "ACME external account binding requires both KID and HMAC key");
  EXPECT_EQ(find("/acct"), nullptr);
}

TEST_F(ACMEClientTest, AccountKeyFileStates) {
  auto cl = client();
  // A key file that exists but cannot be read is reported and left alone.
  fs::create_directories(cl->config().AccountKeyFile);
  EXPECT_FALSE(cl->accountKey().ok());
  EXPECT_TRUE(fs::is_directory(cl->config().AccountKeyFile));
  fs::remove_all(cl->config().AccountKeyFile);
  // A file without a PEM block.
  ASSERT_TRUE(base::WriteFileInPlace(cl->config().AccountKeyFile, "garbage", 0600).ok());
  auto k = cl->accountKey();
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().text(), "invalid ACME account key");
  EXPECT_EQ(*base::ReadFile(cl->config().AccountKeyFile), "garbage");
}

// A new account key reaches the disk under its temporary name before it is linked into place
// (never over a key that another process made meanwhile), and the directory is flushed after.
TEST_F(ACMEClientTest, ANewAccountKeyIsFlushedThenLinkedThenItsDirectoryFlushed) {
  auto cl = client();
  const std::string path = cl->config().AccountKeyFile;
  std::vector<std::string> calls;
  base::Result<Key> key = base::Error("no key");
  {
    tarnwick::testing::TracedFileCalls traced;
    key = cl->accountKey();
    calls = traced.Calls();
  }
  ASSERT_TRUE(key.ok()) << key.error().text();
  ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
  ASSERT_TRUE(calls[0].starts_with("sync " + path + ".")) << calls[0];
  const std::string tmp = calls[0].substr(5);
  EXPECT_EQ(calls[1], "link " + tmp + " " + path);
  EXPECT_EQ(calls[2], "sync " + (dir_ / "keys").string());
  EXPECT_FALSE(base::FileExists(tmp));
}

TEST_F(ACMEClientTest, StatusAndDownloadReadOnlyRecords) {
  auto cl = client();
  auto missing = cl->Status(ctx_, "0123456789abcdef01234567");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(base::ErrorKind::kNotFound));
  auto escape = cl->Download(ctx_, "../../etc/passwd");
  ASSERT_FALSE(escape.ok());
  EXPECT_TRUE(escape.error().is(base::ErrorKind::kNotFound));
  EXPECT_EQ(fake_.requests(), 0u);
}

TEST_F(ACMEClientTest, RevocationSendsReasonAndRefusesNonCertificates) {
  auto cl = client();
  std::string key_first =
      "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n" + std::string(kChain);
  auto bad = cl->Revoke(ctx_, {"", key_first, "key_compromise", ""});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "ACME revocation requires a PEM certificate");
  EXPECT_EQ(fake_.requests(), 0u);

  ASSERT_TRUE(cl->Revoke(ctx_, {"ignored", kChain, " keyCompromise ", "msg"}).ok());
  const Posted* rev = find("/revoke");
  ASSERT_NE(rev, nullptr);
  EXPECT_EQ(rev->payload, "{\"certificate\":\"AAEC\",\"reason\":1}");  // first block only
  EXPECT_EQ(rev->protected_header.at("kid").as_string(), fake_.url("/acct/1"));
  ASSERT_TRUE(cl->Revoke(ctx_, {"", kChain, "", ""}).ok());
  EXPECT_EQ(fake_.posted.back().payload, "{\"certificate\":\"AAEC\",\"reason\":0}");

  // No revocation endpoint: fails before the account key is read (or created).
  fs::remove(cl->config().AccountKeyFile);
  fake_.no_revoke = true;
  auto none = cl->Revoke(ctx_, {"", kChain, "", ""});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "ACME directory does not expose revokeCert");
  EXPECT_FALSE(fs::exists(cl->config().AccountKeyFile));
}

TEST_F(ACMEClientTest, ProbeOutcomes) {
  auto cl = client();
  fake_.no_revoke = true;  // not needed for "reachable"
  ProbeOutcome ok = cl->Probe(ctx_);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.result.status, "reachable");
  EXPECT_EQ(ok.result.message,
            "ACME directory is reachable; account credentials are established during issuance");
  EXPECT_EQ(ok.result.credential_status, "local_account_key");
  EXPECT_FALSE(fs::exists(cl->config().AccountKeyFile));

  fake_.no_nonce_endpoint = true;
  ProbeOutcome inc = cl->Probe(ctx_);
  ASSERT_FALSE(inc.ok());
  EXPECT_EQ(inc.result.status, "failed");
  EXPECT_EQ(inc.result.message, "ACME directory is incomplete");
  EXPECT_EQ(inc.result.credential_status, "unknown");
  EXPECT_EQ(inc.error.error().text(), "ACME directory is missing required endpoints");

  Config cfg = config();
  cfg.DirectoryURL = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/dir";
  ProbeOutcome down = client(cfg)->Probe(ctx_);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.result.message, "ACME directory is unreachable");
  EXPECT_EQ(down.result.credential_status, "unknown");
}

}  // namespace
}  // namespace tarnwick::ca::acme
