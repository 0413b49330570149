/*
 * Exercises report generation from stored records to finished files. Each test fills the fixture's
 * repository or identity store, then checks either the table that reportRows builds or the files,
 * history entry and mail that generateReport produces from the same sources. Other tests cover
 * certificate filtering, mail bodies, and the reading back of outputs through readReportOutput.
 * The fake clock fixes dates, summaries and id stamps, so exact text can be compared. External
 * tools parse the CSV and PDF, which keeps the checks independent of the code that wrote them.
 */
#include "src/reports/generate.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "src/base/files.h"
#include "src/base/strings.h"
#include "src/reports/reports_test_support.h"

namespace tarnwick::reports {
namespace {

using testing::PythonCSV;
using testing::RunTool;

class GenerateTest : public testing::ReportFixture {
 protected:
  base::Time now() { return clock->Now(); }
  // Takes the first cell of each row, which holds the common name in certificate reports; a row
  // without cells would be read out of bounds.
  std::vector<std::string> Names(const ReportTable& t) {
    std::vector<std::string> n;
    for (const auto& r : t.rows) n.push_back(r[0]);
    return n;
  }
  // Runs the report for org-a, the owner AddCertificate assigns by default. An error is recorded
  // as a test failure and becomes an empty table, so callers must check the row count before they
  // index.
  ReportTable Rows(const ReportDefinition& d) {
    auto t = reportRows(src, base::Context::Background(), "org-a", d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : ReportTable{};
  }
};

// Group and tag filters compare case-sensitively, while provider and status ignore case. A
// metadata key the certificate lacks behaves like an empty value: "meta:team" with "" matches, but
// "meta:env" with "" does not, because env holds "prod".
TEST_F(GenerateTest, CertificateFilters) {
  model::Certificate c;
  c.common_name = "a.example.com";
  c.provider = "sectigo";
  c.status = "active";
  c.groups = {"Web"};
  c.tags = {"pci"};
  c.metadata = {{"env", "prod"}};
  struct Case {
    std::string field, value;
    bool match;
  };
  const Case cases[] = {
      {"group", "Web", true},     {"group", "web", false},       {"tag", "pci", true},
      {"tag", "PCI", false},      {"provider", "SECTIGO", true}, {"provider", "digicert", false},
      {"status", "Active", true}, {"status", "revoked", false},  {"meta:env", "prod", true},
      {"meta:env", "", false},    {"meta:team", "", true},       {"meta:team", "x", false},
  };
  // Each case sets one filter on an otherwise unfiltered definition, so the outcome depends on
  // that filter alone.
  for (const auto& k : cases) {
    ReportDefinition d = Definition("inventory");
    if (k.field == "group") d.group = k.value;
    if (k.field == "tag") d.tag = k.value;
    if (k.field == "provider") d.provider = k.value;
    if (k.field == "status") d.status = k.value;
    if (base::HasPrefix(k.field, "meta:")) {
      // Drops the five characters of "meta:", so "meta:env" filters on the key "env".
      d.metadata_key = k.field.substr(5);
      d.metadata_value = k.value;
    }
    EXPECT_EQ(certMatchesReport(c, d), k.match) << k.field << "=" << k.value;
  }
}

// The expiry report reaches 90 days ahead, with the boundary included, and has no lower limit: a
// certificate that expired a week ago stays in. Day 91 and certificates without an expiry are left
// out.
TEST_F(GenerateTest, ExpiryWindow) {
  const std::pair<std::string, base::Time> certs[] = {
      {"expired", now().AddDays(-7)},
      {"exactly-90", now().AddDays(90)},
      {"in-91", now().AddDays(91)},
      {"no-expiry", base::Time()},
  };
  for (const auto& [name, at] : certs) {
    model::Certificate c;
    c.common_name = name;
    c.expires_at = at;
    AddCertificate(c);
  }
  auto t = Rows(Definition("expiry"));
  // The certificates were added in another order; the expected rows follow the common names.
  EXPECT_EQ(Names(t), (std::vector<std::string>{"exactly-90", "expired"}));
  // Row 1 is "expired", and seven days before 2025-03-01 gives 2025-02-22, shown as a date without
  // a time.
  EXPECT_EQ(t.rows[1][3], now().AddDays(-7).Date());
  auto inv = Rows(Definition("inventory"));
  EXPECT_EQ(inv.rows.size(), 4u);
  // By name the four rows run exactly-90, expired, in-91, no-expiry, so index 3 is the certificate
  // with the zero time, shown as an em dash.
  EXPECT_EQ(inv.rows[3][3], "\xE2\x80\x94");  // no-expiry
  EXPECT_EQ(inv.summary, "Estate: 4 certificate records generated at 2025-03-01T08:00:00Z UTC.");
}

// Two policies apply to different certificates. The first names no groups and covers both,
// demanding the provider sectigo; the second covers group "auto" and demands automatic renewal.
// The compliance report lists just the violators, while the inventory shows a count for compliant
// certificates too.
TEST_F(GenerateTest, ComplianceCountsViolations) {
  model::EstatePolicy approved;
  approved.id = "policy-1";
  approved.owner_id = "org-a";
  approved.name = "Approved CAs";
  approved.enabled = true;
  approved.allowed_providers = {"sectigo"};
  model::EstatePolicy automatic = approved;
  automatic.id = "policy-2";
  automatic.name = "Automatic";
  // The copy inherits the provider list from the first policy. If it stayed, "bad" would break
  // both policies and the expected count of 1 would no longer hold.
  automatic.allowed_providers.clear();
  automatic.match_groups = {"auto"};
  automatic.require_automatic_renewal = true;
  ASSERT_TRUE(repository->CreatePolicy(base::Context::Background(), approved));
  ASSERT_TRUE(repository->CreatePolicy(base::Context::Background(), automatic));

  model::Certificate bad;
  bad.common_name = "bad";
  bad.provider = "digicert";
  bad.groups = {"auto"};
  // Satisfies the second policy, so the single violation comes from the provider digicert.
  bad.renewal_mode = "automatic";
  AddCertificate(bad);
  model::Certificate good;
  good.common_name = "good";
  good.provider = "sectigo";
  AddCertificate(good);

  auto t = Rows(Definition("compliance"));
  ASSERT_EQ(Names(t), (std::vector<std::string>{"bad"}));
  EXPECT_EQ(t.rows[0][6], "1 violations");
  auto inv = Rows(Definition("inventory"));
  // Row 1 is "good". It has no renewal mode, so its zero depends on the second policy staying
  // limited to group "auto".
  EXPECT_EQ(inv.rows[1][6], "0 violations");
}

// Unlike the status and provider filters, these report types select by exact spelling: "Revoked"
// and "Imported" are left out.
TEST_F(GenerateTest, StatusProviderAndJobKinds) {
  // Only the first element spells out std::tuple; the type of the list is deduced from it, and the
  // braced elements after it convert to that type.
  for (auto [name, provider, status] : {std::tuple{"r", "sectigo", "revoked"},
                                        {"R", "sectigo", "Revoked"},
                                        {"d", "discovered", "active"},
                                        {"i", "imported", "active"},
                                        {"x", "Imported", "active"}}) {
    model::Certificate c;
    c.common_name = name;
    c.provider = provider;
    c.status = status;
    AddCertificate(c);
  }
  EXPECT_EQ(Names(Rows(Definition("revocations"))), (std::vector<std::string>{"r"}));
  EXPECT_EQ(Names(Rows(Definition("discovery"))), (std::vector<std::string>{"d", "i"}));

  model::Job failed;
  failed.id = "job-1";
  failed.owner_id = "org-a";
  failed.certificate_id = "cert-1";
  failed.operation = "issue";
  failed.stage = "order";
  failed.status = "failed";
  failed.error = model::JobError{"ca_error", "order refused", false};
  // The last argument lies below the seconds. The row is expected to end in 09:30:15Z, so the
  // fraction is dropped.
  failed.updated_at = base::Time::FromCivil(2025, 2, 1, 9, 30, 15, 500);
  // The copy keeps the error as well, so the status alone must keep this job out of the failures
  // report.
  model::Job done = failed;
  done.id = "job-2";
  done.status = "succeeded";
  ASSERT_TRUE(repository->CreateJob(base::Context::Background(), failed));
  ASSERT_TRUE(repository->CreateJob(base::Context::Background(), done));
  auto jobs = Rows(Definition("failures"));
  ASSERT_EQ(jobs.rows.size(), 1u);
  EXPECT_EQ(jobs.rows[0], (std::vector<std::string>{"job-1", "cert-1", "issue", "order", "failed",
                                                    "order refused", "2025-02-01T09:30:15Z"}));
  EXPECT_EQ(jobs.summary, "Estate: 1 failed jobs.");

  ReportDefinition bogus = Definition("bogus");
  // Calls reportRows directly because the Rows helper would count the expected error as a test
  // failure. An unknown type is an error, not an empty report.
  auto r = reportRows(src, base::Context::Background(), "org-a", bogus);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported report type");
}

// Vendor requests are limited to the caller's organisation, whereas the audit report also includes
// events that belong to no organisation. Deployment targets come from a replaceable function in
// the sources instead of a store.
TEST_F(GenerateTest, IdentityKindsAndTargets) {
  ASSERT_TRUE(identity->Update([](identity::State& s) {
    identity::RequestRecord mine;
    mine.id = "vreq-1";
    mine.organisation_id = "org-a";
    mine.common_name = "v.example.com";
    mine.vendor_id = "vendor-1";
    mine.created_at = base::Time::FromCivil(2025, 1, 2, 3, 4, 5);
    mine.reminder_count = 2;
    // Differs from the first request in id and organisation only, so nothing but the organisation
    // can exclude it.
    identity::RequestRecord theirs = mine;
    theirs.id = "vreq-2";
    theirs.organisation_id = "org-b";
    s.requests = {mine, theirs};
    identity::AuditEvent own, none, other;
    own.id = "a1", own.organisation_id = "org-a", own.type = "report.created";
    none.id = "a2", none.type = "system.start";
    other.id = "a3", other.organisation_id = "org-b", other.type = "x";
    s.audit_events = {own, none, other};
    return base::Ok();
  }));
  auto vendors = Rows(Definition("vendors"));
  ASSERT_EQ(vendors.rows.size(), 1u);
  // Unset fields show in two ways here: the cell at index 3 is empty, while the one at index 5
  // holds an em dash.
  EXPECT_EQ(vendors.rows[0],
            (std::vector<std::string>{"vreq-1", "v.example.com", "vendor-1", "",
                                      "2025-01-02T03:04:05Z", "\xE2\x80\x94", "2"}));
  auto audit = Rows(Definition("audit"));
  // The org-a event and the one without an organisation remain; the org-b event is dropped.
  ASSERT_EQ(audit.rows.size(), 2u);
  EXPECT_EQ(audit.rows[0][2], "report.created");
  EXPECT_EQ(audit.rows[1][2], "system.start");
  EXPECT_EQ(audit.summary, "Estate: 2 audit events.");

  src.targets = [](const base::Context&,
                   std::string_view org) -> base::Result<std::vector<TargetRow>> {
    // Proves that the organisation is passed through. A wrong one would give an error, which ends
    // as zero rows and fails the size check below.
    if (org != "org-a") return base::Error("wrong organisation");
    return std::vector<TargetRow>{{"web1", "10.0.0.1", "linux", "nginx", "", base::Time(), ""}};
  };
  auto targets = Rows(Definition("targets"));
  ASSERT_EQ(targets.rows.size(), 1u);
  // A zero time is written out as a timestamp here, not as the em dash used for a certificate
  // without expiry.
  EXPECT_EQ(targets.rows[0][5], "0001-01-01T00:00:00Z");
  src.targets = [](const base::Context&, std::string_view) -> base::Result<std::vector<TargetRow>> {
    return base::Error("target store unreadable");
  };
  // A failing target source does not fail the report: Rows would record an error, so this expects
  // success with zero rows.
  EXPECT_EQ(Rows(Definition("targets")).summary, "Estate: 0 deployment targets.");
}

// Four runs share one clock reading: without recipients, with recipients but no notifier, with a
// working notifier, and with one that refuses. Delivery trouble is recorded in the entry while
// generateReport itself still succeeds.
TEST_F(GenerateTest, FilesAndDelivery) {
  model::Certificate c;
  // A spreadsheet would evaluate a cell that starts with "=", so the CSV is expected to put an
  // apostrophe in front. This name also sorts before "caf\xC3\xA9", which makes it record 1.
  c.common_name = "=HYPERLINK(\"http://evil\")";
  c.provider = "sectigo";
  c.deployment_owner = "";
  // The comma inside the second group forces CSV quoting, and groups are joined with "; " so that
  // the two remain distinguishable.
  c.groups = {"web", "edge, eu"};
  c.tags = {" spaced"};
  AddCertificate(c);
  model::Certificate d;
  d.common_name = "caf\xC3\xA9.example.com";
  d.provider = "sectigo";
  AddCertificate(d);

  ReportDefinition def = Definition("inventory");
  auto g = generateReport(src, base::Context::Background(), "org-a", def);
  ASSERT_TRUE(g) << g.error().text();
  const auto& e = g->entry;
  // The stamp is the fake clock's 2025-03-01 08:00:00; what follows the dot tells runs at the same
  // reading apart.
  EXPECT_TRUE(base::HasPrefix(e.id, "history-20250301T080000."));
  EXPECT_EQ(e.organisation_id, "org-a");
  EXPECT_EQ(e.report_id, "report-1");
  EXPECT_EQ(e.rows, 2);
  EXPECT_EQ(e.delivery_status, "not_requested");
  EXPECT_EQ(notifier->Count(), 0u);
  EXPECT_EQ(e.csv_path, dir / ("reports/org-a/" + e.id + ".csv"));
  EXPECT_EQ(e.pdf_path, dir / ("reports/org-a/" + e.id + ".pdf"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "reports/org-a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto csv = PythonCSV(e.csv_path);
  // One header record and two certificates.
  ASSERT_EQ(csv.size(), 3u);
  EXPECT_EQ(csv[0],
            (std::vector<std::string>{"Certificate", "CA", "Status", "Expiry", "Deployment owner",
                                      "Verification", "Compliance", "Groups", "Tags"}));
  EXPECT_EQ(csv[1][0], "'=HYPERLINK(\"http://evil\")");
  EXPECT_EQ(csv[1][7], "web; edge, eu");
  EXPECT_EQ(csv[1][8], " spaced");
  EXPECT_EQ(csv[2][0], "caf\xC3\xA9.example.com");
  EXPECT_EQ(csv[2][3], "\xE2\x80\x94");
  EXPECT_EQ(RunTool({"qpdf", "--check", e.pdf_path}).exit_code, 0);
  auto text = RunTool({"pdftotext", "-enc", "UTF-8", e.pdf_path, "-"});
  // Checks the accented name and the em dash on their whole way through the PDF's font encoding
  // and back to UTF-8.
  EXPECT_NE(text.out.find("caf\xC3\xA9.example.com | sectigo | active | \xE2\x80\x94"),
            std::string::npos)
      << text.out;

  // Recipients without a notification service: the run stands, the delivery failed.
  def.recipients = {"ops@example.com"};
  src.notifier = nullptr;
  auto off = generateReport(src, base::Context::Background(), "org-a", def);
  ASSERT_TRUE(off);
  EXPECT_NE(off->entry.id, e.id);  // same clock reading, distinct files
  EXPECT_EQ(off->entry.delivery_status, "failed");
  EXPECT_EQ(off->entry.delivery_error, "email notifications are not configured");
  EXPECT_TRUE(base::FileExists(off->entry.csv_path));
  EXPECT_TRUE(base::FileExists(off->entry.pdf_path));

  src.notifier = notifier;
  auto sent = generateReport(src, base::Context::Background(), "org-a", def);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->entry.delivery_status, "sent");
  // Only this run reached the notifier; the first had no recipients and the second had no
  // notifier.
  ASSERT_EQ(notifier->Count(), 1u);
  EXPECT_EQ(notifier->mails[0].to, def.recipients);
  EXPECT_EQ(notifier->mails[0].subject, "Tarnwick report: Estate");
  EXPECT_EQ(notifier->mails[0].body, sent->summary);

  // The recording notifier now returns this text as an error, and the entry must carry it
  // unchanged.
  notifier->fail_with = "smtp: connection refused";
  auto refused = generateReport(src, base::Context::Background(), "org-a", def);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->entry.delivery_status, "failed");
  EXPECT_EQ(refused->entry.delivery_error, "smtp: connection refused");
}

TEST_F(GenerateTest, DetailedMailBody) {
  ReportTable t;
  t.header = {"A", "B"};
  t.summary = "S";
  // One row more than the 25 a detailed mail shows, so that the closing line appears.
  for (int i = 0; i < 26; ++i) t.rows.push_back({"r" + std::to_string(i), "x"});
  std::string body = reportMailBody("detailed", t);
  auto lines = base::Split(body, "\n");
  // Summary, blank line, header, 25 rows and the closing line make 29. Row r24 therefore stands at
  // index 3 + 24 = 27.
  ASSERT_EQ(lines.size(), 1u + 1u + 1u + 25u + 1u);
  EXPECT_EQ(lines[0], "S");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "A | B");
  EXPECT_EQ(lines[27], "r24 | x");
  EXPECT_EQ(lines[28], "... 1 more rows available in report history exports");
  EXPECT_EQ(reportMailBody("executive", t), "S");
  // At exactly 25 rows nothing is left over, so the closing line disappears and 28 lines remain.
  t.rows.resize(25);
  EXPECT_EQ(base::Split(reportMailBody("detailed", t), "\n").size(), 28u);

