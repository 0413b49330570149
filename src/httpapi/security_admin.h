// The security family: the account-security endpoints through which staff manage their own
// one-time codes and sessions.
#pragma once

#include "src/base/httpserver.h"
#include "src/httpapi/session.h"
#include "src/identity/state.h"

namespace tarnwick::httpapi {

struct Server;

// GET "/api/admin/security".
void securityOverview(const Server& s, base::http::Request& req, base::http::Response& resp,
                      const identity::Identity& who);
// POST "/api/admin/security/mfa/setup", ".../mfa/confirm", ".../mfa/disable".
void securityMFASetup(const Server& s, base::http::Request& req, base::http::Response& resp,
                      const identity::Identity& who);
void securityMFAConfirm(const Server& s, base::http::Request& req, base::http::Response& resp,
                        const identity::Identity& who);
void securityMFADisable(const Server& s, base::http::Request& req, base::http::Response& resp,
                        const identity::Identity& who);
// POST "/api/admin/security/sessions".
void securitySessionAction(const Server& s, base::http::Request& req, base::http::Response& resp,
                           const identity::Identity& who);

}  // namespace tarnwick::httpapi
