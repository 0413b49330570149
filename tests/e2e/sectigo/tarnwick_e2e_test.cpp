// End to end: the built `tarnwick` program against the local Sectigo fake, with a temporary
// configuration named by TARNWICK_CONFIG and the fake's test CA trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/base/context.h"
#include "src/base/process.h"
#include "tests/fakes/sectigo/fake_sectigo.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The tests start this built program as a child process, so they see only what a caller sees: exit
// status, output, files and network requests.
const std::string kTool = std::string(TARNWICK_BINARY_DIR) + "/cmd/tarnwick/tarnwick";
// A request the program accepts. Tests of other failures send it too, so that the input is not the
// cause. Its sans leave out the common name on purpose; see the check of the result's sans.
const std::string kRequest =
    R"({"job_id":"job-e2e","common_name":"www.example.com","sans":["api.example.com"],)"
    R"("provider":"sectigo"})";

// The exit code stays -1 when the process could not be run at all, which matches neither the 0 nor
// the 1 that the tests expect.
struct ToolRun {
  int exit_code = -1;
  std::string out, err;
  // Left empty when the output is no JSON object, so check for a member before at(), which throws
  // when it is absent.
  boost::json::object line;  // the one JSON line, parsed
};

// One fake serves the whole suite, while its settings and request log are reset and a directory
// named after the test is made afresh before each test. Tests therefore must not run at the same
// time against the same fake.
class TarnwickTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new testing::FakeSectigo(); }
  static void TearDownTestSuite() { delete fake_; }

  // A fatal failure here makes gtest skip the test body, so a fake that did not start is reported
  // with its own error.
  void SetUp() override {
    ASSERT_TRUE(fake_->ok()) << fake_->error();
    ASSERT_TRUE(fake_->Reset());
    dir_ = fake_->dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    secret_ = dir_ + "/sectigo-secret";
    // The file ends in a newline that is not part of the secret. The fake refuses a wrong secret
    // with 401, so the issuing test passes only if the program strips it.
    WriteFile(secret_, fake_->client_secret() + "\n", 0600);
  }

  static void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
    // The temporary stream is closed at the end of this statement, so the data is written before
    // the mode changes. The explicit chmod makes the mode independent of the umask.
    std::ofstream(path) << data;
    ::chmod(path.c_str(), mode);
  }
  // A configuration with the given sectigo section (a JSON object text, or "" for none).
  std::string Config(const std::string& sectigo, int poll = 1, int max_wait = 30) {
    // Every call rewrites the same config.json, so a path returned earlier then leads to the
    // newest contents. Build the configuration right before the run that uses it.
    boost::json::object c;
    c["artifact_root"] = dir_ + "/artifacts";
    c["external_requester"] = "pki@example.com";
    c["poll_seconds"] = poll;
    c["maximum_wait_seconds"] = max_wait;
    // Both state paths lie in the test's directory so that the issuing test can prove that the
    // program creates neither file.
    c["control_state_path"] = dir_ + "/control.json";
    c["vendor_portal"] = {{"state_path", dir_ + "/identity.json"}};
    // Empty text leaves the member out altogether, which the program reports differently from a
    // section with some settings missing.
    if (!sectigo.empty()) c["sectigo"] = boost::json::parse(sectigo);
    std::string path = dir_ + "/config.json";
    WriteFile(path, boost::json::serialize(c));
    return path;
  }
  std::string Sectigo() {
    boost::json::object s{{"api_base", fake_->api_base()},
                          {"auth_url", fake_->auth_url()},
                          {"client_id", fake_->client_id()},
                          {"client_secret_file", secret_}};
    return boost::json::serialize(s);
  }

  // Runs the program once and checks what holds for success and failure alike: the output is
  // exactly one JSON line. These are non-fatal checks, as a function returning a value cannot use
  // ASSERT; the caller judges exit code and members.
  ToolRun Tool(const std::string& config_path, const std::string& input,
               std::vector<std::string> argv = {}) {
    base::ProcessOptions o;
    o.argv = argv.empty() ? std::vector<std::string>{kTool} : argv;
    o.env_add = {"TARNWICK_CONFIG=" + config_path, "SSL_CERT_FILE=" + fake_->ca_file()};
    o.stdin_data = input;
    ToolRun run;
    // The 90 seconds are a backstop. They exceed the longest maximum_wait_seconds used here, 30,
    // so the program's own deadline passes first and its message can be tested.
    auto r = base::RunProcess(base::Context().WithTimeout(std::chrono::seconds(90)), o);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return run;
    run.exit_code = r->exit_code;
    run.out = r->stdout_text;
    run.err = r->stderr_text;
    // Exactly one line, ending in a newline.
    EXPECT_FALSE(run.out.empty());
    if (!run.out.empty()) {
      EXPECT_EQ(run.out.back(), '\n') << run.out;
      // The first newline must also be the last character: "{}\n" passes, "{}\n{}\n" fails because
      // the first newline is at index 2 and not 5.
      EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
      boost::system::error_code ec;
      // With an error code, malformed output becomes a failed check that shows the text, instead
      // of an exception.
      auto v = boost::json::parse(run.out, ec);
      EXPECT_FALSE(ec) << run.out;
      if (!ec && v.is_object()) run.line = v.as_object();
    }
    return run;
  }
  // The raw text is compared for the member order, the parsed line for the message, so expected
  // messages are written without JSON escapes. An empty message with the prefix flag accepts any
  // message.
  void ExpectFailure(const ToolRun& run, const std::string& kind, const std::string& message,
                     bool message_is_prefix = false) {
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(run.err, "");
    // Members in the order kind, message, status.
    EXPECT_EQ(run.out.rfind("{\"kind\":\"" + kind + "\",\"message\":", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(",\"status\":\"failed\"}\n"), std::string::npos) << run.out;
    // This leaves only the helper; the calling test goes on.
    ASSERT_TRUE(run.line.contains("message")) << run.out;
    std::string got(run.line.at("message").as_string());
    if (message_is_prefix)
      EXPECT_EQ(got.rfind(message, 0), 0u) << got;
    else
      EXPECT_EQ(got, message);
  }

  static testing::FakeSectigo* fake_;
  std::string dir_, secret_;
};
testing::FakeSectigo* TarnwickTool::fake_ = nullptr;

