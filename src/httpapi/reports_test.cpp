// The reports family through the API harness: roles, bodies, the action rule, runs, the
// download and its confinement to the caller's own output directory.
#include "src/httpapi/reports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "src/httpapi/api_harness_test.h"
#include "src/reports/store.h"
#include "src/targets/store.h"

namespace tarnwick::httpapi::testing {
namespace {

// Requests go through the harness, while the helpers below read and write the report file
// directly. Tests can thus check what was really saved and plant entries that the API would not
// create for this caller.
class ReportsAPI : public APIHarness {
 protected:
  // Creates a definition as the administrator and returns its id.
  std::string Create(const std::string& body) {
    // EXPECT is used because a fatal ASSERT is not allowed in a function that returns a value.
    // After a failure the test goes on with whatever id Member finds.
    auto r = Serve("organisation_admin", "POST", "/api/admin/reports", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return Member(r, "id");
  }
  // Loads the file afresh on each call, so it shows the state after the latest request. A failed
  // load is recorded and gives an empty state, so the caller can go on.
  reports::ReportState Stored() {
    auto s = reports::ReportFile(srv_.ReportsPath).Load();
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : reports::ReportState{};
  }
  // Stores the definition exactly as given, without the checks of the create endpoint, so it may
  // belong to another organisation. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void StoreDefinition(reports::ReportDefinition d) {
    ASSERT_TRUE(reports::ReportFile(srv_.ReportsPath).Update([&](reports::ReportState& s) {
      s.Definitions().push_back(d);
      return base::Ok();
    }));
  }
  // Plants a history entry without a run, so its paths can name any file the test chooses.
  void StoreHistory(reports::ReportHistory h) {
    ASSERT_TRUE(reports::ReportFile(srv_.ReportsPath).Update([&](reports::ReportState& s) {
      s.History().push_back(h);
      return base::Ok();
    }));
  }
};

TEST_F(ReportsAPI, CreateRolesAndBodies) {
  // A valid body, so a 403 on it can come only from the caller's role.
  const std::string ok = R"({"name":"Estate","type":"inventory"})";
  // Each row gives role, method, path, body, expected status and expected error code; an empty
  // role is a caller who is not signed in. "invalid_request" comes from decoding the body,
  // "report_invalid" from checking a decoded definition. So "null" decodes and fails only in the
  // second step, while the 70000-character name already fails in the first.
  RunTable({
      {"", "GET", "/api/admin/reports", "", 401, "unauthorized"},
      {"vendor", "GET", "/api/admin/reports", "", 403, "staff_required"},
      {"read_only", "GET", "/api/admin/reports", "", 200, ""},
      {"operator", "POST", "/api/admin/reports", ok, 403, "admin_required"},
      {"read_only", "POST", "/api/admin/reports", ok, 403, "admin_required"},
      {"organisation_admin", "POST", "/api/admin/reports", R"({"name":"x","colour":"red"})", 400,
       "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/reports", "{", 400, "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/reports", "[]", 400, "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/reports", R"({"name":"x","type":"inventory",
        "schedule_hour_utc":1.5})",
       400, "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/reports",
       R"({"name":")" + std::string(70000, 'a') + R"(","type":"inventory"})", 400,
       "invalid_request"},
      {"organisation_admin", "POST", "/api/admin/reports", "null", 400, "report_invalid"},
      {"organisation_admin", "POST", "/api/admin/reports", R"({"name":"x","type":"certs"})", 400,
       "report_invalid"},
      {"organisation_admin", "POST", "/api/admin/reports",
       R"({"name":"x","type":"audit","schedule":"hourly"})", 400, "report_invalid"},
      {"organisation_admin", "POST", "/api/admin/reports",
       R"({"name":"x","type":"audit","email_format":"html"})", 400, "report_invalid"},
      // The name is the subject of the report's mail: no line breaks.
      {"organisation_admin", "POST", "/api/admin/reports",
       R"({"name":"Estate\r\nBcc: all@example.com","type":"audit"})", 400, "report_invalid"},
      {"organisation_admin", "POST", "/api/admin/reports", ok, 201, ""},
  });
  // The table rows carry no message, so the refused request is sent once more to check its
  // wording.
  auto r = Serve("organisation_admin", "POST", "/api/admin/reports",
                 R"({"name":"Estate\r\nBcc: all@example.com","type":"audit"})");
  EXPECT_EQ(Member(r, "message"), "report name must not contain control characters");
  // Only the table's last row was accepted, so one definition proves that no refused body was
  // stored.
  EXPECT_EQ(Stored().Definitions().size(), 1u);
}

