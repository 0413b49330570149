/*
 * Serves the report endpoints: listing, creating, running, toggling, deleting and downloading,
 * each limited to the caller's organisation. Handlers keep no report state between requests; they
 * load a copy of the report file to read, and make changes inside an Update callback. An entry is
 * matched by id and organisation together, so another organisation's report reads as missing.
 * reportAction looks the definition up first and then hands a run to runReport, which generates
 * the files before it records them in the history.
 */
#include "src/httpapi/reports.h"

#include "src/base/strings.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/reports/definitions.h"
#include "src/reports/scheduler.h"
#include "src/reports/store.h"
#include "src/targets/store.h"

namespace tarnwick::httpapi {
namespace {

using reports::ReportDefinition;
using reports::ReportFile;
using reports::ReportHistory;
using reports::ReportState;

constexpr std::string_view kActionPrefix = "/api/admin/reports/";
constexpr size_t kListedHistory = 50;

// Answer of the listing; history runs from newest to oldest, the reverse of the stored order.
struct ReportList {
  std::vector<ReportDefinition> reports;
  std::vector<ReportHistory> history;
};
TW_JSON(ReportList, TW_M(reports), TW_M(history))

struct RunAnswer {
  ReportHistory history;
  std::string summary;
};
TW_JSON(RunAnswer, TW_M(history), TW_M(summary))

struct DeleteAnswer {
  // The default is the whole answer, so DeleteAnswer{} is sent as {"deleted":true}.
  bool deleted = true;
};
TW_JSON(DeleteAnswer, TW_M(deleted))

ReportFile reportFile(const Server& s) {
  return ReportFile(reports::reportPath(s.ReportsPath),
                    reports::reportOutputDir(s.ReportOutputDir));
}

// Answers the failure of a read-change-write of the report file.
void writeUpdateError(Response& resp, const base::Error& e) {
  // Three cases are told apart: the file could not be used at all, the callback itself refused
  // with NotFound, or the changed state could not be saved.
  if (e.is(base::ErrorKind::kUnavailable))
    writeError(resp, 500, "reports_unavailable", e.text());
  else if (e.is(base::ErrorKind::kNotFound))
    writeError(resp, 404, "report_missing", "report not found");
  else
    writeError(resp, 500, "report_save_failed", e.text());
}

// Gives nullptr both for an unknown id and for another organisation's definition. The pointer
// leads into the state's own list, so it holds only while that state lives and the list is
// unchanged.
ReportDefinition* findDefinition(ReportState& state, std::string_view id, std::string_view org) {
  for (auto& d : state.Definitions())
    if (d.id == id && d.organisation_id == org) return &d;
  return nullptr;
}

// Generates from a definition loaded earlier, then records the result in a separate Update, so the
// report file is not being changed while the report is generated.
void runReport(const Server& s, Response& resp, const identity::Identity& who,
               const ReportDefinition& def) {
  if (!requireStaff(resp, who)) return;
  auto generated = reports::generateReport(reportSources(s), base::Context::Background(),
                                           who.organisation_id, def);
  if (!generated) {
    writeError(resp, 500, "report_failed", generated.error().text());
    return;
  }
  // The definition is looked up again in the state being written, because def is a copy from
  // before the run. Only the two run times are set, so a toggle made during the run survives.
  auto written = reportFile(s).Update([&](ReportState& state) -> base::Status {
    state.History().push_back(generated->entry);
    // The definition may have been deleted during the run; its entry is kept all the same.
    if (auto* d = findDefinition(state, def.id, who.organisation_id)) {
      // One clock reading, taken after generation, serves both times, so the next run is counted
      // from the end of this one.
      base::Time now = s.sessionNow();
      d->last_run_at = now;
      d->next_run_at = reports::nextReportRun(d->schedule, d->schedule_hour_utc, now);
    }
    return {};
  });
  if (!written) {
    // No entry names the run's files, so nothing could ever list, export or remove them.
    reports::removeReportOutputs(reports::reportOutputDir(s.ReportOutputDir), generated->entry);
    writeError(resp, 500, "report_save_failed", written.error().text());
    return;
  }
  // A failed mail delivery still answers 200; the entry carries the delivery status and error.
  writeJSON(resp, 200, RunAnswer{generated->entry, generated->summary});
}

}  // namespace

reports::Sources reportSources(const Server& s) {
  reports::Sources src;
  src.repository = s.ControlRepository;
  src.identity = s.Store;
  src.notifier = s.Notifier;
  src.clock = s.Now;
  // Without a target store src.targets stays unset. The callback captures the store handle and not
  // s, so it does not depend on the server reference.
  if (auto store = s.Targets) {
    src.targets = [store](const base::Context&,
                          std::string_view org) -> base::Result<std::vector<reports::TargetRow>> {
      // A failed listing goes back as the callback's error, so it cannot pass for an organisation
      // without targets.
      TW_TRY(auto listed, store->List(std::string(org)));
      std::vector<reports::TargetRow> rows;
      rows.reserve(listed.size());
      for (const auto& t : listed)
        rows.push_back({t.name, t.host, t.platform, t.application, t.health_status,
                        t.last_health_check, t.health_message});
      return rows;
    };
  }
  src.output_dir = reports::reportOutputDir(s.ReportOutputDir);
  return src;
}

void listReports(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireStaff(resp, who, "staff_required", "Tarnwick staff access required")) return;
  auto state = reportFile(s).Load();
  if (!state) {
    writeError(resp, 500, "reports_unavailable", state.error().text());
    return;
  }
  ReportList out;
  for (const auto& d : state->Definitions())
    if (d.organisation_id == who.organisation_id) out.reports.push_back(d);
  const auto& history = state->History();
  // Runs are appended, so walking backwards meets the newest first. The limit counts only the
  // caller's entries: with 80 of its own among 200, the organisation still gets its latest 50.
  for (auto it = history.rbegin(); it != history.rend() && out.history.size() < kListedHistory;
       ++it)
    if (it->organisation_id == who.organisation_id) out.history.push_back(*it);
  writeJSON(resp, 200, out);
}

