// The vendor request policy: the order of its checks, the name and address rules, and the check
// that a CSR names nothing the policy cannot see.
#include "src/handoff/policy.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <functional>

#include "tests/testca/testca.h"

namespace tarnwick::handoff {
namespace {

using base::Time;
using identity::Assignment;
using identity::Policy;
using namespace std::chrono_literals;

// A fixed clock makes the time limits exact: rows and tests place expiries a nanosecond, an hour
// or whole days from it, and a run gives the same result whenever it happens.
const Time kNow = Time::FromCivil(2026, 6, 1, 12, 0, 0);

// An enabled assignment whose IDs match BaseRequest and BasePolicy. expires_at stays zero, which
// Evaluate takes as no expiry, since the unchanged row is allowed. The second network keeps its
// outer blanks on purpose, so the IPv6 row passes only if entries are trimmed before parsing.
Assignment BaseAssignment() {
  return Assignment{.id = "asg-1",
                    .organisation_id = "org-1",
                    .vendor_id = "ven-1",
                    .allowed_cidrs = {"192.0.2.0/24", " 2001:db8::/32 "},
                    .enabled = true};
}

// renewal_before_days is left out, so the decisions report the default of 30. With no listed names
// the domain decides, and with no listed certificate IDs both new and replacement requests can
// pass. A row that needs a listing adds it itself.
Policy BasePolicy() {
  return Policy{.id = "pol-1",
                .assignment_id = "asg-1",
                .allowed_domains = {"example.com"},
                .approval_mode = "automatic",
                .allow_generated_private_key = true,
                .provider = "test"};
}

// A request for a new certificate: CertificateID and the Existing fields stay empty, so preserved
// names and renewal timing refuse nothing until a row sets them. It must pass every check as it
// stands, because each row relies on its own change being the only cause of a refusal.
EvaluationRequest BaseRequest() {
  return EvaluationRequest{.OrganisationID = "org-1",
                           .VendorID = "ven-1",
                           .AssignmentID = "asg-1",
                           .SourceIP = "192.0.2.10",
                           .CommonName = "www.example.com",
                           .SANs = {"www.example.com", "api.example.com"}};
}

// One row of the table: an edit to the three passing base values and the decision expected
// afterwards. The two trailing defaults let a row leave out the approval flag and the window
// unless it tests them.
struct Case {
  const char* name;
  std::function<void(Assignment&, Policy&, EvaluationRequest&)> change;
  // Also settles the expected allowed flag, which the loop derives by comparing this code with
  // "allowed".
  const char* code;
  bool requires_approval = false;
  int64_t renewal_before_days = 30;  // the window the decision carries
};

// Rows with two faults pin the order of the checks: the code must belong to the earlier one. Early
// replacement has its own test below, because the loop expects next_allowed_at to be zero for
// every row.
TEST(EvaluateTest, ChecksInOrder) {
  const Case cases[] = {
      {"all pass", [](auto&, auto&, auto&) {}, "allowed"},
      {"approval required", [](auto&, Policy& p, auto&) { p.approval_mode = "required"; },
       "allowed", true},
      {"approval mode in another case means none",
       [](auto&, Policy& p, auto&) { p.approval_mode = "Required"; }, "allowed"},
      {"disabled assignment", [](Assignment& a, auto&, auto&) { a.enabled = false; },
       "assignment_denied"},
      {"disabled beats expired",
       [](Assignment& a, auto&, auto&) {
         // Both faults are present, so a result of "assignment_expired" would mean the expiry
         // check had moved ahead of the assignment check.
         a.enabled = false;
         a.expires_at = kNow.Add(-1h);
       },
       "assignment_denied"},
      {"other assignment id", [](auto&, auto&, EvaluationRequest& r) { r.AssignmentID = "x"; },
       "assignment_denied"},
      {"other vendor", [](auto&, auto&, EvaluationRequest& r) { r.VendorID = "ven-2"; },
       "assignment_denied"},
      {"other organisation", [](auto&, auto&, EvaluationRequest& r) { r.OrganisationID = "org-2"; },
       "assignment_denied"},
      {"expiry equal to now", [](Assignment& a, auto&, auto&) { a.expires_at = kNow; },
       "assignment_expired"},
      {"expiry one nanosecond ahead",
       [](Assignment& a, auto&, auto&) { a.expires_at = kNow.Add(1ns); }, "allowed"},
      {"expired beats a bad source",
       [](Assignment& a, auto&, EvaluationRequest& r) {
         // The expiry is one second past and the address is outside both networks; the expiry must
         // be the one reported.
         a.expires_at = kNow.Add(-1s);
         r.SourceIP = "198.51.100.1";
       },
       "assignment_expired"},
      {"source outside the networks",
       [](auto&, auto&, EvaluationRequest& r) { r.SourceIP = "198.51.100.1"; }, "source_ip_denied"},
      {"bad source beats a bad name",
       [](auto&, auto&, EvaluationRequest& r) {
         // The address and the common name are both unacceptable, and the address check comes
         // first.
         r.SourceIP = "198.51.100.1";
         r.CommonName = "www.evil.test";
       },
       "source_ip_denied"},
      {"source that is no address",
       [](auto&, auto&, EvaluationRequest& r) { r.SourceIP = "not-an-ip"; }, "source_ip_denied"},
      {"no networks at all", [](Assignment& a, auto&, auto&) { a.allowed_cidrs.clear(); },
       "source_ip_denied"},
      {"IPv4-mapped IPv6 source",
       [](auto&, auto&, EvaluationRequest& r) { r.SourceIP = "::ffff:192.0.2.10"; }, "allowed"},
      {"IPv6 source in a trimmed network",
       [](auto&, auto&, EvaluationRequest& r) { r.SourceIP = "2001:db8::7"; }, "allowed"},
      {"policy of another assignment", [](auto&, Policy& p, auto&) { p.assignment_id = "asg-2"; },
       "policy_mismatch"},
      {"window 0 means 30", [](auto&, Policy& p, auto&) { p.renewal_before_days = 0; }, "allowed",
       false, 30},
      {"window 1", [](auto&, Policy& p, auto&) { p.renewal_before_days = 1; }, "allowed", false, 1},
      {"window 3650", [](auto&, Policy& p, auto&) { p.renewal_before_days = 3650; }, "allowed",
       false, 3650},
      {"window 3651", [](auto&, Policy& p, auto&) { p.renewal_before_days = 3651; },
       "invalid_policy", false, 3651},
      {"negative window", [](auto&, Policy& p, auto&) { p.renewal_before_days = -1; },
       "invalid_policy", false, -1},
      {"common name outside the domains",
       [](auto&, auto&, EvaluationRequest& r) { r.CommonName = "www.example.org"; },
       "common_name_denied"},
      {"suffix without a dot boundary",
       [](auto&, auto&, EvaluationRequest& r) { r.CommonName = "badexample.com"; },
       "common_name_denied"},
      {"domain in another case, blanks and a trailing dot",
       [](auto&, auto&, EvaluationRequest& r) {
         r.CommonName = " WWW.Example.COM. ";
         r.SANs = {"Example.com."};
       },
       "allowed"},
      {"two trailing dots",
       [](auto&, auto&, EvaluationRequest& r) { r.CommonName = "example.com.."; },
       "common_name_denied"},
      {"deep name below a domain",
       [](auto&, auto&, EvaluationRequest& r) { r.CommonName = "a.b.c.example.com"; }, "allowed"},
      {"wildcard through a domain",
       [](auto&, auto&, EvaluationRequest& r) { r.CommonName = "*.example.com"; },
       "common_name_denied"},
      {"inner space", [](auto&, auto&, EvaluationRequest& r) { r.CommonName = "a b.example.com"; },
       "common_name_denied"},
      {"slash", [](auto&, auto&, EvaluationRequest& r) { r.CommonName = "a/b.example.com"; },
       "common_name_denied"},
      {"empty common name", [](auto&, auto&, EvaluationRequest& r) { r.CommonName = " "; },
       "common_name_denied"},
      {"listed names: a listed wildcard passes",
       [](auto&, Policy& p, EvaluationRequest& r) {
         // The wildcard passes by exact listing only: the entry normalises to "*.example.com" and
         // equals the requested name. The SANs are emptied because the base ones are not listed
         // and would turn the result into "san_denied".
         p.allowed_names = {"*.Example.com"};
         r.CommonName = "*.example.com";
         r.SANs = {};
       },
       "allowed"},
      {"listed names: an unlisted name below a domain",
       [](auto&, Policy& p, EvaluationRequest& r) {
         // "api.example.com" lies below the allowed domain, yet it is refused: once a policy lists
         // names, its domains no longer grant any.
         p.allowed_names = {"www.example.com"};
         r.CommonName = "api.example.com";
         r.SANs = {};
       },
       "common_name_denied"},
      {"listed names: an unlisted SAN",
       [](auto&, Policy& p, auto&) { p.allowed_names = {"www.example.com"}; }, "san_denied"},
      {"SAN outside the domains",
       [](auto&, auto&, EvaluationRequest& r) { r.SANs.push_back("www.example.net"); },
       "san_denied"},
      {"no SANs", [](auto&, auto&, EvaluationRequest& r) { r.SANs.clear(); }, "allowed"},
      {"listed certificates: a new certificate",
       [](auto&, Policy& p, auto&) { p.allowed_certificate_ids = {"cert-1"}; },
       "certificate_denied"},
      {"listed certificates: another certificate",
       [](auto&, Policy& p, EvaluationRequest& r) {
         // Naming a certificate is not enough; its ID must be among the listed ones.
         p.allowed_certificate_ids = {"cert-1"};
         r.CertificateID = "cert-2";
       },
       "certificate_denied"},
      {"listed certificates: the listed one",
       [](auto&, Policy& p, EvaluationRequest& r) {
         p.allowed_certificate_ids = {"cert-1"};
         r.CertificateID = "cert-1";
       },
       "allowed"},
      {"no listed certificates: any certificate",
       [](auto&, auto&, EvaluationRequest& r) { r.CertificateID = "cert-9"; }, "allowed"},
      {"preserved names in another order and case",
       [](auto&, Policy& p, EvaluationRequest& r) {
         // Both sides reduce to the same common name and the same two SANs, so the different
         // order, the capitals and the trailing dot do not count as a change.
         p.preserve_names_on_replace = true;
         r.CertificateID = "cert-1";
         r.ExistingCommonName = "WWW.example.com";
         r.ExistingSANs = {"API.example.com", "www.example.com."};
       },
       "allowed"},
      {"preserved names with a duplicate SAN",
       [](auto&, Policy& p, EvaluationRequest& r) {
         p.preserve_names_on_replace = true;
         r.CertificateID = "cert-1";
         r.ExistingCommonName = "www.example.com";
         // The copy must be taken before the push below. The existing list then holds two names
         // and the requested one three, with "api.example.com" twice; pushing first would make the
         // lists equal and the row would be allowed.
         r.ExistingSANs = r.SANs;
         r.SANs.push_back("api.example.com");
       },
       "names_changed"},
      {"preserved names with another common name",
       [](auto&, Policy& p, EvaluationRequest& r) {
         p.preserve_names_on_replace = true;
         r.CertificateID = "cert-1";
         // The SANs are identical, so the common name alone causes the refusal.
         r.ExistingCommonName = "old.example.com";
         r.ExistingSANs = r.SANs;
       },
       "names_changed"},
      {"preserved names do not apply to a new certificate",
       [](auto&, Policy& p, auto&) { p.preserve_names_on_replace = true; }, "allowed"},
      {"generated key refused",
       [](auto&, Policy& p, EvaluationRequest& r) {
         // The refusal needs both settings. The next row keeps the policy but leaves
         // GeneratePrivateKey false, and passes.
         p.allow_generated_private_key = false;
         r.GeneratePrivateKey = true;
       },
       "private_key_generation_denied"},
      {"own key under a policy refusing generated keys",
       [](auto&, Policy& p, auto&) { p.allow_generated_private_key = false; }, "allowed"},
      {"replaced certificate without expiry",
       [](auto&, auto&, EvaluationRequest& r) { r.CertificateID = "cert-1"; }, "allowed"},
      {"replaced certificate at the threshold",
       [](auto&, auto&, EvaluationRequest& r) {
         r.CertificateID = "cert-1";
         // Expiry in 30 days with the default window of 30 puts the first allowed instant exactly
         // at kNow, and that instant counts as inside the window.
         r.ExistingExpiresAt = kNow.AddDays(30);
       },
       "allowed"},
  };
  for (const Case& c : cases) {
    // All rows share the same assertions, so the row's name in the failure output is what tells
    // them apart.
    SCOPED_TRACE(c.name);
    // Fresh values for each row keep one row's edits from reaching the next.
    Assignment a = BaseAssignment();
    Policy p = BasePolicy();
    EvaluationRequest r = BaseRequest();
    c.change(a, p, r);
    Decision d = Evaluate(kNow, a, p, r);
    EXPECT_EQ(d.code, c.code);
    // The string_view makes this a comparison of text; two plain C strings would be compared by
    // address.
    EXPECT_EQ(d.allowed, std::string_view(c.code) == "allowed");
    EXPECT_EQ(d.requires_approval, c.requires_approval);
    EXPECT_EQ(d.renewal_before_days, c.renewal_before_days);
    EXPECT_TRUE(d.next_allowed_at.IsZero());
  }
}

// Compares a whole Decision, so the members left out of the expected value are checked as well:
// not allowed, no approval and a zero next_allowed_at. The refused window comes back as given,
// 3651, not clamped to the limit.
TEST(EvaluateTest, RefusalsCarryTheirReasonAndRawWindow) {
  Policy p = BasePolicy();
  p.renewal_before_days = 3651;
  Decision d = Evaluate(kNow, BaseAssignment(), p, BaseRequest());
  EXPECT_EQ(d, (Decision{.renewal_before_days = 3651,
                         .code = "invalid_policy",
                         .reason = "renewal window must be between 1 and 3650 days"}));

  Assignment a = BaseAssignment();
  a.enabled = false;
  d = Evaluate(kNow, a, BasePolicy(), BaseRequest());
  EXPECT_EQ(d.reason, "vendor assignment is not active or does not match the request");
  // The assignment check is the first to fail, yet the unset window already reads 30, so the
  // default has to be filled in before any check can return.
  EXPECT_EQ(d.renewal_before_days, 30);
}

// The expiry lies 40 days and 3 hours after kNow; taking off the 30-day window leaves 10 days and
// 3 hours. From 1 June 12:00 that is 11 June 15:00, for a certificate that expires on 11 July
// 15:00.
TEST(EvaluateTest, EarlyReplacementNamesTheFirstAllowedInstant) {
  EvaluationRequest r = BaseRequest();
  r.CertificateID = "cert-1";
  r.ExistingExpiresAt = kNow.AddDays(40).Add(3h);
  Decision d = Evaluate(kNow, BaseAssignment(), BasePolicy(), r);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.code, "outside_renewal_window");
  EXPECT_EQ(d.reason, "certificate is not yet eligible for replacement");
  EXPECT_EQ(d.next_allowed_at, kNow.AddDays(10).Add(3h));  // same time of day, ten days on
  // One nanosecond before the threshold is still too early; the threshold itself is allowed.
  EXPECT_FALSE(Evaluate(d.next_allowed_at.Add(-1ns), BaseAssignment(), BasePolicy(), r).allowed);
  // Feeding the reported instant back in as the clock shows that a vendor who waits until exactly
  // then is accepted.
  EXPECT_TRUE(Evaluate(d.next_allowed_at, BaseAssignment(), BasePolicy(), r).allowed);
}

// Pins the text that vendors receive, member order included. An unset next_allowed_at is written
// as the zero time in year 1 and is not left out.
TEST(EvaluateTest, AllowedDecisionAsJSON) {
  Decision d = Evaluate(kNow, BaseAssignment(), BasePolicy(), BaseRequest());
  EXPECT_EQ(base::json::Encode(d),
            R"({"allowed":true,"requires_approval":false,"renewal_before_days":30,)"
            R"("next_allowed_at":"0001-01-01T00:00:00Z","code":"allowed",)"
            R"("reason":"request satisfies vendor policy"})");
}

TEST(NameRulesTest, Helpers) {
  // The blanks go first and then a single dot, so one of the two dots survives. That is why a
  // common name with two trailing dots matches no domain.
  EXPECT_EQ(normalise("  WWW.Example.COM.. "), "www.example.com.");
  EXPECT_EQ(normalise("a."), "a");
  // Blank entries must match nothing; taken as an empty suffix, they could let every name through.
  EXPECT_FALSE(allowedName("x.example.com", {" ", ""}));
  EXPECT_TRUE(allowedName("x.example.com", {"", "EXAMPLE.com."}));
  // A domain covers itself and the names below it, not its parent.
  EXPECT_FALSE(allowedName("example.com", {"www.example.com"}));
  EXPECT_TRUE(allowedIP(" 192.0.2.1 ", {"bogus", "192.0.2.0/30"}));
  EXPECT_FALSE(allowedIP("192.0.2.1", {}));
  // The network covers every IPv4 address, so the refusal comes from the port: the text is not a
  // plain address.
  EXPECT_FALSE(allowedIP("192.0.2.1:80", {"0.0.0.0/0"}));
  EXPECT_TRUE(sameNames({"b.example", "A.example"}, {"a.example.", "b.example"}));
  EXPECT_FALSE(sameNames({"a.example", "a.example"}, {"a.example"}));
  // The lengths are equal and every name of the first list occurs in the second, so only counting
  // the repeats tells them apart.
  EXPECT_FALSE(sameNames({"a.example", "a.example"}, {"a.example", "b.example"}));
  EXPECT_TRUE(contains({"a", "B"}, "B"));
  // Unlike the name helpers, this one does not normalise: a different letter case is a different
  // value.
  EXPECT_FALSE(contains({"a", "B"}, "b"));
}

// A CSR with whatever subject alternative names the OpenSSL configuration text gives
// ("DNS:a.example,IP:10.0.0.1"), or none when it is empty; `twice` adds the extension twice.
std::string CSRWithNames(const std::string& names, bool twice = false) {
  auto key = testca::NewECKey();
  X509_REQ* req = X509_REQ_new();
  // Zero is the encoded value of PKCS#10 version 1.
  X509_REQ_set_version(req, 0);
  // The name belongs to the request, so it is filled in place and not freed separately.
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("www.example.com"), -1, -1, 0);
  X509_REQ_set_pubkey(req, key.get());
  if (!names.empty()) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    for (int i = 0; i < (twice ? 2 : 1); ++i) {
      X509_EXTENSION* ext =
          X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str());
      EXPECT_NE(ext, nullptr) << names;
      sk_X509_EXTENSION_push(exts, ext);
    }
    // The request stores its own encoding of the extensions, so the stack and its elements still
    // belong to this function and are freed next.
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  // The signature covers the subject, the key and the extensions, so signing comes after all of
  // them are set.
  X509_REQ_sign(req, key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(bio, req);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_REQ_free(req);
  return pem;
}