// A string member as text ("" when it is not a string).
std::string S(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// Gives 0 for a path that cannot be read, so a missing file fails the comparison. The mask drops
// the file type: 0100644 becomes 0644.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(TarnwickTool, IssuesAndWritesTheResultLine) {
  // The first status poll finds the order pending and the second finds it issued, hence the two
  // status requests expected below.
  ASSERT_TRUE(fake_->Set(R"({"pending_polls": 1})"));
  // One object followed by blank lines is accepted.
  ToolRun run = Tool(Config(Sectigo()), kRequest + "\n\n  \n");
  // Fatal, because a failure line lacks the members read below and at() would throw.
  ASSERT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.err, "");
  const auto& l = run.line;
  EXPECT_EQ(l.at("contract_version"), "1.0");
  EXPECT_EQ(l.at("job_id"), "job-e2e");
  EXPECT_EQ(l.at("status"), "success");
  EXPECT_EQ(l.at("provider"), "sectigo");
  EXPECT_EQ(l.at("provider_request_id"), "1000");
  EXPECT_EQ(l.at("common_name"), "www.example.com");
  EXPECT_EQ(l.at("renewal_before_days"), 30);
  ASSERT_TRUE(l.at("sans").is_array());
  std::vector<std::string> sans;
  for (const auto& s : l.at("sans").as_array()) sans.emplace_back(s.as_string());
  // The request named only api.example.com, so the common name must have been added. The order is
  // left open.
  EXPECT_NE(std::find(sans.begin(), sans.end(), "www.example.com"), sans.end());
  EXPECT_NE(std::find(sans.begin(), sans.end(), "api.example.com"), sans.end());
  EXPECT_TRUE(l.at("expires_at").is_string());
  EXPECT_TRUE(l.at("issued_at").is_string());

  const std::string cn_dir = dir_ + "/artifacts/www.example.com";
  EXPECT_EQ(S(l.at("certificate_path")), cn_dir + "/certificate.pem");
  EXPECT_EQ(S(l.at("private_key_path")), cn_dir + "/private-key.pem");
  EXPECT_EQ(S(l.at("csr_path")), cn_dir + "/request.csr");
  EXPECT_EQ(Mode(cn_dir + "/certificate.pem"), 0644);
  EXPECT_EQ(Mode(cn_dir + "/private-key.pem"), 0600);
  EXPECT_EQ(Mode(cn_dir + "/request.csr"), 0644);
  std::ifstream f(cn_dir + "/certificate.pem");
  std::stringstream cert;
  cert << f.rdbuf();
  EXPECT_EQ(cert.str().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // No leftovers of the atomic writes; nothing of the server's state files.
  for (const auto& e : fs::directory_iterator(cn_dir))
    EXPECT_NE(e.path().filename().string().rfind(".artifact-", 0), 0u) << e.path();
  EXPECT_FALSE(fs::exists(dir_ + "/control.json"));
  EXPECT_FALSE(fs::exists(dir_ + "/identity.json"));

  // What the fake received: one token, the enrolment, two polls, the download.
  auto reqs = fake_->Requests();
  std::vector<std::string> seen;
  for (const auto& r : reqs)
    seen.push_back(std::string(r.at("method").as_string()) + " " +
                   std::string(r.at("path").as_string()));
  // Comparing the whole sequence also shows that one token serves all the calls and that nothing
  // is sent twice.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST /oauth2/token", "POST /api/ssl/v1", "GET /api/ssl/v1/1000/status",
                      "GET /api/ssl/v1/1000/status", "GET /api/ssl/v1/1000"}));
  // Index 1 is the enrolment, by the sequence just compared.
  auto enrol = boost::json::parse(reqs[1].at("body").as_string());
  EXPECT_EQ(enrol.at("externalRequester"), "pki@example.com");
  std::string csr(enrol.at("csr").as_string());
  // The body is already parsed, so an escaped newline would show up here: the CSR has to be sent
  // as a single line.
  EXPECT_EQ(csr.find('\n'), std::string::npos);
  EXPECT_EQ(csr.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
}

