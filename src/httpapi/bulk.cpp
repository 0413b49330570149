/*
 * Answers the bulk certificate route: it checks the caller's access and the control service before
 * reading the body, then hands the request to control::RunBulk and turns the result into an error
 * or a JSON answer.
 */
#include "src/httpapi/bulk.h"

#include <variant>

#include "src/control/bulk_execution.h"
#include "src/control/service.h"
#include "src/httpapi/certificates.h"
#include "src/httpapi/request.h"
#include "src/httpapi/server.h"
#include "src/identity/store.h"

namespace tarnwick::httpapi {

void bulkCertificates(const Server& s, Request& req, Response& resp,
                      const identity::Identity& who) {
  if (!requireOperator(resp, who, "operator_required", "operator access required")) return;
  if (!requireControl(s, resp, who)) return;
  control::BulkRequest in;
  if (!decodeBody(req, resp, in,
                  {.limit = kBulkBodyLimit, .message = "invalid bulk operation request"}))
    return;
  // The organisation and the actor come from the signed-in identity, not from the body.
  auto ran = control::RunBulk(req.context(), *s.Control, s.Providers,
                              {.organisation_id = who.organisation_id, .email = who.email},
                              std::move(in), [&s] { return s.sessionNow(); });
  // A storage refusal is the server's failure and answers 500; the other kinds blame the request.
  if (const auto* no = std::get_if<control::BulkRefusal>(&ran))
    return writeError(resp, no->kind == control::BulkRefusal::kStorage ? 500 : 400, no->code,
                      no->message);
  writeJSON(resp, 200, std::get<control::BulkAnswer>(ran));
}

}  // namespace tarnwick::httpapi