TEST(CSRNameProblemTest, OnlyDNSNamesAndTheVendorsOwnAddress) {
  struct {
    std::string names;
    bool twice;
    bool accepted;
  } cases[] = {
      {"", false, true},
      {"DNS:www.example.com,DNS:api.example.com", false, true},
      {"DNS:www.example.com,email:Vendor@Example.com", false, true},  // the own address
      {"DNS:www.example.com,IP:10.0.0.1", false, false},
      {"DNS:www.example.com,IP:2001:db8::1", false, false},
      {"DNS:www.example.com,URI:https://evil.test/", false, false},
      {"DNS:www.example.com,email:someone@evil.test", false, false},
      {"DNS:www.example.com,RID:1.2.3.4", false, false},
      {"DNS:www.example.com,otherName:1.2.3.4;UTF8:x", false, false},
      // Two extensions: the parser sees no names at all, a CA might read either.
      {"DNS:www.example.com", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names + (c.twice ? " (twice)" : ""));
    auto csr = keymaterial::ParseCSR(CSRWithNames(c.names, c.twice));
    // Even the CSRs to be refused must parse, which shows that the refusal comes from
    // CSRNameProblem and not from the parser.
    ASSERT_TRUE(csr.ok()) << csr.error().text();
    auto problem = CSRNameProblem(*csr, "vendor@example.com");
    EXPECT_EQ(!problem.has_value(), c.accepted) << problem.value_or("");
    // The wording is pinned only for a foreign kind of name; for the doubled extension a refusal
    // with any text will do.
    if (problem && !c.twice) {
      EXPECT_EQ(*problem, "CSR may name only DNS names as subject alternative names");
    }
  }
  // Without an own address, no e-mail name passes.
  auto csr = keymaterial::ParseCSR(CSRWithNames("email:vendor@example.com"));
  ASSERT_TRUE(csr.ok());
  // An empty own address means there is no exception, and it must not match the e-mail name in the
  // CSR.
  EXPECT_TRUE(CSRNameProblem(*csr, "").has_value());
}

// Follows the path of a vendor who lets the server make the CSR: GenerateCSR puts the identity's
// e-mail into the subject input, and SubmitRequest later passes the same address as own_email. If
// the two disagreed, the server's own CSRs would be refused at submission.
TEST(CSRNameProblemTest, ServerGeneratedCSRPasses) {
  keymaterial::SubjectInput in;
  in.CommonName = "www.example.com";
  in.Email = "vendor@example.com";
  in.SANs = {"www.example.com"};
  auto gen = keymaterial::GenerateSubject(in);
  ASSERT_TRUE(gen.ok()) << gen.error().text();
  auto csr = keymaterial::ParseCSR(gen->CSRPEM);
  ASSERT_TRUE(csr.ok());
  EXPECT_FALSE(CSRNameProblem(*csr, "vendor@example.com").has_value());
}

}  // namespace
}  // namespace tarnwick::handoff