TEST_F(TarnwickTool, ConfigurationAndProviderFailures) {
  // A configuration problem is reported whatever the input holds.
  ExpectFailure(Tool(dir_ + "/missing.json", "garbage"), "configuration", "", true);
  ExpectFailure(Tool(Config(R"({"api_base": "https://x/api"})"), kRequest), "configuration",
                "Sectigo adapter is only partially configured");
  // The configuration itself loads without the section, so the kind is "provider". The garbage
  // input shows that this check, too, comes before the input is parsed.
  ExpectFailure(Tool(Config(""), "garbage"), "provider", "incomplete Sectigo configuration");
  boost::json::object plain = boost::json::parse(Sectigo()).as_object();
  // The section stays complete and only the scheme is wrong. The message shows that the address is
  // refused for its scheme, not for a failed connection.
  plain["api_base"] = "http://127.0.0.1:1/api/ssl/v1";
  ExpectFailure(Tool(Config(boost::json::serialize(plain)), kRequest), "provider",
                "Sectigo API base must use HTTPS");
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(TarnwickTool, MissingConfigurationFileNamesIt) {
  ToolRun run = Tool(dir_ + "/missing.json", kRequest);
  ExpectFailure(run, "configuration", "", true);
  EXPECT_NE(std::string(run.line.at("message").as_string()).find(dir_ + "/missing.json"),
            std::string::npos)
      << run.out;
  // A machine that has the default file would load it and fail differently, or not at all, so this
  // half runs only without one.
  if (!fs::exists("/etc/tarnwick/config.json")) {
    // Set to the empty text, the variable is ignored and the default path is read.
    run = Tool("", kRequest);
    ExpectFailure(run, "configuration", "", true);
    EXPECT_NE(std::string(run.line.at("message").as_string()).find("/etc/tarnwick/config.json"),
              std::string::npos)
        << run.out;
  }
}

TEST_F(TarnwickTool, RequestFailures) {
  // A complete configuration, so that each failure below comes from the input alone.
  const std::string config = Config(Sectigo());
  struct Case {
    std::string name, input, message;
    bool prefix;
  };
  // The last input is well-formed JSON of more than 70000 bytes. Only the first 65536 are read,
  // which ends inside the long string, so the cut alone makes it invalid.
  std::vector<Case> cases = {
      {"empty input", "", "invalid JSON", true},
      {"two objects", kRequest + "\n" + kRequest, "input must contain exactly one JSON object",
       false},
      {"trailing text", kRequest + " x", "input must contain exactly one JSON object", false},
      {"extra member", R"({"job_id":"j","common_name":"a.example.com","csr":"x"})",
       "json: unknown field \"csr\"", false},
      {"wrong type", R"({"job_id":7})", "json: cannot unmarshal number", true},
      {"cut at 64 KiB",
       R"({"job_id":"j","common_name":"a.example.com","provider":"sectigo","sans":[")" +
           std::string(70000, 'a') + "\"]}",
       "invalid JSON", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailure(Tool(config, c.input), "request", c.message, c.prefix);
  }
  // Bad input is refused before even a token is requested.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(TarnwickTool, IssuanceFailures) {
  struct Case {
    std::string name, settings, input, message;
    bool prefix;
    int max_wait = 30;
  };
  // The start of a message tells which step failed: request, wait, download or store. In "stays
  // pending" the order never leaves the pending state, and the limit of 12 seconds in place of 30
  // shortens the test.
  std::vector<Case> cases = {
      {"other provider", "{}",
       R"({"job_id":"j","common_name":"www.example.com","provider":"digicert"})",
       "unknown CA provider \"digicert\"", false},
      {"no provider", "{}", R"({"job_id":"j","common_name":"www.example.com"})",
       "unknown CA provider \"\"", false},
      {"no job id", "{}", R"({"common_name":"www.example.com","provider":"sectigo"})",
       "job_id is required", false},
      {"enrolment refused", R"({"refuse": ["enroll"]})", kRequest,
       R"(request certificate: Sectigo returned HTTP 400: {"code": -1, "description": "refused by test"})",
       false},
      {"credentials refused", R"({"client_secret": "other"})", kRequest,
       R"(request certificate: Sectigo returned HTTP 401: {"error": "invalid_client"})", false},
      {"rejected", R"({"final_status": "Rejected"})", kRequest,
       "certificate request ended with status \"Rejected\"", false},
      {"download refused", R"({"refuse": ["download"]})", kRequest,
       "download certificate: Sectigo returned HTTP 400: ", true},
      {"chain first", R"({"download_chain_first": true})", kRequest,
       "store certificate: issued certificate does not match generated private key", false},
      {"stays pending", R"({"pending_polls": -1})", kRequest,
       "wait for certificate issuance: context deadline exceeded", false, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp resets the fake once per test, not per case; without this, settings such as a refused
    // enrolment would carry over into the next case.
    ASSERT_TRUE(fake_->Reset());
    ASSERT_TRUE(fake_->Set(c.settings));
    ExpectFailure(Tool(Config(Sectigo(), 1, c.max_wait), c.input), "issuance", c.message, c.prefix);
  }
}

TEST_F(TarnwickTool, UnwritableOutputEndsWithStatusOne) {
  // Standard output on a full device: the result cannot be written, nor the failure line.
  ToolRun run;
  base::ProcessOptions o;
  // Tool() cannot be used, as it demands an output line. The argument after the script becomes $0,
  // so the path needs no quoting, and exec replaces the shell, so the exit status is the program's
  // own. Writes to /dev/full fail with "no space left on device".
  o.argv = {"sh", "-c", "exec \"$0\" >/dev/full", kTool};
  o.env_add = {"TARNWICK_CONFIG=" + Config(Sectigo()), "SSL_CERT_FILE=" + fake_->ca_file()};
  o.stdin_data = kRequest;
  auto r = base::RunProcess(base::Context().WithTimeout(std::chrono::seconds(90)), o);
  ASSERT_TRUE(r) << r.error().text();
  // The status is the only sign of the failure left to a caller, since standard error stays empty
  // as well.
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->stderr_text, "");
}

}  // namespace
}  // namespace tarnwick
