#include "src/httpapi/connectors.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "src/base/strings.h"
#include "src/ca/monitor.h"
#include "src/config/rewrite.h"
#include "src/httpapi/server.h"
#include "src/httpapi/settings_save.h"

namespace tarnwick::httpapi {

namespace {

constexpr size_t kConnectorBodyLimit = 8192;
constexpr auto kProbeDeadline = std::chrono::seconds(20);
constexpr size_t kMaxErrorBytes = 240;

// One connector of the list answer; the four times are null when the entry has none.
struct connectorView {
  std::string name;
  bool enabled = true;
  std::string status;
  std::string message;
  std::string credential_status;
  std::optional<base::Time> credential_expires_at;
  std::optional<base::Time> last_test_at;
  std::optional<base::Time> last_successful_request_at;
  std::optional<base::Time> last_failure_at;
};
TW_JSON(connectorView, TW_M(name), TW_M(enabled), TW_M(status), TW_M(message),
        TW_M(credential_status), TW_M(credential_expires_at), TW_M(last_test_at),
        TW_M(last_successful_request_at), TW_M(last_failure_at));

struct connectorList {
  std::vector<connectorView> connectors;
};
TW_JSON(connectorList, TW_M(connectors));

struct testRequest {
  std::string name;
};
TW_JSON(testRequest, TW_M(name));

struct switchRequest {
  std::string name;
  std::optional<bool> enabled;
};
TW_JSON(switchRequest, TW_M(name), TW_M(enabled));

struct switchAnswer {
  bool saved = true;
  bool restarting = true;
  bool enabled = false;
};
TW_JSON(switchAnswer, TW_M(saved), TW_M(restarting), TW_M(enabled));

struct failedProbe {
  std::string status = ca::kProbeFailed;
  std::string message;
  std::string credential_status;
};
TW_JSON(failedProbe, TW_M(status), TW_M(message), TW_M(credential_status));

bool requireConnectorAdmin(Response& resp, const identity::Identity& who) {
  return requireAdministrator(resp, who, "admin_required", "administrator required");
}

// The `disabled_providers` entries that are non-empty strings, in order.
std::vector<std::string> disabledList(const boost::json::object& root) {
  std::vector<std::string> out;
  auto it = root.find("disabled_providers");
  if (it == root.end() || !it->value().is_array()) return out;
  for (const auto& e : it->value().get_array())
    if (e.is_string() && !e.get_string().empty()) out.emplace_back(e.get_string());
  return out;
}

// Whether `message` is the HTTP client's phrase for one request: a method word, a blank and the
// URL in double quotes (`Post "https://ca.example/acme"`).
bool requestPhrase(std::string_view message) {
  const size_t blank = message.find(" \"");
  if (blank == std::string_view::npos || blank == 0 || message.back() != '"') return false;
  for (char c : message.substr(0, blank))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  const std::string url = base::ToLower(message.substr(blank + 2));
  return base::HasPrefix(url, "http://") || base::HasPrefix(url, "https://");
}

// `text` lower-cased with every URL ("http://" or "https://" up to a blank or a quote) taken out.
std::string searchableText(std::string_view text) {
  std::string lower = base::ToLower(text);
  std::string out;
  out.reserve(lower.size());
  for (size_t i = 0; i < lower.size();) {
    if (lower.compare(i, 7, "http://") == 0 || lower.compare(i, 8, "https://") == 0) {
      while (i < lower.size() && lower[i] != ' ' && lower[i] != '"' && lower[i] != '\'' &&
             lower[i] != '\t' && lower[i] != '\n')
        ++i;
      continue;
    }
    out.push_back(lower[i++]);
  }
  return out;
}

struct markerRow {
  std::vector<std::string_view> markers;
  std::string_view sentence;
};

// The HTTP client's own texts for a refused connection ("Failed to connect to ... port ...:
// Couldn't connect to server") and an unknown host ("Could not resolve host: ..."), beside the
// classic socket texts that other callers' errors carry.
const markerRow& unreachableRow() {
  static const markerRow row{
      {"no such host", "connection refused", "couldn't connect to server", "failed to connect to",
       "could not resolve host", "couldn't resolve host"},
      "The certificate authority endpoint could not be reached."};
  return row;
}

bool hasMarker(const markerRow& row, std::string_view searched) {
  for (std::string_view m : row.markers)
    if (searched.find(m) != std::string_view::npos) return true;
  return false;
}

// The sentence of the first row with a marker in `searched`, or nothing.
std::optional<std::string_view> markedSentence(std::string_view searched) {
  static const std::vector<markerRow> rows = {
      {{"401", "unauthorized", "invalid_client"},
       "The certificate authority rejected the configured credentials."},
      {{"403", "forbidden"},
       "The configured credentials do not have permission to use this certificate authority "
       "operation."},
      {{"429", "rate"}, "The certificate authority is rate limiting requests. Try again later."},
      {{"timeout", "deadline exceeded"},
       "The certificate authority did not respond before the connection timed out."},
      unreachableRow(),
  };
  for (const auto& r : rows)
    if (hasMarker(r, searched)) return r.sentence;
  return std::nullopt;
}

}  // namespace

std::string friendlyProviderError(const base::Error& error) {
  // What the error says, phrase by phrase, without the addresses it names.
  std::string searched;
  for (const base::Error* e = &error; e; e = e->cause()) {
    const base::Error* failure = e->cause();
    if (requestPhrase(e->message()) && failure && !failure->cause()) {
      // The client's failure of the transfer: its text names the host and the port ("Could not
      // resolve host: rate.example", "Failed to connect to ca port 4013"), so it counts only
      // as what it is, a time-out or an endpoint not reached; any other failure of the
      // transfer (TLS) is shown as it stands.
      if (failure->is(base::ErrorKind::kTimeout))
        searched += " timeout";
      else if (hasMarker(unreachableRow(), searchableText(failure->message())))
        searched += " connection refused";
      else if (!failure->is(base::ErrorKind::kUnavailable))
        searched += " " + searchableText(failure->message());
      break;
    }
    searched += " " + searchableText(e->message());
  }
  if (auto sentence = markedSentence(searched)) return std::string(*sentence);
  const std::string whole = error.text();
  const std::string_view text = base::TrimSpace(whole);
  // Cut at a byte count: a character split here reaches the answer as U+FFFD.
  if (text.size() > kMaxErrorBytes) return std::string(text.substr(0, kMaxErrorBytes)) + "\u2026";
  return std::string(text);
}

std::string friendlyProviderError(std::string_view error_text) {
  return friendlyProviderError(base::Error(std::string(error_text)));
}

void listConnectors(const Server& s, Request&, Response& resp, const identity::Identity& who) {
  if (!requireConnectorAdmin(resp, who)) return;
  auto health = ca::LoadHealth(s.ProviderHealthPath);
  if (!health) return writeError(resp, 500, "connector_health_unavailable", health.error().text());
  connectorList out;
  for (const auto& [name, provider] : s.Providers) {
    connectorView v;
    v.name = name;
    for (const auto& d : s.DisabledProviders) v.enabled = v.enabled && d != name;
    v.status = "not_tested";
    if (auto it = health->find(name); it != health->end()) {
      const ca::HealthState& h = it->second;
      if (!h.Status.empty()) v.status = h.Status;
      v.message = h.Message;
      v.credential_status = h.CredentialStatus;
      v.credential_expires_at = h.CredentialExpiresAt;
      v.last_test_at = h.LastTestAt;
      v.last_successful_request_at = h.LastSuccessfulRequestAt;
      v.last_failure_at = h.LastFailureAt;
    }
    out.connectors.push_back(std::move(v));
  }
  writeJSON(resp, 200, out);
}

void testConnector(const Server& s, Request& req, Response& resp, const identity::Identity& who) {
  if (!requireConnectorAdmin(resp, who)) return;
  testRequest in;
  if (!decodeBody(
          req, resp, in,
          {.limit = kConnectorBodyLimit, .strict = false, .message = "connector name is required"}))
    return;
  const std::string name(base::TrimSpace(in.name));
  auto it = s.Providers.find(name);
  if (name.empty() || it == s.Providers.end())
    return writeError(resp, 404, "connector_not_found", "connector is not configured");
  // Every registered connector is wrapped by the health monitor; one that is not (a server value
  // built without the start-up) is wrapped here, so its outcome is recorded all the same.
  std::shared_ptr<ca::Provider> monitored = it->second;
  if (!std::dynamic_pointer_cast<ca::monitoredProvider>(monitored))
    monitored = ca::Monitor(monitored, s.ProviderHealthPath, s.Now);
  auto prober = ca::AsHealthProber(monitored);
  // The probe stops at the deadline and also when the client goes away.
  const ca::ProbeOutcome outcome = prober->Probe(req.context().WithTimeout(kProbeDeadline));
  if (!outcome.ok()) {
    failedProbe body;
    body.message = friendlyProviderError(outcome.error.error());
    body.credential_status = outcome.result.credential_status;
    return writeJSON(resp, 502, body);
  }
  writeJSON(resp, 200, outcome.result);
}

void setConnectorEnabled(const Server& s, Request& req, Response& resp,
                         const identity::Identity& who) {
  if (!requireConnectorAdmin(resp, who)) return;
  switchRequest in;
  constexpr std::string_view kRequired = "connector name and enabled state are required";
  if (!decodeBody(req, resp, in, {.limit = kConnectorBodyLimit, .message = kRequired})) return;
  const std::string name(base::TrimSpace(in.name));
  if (name.empty() || !in.enabled) return writeError(resp, 400, "invalid_request", kRequired);
  const bool enable = *in.enabled;
  auto failure = saveConfiguration(
      s.ConfigPath,
      [&](boost::json::object& root,
          config::PendingSecrets&) -> std::optional<config::SettingsFailure> {
        std::vector<std::string> list = disabledList(root);
        if (enable) {
          std::erase(list, name);
        } else if (std::find(list.begin(), list.end(), name) == list.end()) {
          list.push_back(name);
        }
        boost::json::array a;
        for (auto& n : list) a.emplace_back(n);
        root["disabled_providers"] = std::move(a);
        return std::nullopt;
      },
      "configuration_refused");
  if (failure) return writeError(resp, failure->status, failure->code, failure->message);
  writeJSON(resp, 200, switchAnswer{true, true, enable});
  config::scheduleRestart();
}

}  // namespace tarnwick::httpapi
