#include "src/reports/definitions.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/model/records.h"
#include "src/reports/scheduler.h"

namespace tarnwick::reports {
namespace {

// The statuses a certificate can have.
constexpr std::string_view kStatuses[] = {model::kCertificatePending, model::kCertificateActive,
                                          model::kCertificateError, model::kCertificateRevoked};

base::Error Refuse(std::string_view text) {
  return base::Error(std::string(text), base::ErrorKind::kInvalid);
}

// Why the filters or recipients cannot be stored, or nothing. They are shown in the console,
// written into the report's files and mails, and the addresses go into the mail's To line: no
// control character, and a bounded length (a metadata value filter as long as the values it
// can match). The provider filter names a connector, so it keeps to a connector name's
// characters and never reads as a path.
std::optional<std::string> filterProblem(const ReportDefinition& def) {
  for (const auto& [what, text] :
       {std::pair{"group filter", &def.group}, std::pair{"tag filter", &def.tag},
        std::pair{"metadata key filter", &def.metadata_key},
        std::pair{"status filter", &def.status}}) {
    if (auto problem = base::StoredNameProblem(what, *text)) return problem;
  }
  if (base::HasControlCharacter(def.metadata_value))
    return "metadata value filter must not contain control characters";
  if (def.metadata_value.size() > kMaxMetadataValueFilterBytes)
    return "metadata value filter must be at most " + std::to_string(kMaxMetadataValueFilterBytes) +
           " bytes";
  if (auto problem = base::ConnectorNameProblem("provider filter", def.provider)) return problem;
  // The status filter matches a certificate's status without regard to letter case; any other
  // text would select nothing, ever.
  if (!def.status.empty() &&
      std::none_of(std::begin(kStatuses), std::end(kStatuses),
                   [&](std::string_view known) { return base::EqualFold(def.status, known); }))
    return "status filter must be pending, active, error or revoked";
  for (const auto& recipient : def.recipients) {
    if (auto problem = base::StoredNameProblem("recipient", recipient)) return problem;
    // Each run mails them, trimmed, as the mail service takes them: bare addresses only.
    if (!base::PlainAddress(base::TrimSpace(recipient)))
      return "recipient " + base::GoQuote(recipient) + " is not a mail address";
  }
  return std::nullopt;
}

}  // namespace

base::Status prepareNewReport(ReportDefinition& def, std::string_view org, base::Time now) {
  def.name = std::string(base::TrimSpace(def.name));
  def.type = base::ToLower(base::TrimSpace(def.type));
  def.schedule = base::ToLower(base::TrimSpace(def.schedule));
  def.email_format = base::ToLower(base::TrimSpace(def.email_format));
  if (def.name.empty() || !SupportedReportType(def.type)) return Refuse(kNameOrTypeInvalid);
  if (auto problem = base::StoredNameProblem("report name", def.name)) return Refuse(*problem);
  if (auto problem = filterProblem(def)) return Refuse(*problem);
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
