// The pieces shared by the two check reports (preflight and recover doctor): one row, the table
// and JSON forms, the mode check of a file and the local health probe.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::admin {

struct CheckRow {
  std::string name;
  std::string status;  // "OK", "WARN" or "FAIL"
  std::string detail;
};

// Prints the rows as a table or as {"checks": [...], "healthy": bool}, with the row keys given;
// returns the exit status (1 when any row failed).
int printReport(const std::vector<CheckRow>& rows, bool json, const char* name_key,
                const char* status_key, const char* detail_key);

// "http://", the address at which the local server answers, and `path`: its configured listen
// address (`listen` of `vendor_portal`, read leniently from the configuration file; 127.0.0.1:8080
// when it names none), a wildcard host reached through loopback.
std::string localServiceURL(const std::string& path);

// GET localServiceURL("/healthz") with a 3-second overall time-out: the row for the health route.
CheckRow healthRow(const std::string& name);

}  // namespace tarnwick::admin
