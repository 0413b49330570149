// Saved report definitions, the history of generated reports and the report state file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.h"
#include "src/base/time.h"

namespace tarnwick::reports {

// The report types, in the order the console lists them.
inline constexpr std::array<std::string_view, 9> kReportTypes = {
    "inventory", "expiry",  "compliance", "revocations", "discovery",
    "failures",  "targets", "vendors",    "audit"};
bool SupportedReportType(std::string_view type);

// One saved report of an organisation.
struct ReportDefinition {
  std::string id;  // "report-" + creation stamp
  std::string organisation_id;
  std::string name;
  std::string type;
  // Certificate filters; each applies only when set.
  std::string group;
  std::string tag;
  std::string metadata_key;
  std::string metadata_value;
  std::string provider;
  std::string status;
  std::string schedule;  // "manual", "daily", "weekly" or "monthly"
  int64_t schedule_hour_utc = 0;
  std::vector<std::string> recipients;
  std::string email_format;  // "executive" or "detailed"
  bool enabled = false;
  std::optional<base::Time> last_run_at;
  std::optional<base::Time> next_run_at;  // absent for a manual schedule
  base::Time created_at;
  base::Time updated_at;
};
TW_JSON(ReportDefinition, TW_M(id), TW_M(organisation_id), TW_M(name), TW_M(type), TW_MO(group),
        TW_MO(tag), TW_MO(metadata_key), TW_MO(metadata_value), TW_MO(provider), TW_MO(status),
        TW_MO(schedule), TW_MO(schedule_hour_utc), TW_MO(recipients), TW_MO(email_format),
        TW_M(enabled), TW_MO(last_run_at), TW_MO(next_run_at), TW_M(created_at), TW_M(updated_at))

// One generated report; `id` is also the base name of its two output files.
struct ReportHistory {
  std::string id;  // "history-" + generation stamp
  std::string organisation_id;
  std::string report_id;
  std::string name;
  std::string type;
  base::Time generated_at;
  int64_t rows = 0;
  std::string csv_path;
  std::string pdf_path;
  std::string delivery_status;  // "not_requested", "sent" or "failed"
  std::string delivery_error;
};
TW_JSON(ReportHistory, TW_M(id), TW_M(organisation_id), TW_MO(report_id), TW_M(name), TW_M(type),
        TW_M(generated_at), TW_M(rows), TW_MO(csv_path), TW_MO(pdf_path), TW_MO(delivery_status),
        TW_MO(delivery_error))

// The report state file. A list that never held anything is absent here and written as null; a
// list emptied by deletions is present and empty and written as [].
struct ReportState {
  std::optional<std::vector<ReportDefinition>> definitions;
  std::optional<std::vector<ReportHistory>> history;  // oldest first

  std::vector<ReportDefinition>& Definitions() {
    return definitions ? *definitions : definitions.emplace();
  }
  std::vector<ReportHistory>& History() { return history ? *history : history.emplace(); }
};
TW_JSON(ReportState, TW_M(definitions), TW_M(history))

// The file keeps the newest entries of the history, over all organisations together.
inline constexpr size_t kMaxHistory = 500;

}  // namespace tarnwick::reports
