#include "src/reports/definitions.h"

#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/reports/scheduler.h"

namespace tarnwick::reports {
namespace {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, encoded as C2 80 to C2 9F).
bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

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
  if (HasControl(def.name)) return Refuse(kNameControlCharacters);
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