void createReport(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireAdministrator(resp, who)) return;
  ReportDefinition def;
  if (!decodeAdminJSON(req, resp, def)) return;
  // Checks the definition and fills in the server's own members, such as the organisation, over
  // whatever the body sent. It runs before Update, so a refused definition never reaches the file.
  if (auto st = reports::prepareNewReport(def, who.organisation_id, s.sessionNow()); !st) {
    writeError(resp, 400, "report_invalid", st.error().text());
    return;
  }
  auto written = reportFile(s).Update([&](ReportState& state) -> base::Status {
    state.Definitions().push_back(def);
    return {};
  });
  if (!written) {
    writeUpdateError(resp, written.error());
    return;
  }
  // Answers the prepared definition, so the caller learns the id it was given.
  writeJSON(resp, 201, def);
}

// The definition is looked up before the role is checked, so another organisation's report answers
// 404 whatever the caller's role.
void reportAction(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  auto notFound = [&] { writeError(resp, 404, "not_found", "report action not found"); };
  // Decoding comes before splitting, so an encoded slash separates segments like a plain one.
  auto decoded = base::http::PathUnescape(req.path());
  if (!decoded || !base::HasPrefix(*decoded, kActionPrefix)) return notFound();
  std::string_view rest = std::string_view(*decoded).substr(kActionPrefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // For example "/api/admin/reports//r1/run/" leaves "r1/run" and gives the parts "r1" and "run".
  // Parts after the second are ignored.
  auto parts = base::Split(rest, "/");
  if (parts.size() < 2) return notFound();
  const std::string& id = parts[0];
  const std::string& action = parts[1];

  auto state = reportFile(s).Load();
  if (!state) {
    writeError(resp, 500, "reports_unavailable", state.error().text());
    return;
  }
  const ReportDefinition* found = findDefinition(*state, id, who.organisation_id);
  if (!found) {
    writeError(resp, 404, "report_missing", "report not found");
    return;
  }
  // Branches off before the administrator check because staff may run reports. found points into
  // the local state, which lives until the run returns.
  if (action == "run") return runReport(s, resp, who, *found);
  if (action != "delete" && action != "toggle") return notFound();
  if (!requireAdministrator(resp, who)) return;

  ReportDefinition changed;
  // Searches again in the state being written, since found belongs to the earlier copy. A
  // definition deleted in between ends in NotFound, which writeUpdateError answers with 404.
  auto written = reportFile(s).Update([&](ReportState& st) -> base::Status {
    auto& defs = st.Definitions();
    auto it = std::find_if(defs.begin(), defs.end(), [&](const ReportDefinition& d) {
      return d.id == id && d.organisation_id == who.organisation_id;
    });
    if (it == defs.end()) return base::NotFound("report not found");
    if (action == "delete") {
      defs.erase(it);
      return {};
    }
    // The next run is worked out anew on each toggle, so a report enabled after a long pause does
    // not keep a time long past.
    base::Time now = s.sessionNow();
    it->enabled = !it->enabled;
    it->updated_at = now;
    it->next_run_at = reports::nextReportRun(it->schedule, it->schedule_hour_utc, now);
    // Copied out because the answer is written after the callback has ended.
    changed = *it;
    return {};
  });
  if (!written) {
    writeUpdateError(resp, written.error());
    return;
  }
  if (action == "delete")
    writeJSON(resp, 200, DeleteAnswer{});
  else
    writeJSON(resp, 200, changed);
}

void exportReport(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireStaff(resp, who)) return;
  std::string history_id = req.Query("history_id").value_or("");
  std::string format = base::ToLower(req.Query("format").value_or(""));
  auto state = reportFile(s).Load();
  if (!state) {
    writeError(resp, 500, "reports_unavailable", state.error().text());
    return;
  }
  const ReportHistory* entry = nullptr;
  for (const auto& h : state->History()) {
    if (h.id == history_id && h.organisation_id == who.organisation_id) {
      entry = &h;
      break;
    }
  }
  if (!entry) {
    writeError(resp, 404, "report_missing", "report history item not found");
    return;
  }
  // Anything but "pdf", a missing format included, selects the CSV file.
  const bool pdf = format == "pdf";
  const std::string& path = pdf ? entry->pdf_path : entry->csv_path;
  if (path.empty()) {
    writeError(resp, 404, "report_output_missing", "report output missing");
    return;
  }
  // Only files inside the organisation's own output directory, whatever the entry names.
  auto data = reports::readReportOutput(reports::reportOutputDir(s.ReportOutputDir),
                                        who.organisation_id, path);
  if (!data) {
    writeError(resp, 404, "report_output_missing", data.error().text());
    return;
  }
  writeDownload(resp, pdf ? "application/pdf" : "text/csv; charset=utf-8",
                "tarnwick-report-" + entry->id + (pdf ? ".pdf" : ".csv"), std::move(*data),
                FilenameForm::Token);
}

}  // namespace tarnwick::httpapi