// The filters and recipients are shown, written into the report's files and mailed: each is
// held to the stored-name check (the provider filter to a connector name's), each recipient must
// be a mail address and the status filter a certificate status, and a refusal stores nothing.
TEST_F(ReportsAPI, FiltersAndRecipientsAreStorableTexts) {
  // Puts one member, or several joined by commas, into a definition that is otherwise valid, so a
  // refusal can come only from what the row adds.
  auto with = [](const std::string& member) {
    return R"({"name":"Estate","type":"inventory",)" + member + "}";
  };
  // Turns a text into a quoted JSON string, for values too long to write out.
  auto text = [](const std::string& s) { return boost::json::serialize(boost::json::value(s)); };
  const struct {
    std::string member, message;  // message empty: stored
  } rows[] = {
      {R"("provider":"x\u0000y")", "provider filter must not contain control characters"},
      {R"("provider":)" + text(std::string(50000, 'p')),
       "provider filter must be at most 200 characters"},
      {R"("provider":"../../../../etc/passwd")",
       R"(provider filter may hold only letters, digits, blanks, ".", "_" and "-")"},
      {R"("group":"web\nBcc: x@evil.test")", "group filter must not contain control characters"},
      {R"("tag":"t1\r.\rMAIL FROM:<x@evil.test>")",
       "tag filter must not contain control characters"},
      {R"("metadata_key":"env\u0085")", "metadata key filter must not contain control characters"},
      {R"("metadata_value":"a\tb")", "metadata value filter must not contain control characters"},
      {R"("metadata_value":)" + text(std::string(257, 'v')),
       "metadata value filter must be at most 256 bytes"},
      {R"("status":"active\u007f")", "status filter must not contain control characters"},
      {R"("recipients":["ops@example.org\r\nBcc: x@evil.test"])",
       "recipient must not contain control characters"},
      {R"("recipients":[)" + text(std::string(201, 'r')) + "]",
       "recipient must be at most 200 characters"},
      {R"("recipients":["../../../../etc/passwd"])",
       R"(recipient "../../../../etc/passwd" is not a mail address)"},
      {R"("recipients":["ops@example.org","Ops <ops@example.org>"])",
       R"(recipient "Ops <ops@example.org>" is not a mail address)"},
      {R"("recipients":["ops@example.org, x@evil.test"])",
       R"(recipient "ops@example.org, x@evil.test" is not a mail address)"},
      {R"("recipients":[""])", R"(recipient "" is not a mail address)"},
      {R"("recipients":["ops"])", R"(recipient "ops" is not a mail address)"},
      {R"("recipients":[" ops@example.org ","a.b@mail.example.org"])", ""},
      {R"("status":"expired")", "status filter must be pending, active, error or revoked"},
      {R"("status":" active")", "status filter must be pending, active, error or revoked"},
      {R"("status":"../active")", "status filter must be pending, active, error or revoked"},
      {R"("status":"Revoked")", ""},
      {R"("status":"pending")", ""},
      {R"("status":"error")", ""},
      {R"("provider":"test","group":"Web","tag":"edge","metadata_key":"env",)"
       R"("metadata_value":)" +
           text(std::string(256, 'v')) + R"(,"status":"active","recipients":["ops@example.org"])",
       ""},
  };
  // Counts the rows accepted so far; the file must hold exactly that many definitions after every
  // row.
  size_t stored = 0;
  for (const auto& row : rows) {
    // Cut to 80 characters because some rows are tens of thousands long.
    SCOPED_TRACE(row.member.substr(0, 80));
    auto r = Serve("organisation_admin", "POST", "/api/admin/reports", with(row.member));
    if (row.message.empty()) {
      EXPECT_EQ(r.status, 201) << r.body;
      ++stored;
    } else {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(Member(r, "code"), "report_invalid") << r.body;
      EXPECT_EQ(Member(r, "message"), row.message) << r.body;
    }
    // Checked inside the loop, so a refusal that stored something fails at its own row.
    EXPECT_EQ(Stored().Definitions().size(), stored);
  }
}