  // A long row is cut as the PDF cuts its rows, at a character boundary, so that the mail line
  // stays within the 998 characters a mail line may have; the header and summary stay whole.
  const std::string long_cell = base::Join(std::vector<std::string>(700, "\xc3\xa9"), "");
  t.rows = {{"short", "x"}, {"long", long_cell}};
  lines = base::Split(reportMailBody("detailed", t), "\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "short | x");
  EXPECT_LE(lines[4].size(), kMailRowBytes);
  // The cell consists of two-byte characters, so stepping back to a character boundary costs at
  // most one byte.
  EXPECT_GE(lines[4].size(), kMailRowBytes - 1);
  EXPECT_TRUE(base::IsValidUTF8(lines[4]));
  // The cut line must be a plain prefix of the full row, with no ellipsis or other mark added.
  EXPECT_TRUE(base::HasPrefix("long | " + long_cell, lines[4]));
}

// A run whose outputs cannot be written in full (a full disk, here the file size limit) fails
// and leaves no empty or partial CSV or PDF behind: nothing would ever point at them.
TEST_F(GenerateTest, FailedRunLeavesNoOutputFiles) {
  struct Case {
    std::string name;
    rlim_t limit;  // bytes a file may grow to
  };
  const std::vector<Case> cases = {
      {"the CSV cannot be written", 0},
      {"the PDF cannot be written", 200},  // the header-only CSV fits, the PDF does not
  };
  const std::string org_dir = organisationOutputDir(src.output_dir, "org-a");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Created beforehand so that is_empty has a directory to look at even if the run stops early.
    ASSERT_TRUE(base::MakeDirs(org_dir, 0700));
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the code under test can handle.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    // Only the soft limit is lowered; raising a lowered hard limit again would need privileges.
    limited.rlim_cur = tc.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto g = generateReport(src, base::Context::Background(), "org-a", Definition("inventory"));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);
    // A failed ASSERT leaves the test at once, so the limit and the handler are restored before
    // it; otherwise later tests in this process would inherit them.
    ASSERT_FALSE(g);
    EXPECT_TRUE(std::filesystem::is_empty(org_dir));
  }
}

TEST_F(GenerateTest, WriteFailureIsReturned) {
  ASSERT_TRUE(base::WriteFileInPlace(dir / "blocker", "x", 0600));
  // No directory can be created beneath a regular file, so this fails regardless of the user's
  // permissions, even for root.
  src.output_dir = dir / "blocker";  // a file where the directory should be
  auto g = generateReport(src, base::Context::Background(), "org-a", Definition("inventory"));
  EXPECT_FALSE(g);
}

// Only files inside the caller's own output directory are served, whatever the history entry
// says.
TEST_F(GenerateTest, OutputsServedOnlyFromTheOrganisationDirectory) {
  std::string out = dir / "reports";
  ASSERT_TRUE(base::MakeDirs(out + "/org-a", 0700));
  ASSERT_TRUE(base::MakeDirs(out + "/org-b", 0700));
  // Shares the leading text "org-a" with the caller's directory, which a bare string prefix
  // comparison would accept.
  ASSERT_TRUE(base::MakeDirs(out + "/org-a2", 0700));
  ASSERT_TRUE(base::WriteFileInPlace(out + "/org-a/history-1.csv", "mine\n", 0600));
  ASSERT_TRUE(base::WriteFileInPlace(out + "/org-b/history-2.csv", "theirs\n", 0600));
  ASSERT_TRUE(base::WriteFileInPlace(out + "/org-a2/history-3.csv", "sibling\n", 0600));
  ASSERT_TRUE(base::WriteFileInPlace(dir / "secret", "secret\n", 0600));
  // The link's own path lies inside the directory, but its target does not.
  ASSERT_EQ(::symlink((dir / "secret").c_str(), (out + "/org-a/link.csv").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // here.
  ASSERT_EQ(::mkfifo((out + "/org-a/fifo.csv").c_str(), 0600), 0);

  auto mine = readReportOutput(out, "org-a", out + "/org-a/history-1.csv");
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_EQ(*mine, "mine\n");

  // Covers another organisation, a ".." detour, the sibling name, files outside the output tree,
  // the link, the FIFO and the directory itself. All give the same error text, which does not
  // reveal the reason.
  for (std::string path :
       {out + "/org-b/history-2.csv", out + "/org-a/../org-b/history-2.csv",
        out + "/org-a2/history-3.csv", dir / "secret", std::string("/etc/passwd"),
        out + "/org-a/link.csv", out + "/org-a/fifo.csv", out + "/org-a"}) {
    auto r = readReportOutput(out, "org-a", path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "report output missing") << path;
  }
  auto gone = readReportOutput(out, "org-a", out + "/org-a/nothing.csv");
  ASSERT_FALSE(gone);
  // A path inside the caller's directory that does not exist reports the failed open instead.
  EXPECT_EQ(gone.error().text(), "open " + out + "/org-a/nothing.csv: no such file or directory");
}

}  // namespace
}  // namespace tarnwick::reports
