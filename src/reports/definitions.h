// Checking and completing a new report definition before it is stored.
#pragma once

#include <cstddef>
#include <string_view>

#include "src/base/error.h"
#include "src/base/time.h"
#include "src/reports/records.h"

namespace tarnwick::reports {

inline constexpr std::string_view kNameOrTypeInvalid =
    "name and supported report type are required";
inline constexpr std::string_view kScheduleInvalid =
    "schedule must be manual, daily, weekly or monthly";
inline constexpr std::string_view kEmailFormatInvalid =
    "email format must be executive or detailed";
// The longest metadata value filter: the longest metadata value of a certificate.
inline constexpr size_t kMaxMetadataValueFilterBytes = 256;

// Cleans a definition as sent by a client and gives it the server's members: the name trimmed,
// type, schedule and e-mail format trimmed and lower-cased (defaults "manual" and "executive");
// then the id "report-" + the stamp of `now`, the organisation, both times `now` and the next
// run. The name must not be empty and must be a storable name (base::StoredNameProblem: no
// control character, at most 200 characters), since it becomes the subject and the first line
// of every mail of the report. The filters and recipients, otherwise stored as sent, are held
// to the same check (the provider filter to a connector name, base::ConnectorNameProblem; the
// metadata value filter to no control character and at most 256 bytes, the longest value a
// certificate holds); besides, each recipient, trimmed, must be a bare mail address
// (base::PlainAddress), and the status filter, when given, one of the certificate statuses in
// any letter case, as it is matched. Refusals have kind kInvalid and the texts above or those
// checks'.
base::Status prepareNewReport(ReportDefinition& def, std::string_view organisation_id,
                              base::Time now);

}  // namespace tarnwick::reports