// The body claims an id, an organisation and a creation time, which the server must replace with
// its own. It also sends blanks and capitals that have to be normalised, and leaves out members
// that need defaults.
TEST_F(ReportsAPI, CreateStoresTheServersMembers) {
  auto r =
      Serve("organisation_admin", "POST", "/api/admin/reports",
            R"({"id":"report-mine","organisation_id":"org-2","created_at":"2000-01-01T00:00:00Z",
                     "name":" Weekly ","type":" INVENTORY ","schedule":"Daily","schedule_hour_utc":8,
                     "recipients":["ops@example.com"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto v = Body(r).as_object();
  EXPECT_NE(v.at("id").as_string(), "report-mine");
  // The signed-in administrator belongs to org-1, which wins over the org-2 of the body.
  EXPECT_EQ(v.at("organisation_id").as_string(), "org-1");
  EXPECT_EQ(v.at("name").as_string(), "Weekly");
  EXPECT_EQ(v.at("type").as_string(), "inventory");
  EXPECT_EQ(v.at("schedule").as_string(), "daily");
  // Neither email_format nor enabled was sent, so these two lines check the defaults. A new report
  // starts disabled.
  EXPECT_EQ(v.at("email_format").as_string(), "executive");
  EXPECT_EQ(v.at("enabled").as_bool(), false);
  base::Time now = clock_->Now();
  EXPECT_EQ(v.at("created_at").as_string(), now.RFC3339());
  // The day is cut to midnight, then one day and 8 hours are added: a clock at noon on day 10
  // expects day 11 at 08:00 UTC.
  EXPECT_EQ(v.at("next_run_at").as_string(), now.TruncateToDay().AddDays(1).Add(8h).RFC3339());
}

// The rows build on each other: two runs and one toggle succeed, and the checks after the table
// count on exactly those.
TEST_F(ReportsAPI, ActionsByTheirOwnRule) {
  std::string id = Create(R"({"name":"Estate","type":"inventory"})");
  // Written straight to the file, because creating it through the API would give it the caller's
  // organisation.
  reports::ReportDefinition theirs;
  theirs.id = "report-theirs";
  theirs.organisation_id = "org-2";
  theirs.name = "Theirs";
  theirs.type = "inventory";
  StoreDefinition(theirs);
  const std::string base = "/api/admin/reports/";
  // Another organisation's report gives the same answer as an unknown id, even to a role that may
  // not delete, since the lookup comes before the role check. Actions are matched by case, so
  // "Run" is unknown. Segments after the action are ignored, so "run/extra" is a normal run.
  RunTable({
      {"organisation_admin", "POST", base + id, "", 404, "not_found"},
      {"organisation_admin", "POST", base + id + "/", "", 404, "not_found"},
      {"organisation_admin", "POST", base + "nothing/run", "", 404, "report_missing"},
      {"organisation_admin", "POST", base + "report-theirs/run", "", 404, "report_missing"},
      {"organisation_admin", "POST", base + "report-theirs/toggle", "", 404, "report_missing"},
      {"read_only", "POST", base + "report-theirs/delete", "", 404, "report_missing"},
      {"organisation_admin", "POST", base + id + "/Run", "", 404, "not_found"},
      {"organisation_admin", "POST", base + id + "/archive", "", 404, "not_found"},
      {"read_only", "POST", base + id + "/toggle", "", 403, "admin_required"},
      {"operator", "POST", base + id + "/delete", "", 403, "admin_required"},
      {"vendor", "POST", base + id + "/run", "", 403, "staff_required"},
      {"read_only", "POST", base + id + "/run", "", 200, ""},
      {"operator", "POST", base + id + "/run/extra", "", 200, ""},
      {"organisation_admin", "POST", base + id + "/toggle", "", 200, ""},
  });
  // The created definition is first because the other organisation's was appended after it.
  auto toggled = Stored().Definitions()[0];
  EXPECT_TRUE(toggled.enabled);
  EXPECT_FALSE(toggled.next_run_at);  // manual
  // Set by the earlier runs and kept by the toggle that followed them.
  ASSERT_TRUE(toggled.last_run_at);

  auto listed = Serve("read_only", "GET", "/api/admin/reports");
  auto body = Body(listed).as_object();
  // The file holds two definitions, but the listing leaves out the one of org-2.
  ASSERT_EQ(body.at("reports").as_array().size(), 1u);
  // One entry for the read_only run and one for the operator's; the refused requests left none.
  ASSERT_EQ(body.at("history").as_array().size(), 2u);

  auto del = Serve("organisation_admin", "POST", base + id + "/delete");
  EXPECT_EQ(del.status, 200);
  // The line break at the end is added by writeJSONText to each JSON answer.
  EXPECT_EQ(del.body, "{\"deleted\":true}\n");
  // The history outlives its definition.
  body = Body(Serve("read_only", "GET", "/api/admin/reports")).as_object();
  EXPECT_EQ(body.at("reports").as_array().size(), 0u);
  EXPECT_EQ(body.at("history").as_array().size(), 2u);
  EXPECT_EQ(Stored().Definitions().size(), 1u);  // the other organisation's
}

TEST_F(ReportsAPI, RunAndExport) {
  // A recipient is named although no mail is set up, so the run has a delivery that must fail.
  std::string id = Create(R"({"name":"Estate","type":"audit","recipients":["ops@example.com"]})");
  auto run = Serve("operator", "POST", "/api/admin/reports/" + id + "/run");
  // The failed delivery does not fail the run: the files exist and the entry tells what went wrong
  // with the mail.
  ASSERT_EQ(run.status, 200) << run.body;
  auto entry = Body(run).as_object().at("history").as_object();
  EXPECT_EQ(entry.at("delivery_status").as_string(), "failed");
  EXPECT_EQ(entry.at("delivery_error").as_string(), "email notifications are not configured");
  std::string hid(entry.at("id").as_string());
  EXPECT_TRUE(base::HasPrefix(Member(run, "summary"), "Estate: "));

  // No format is given, which selects the CSV file.
  auto csv = Serve("read_only", "GET", "/api/admin/reports/export?history_id=" + hid);
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.headers.Get("Content-Type").value_or(""), "text/csv; charset=utf-8");
  // The name stands without quotes because the export asks for the token form of the header.
  EXPECT_EQ(csv.headers.Get("Content-Disposition").value_or(""),
            "attachment; filename=tarnwick-report-" + hid + ".csv");
  EXPECT_TRUE(base::HasPrefix(csv.body, "Time,Actor,Event,Outcome,Resource,Source IP,Detail\n"));
  // The format is compared in lower case, so "PDF" works, and the same history entry yields its
  // second file.
  auto pdf =
      Serve("read_only", "GET", "/api/admin/reports/export?history_id=" + hid + "&format=PDF");
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.headers.Get("Content-Type").value_or(""), "application/pdf");
  EXPECT_TRUE(base::HasPrefix(pdf.body, "%PDF-1.4\n"));

  // The vendor is refused although the entry exists. A missing history_id counts as an empty one,
  // which matches no entry here.
  RunTable({
      {"vendor", "GET", "/api/admin/reports/export?history_id=" + hid, "", 403, "staff_required"},
      {"read_only", "GET", "/api/admin/reports/export?history_id=nothing", "", 404,
       "report_missing"},
      {"read_only", "GET", "/api/admin/reports/export", "", 404, "report_missing"},
  });
}

