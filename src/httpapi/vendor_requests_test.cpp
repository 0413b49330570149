// Submission, the request lists, the download and installation confirmation, and the staff
// review of vendor requests; issuance goes through the real worker, engine and test connector.
#include "src/httpapi/vendor_requests.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "src/handoff/requests.h"
#include "src/handoff/worker.h"
#include "src/httpapi/vendor_fixture_test.h"
#include "tests/testca/test_connector.h"

namespace tarnwick::httpapi {
namespace {

using namespace std::chrono_literals;

// Builds the JSON body of a submission. The CSR goes through the serializer, which escapes its
// line breaks, while `extra` is raw JSON member text and must be well formed without a leading
// comma. common_name and sans are left out by default, so tests using this helper also show that
// the server does without them.
std::string Submission(const std::string& csr, const std::string& extra = "",
                       const std::string& assignment = "assignment-1") {
  boost::json::object o{
      {"assignment_id", assignment}, {"csr", csr}, {"generate_private_key", true}};
  std::string body = boost::json::serialize(o);
  // The last character is the closing brace and the object already has members, so a comma and the
  // extra text go in just before it: {"a":1} with "b":2 becomes {"a":1,"b":2}.
  if (!extra.empty()) body.insert(body.size() - 1, "," + extra);
  return body;
}

// A CSR whose subject alternative names are given as OpenSSL configuration text.
std::string CSRWithNames(const std::string& cn, const std::string& names) {
  X509_REQ* req = X509_REQ_new();
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req, VendorAPITest::Key());
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(
      exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str()));
  // The extensions are encoded into the request here, so the stack and its elements still belong
  // to this function and are freed next.
  X509_REQ_add_extensions(req, exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // The signature covers the subject, the public key and the extensions, so signing has to come
  // after all of them. A later change would leave a CSR whose signature no longer verifies.
  X509_REQ_sign(req, VendorAPITest::Key(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(bio, req);
  char* data = nullptr;
  // BIO_get_mem_data only lends a pointer into the BIO's buffer, so the text is copied into a
  // string before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_REQ_free(req);
  return pem;
}

// Extends the API fixture with a worker on the server's store and artifact root. A test can thus
// submit over HTTP, issue the certificate with Issue(), and download the resulting file through
// the same server.
class VendorRequestsTest : public VendorAPITest {
 protected:
  void SetUp() override {
    VendorAPITest::SetUp();
    engine::Engine e;
    // Requests store their policy's provider name, "test" in this fixture, and the connector is
    // registered under that same name.
    e.Providers = {{"test", connector_}};
    // The engine must write below the root the server checks, or the download would refuse the
    // issued file as lying outside protected storage.
    e.Artifacts.Root = srv_.ArtifactRoot;
    e.PollInterval = 1ms;
    e.MaximumWait = 5min;
    worker_ = handoff::Worker{
        .Store = srv_.Store, .Issuer = std::make_shared<handoff::EngineIssuer>(e), .Now = clock_};
  }

  // Submits for `cn` and returns the new request's id.
  std::string Submit(const std::string& as, const std::string& cn, EVP_PKEY* key = nullptr,
                     const std::string& assignment = "assignment-1") {
    // The name is passed as the common name and as the only subject alternative name, because a
    // CSR whose common name is missing from its alternative names is refused.
    auto r =
        Call(as, "POST", "/api/vendor/requests", Submission(CSR(cn, {cn}, key), "", assignment));
    // 202 covers both queued requests and those pending approval. A denied submission answers 403,
    // so tests that expect a refusal use Call directly.
    EXPECT_EQ(r.status, 202) << r.body;
    clock_->Advance(1s);  // request ids are made from the clock
    return std::string(Body(r).at("request").at("id").as_string());
  }
  // Runs the worker once, for one request, and requires that it claimed something and issued it
  // without error. The ASSERT macros leave only this helper, so a test goes on after a failure
  // here and its own checks must still hold.
  void Issue() {
    auto out = worker_.RunOne(base::Context().WithTimeout(1min));
    ASSERT_TRUE(out.claimed);
    ASSERT_FALSE(out.error.has_value()) << out.error->text();
  }

  handoff::Worker worker_;
};

// Each row is turned away before the handler reaches the rate limit or the store, which is why no
// request and no rate entry may exist afterwards. Policy refusals differ: they are stored as
// denied.
TEST_F(VendorRequestsTest, SubmissionRefusals) {
  const std::string csr = CSR("www.example.com", {"www.example.com"});
  // Both keys are unusable on purpose: one is not RSA, the other has 1024 bits where 2048 are
  // required. The names in their CSRs are valid, so the key check is the one that answers.
  static const keymaterial::PKeyPtr ec_key = testca::NewECKey();
  static const keymaterial::PKeyPtr small_key = testca::NewRSAKey(1024);
  // The rows isolate one check each. The oversized CSR has 16385 characters, one above the CSR
  // limit, yet its body stays well below the 65536-byte body limit, so the answer is csr_required.
  // The unknown assignment carries a valid CSR, because the assignment is looked up only after the
  // CSR checks.
  struct {
    const char* name;
    std::string as, body;
    int status;
    std::string code;
  } rows[] = {
      {"staff caller", "op", Submission(csr), 403, "vendor_required"},
      {"undeclared member", "ven", Submission(csr, R"("role":"admin")"), 400, "invalid_request"},
      {"no CSR", "ven", Submission(""), 400, "csr_required"},
      {"CSR over 16384 bytes", "ven", Submission(std::string(16385, 'A')), 400, "csr_required"},
      {"not a CSR", "ven", Submission("hello"), 400, "csr_invalid"},
      {"CSR without common name", "ven", Submission(CSR("", {"www.example.com"})), 400,
       "csr_invalid"},
      {"CSR with an IP address", "ven",
       Submission(CSRWithNames("www.example.com", "DNS:www.example.com,IP:10.0.0.1")), 400,
       "csr_invalid"},
      {"CSR with a URI", "ven",
       Submission(CSRWithNames("www.example.com", "DNS:www.example.com,URI:https://x.test/")), 400,
       "csr_invalid"},
      {"CSR with a foreign e-mail", "ven",
       Submission(CSRWithNames("www.example.com", "DNS:www.example.com,email:x@evil.test")), 400,
       "csr_invalid"},
      // CSRs the policy would allow but that could only fail once issued: each is refused at
      // once and costs no rate-limit slot.
      {"common name with a trailing dot", "ven",
       Submission(CSR("www.example.com.", {"www.example.com"})), 400, "csr_invalid"},
      {"common name with blanks around it", "ven",
       Submission(CSR(" www.example.com ", {"www.example.com"})), 400, "csr_invalid"},
      {"common name that is no DNS name", "ven",
       Submission(CSR("www_1.example.com", {"www.example.com"})), 400, "csr_invalid"},
      {"no subject alternative names", "ven", Submission(CSR("www.example.com", {})), 400,
       "csr_invalid"},
      {"subject alternative name that is no DNS name", "ven",
       Submission(CSR("www.example.com", {"www.example.com", "api.example.com."})), 400,
       "csr_invalid"},
      {"common name outside the subject alternative names", "ven",
       Submission(CSR("www.example.com", {"api.example.com"})), 400, "csr_invalid"},
      {"ECDSA key", "ven", Submission(CSR("www.example.com", {"www.example.com"}, ec_key.get())),
       400, "csr_invalid"},
      {"RSA key under 2048 bits", "ven",
       Submission(CSR("www.example.com", {"www.example.com"}, small_key.get())), 400,
       "csr_invalid"},
      {"unknown assignment", "ven",
       R"({"assignment_id":"nope","generate_private_key":false,"csr":)" +
           boost::json::serialize(boost::json::value(csr)) + "}",
       403, "assignment_denied"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = Call(row.as, "POST", "/api/vendor/requests", row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(Code(r), row.code) << r.body;
  }
  // Read after the loop, so one check covers every row: neither a request nor a rate-limit slot
  // was left behind.
  auto snap = srv_.Store->Snapshot();
  EXPECT_TRUE(snap->requests.empty());
  EXPECT_TRUE(snap->rate_entries.empty());

  // The messages of the CSR refusals.
  auto r = Call("ven", "POST", "/api/vendor/requests",
                Submission(CSRWithNames("www.example.com", "DNS:www.example.com,IP:10.0.0.1")));
  EXPECT_EQ(Member(r, "message"), "CSR may name only DNS names as subject alternative names");
  // A common name of blanks is trimmed to nothing and reported as missing. That check runs before
  // the one for surrounding blanks, so the other message does not appear here.
  r = Call("ven", "POST", "/api/vendor/requests", Submission(CSR("  ", {"www.example.com"})));
  EXPECT_EQ(Member(r, "message"), "CSR common name is missing");
  // These refusals share the code csr_invalid, so only the message shows which check answered.
  // Each CSR passes the checks that run before the intended one; for example, the last two have
  // matching names and fail only on the key.
  struct {
    std::string csr, message;
  } messages[] = {
      {CSR("www.example.com.", {"www.example.com"}), "CSR common name must not end with a dot"},
      {CSR(" www.example.com", {"www.example.com"}),
       "CSR common name must not begin or end with blanks"},
      {CSR("www.example.com", {}),
       "CSR has no subject alternative names: list every DNS name of the certificate, the "
       "common name included"},
      {CSR("www.example.com", {"www.example.com", "api.example.com."}),
       R"(CSR subject alternative name "api.example.com." is not a valid DNS name)"},
      {CSR("www.example.com", {"api.example.com", "shop.example.com"}),
       "CSR common name must also be one of its subject alternative names"},
      {CSR("www.example.com", {"www.example.com"}, ec_key.get()),
       "CSR key type EC is not supported: submit a CSR with an RSA key of at least 2048 bits"},
      {CSR("www.example.com", {"www.example.com"}, small_key.get()),
       "CSR RSA key of 1024 bits is too small: at least 2048 bits are required"},
  };
  for (const auto& m : messages) {
    r = Call("ven", "POST", "/api/vendor/requests", Submission(m.csr));
    EXPECT_EQ(Member(r, "message"), m.message);
  }
  EXPECT_TRUE(srv_.Store->Snapshot()->rate_entries.empty());
}

// The names must come from the signed CSR, not from the body, and the stored record has to carry
// everything issuance and download need later.
TEST_F(VendorRequestsTest, AcceptedSubmissionIsStoredAsTheCSRSaysAndQueued) {
  // The common name and the first alternative name differ in case but match, as the comparison
  // ignores case. The common name is then stored in lower case, while the alternative names keep
  // their spelling.
  const std::string csr = CSR("WWW.Example.com", {"WWW.example.com", "api.example.com"});
  // common_name and sans are declared members, so they pass decoding, unlike the undeclared "role"
  // above, and their values have no effect.
  auto r = Call("ven", "POST", "/api/vendor/requests",
                Submission(csr, R"("common_name":"evil.test","sans":["evil.test"])"));
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(DecisionCode(r), "allowed");
  auto req = Body(r).at("request");
  // The answer to a submission still contains the CSR; only the lists remove it.
  EXPECT_EQ(req.at("csr_pem").as_string(), csr);
  const std::string id(req.at("id").as_string());
  // The id is "vreq-" followed by the clock's time down to nanoseconds, so the fixed start time of
  // the test clock makes it predictable.
  EXPECT_EQ(id, "vreq-20251009T085320.000000000");

  identity::RequestRecord stored = Request(id);
  EXPECT_EQ(stored.status, "queued");
  EXPECT_EQ(stored.common_name, "www.example.com");
  EXPECT_EQ(stored.sans, (std::vector<std::string>{"WWW.example.com", "api.example.com"}));
  EXPECT_EQ(stored.identity_id, "ven");
  EXPECT_EQ(stored.vendor_id, "vendor-1");
  EXPECT_EQ(stored.organisation_id, "org-1");
  EXPECT_EQ(stored.source_ip, "127.0.0.1");
  EXPECT_EQ(stored.provider, "test");
  EXPECT_EQ(stored.renewal_before_days, 30);
  // The download later compares this hash with that of the certificate's key. It is computed here
  // through the handoff helper, so the two implementations must agree.
  EXPECT_EQ(stored.csr_key_sha256, handoff::PublicKeySHA256(Key()));
  EXPECT_EQ(srv_.Store->Snapshot()->rate_entries.size(), 1u);
  // Without this flag the loop would pass silently if no submission event had been written.
  bool audited = false;
  // The snapshot is kept in a variable because the loop refers to events inside it.
  const auto snapshot = srv_.Store->Snapshot();
  for (const auto& e : snapshot->audit_events) {
    if (e.type != "vendor.request.submitted") continue;
    audited = true;
    EXPECT_EQ(e.id, "audit-" + id);
    EXPECT_EQ(e.request_id, id);
    // Event data holds JSON values, so a serialized string includes its quotes.
    EXPECT_EQ(boost::json::serialize(e.data.at("status")), R"("queued")");
  }
  EXPECT_TRUE(audited);
}

// The approval mail needs three things at once: a pending status, a notifier and the enabled
// event. The test removes the last two in turn and expects the mail count to stay at one.
TEST_F(VendorRequestsTest, ApprovalRequestsWaitAndAnnounceThemselvesOnce) {
  auto sender = std::make_shared<RecordingSender>();
  // Set before the first call of the test, so the handler needs no reset here, unlike the changes
  // further down.
  srv_.Notifier = sender;
  srv_.NotifyVendorApproval = true;
  // policies[0] is the policy behind assignment-1, and policies[1] the one behind assignment-2.
  Change([](identity::State& s) { s.policies[0].approval_mode = "required"; });
  std::string id = Submit("ven", "www.example.com");
  EXPECT_EQ(Request(id).status, "pending_approval");
  ASSERT_EQ(sender->mails.size(), 1u);
  EXPECT_EQ(sender->mails[0].key, "vendor:" + id + ":approval");
  EXPECT_EQ(sender->mails[0].subject,
            "Tarnwick: Vendor request awaiting approval - www.example.com");
  // The time is that of the submission, although Submit has already moved the clock on by a
  // second.
  EXPECT_EQ(sender->mails[0].body,
            "A vendor certificate request is waiting for approval.\n\nVendor: vendor@acme.test\n"
            "Certificate: www.example.com\nRequest: " +
                id + "\nSubmitted: 2025-10-09T08:53:20Z\n");

  // Not announced with the event off, nor without notifications.
  srv_.NotifyVendorApproval = false;
  handler_ = nullptr;  // the handler keeps its own copy of the server value
  Submit("ven", "a.example.com");
  srv_.NotifyVendorApproval = true;
  srv_.Notifier = nullptr;
  handler_ = nullptr;
  Submit("ven", "b.example.com");
  EXPECT_EQ(sender->mails.size(), 1u);

  // The worker leaves it alone until staff decide.
  EXPECT_FALSE(worker_.RunOne(base::Context()).claimed);
}

// Two kinds of denial are stored: one by the policy, which costs no slot, and one by the rate
// limit. Errors that end the submission earlier store nothing, as the rows at the end show.
TEST_F(VendorRequestsTest, RefusalsAndTheRateLimitAreStoredAsDenied) {
  // A refused submission is stored denied and not counted; the fourth allowed one is limited.
  auto refused = Call("ven", "POST", "/api/vendor/requests",
                      Submission(CSR("www.evil.test", {"www.evil.test"})));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(DecisionCode(refused), "common_name_denied");
  EXPECT_EQ(Body(refused).at("request").at("status").as_string(), "denied");
  // The same name may be submitted repeatedly. Three accepted requests, a second apart, use up the
  // window.
  for (int i = 0; i < 3; ++i) Submit("ven", "www.example.com");
  // A different but permitted name is limited as well, because the limit counts requests per
  // identity and not per name.
  auto limited = Call("ven", "POST", "/api/vendor/requests",
                      Submission(CSR("x.example.com", {"x.example.com"})));
  EXPECT_EQ(limited.status, 403);
  EXPECT_EQ(DecisionCode(limited), "rate_limited");
  EXPECT_EQ(Body(limited).at("decision").at("reason").as_string(), "request rate limit exceeded");
  EXPECT_EQ(Body(limited).at("request").at("decision_code").as_string(), "rate_limited");
  // One policy refusal, three queued requests and one limited request make five.
  EXPECT_EQ(srv_.Store->Snapshot()->requests.size(), 5u);

  // Another vendor identity has its own window.
  Submit("ven2", "y.example.com", nullptr, "assignment-2");

  // The changes add up, since each row edits the same stored policy and nothing restores it in
  // between.
  struct {
    const char* name;
    std::function<void(identity::Policy&)> change;
    int status;
    std::string code;
  } rows[] = {
      {"negative limit", [](identity::Policy& p) { p.maximum_requests = -1; }, 500,
       "storage_error"},
      {"no connector",
       [](identity::Policy& p) {
         // Undoes the -1 of the previous row. Zero selects the default of three requests, whereas
         // a negative limit is passed on and makes the store fail, so this row would otherwise
         // stop at storage_error.
         p.maximum_requests = 0;
         p.provider = "";
       },
       409, "provider_not_configured"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Change([&](identity::State& s) { row.change(s.policies[1]); });
    // Counted anew for each row, as both errors must return before the request is saved.
    const size_t before = srv_.Store->Snapshot()->requests.size();
    auto r = Call("ven2", "POST", "/api/vendor/requests",
                  Submission(CSR("z.example.com", {"z.example.com"}), "", "assignment-2"));
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(Code(r), row.code);
    EXPECT_EQ(srv_.Store->Snapshot()->requests.size(), before);
  }
}

// Replacement-only policies tie every request to an inventory certificate; a name that matches
// none is refused instead of becoming a new certificate.
TEST_F(VendorRequestsTest, ReplacementOnlyNeedsAnInventoryCertificate) {
  Change([](identity::State& s) { s.policies[0].replacement_only = true; });
  // Adds a certificate to the inventory. The ASSERT inside leaves only the lambda, so the test
  // carries on after a failed insert.
  auto add = [&](std::string id, std::string cn, std::string owner, base::Time expires) {
    model::Certificate c;
    c.id = std::move(id);
    c.owner_id = std::move(owner);
    c.common_name = std::move(cn);
    c.provider = "test";
    c.expires_at = expires;
    ASSERT_TRUE(repo_->CreateCertificate(base::Context(), c).ok());
  };
  const base::Time now = clock_->Now();
  // The later request for shop.example.com matches this entry, so matching ignores both case and a
  // trailing dot.
  add("cert-a", "Shop.Example.com.", "org-1", now.AddDays(10));
  // This name and the next differ only in case, so a request for twice.example.com finds two
  // candidates and is refused rather than tied to one of them.
  add("cert-b", "twice.example.com", "org-1", {});
  add("cert-c", "TWICE.example.com", "org-1", {});
  // Owned by another organisation. The request for it gets the same message as an unknown name, so
  // the answer does not reveal that the certificate exists.
  add("cert-d", "foreign.example.com", "org-2", {});

  struct {
    std::string cn;
    int status;
    std::string code, message;
  } rows[] = {
      {"new.example.com", 403, "certificate_denied",
       "no assigned certificate matches this common name"},
      {"foreign.example.com", 403, "certificate_denied",
       "no assigned certificate matches this common name"},
      {"twice.example.com", 403, "certificate_denied",
       "more than one assigned certificate has this common name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cn);
    auto r = Call("ven", "POST", "/api/vendor/requests", Submission(CSR(row.cn, {row.cn})));
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(Code(r), row.code);
    EXPECT_EQ(Member(r, "message"), row.message);
  }
  // The evaluation writes these refusals itself and the handler returns at once, so unlike a
  // policy denial they leave no denied record.
  EXPECT_TRUE(srv_.Store->Snapshot()->requests.empty());

  // The one match becomes the replaced certificate, so its renewal window applies.
  auto r = Call("ven", "POST", "/api/vendor/requests",
                Submission(CSR("shop.example.com", {"shop.example.com"})));
  // cert-a expires in ten days, which is within the 30 days that accepted requests carry as
  // renewal_before_days.
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(Body(r).at("request").at("certificate_id").as_string(), "cert-a");

  // Without the inventory nothing can be tied to a certificate.
  srv_.ControlRepository = nullptr;
  // The running handler still holds its copy of the server with the repository, so it has to be
  // rebuilt for the change to count.
  handler_ = nullptr;
  r = Call("ven", "POST", "/api/vendor/requests",
           Submission(CSR("shop.example.com", {"shop.example.com"})));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Member(r, "message"), "certificate repository is unavailable");
}

// Visibility follows the caller and not the route: staff see both requests on the vendor route
// too, while a vendor is refused on the admin route.
TEST_F(VendorRequestsTest, ListsShowWhatTheCallerMaySeeWithoutPathsOrCSRs) {
  std::string mine = Submit("ven", "a.example.com");
  std::string theirs = Submit("ven2", "b.example.com", nullptr, "assignment-2");
  // Gives one request a certificate path, so that its absence from the lists proves it was removed
  // and not merely never set.
  Issue();
  auto ids = [&](const base::http::Response& r) {
    std::vector<std::string> out;
    const boost::json::value body = Body(r);
    for (const auto& e : body.at("requests").as_array()) {
      EXPECT_FALSE(e.as_object().contains("csr_pem"));
      EXPECT_FALSE(e.as_object().contains("certificate_path"));
      out.emplace_back(e.at("id").as_string());
    }
    return out;
  };
  EXPECT_EQ(ids(Call("ven", "GET", "/api/vendor/requests")), std::vector<std::string>{mine});
  EXPECT_EQ(ids(Call("ro", "GET", "/api/admin/vendor-requests")),
            (std::vector<std::string>{mine, theirs}));
  EXPECT_EQ(ids(Call("ro", "GET", "/api/vendor/requests")),
            (std::vector<std::string>{mine, theirs}));
  EXPECT_EQ(ids(Call("admin2", "GET", "/api/admin/vendor-requests")), std::vector<std::string>{});
  auto r = Call("ven", "GET", "/api/admin/vendor-requests");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Code(r), "staff_required");
  // An empty list has to be written as an empty array, not as null or a missing member.
  EXPECT_EQ(Call("admin2", "GET", "/api/admin/vendor-requests").body, "{\"requests\":[]}\n");
}

// Several requests can share one certificate file, because its directory depends on the common
// name. The key hash decides whom the file may be served to.
TEST_F(VendorRequestsTest, DownloadServesOnlyTheCertificateIssuedForTheRequest) {
  std::string id = Submit("ven", "shop.example.com");
  Issue();
  ASSERT_EQ(Request(id).status, "succeeded");

  // Staff download: the file, the hand-off unchanged.
  auto staff = Call("ro", "GET", "/api/vendor/requests/" + id + "/certificate");
  ASSERT_EQ(staff.status, 200) << staff.body;
  EXPECT_EQ(staff.headers.Get("Content-Type").value_or(""), "application/x-pem-file");
  EXPECT_EQ(staff.headers.Get("Content-Disposition").value_or(""),
            "attachment; filename=certificate.pem");
  EXPECT_EQ(staff.body, *base::ReadFile(Request(id).certificate_path));
  // Only a vendor's download is recorded as a hand-off step.
  EXPECT_EQ(Request(id).handoff_status, "issued");

  // The vendor's download marks it retrieved.
  auto own = Call("ven", "GET", "/api/vendor/requests/" + id + "/certificate/");
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(Request(id).handoff_status, "retrieved");
  // A request of another vendor answers like one that does not exist.
  EXPECT_EQ(Call("ven2", "GET", "/api/vendor/requests/" + id + "/certificate").status, 404);

  // Another certificate for the same name, for another key, is written into the same directory:
  // the first request's download no longer serves that file.
  keymaterial::PKeyPtr other_key = testca::NewRSAKey(2048);
  std::string second = Submit("ven2", "shop.example.com", other_key.get(), "assignment-2");
  Issue();
  // The shared path is the premise of the next check. If the paths differed, the 404 would not
  // come from the key comparison.
  ASSERT_EQ(Request(second).certificate_path, Request(id).certificate_path);
  auto stale = Call("ven", "GET", "/api/vendor/requests/" + id + "/certificate");
  EXPECT_EQ(stale.status, 404);
  EXPECT_EQ(Member(stale, "message"), "certificate not available");
  EXPECT_EQ(Call("ven2", "GET", "/api/vendor/requests/" + second + "/certificate").status, 200);
}

// Nothing is issued here. The rows edit the stored record instead, which puts paths into it that
// the worker would not write.
TEST_F(VendorRequestsTest, DownloadRefusals) {
  std::string id = Submit("ven", "shop.example.com");
  struct {
    const char* name;
    std::string target;
    // Applied to a fresh copy of the original record; null leaves it queued.
    std::function<void(identity::RequestRecord&)> change;
    int status;
    std::string code;
  } rows[] = {
      {"queued", "/api/vendor/requests/" + id + "/certificate", nullptr, 404, "not_found"},
      {"failed", "/api/vendor/requests/" + id + "/certificate",
       [](identity::RequestRecord& r) { r.status = "failed"; }, 404, "not_found"},
      {"outside the artifact root", "/api/vendor/requests/" + id + "/certificate",
       [&](identity::RequestRecord& r) {
         r.status = "succeeded";
         // The file name is the permitted one, so only the location can cause the refusal.
         r.certificate_path = dir_ / "certificate.pem";
       },
       403, "artifact_denied"},
      {"climbing out", "/api/vendor/requests/" + id + "/certificate",
       [&](identity::RequestRecord& r) {
         r.status = "succeeded";
         // The path begins with the root as text, but once normalised it is "../certificate.pem"
         // relative to the root, and that prefix is refused.
         r.certificate_path = srv_.ArtifactRoot + "/../certificate.pem";
       },
       403, "artifact_denied"},
      {"another file of the root", "/api/vendor/requests/" + id + "/certificate",
       [&](identity::RequestRecord& r) {
         r.status = "succeeded";
         // Inside the root, so this one is stopped by the file name. The decision is made on the
         // path alone, before anything is read.
         r.certificate_path = srv_.ArtifactRoot + "/shop.example.com/private-key.pem";
       },
       403, "artifact_denied"},
      {"only the id", "/api/vendor/requests/" + id, nullptr, 404, "not_found"},
      {"another word", "/api/vendor/requests/" + id + "/key", nullptr, 404, "not_found"},
      {"a third part", "/api/vendor/requests/" + id + "/certificate/x", nullptr, 404, "not_found"},
  };
  const identity::RequestRecord original = Request(id);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Change([&](identity::State& s) {
      // Restores the record first, so that no row inherits the status or path of an earlier one.
      s.requests[0] = original;
      if (row.change) row.change(s.requests[0]);
    });
    auto r = Call("ven", "GET", row.target);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(Code(r), row.code);
  }
}

// Both tables are sequences, not independent cases: each success moves the request on, and the
// refusals around it depend on the stage reached. Reordering the rows changes the results.
TEST_F(VendorRequestsTest, HandoffActionsAndDecisions) {
  Change([](identity::State& s) { s.policies[0].approval_mode = "required"; });
  std::string id = Submit("ven", "shop.example.com");
  const std::string admin = "/api/admin/vendor-requests/" + id + "/";
  // A failed decision answers 409 whatever its cause, so the administrator of another organisation
  // gets decision_failed and not not_found.
  struct {
    const char* name;
    std::string as, method, target;
    int status;
    std::string code;
    std::string status_after = "", handoff_after = "";
  } steps[] = {
      {"read-only staff", "ro", "POST", admin + "approve", 403, "operator_required"},
      {"vendor on a staff route", "ven", "POST", admin + "approve", 403, "operator_required"},
      {"other organisation", "admin2", "POST", admin + "approve", 409, "decision_failed"},
      {"only the id", "op", "POST", "/api/admin/vendor-requests/" + id, 404, "not_found"},
      {"unknown word", "op", "POST", admin + "issue", 404, "not_found"},
      {"installed before issuance", "ven", "POST", "/api/vendor/requests/" + id + "/installed", 409,
       "handoff_failed"},
      {"approve", "op", "POST", admin + "approve/", 200, "", "queued"},
      {"approve again", "admin", "POST", admin + "approve", 409, "decision_failed"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = Call(s.as, s.method, s.target);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.status == 200) {
      EXPECT_EQ(Member(r, "status"), s.status_after);
    } else {
      EXPECT_EQ(Code(r), s.code);
    }
  }
  EXPECT_EQ(Member(Call("op", "POST", admin + "approve"), "message"),
            "request is not pending approval");
  // Possible only now, since the approval is what moved the request from pending to queued.
  Issue();

  // Walks from issued through vendor_notified, installed and verified to complete. The vendor may
  // confirm installation without having downloaded first, as no row here retrieves the
  // certificate.
  struct {
    const char* name;
    std::string as, target;
    int status;
    std::string handoff;  // after a success; the message after a refusal
  } handoff[] = {
      {"verify before installed", "op", admin + "verify", 409, "invalid handoff transition"},
      {"notify", "op", admin + "notify", 200, "vendor_notified"},
      {"notify again", "op", admin + "notify", 409, "invalid handoff transition"},
      {"another vendor confirms", "ven2", "/api/vendor/requests/" + id + "/installed", 409,
       "invalid handoff transition"},
      {"staff on the vendor route", "op", "/api/vendor/requests/" + id + "/installed", 403,
       "vendor identity required"},
      {"installed", "ven", "/api/vendor/requests/" + id + "/installed", 200, "installed"},
      {"installed twice", "ven", "/api/vendor/requests/" + id + "/installed", 409,
       "invalid handoff transition"},
      {"complete before verified", "admin", admin + "complete", 409, "invalid handoff transition"},
      {"verify", "admin", admin + "verify", 200, "verified"},
      {"complete", "op", admin + "complete", 200, "complete"},
  };
  for (const auto& s : handoff) {
    SCOPED_TRACE(s.name);
    auto r = Call(s.as, "POST", s.target);
    EXPECT_EQ(r.status, s.status) << r.body;
    EXPECT_EQ(Member(r, s.status == 200 ? "handoff_status" : "message"), s.handoff);
  }
  // A download after installation changes nothing.
  EXPECT_EQ(Call("ven", "GET", "/api/vendor/requests/" + id + "/certificate").status, 200);
  // The handler ignores the result of marking the request retrieved, so the file is still served
  // and the finished hand-off does not fall back.
  EXPECT_EQ(Request(id).handoff_status, "complete");
}

TEST_F(VendorRequestsTest, Reminders) {
  // Makes the policy refuse the name, leaving a denied request without a hand-off stage. Reminders
  // work for it all the same, and the mail's "Current stage" stays empty.
  Change([](identity::State& s) { s.policies[0].allowed_domains = {"example.org"}; });
  auto denied = Call("ven", "POST", "/api/vendor/requests",
                     Submission(CSR("shop.example.com", {"shop.example.com"})));
  ASSERT_EQ(denied.status, 403);
  const std::string id(Body(denied).at("request").at("id").as_string());
  const std::string remind = "/api/admin/vendor-requests/" + id + "/remind";

  auto r = Call("op", "POST", remind);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Code(r), "notifications_unavailable");

  auto sender = std::make_shared<RecordingSender>();
  srv_.Notifier = sender;
  handler_ = nullptr;
  sender->fail = true;
  r = Call("op", "POST", remind);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Code(r), "reminder_failed");
  // The reminder is counted only after the mail went out, so a failed delivery must leave the
  // count at zero.
  EXPECT_EQ(Request(id).reminder_count, 0);

  sender->fail = false;
  r = Call("op", "POST", remind);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r, "reminder_count"), "1");
  ASSERT_EQ(sender->mails.size(), 1u);
  EXPECT_EQ(sender->mails[0].to, std::vector<std::string>{"vendor@acme.test"});
  EXPECT_EQ(sender->mails[0].subject, "Tarnwick: certificate handoff reminder - shop.example.com");
  EXPECT_EQ(sender->mails[0].body,
            "Tarnwick certificate handoff requires your attention.\n\nCertificate: "
            "shop.example.com\nRequest: " +
                id + "\nCurrent stage: \n\nSign in to the Tarnwick Vendor Portal to continue.");

  // The reminder looks the request up for the caller first, so another organisation gets not_found
  // here, where approving answers decision_failed.
  EXPECT_EQ(Code(Call("admin2", "POST", remind)), "not_found");
  const size_t ven = IdentityIndex("ven");
  // The address is read from the identity at the time of each reminder, so clearing it affects a
  // request that was already submitted.
  Change([&](identity::State& s) { s.identities[ven].email = ""; });
  EXPECT_EQ(Code(Call("op", "POST", remind)), "vendor_email_missing");
}

}  // namespace
}  // namespace tarnwick::httpapi
