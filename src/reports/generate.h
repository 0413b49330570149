// Running one report definition: the rows of its type, the CSV and PDF files in the
// organisation's output directory, and the mail to its recipients.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/time.h"
#include "src/identity/store.h"
#include "src/model/records.h"
#include "src/model/repository.h"
#include "src/notify/sender.h"
#include "src/reports/records.h"

namespace tarnwick::reports {

// What a report shows of one deployment target.
struct TargetRow {
  std::string name;
  std::string host;
  std::string platform;
  std::string application;
  std::string health_status;
  base::Time last_health_check;  // zero when never checked
  std::string health_message;
};
// Lists the organisation's deployment targets by name.
using TargetLister =
    std::function<base::Result<std::vector<TargetRow>>(const base::Context&, std::string_view)>;

// Where generation reads from and writes to. A missing source lists nothing; a missing notifier
// means notifications are disabled.
struct Sources {
  std::shared_ptr<model::Repository> repository;
  std::shared_ptr<identity::Store> identity;
  TargetLister targets;
  std::shared_ptr<notify::notificationSender> notifier;
  std::shared_ptr<const base::Clock> clock;  // null: the system clock
  std::string output_dir;                    // the configured report output directory
};

inline constexpr std::string_view kNotificationsNotConfigured =
    "email notifications are not configured";
inline constexpr std::string_view kUnsupportedReportType = "unsupported report type";
// A detailed mail shows this many rows.
inline constexpr size_t kMailRows = 25;
// A row line of a detailed mail is cut to this many bytes, at a character boundary, as the PDF
// cuts its rows: a mail line must stay within 998 characters.
inline constexpr size_t kMailRowBytes = 900;

struct ReportTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::string summary;
};

struct GeneratedReport {
  ReportHistory entry;
  std::string summary;
};

// Whether the certificate passes every filter the definition sets.
bool certMatchesReport(const model::Certificate& cert, const ReportDefinition& def);

base::Result<ReportTable> reportRows(const Sources& src, const base::Context& ctx,
                                     std::string_view organisation_id, const ReportDefinition& def);

// Builds the rows, writes "<history id>.csv" and "<history id>.pdf" into the organisation's
// output directory and mails the recipients. A failed mail is recorded in the entry, not
// returned. A run that fails writing its outputs removes what it wrote of them: a failed run
// leaves no empty or partial files behind.
base::Result<GeneratedReport> generateReport(const Sources& src, const base::Context& ctx,
                                             std::string_view organisation_id,
                                             const ReportDefinition& def);

// The CSV file's bytes: the header record, then one record per row.
std::string reportCSV(const std::vector<std::string>& header,
                      const std::vector<std::vector<std::string>>& rows);

// The mail body for the definition's e-mail format.
std::string reportMailBody(std::string_view email_format, const ReportTable& table);

// The time whose stamp names a run at `t`: `t`, or a nanosecond past the last time this process
// handed out when `t` is not after it (by less than a second), so that no two runs share an id
// and output files, even when the clock reads the same for both.
base::Time historyTime(base::Time t);

// The directory of one organisation's outputs.
std::string organisationOutputDir(const std::string& output_dir, std::string_view organisation_id);

// The bytes of a report output, served only when the file (after resolving every link) lies
// inside the organisation's output directory and is a regular file. Errors are NotFound with the
// reason's text.
base::Result<std::string> readReportOutput(const std::string& output_dir,
                                           std::string_view organisation_id,
                                           const std::string& path);

}  // namespace tarnwick::reports