// A history entry (of a hand-edited or restored file) that names a file outside the caller's own
// output directory gets nothing served.
TEST_F(ReportsAPI, ExportServesOnlyTheOrganisationsOwnFiles) {
  // Lies beside the output directory, not in it, so no export may return its text.
  ASSERT_TRUE(base::WriteFileInPlace(dir_ / "secret.txt", "secret\n", 0600));
  ASSERT_TRUE(base::MakeDirs(srv_.ReportOutputDir + "/org-2", 0700));
  ASSERT_TRUE(base::MakeDirs(srv_.ReportOutputDir + "/org-1", 0700));
  // A real file with known content: a refusal then cannot be put down to the file being absent.
  ASSERT_TRUE(base::WriteFileInPlace(srv_.ReportOutputDir + "/org-2/h.csv", "theirs\n", 0600));
  // The link itself lies in the caller's own directory and only its target is outside, so
  // comparing path texts would not catch it.
  ASSERT_EQ(
      ::symlink((dir_ / "secret.txt").c_str(), (srv_.ReportOutputDir + "/org-1/link.csv").c_str()),
      0);
  // An absolute path, a climb through "..", another organisation's file, a link leading out, and
  // no path at all. The empty one is refused before any file is looked for.
  const std::pair<std::string, std::string> entries[] = {
      {"history-abs", dir_ / "secret.txt"},
      {"history-up", srv_.ReportOutputDir + "/org-1/../org-2/h.csv"},
      {"history-other", srv_.ReportOutputDir + "/org-2/h.csv"},
      {"history-link", srv_.ReportOutputDir + "/org-1/link.csv"},
      {"history-empty", ""},
  };
  for (const auto& [id, path] : entries) {
    reports::ReportHistory h;
    h.id = id;
    // The entry belongs to the caller, so the lookup succeeds and only the path can cause the
    // refusal.
    h.organisation_id = "org-1";
    h.csv_path = path;
    StoreHistory(h);
    auto r = Serve("organisation_admin", "GET", "/api/admin/reports/export?history_id=" + id);
    EXPECT_EQ(r.status, 404) << id;
    // This code, and not "report_missing", shows that the entry was found and its file refused.
    EXPECT_EQ(Member(r, "code"), "report_output_missing") << id;
    // The error text must not carry the content of the file either.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    EXPECT_EQ(r.body.find("theirs"), std::string::npos);
  }
}

