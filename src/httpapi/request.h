// The request and answer toolkit every handler is written with: body decoding, role checks, the
// split of action subtrees, and the JSON, CSV and file answers.
//
// Each helper that can refuse answers the refusal itself and returns false (or nothing), so a
// handler reads as a list of guards followed by its work:
//
//   void createThing(const Server& s, Request& req, Response& resp, const identity::Identity& who)
//   {
//     if (!requireOperator(resp, who)) return;
//     ThingRequest in;
//     if (!decodeBody(req, resp, in, {.limit = 16384})) return;
//     ...
//     writeJSON(resp, 201, created);
//   }
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "src/base/error.h"
#include "src/base/httpserver.h"
#include "src/base/json.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

using base::http::Request;
using base::http::Response;

// ---- answers ------------------------------------------------------------------------------------

// Sends `json` (one encoded JSON value) and a newline with `status` and Content-Type
// "application/json", replacing any earlier body.
void writeJSONText(Response& resp, int status, std::string json);

// Sends `value` as JSON with a newline. Records list their members in declared order; generic
// documents (boost::json values and objects, the equivalent of name-to-value tables) list their
// keys in ascending byte order.
template <class T>
void writeJSON(Response& resp, int status, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, boost::json::value> || std::is_same_v<U, boost::json::object> ||
                std::is_same_v<U, boost::json::array>) {
    writeJSONText(resp, status, base::json::Serialize(boost::json::value(value), 0, true));
  } else {
    writeJSONText(resp, status, base::json::Encode(value));
  }
}

// The API error answer {"code": code, "message": message}.
void writeError(Response& resp, int status, std::string_view code, std::string_view message);

// A CSV download: 200, "text/csv; charset=utf-8", and an attachment named `filename`. The body is
// written by the one CSV writer of the system.
void writeCSV(Response& resp, std::string_view filename, std::string body);

// How the attachment's name is written in Content-Disposition: `filename="name"` or, for names
// the answer fixes as a bare token, `filename=name`.
enum class FilenameForm { Quoted, Token };

// A file download: 200 with `content_type` and an attachment named `filename`. Characters that
// could end the header parameter are replaced by "_" (in the token form also space, ";" and ",").
void writeDownload(Response& resp, std::string_view content_type, std::string_view filename,
                   std::string body, FilenameForm form = FilenameForm::Quoted);

// ---- request bodies ---------------------------------------------------------------------------

struct BodyOptions {
  size_t limit = 65536;  // bytes; a larger body is refused like a malformed one
  bool strict = true;    // refuse members the record does not declare
  // The JSON literal null counts as an empty object; off where the body must be one object.
  bool null_as_empty = true;
  // The refusal answered for a body that cannot be read or decoded.
  int status = 400;
  std::string_view code = "invalid_request";
  std::string_view message = "invalid JSON request";
};

namespace detail {
// The body as one JSON value: an error for a body over the limit, unreadable, not JSON, with
// anything but white space after the value, or with an object that names one member twice (a
// proxy or a logger in front might read the body as ending elsewhere than we do, or take the
// other of the two values).
base::Result<boost::json::value> readJSONBody(Request& req, size_t limit);
// How a body's value is decoded into its record: strict or lenient, and never two keys for one
// member ("name" and "Name"), which a reader matching keys exactly would take apart.
inline base::json::DecodeOptions bodyDecodeOptions(bool strict) {
  return base::json::DecodeOptions{.strict = strict, .unique = true};
}
}  // namespace detail

// Reads the body (at most `o.limit` bytes) and decodes it into `out`. The body is one JSON value
// and nothing after it but white space, with no object naming a member twice. The JSON literal
// null counts as an empty object unless `o.null_as_empty` is off; any other value must be an
// object that decodes into T. On failure answers `o.status` {o.code, o.message} and returns
// false.
template <class T>
bool decodeBody(Request& req, Response& resp, T& out, const BodyOptions& o = {}) {
  auto v = detail::readJSONBody(req, o.limit);
  if (v && (v->is_object() || (o.null_as_empty && v->is_null())) &&
      base::json::Decode(*v, out, detail::bodyDecodeOptions(o.strict))) {
    return true;
  }
  writeError(resp, o.status, o.code, o.message);
  return false;
}

// The body decoder of the administrator and report endpoints: at most 65536 bytes, undeclared
// members refused, 400 "invalid_request" "invalid JSON request".
template <class T>
bool decodeAdminJSON(Request& req, Response& resp, T& out) {
  return decodeBody(req, resp, out, BodyOptions{});
}

// ---- roles ------------------------------------------------------------------------------------

// "organisation_admin", "operator" or "read_only".
bool isStaff(const identity::Identity& who);
// "organisation_admin" or "operator": may change things.
bool canOperate(const identity::Identity& who);
bool isAdministrator(const identity::Identity& who);
bool isVendor(const identity::Identity& who);

// Each answers 403 {code, message} and returns false when the caller lacks the role.
bool requireStaff(Response& resp, const identity::Identity& who,
                  std::string_view code = "staff_required",
                  std::string_view message = "staff access required");
bool requireOperator(Response& resp, const identity::Identity& who,
                     std::string_view code = "operator_required",
                     std::string_view message = "operator or administrator required");
bool requireAdministrator(Response& resp, const identity::Identity& who,
                          std::string_view code = "admin_required",
                          std::string_view message = "administrator required");
bool requireVendor(Response& resp, const identity::Identity& who,
                   std::string_view code = "vendor_required",
                   std::string_view message = "vendor access required");

// ---- action subtrees --------------------------------------------------------------------------

struct ActionPath {
  std::string id;      // the record id
  std::string action;  // the action word
};

// Splits the decoded path below `prefix` (such as "/api/admin/certificates/"), "/" trimmed at both
// ends, into exactly a record id and one action word. Any other shape answers 404 "not_found"
// "endpoint not found" and returns nothing; so does an action word not in `actions` when that
// list is given.
std::optional<ActionPath> splitAction(const Request& req, Response& resp, std::string_view prefix,
                                      std::initializer_list<std::string_view> actions = {});

// The 404 "not_found" "endpoint not found" answer of the action subtrees.
void endpointNotFound(Response& resp);

}  // namespace tarnwick::httpapi
