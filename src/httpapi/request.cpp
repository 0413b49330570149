/*
 * Shared helpers of the API handlers for writing answers, checking roles and taking paths apart.
 * JSON answers, errors included, end up in writeJSONText, and downloads in writeDownload. The
 * require functions and splitAction write the error answer themselves when they refuse, so a
 * handler only has to return.
 */
#include "src/httpapi/request.h"

#include "src/base/strings.h"

namespace tarnwick::httpapi {

namespace {

struct ErrorBody {
  std::string code;
  std::string message;
};
TW_JSON(ErrorBody, TW_M(code), TW_M(message));

// A filename safe inside a header parameter, quoted or as a bare token.
std::string headerFilename(std::string_view name, bool token) {
  std::string out;
  out.reserve(name.size());
  // Taken as unsigned, since a signed char would make bytes from 0x80 up negative and so count
  // them as control characters.
  for (unsigned char c : name) {
    // Quotes and backslashes could end or alter a quoted value, and control characters could break
    // the header line. For example a/b".csv becomes a_b_.csv.
    bool unsafe = c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '/';
    // Without quotes a blank, semicolon or comma would end the value early, so "my report.csv"
    // becomes "my_report.csv".
    if (token) unsafe = unsafe || c == ' ' || c == ';' || c == ',';
    out.push_back(unsafe ? '_' : static_cast<char>(c));
  }
  if (out.empty()) out = "download";
  return out;
}

}  // namespace

// Expects finished JSON text and replaces any earlier body; the line break is added here, so
// callers leave it out.
void writeJSONText(Response& resp, int status, std::string json) {
  resp.status = status;
  resp.SetHeader("Content-Type", "application/json");
  resp.body = std::move(json);
  resp.body.push_back('\n');
}

void writeError(Response& resp, int status, std::string_view code, std::string_view message) {
  writeJSON(resp, status, ErrorBody{std::string(code), std::string(message)});
}

// Sets status 200, so it is to be called only once the content is at hand.
void writeDownload(Response& resp, std::string_view content_type, std::string_view filename,
                   std::string body, FilenameForm form) {
  resp.status = 200;
  resp.SetHeader("Content-Type", std::string(content_type));
  if (form == FilenameForm::Token)
    resp.SetHeader("Content-Disposition", "attachment; filename=" + headerFilename(filename, true));
  else
    resp.SetHeader("Content-Disposition",
                   "attachment; filename=\"" + headerFilename(filename, false) + "\"");
  resp.body = std::move(body);
}

void writeCSV(Response& resp, std::string_view filename, std::string body) {
  writeDownload(resp, "text/csv; charset=utf-8", filename, std::move(body));
}

namespace detail {

// The size limit applies while reading, before anything is parsed. A failure of either step is
// returned and no answer is written here.
base::Result<boost::json::value> readJSONBody(Request& req, size_t limit) {
  TW_TRY(std::string body, req.ReadBody(limit));
  return base::json::ParseUnique(body);
}

}  // namespace detail

bool isStaff(const identity::Identity& who) { return identity::IsStaffRole(who.role); }
// Administrators count as operators too, so requireOperator lets both roles pass.
bool canOperate(const identity::Identity& who) {
  return who.role == identity::kRoleOrganisationAdmin || who.role == identity::kRoleOperator;
}
bool isAdministrator(const identity::Identity& who) {
  return who.role == identity::kRoleOrganisationAdmin;
}
bool isVendor(const identity::Identity& who) { return who.role == identity::kRoleVendor; }

namespace {
// Returns its condition unchanged, so a handler can write "if (!requireStaff(resp, who)) return;".
// On false the 403 is already in the answer and nothing more should be written.
bool require(bool ok, Response& resp, std::string_view code, std::string_view message) {
  if (!ok) writeError(resp, 403, code, message);
  return ok;
}
}  // namespace

bool requireStaff(Response& resp, const identity::Identity& who, std::string_view code,
                  std::string_view message) {
  return require(isStaff(who), resp, code, message);
}
bool requireOperator(Response& resp, const identity::Identity& who, std::string_view code,
                     std::string_view message) {
  return require(canOperate(who), resp, code, message);
}
bool requireAdministrator(Response& resp, const identity::Identity& who, std::string_view code,
                          std::string_view message) {
  return require(isAdministrator(who), resp, code, message);
}
bool requireVendor(Response& resp, const identity::Identity& who, std::string_view code,
                   std::string_view message) {
  return require(isVendor(who), resp, code, message);
}

void endpointNotFound(Response& resp) { writeError(resp, 404, "not_found", "endpoint not found"); }

// Takes an id and an action from the path after the prefix. On nullopt the 404 has already been
// written.
std::optional<ActionPath> splitAction(const Request& req, Response& resp, std::string_view prefix,
                                      std::initializer_list<std::string_view> actions) {
  auto decoded = base::http::PathUnescape(req.path());
  // Only a view into decoded, which must stay alive while path and rest are used; the result holds
  // copies.
  std::string_view path = decoded ? std::string_view(*decoded) : std::string_view();
  if (!decoded || !base::HasPrefix(path, prefix)) {
    endpointNotFound(resp);
    return std::nullopt;
  }
  std::string_view rest = path.substr(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const size_t slash = rest.find('/');
  // Exactly two segments pass: "7/run" does, while "7", "7//run" and "7/run/x" answer 404.
  if (slash == std::string_view::npos || slash == 0 ||
      rest.find('/', slash + 1) != std::string_view::npos || slash + 1 == rest.size()) {
    endpointNotFound(resp);
    return std::nullopt;
  }
  ActionPath out{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  // An empty list accepts every action and leaves the check to the caller.
  if (actions.size() != 0) {
    bool known = false;
    for (std::string_view a : actions) known = known || a == out.action;
    if (!known) {
      endpointNotFound(resp);
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace tarnwick::httpapi