TEST_F(ReportsAPI, BrokenOrUnwritableFile) {
  std::string id = Create(R"({"name":"Estate","type":"inventory"})");
  // Kept to compare byte for byte after the failed writes.
  auto good = base::ReadFile(srv_.ReportsPath).value();
  // A directory under the temporary file's name makes each save fail, while the report file itself
  // can still be read.
  ASSERT_TRUE(base::MakeDirs(srv_.ReportsPath + ".tmp", 0700));
  // Create and toggle fail on saving alone. The run first generates its outputs and fails only
  // when its entry is to be recorded.
  RunTable({
      {"organisation_admin", "POST", "/api/admin/reports", R"({"name":"x","type":"audit"})", 500,
       "report_save_failed"},
      {"organisation_admin", "POST", "/api/admin/reports/" + id + "/toggle", "", 500,
       "report_save_failed"},
      {"operator", "POST", "/api/admin/reports/" + id + "/run", "", 500, "report_save_failed"},
  });
  EXPECT_EQ(base::ReadFile(srv_.ReportsPath).value(), good);
  // The run whose entry could not be stored leaves none of its outputs, which no entry would
  // ever name.
  std::vector<std::string> outputs;
  // With an error code a missing output directory gives an empty walk instead of an exception,
  // which rightly counts as no outputs.
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(srv_.ReportOutputDir, ec))
    if (e.is_regular_file()) outputs.push_back(e.path().string());
  EXPECT_TRUE(outputs.empty()) << ::testing::PrintToString(outputs);
  // Valid JSON of the wrong shape. It is written in place, so the directory blocking the temporary
  // name does not matter.
  ASSERT_TRUE(base::WriteFileInPlace(srv_.ReportsPath, "{\"definitions\": 7}", 0600));
  // Saving is still blocked, yet reading fails first, so every row reports the file as
  // unavailable. Create gets there through the error of Update, the others through their own Load.
  RunTable({
      {"read_only", "GET", "/api/admin/reports", "", 500, "reports_unavailable"},
      {"organisation_admin", "POST", "/api/admin/reports", R"({"name":"x","type":"audit"})", 500,
       "reports_unavailable"},
      {"read_only", "POST", "/api/admin/reports/" + id + "/run", "", 500, "reports_unavailable"},
      {"read_only", "GET", "/api/admin/reports/export?history_id=x", "", 500,
       "reports_unavailable"},
  });
}

TEST_F(ReportsAPI, TargetsReportFromTheTargetStore) {
  // The key file has to exist before the store is opened with its path.
  ASSERT_TRUE(base::WriteFileInPlace(dir_ / "targets.key", std::string(32, 'k'), 0600));
  auto store = targets::Store::Open(dir_ / "targets.json", dir_ / "targets.key", dir_ / "ansible");
  ASSERT_TRUE(store) << store.error().text();
  // web2 goes in before web1 so that the order of the report cannot come from the order of
  // insertion. The third target belongs to org-2 and must not show up.
  for (auto [id, org, name] : {std::tuple{"web2", "org-1", "web2"},
                               {"web1", "org-1", "web1"},
                               {"other", "org-2", "other"}}) {
    targets::Target t;
    t.id = id;
    t.organisation_id = org;
    t.name = name;
    t.host = std::string(name) + ".example.com";
    t.platform = "linux";
    t.application = "nginx";
    t.port = 22;
    t.username = "deploy";
    ASSERT_TRUE((*store)->Upsert(t, "", "")) << id;
  }
  // Set before the run, because reportSources takes the store from the server value when a report
  // is run.
  srv_.Targets = *store;
  std::string id = Create(R"({"name":"Hosts","type":"targets"})");
  auto run = Serve("operator", "POST", "/api/admin/reports/" + id + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  // Two of the three stored targets count, since the listing is made for the caller's
  // organisation.
  EXPECT_EQ(Member(run, "summary"), "Hosts: 2 deployment targets.");
  std::string hid(Body(run).as_object().at("history").as_object().at("id").as_string());
  auto csv = Serve("read_only", "GET", "/api/admin/reports/export?history_id=" + hid);
  ASSERT_EQ(csv.status, 200) << csv.body;
  // The rows come sorted, web1 first. These targets were never checked, so health and message are
  // empty and the last check is the zero time, printed as year 1.
  EXPECT_EQ(csv.body,
            "Target,Host,Platform,Application,Health,Last check,Message\n"
            "web1,web1.example.com,linux,nginx,,0001-01-01T00:00:00Z,\n"
            "web2,web2.example.com,linux,nginx,,0001-01-01T00:00:00Z,\n");
}

}  // namespace
}  // namespace tarnwick::httpapi::testing
