// A scheduled report end to end: an administrator creates a daily inventory report with a
// recipient through the API, the definition is made due, and the real server's report scheduler
// generates it at its next tick and mails it through aiosmtpd. The mail is read with Python's
// email package, the history entry records the delivery, and the two outputs downloaded through
// the export endpoint are checked with the real tools: Python's csv module, qpdf, pdfinfo and
// pdftotext.
#include <gtest/gtest.h>

#include <thread>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/time.h"
#include "src/identity/store.h"
#include "src/reports/reports_test_support.h"
#include "src/repository/jsonfile/repository.h"
#include "tests/e2e/notify/local_smtpd.h"
#include "tests/support/seed_state.h"
#include "tests/support/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using reports::testing::PythonCSV;
using reports::testing::RunTool;

constexpr char kJSON[] = "Content-Type: application/json";
// Non-ASCII on purpose: it reaches the mail subject, the mail body and the PDF.
constexpr char kName[] = "Estate review \xe2\x80\x94 caf\xc3\xa9";

boost::json::value AnswerJSON(const std::string& text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : boost::json::value();
}

model::Certificate certificate(const std::string& id, const std::string& name,
                               std::optional<base::Time> expires) {
  model::Certificate c;
  c.id = id;
  c.owner_id = "org-1";
  c.common_name = name;
  c.provider = "letsencrypt";
  c.status = expires ? "active" : "pending";
  if (expires) c.expires_at = *expires;
  c.deployment_owner = "internal_staff";
  c.groups = {"=ops", "web, edge"};
  c.created_at = c.updated_at = base::Time::Now();
  return c;
}

// The message as Python's email package reads it: decoded subject, recipients, the type of
// every part and the decoded text of the text parts.
boost::json::value ParseMail(const TempDir& dir, const std::string& data) {
  const std::string path = dir.Write("mail.eml", data);
  auto r = RunTool({"/usr/bin/python3", "-c",
                    "import email, email.policy, json, sys\n"
                    "m = email.message_from_binary_file(open(sys.argv[1], 'rb'),"
                    " policy=email.policy.default)\n"
                    "parts = [p for p in m.walk() if not p.is_multipart()]\n"
                    "print(json.dumps({'subject': str(m['subject']), 'to': str(m['to']),"
                    " 'types': [p.get_content_type() for p in parts],"
                    " 'text': ''.join(p.get_content() for p in parts"
                    " if p.get_content_maintype() == 'text'),"
                    " 'defects': len(m.defects)}))",
                    path});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return AnswerJSON(r.out);
}

