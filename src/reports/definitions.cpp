#include "src/reports/definitions.h"

#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/reports/scheduler.h"

namespace tarnwick::reports {
namespace {

base::Error Refuse(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::kInvalid);
}

}  // namespace

base::Status prepareNewReport(ReportDefinition& def, std::string_view org, base::Time now) {
  def.name = std::string(base::TrimSpace(def.name));
  def.type = base::ToLower(base::TrimSpace(def.type));
  def.schedule = base::ToLower(base::TrimSpace(def.schedule));
  def.email_format = base::ToLower(base::TrimSpace(def.email_format));
  if (def.name.empty() || !SupportedReportType(def.type)) return Refuse(kNameOrTypeInvalid);
  if (auto problem = base::StoredNameProblem("report name", def.name)) return Refuse(*problem);
  if (def.schedule.empty()) def.schedule = "manual";
  if (def.schedule != "manual" && def.schedule != "daily" && def.schedule != "weekly" &&
      def.schedule != "monthly")
    return Refuse(kScheduleInvalid);
  if (def.email_format.empty()) def.email_format = "executive";
  if (def.email_format != "executive" && def.email_format != "detailed")
    return Refuse(kEmailFormatInvalid);
  def.id = base::TimeID("report", now);
  def.organisation_id = std::string(org);
  def.created_at = now;
  def.updated_at = now;
  def.next_run_at = nextReportRun(def.schedule, def.schedule_hour_utc, now);
  return {};
}

}  // namespace tarnwick::reports
