// The public pages and files: health, version, the shipped documents, the platform mark, the
// console page and the ACME HTTP-01 challenge answers.
#pragma once

#include "src/base/httpserver.h"

namespace tarnwick::httpapi {

struct Server;

void healthz(const Server& s, base::http::Request& req, base::http::Response& resp);
void versionInfo(const Server& s, base::http::Request& req, base::http::Response& resp);
void eulaDocument(const Server& s, base::http::Request& req, base::http::Response& resp);
void windowsTargetGuide(const Server& s, base::http::Request& req, base::http::Response& resp);
void acmeHTTP01(const Server& s, base::http::Request& req, base::http::Response& resp);
void platformMark(const Server& s, base::http::Request& req, base::http::Response& resp);
void adminUI(const Server& s, base::http::Request& req, base::http::Response& resp);

}  // namespace tarnwick::httpapi