TEST(ScheduledReportMail, DueReportIsGeneratedAndMailedByTheScheduler) {
  LocalSMTPD smtpd({"plain"});
  ASSERT_TRUE(smtpd.ok()) << smtpd.failure();
  ServerFixture server(boost::json::object{
      {"notifications",
       boost::json::object{{"enabled", true},
                           {"provider", "custom_smtp"},
                           {"state_path", "/var/lib/tarnwick/notification-state.json"},
                           {"recipients", boost::json::array{"ops@example.org"}},
                           {"smtp", boost::json::object{{"host", "127.0.0.1"},
                                                        {"port", smtpd.port("plain")},
                                                        {"security", "none"},
                                                        {"from", "tarnwick@example.org"}}}}}});
  {
    ASSERT_TRUE(WriteIdentityState(server, AdministratorState("example.org")));
    auto repo = repository::jsonfile::Repository::Open(server.VarLib("control-state.json"));
    ASSERT_TRUE(repo) << repo.error().text();
    const base::Time expires = base::Time::FromCivil(2031, 3, 1, 12);
    ASSERT_TRUE((*repo)->CreateCertificate(
        base::Context(), certificate("cert-aaaaaaaaaaaaaaaaaaaaaaaa", "a.example.org", expires)));
    ASSERT_TRUE((*repo)->CreateCertificate(
        base::Context(),
        certificate("cert-bbbbbbbbbbbbbbbbbbbbbbbb", "b.example.org", std::nullopt)));
  }
  ASSERT_TRUE(server.Start()) << server.child()->Output();
  auto call = [&](const std::string& method, const std::string& target,
                  const std::string& body = "") {
    std::vector<std::string> headers = {kAdministratorKey};
    if (!body.empty()) headers.push_back(kJSON);
    return Fetch(server.port(), method, target, headers, body);
  };

  // A daily report at the current hour: through the API its first run is tomorrow.
  const int hour = base::Time::Now().UTC().hour;
  boost::json::object body{{"name", kName},
                           {"type", "inventory"},
                           {"schedule", "daily"},
                           {"schedule_hour_utc", hour},
                           {"recipients", boost::json::array{"reports@example.org"}},
                           {"email_format", "detailed"},
                           {"enabled", true}};
  auto created = call("POST", "/api/admin/reports", boost::json::serialize(body));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string report_id = StringMember(AnswerJSON(created.body), "id");
  ASSERT_NE(StringMember(AnswerJSON(created.body), "next_run_at"), "<none>");

  // Bring its next run forward to now in the report file while the server is stopped (its
  // files lie in an overlay that is not changed from outside while it runs); the restarted
  // server reads the file afresh at every tick.
  server.Stop();
  {
    auto file = base::ReadFile(server.VarLib("reports.json"));
    ASSERT_TRUE(file.ok());
    boost::json::value doc = AnswerJSON(*file);
    doc.at("definitions").at(0).as_object()["next_run_at"] = base::Time::Now().RFC3339();
    ASSERT_TRUE(base::ReplaceFileAtomic(server.VarLib("reports.json"),
                                        base::json::Serialize(doc, 2), 0600));
  }

  ASSERT_TRUE(server.Start()) << server.child()->Output();

  // The scheduler's first tick comes a minute after the start.
  std::vector<ReceivedMail> mails;
  for (int i = 0; i < 1500 && mails.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    mails = smtpd.Mails();
  }
  ASSERT_EQ(mails.size(), 1u) << server.child()->Output() << "\n"
                              << base::ReadFile(server.VarLib("reports.json")).value_or("");
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"reports@example.org"});
  EXPECT_EQ(mails[0].mail_from, "tarnwick@example.org");
  const boost::json::value mail = ParseMail(TempDir(), mails[0].data);
  EXPECT_EQ(StringMember(mail, "subject"), std::string("Tarnwick report: ") + kName) << mails[0].data;
  EXPECT_EQ(mail.at("defects").as_int64(), 0) << mails[0].data;
  // The mail carries the report's text; the files are fetched from the history (below).
  EXPECT_EQ(mail.at("types"), boost::json::array{"text/plain"}) << mails[0].data;
  // The detailed body: the summary, the header and one line per certificate.
  const std::string text = StringMember(mail, "text");
  EXPECT_NE(text.find(std::string(kName) + ": 2 certificate records generated at "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Certificate | CA | Status | Expiry | Deployment owner | Verification | "
                      "Compliance | Groups | Tags"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("a.example.org | letsencrypt | active | 2031-03-01 | internal_staff"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("b.example.org | letsencrypt | pending | \xe2\x80\x94 |"), std::string::npos)
      << text;

  // The history entry records the delivery; the definition's next run is tomorrow at its hour.
  auto listed = call("GET", "/api/admin/reports");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const boost::json::value list = AnswerJSON(listed.body);
  ASSERT_EQ(list.at("history").as_array().size(), 1u) << listed.body;
  const boost::json::value entry = list.at("history").at(0);
  EXPECT_EQ(StringMember(entry, "report_id"), report_id);
  EXPECT_EQ(StringMember(entry, "delivery_status"), "sent") << listed.body;
  EXPECT_EQ(entry.at("rows").as_int64(), 2);
  const boost::json::value def = list.at("reports").at(0);
  auto last_run = base::ParseRFC3339(StringMember(def, "last_run_at"));
  auto next_run = base::ParseRFC3339(StringMember(def, "next_run_at"));
  ASSERT_TRUE(last_run.ok() && next_run.ok()) << listed.body;
  EXPECT_TRUE(next_run->After(*last_run));
  EXPECT_FALSE(next_run->After(last_run->Add(24h)));
  EXPECT_EQ(next_run->UTC().hour, hour);
  EXPECT_EQ(next_run->UTC().minute, 0);

  // The CSV output, as Python's csv module reads it.
  const std::string history_id = StringMember(entry, "id");
  TempDir out;
  auto csv = call("GET", "/api/admin/reports/export?history_id=" + history_id + "&format=csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("content-disposition").rfind("attachment; filename=", 0), 0u);
  EXPECT_NE(csv.header("content-disposition").find("tarnwick-report-" + history_id + ".csv"),
            std::string::npos);
  auto records = PythonCSV(out.Write("report.csv", csv.body));
  ASSERT_EQ(records.size(), 3u) << csv.body;
  EXPECT_EQ(records[0].front(), "Certificate");
  EXPECT_EQ(records[1], (std::vector<std::string>{"a.example.org", "letsencrypt", "active",
                                                  "2031-03-01", "internal_staff", "",
                                                  "0 violations", "'=ops; web, edge", ""}));
  EXPECT_EQ(records[2][3], "\xe2\x80\x94");

  // The PDF output: a valid one-page file of 612 x 842 points whose text holds the report.
  auto pdf = call("GET", "/api/admin/reports/export?history_id=" + history_id + "&format=pdf");
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(pdf.header("content-type"), "application/pdf");
  const std::string pdf_path = out.Write("report.pdf", pdf.body);
  auto check = RunTool({"qpdf", "--check", pdf_path});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  auto info = RunTool({"pdfinfo", pdf_path});
  EXPECT_NE(info.out.find("Pages:           1\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Page size:       612 x 842 pts"), std::string::npos) << info.out;
  auto words = RunTool({"pdftotext", "-enc", "UTF-8", pdf_path, "-"});
  EXPECT_EQ(words.exit_code, 0) << words.out;
  EXPECT_NE(words.out.find(kName), std::string::npos) << words.out;
  EXPECT_NE(words.out.find("b.example.org | letsencrypt | pending"), std::string::npos)
      << words.out;
}

}  // namespace
}  // namespace tarnwick::testing
